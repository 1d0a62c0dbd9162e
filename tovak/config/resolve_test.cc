/*
 * Checks how a Config settles its parameters when several sources give raw texts for them. Most
 * tests feed maps to UpdateFrom under a Source and then look at the typed fields, RawValues, Err
 * and the captured log lines; some also carry the state through a ConfigUpdate message. An update
 * replaces the stored map of its source and resolves the stored sources again from the defaults,
 * so the rank of the sources decides the outcome and not the order of the calls. A LogCapture has
 * to exist before the calls whose lines it is asked about.
 */
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/config/config.h"
#include "tovak/config/config_internal.h"
#include "tovak/config/config_testing.h"
#include "tovak/config/load.h"
#include "tovak/proto/messages.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nerova::tovak::config {
namespace {

namespace log = platform::log;
using testing::NewTestConfig;

// One update of a row: raw texts from one source.
struct Given {
  Source source;
  RawMap raw;
};

// Whether any captured line's message or fields contains text.
bool AnyLineHolds(const tests::LogCapture& logs, std::string_view text) {
  // Both parts are searched because a value can reach a log line inside the message or as a
  // structured field. The match is a plain substring and minds letter case.
  for (const auto& line : logs.Lines()) {
    if (line.message.find(text) != std::string::npos || line.fields.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The process environment with a few variables set for one test, taken out again after it.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    // Walks the member, as the parameter has just been moved from.
    for (const auto& [name, value] : vars_) {
      EXPECT_OK(platform::os::ProcessEnv().Set(name, value));
    }
  }
  // Runs also when an ASSERT leaves the test early. It unsets the names and does not bring back an
  // earlier value, so a test should pick names that are not already set.
  ~ScopedEnv() {
    for (const auto& [name, value] : vars_) {
      EXPECT_OK(platform::os::ProcessEnv().Unset(name));
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The environment (a mixed-case prefix, a lower-case name) beats a real file, whose value is
// parsed, logged as skipped and left out of the raw values.
TEST(Resolution, EnvironmentBeatsTheFile) {
  ScopedEnv env({{"ToVaK_logseverityscreen", std::string("WARNING")}});
  tests::TempDir dir;
  const auto path = dir.Write("tovak.cfg", "[global]\nLogSeverityScreen = DEBUG\n");
  Config config = NewTestConfig();
  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(bool changed, config.UpdateFrom(LoadConfigFromEnvironment(platform::os::ProcessEnv().Environ()),
                                                              Source::kEnvironmentVariable));
  EXPECT_TRUE(changed);
  // The loader gives an optional inside a result, so success alone does not mean that a map was
  // read; hence the separate check before *file.
  NEROVA_ASSERT_OK_AND_ASSIGN(std::optional<RawMap> file, LoadConfigFile(path.string()));
  ASSERT_TRUE(file.has_value());
  // The file is given after the environment and still loses: WARNING stays, no field moves, and
  // the answer is false.
  NEROVA_ASSERT_OK_AND_ASSIGN(changed, config.UpdateFrom(*file, Source::kConfigFile));
  EXPECT_FALSE(changed);
  EXPECT_EQ(config.LogSeverityScreen, "WARNING");
  EXPECT_EQ(config.RawValues(), (RawMap{{"LogSeverityScreen", "WARNING"}}));
  EXPECT_TRUE(logs.Logged(log::Level::kInfo,
                          "Skipping config value for LogSeverityScreen from config file; already have a value from "
                          "environment variable"));
}

// The resolution cases: local-only values from the datastore, "none", die-on-fail values from a
// lower source, invalid values falling back to the default, empty values, unknown names and
// several spellings of one name.
TEST(Resolution, Cases) {
  struct Row {
    std::string_view name;
    std::vector<Given> given;
    std::string_view error;  // empty: the last update succeeds
    std::function<void(const Config&)> check;
    RawMap rawValues;
  };
  // Each row runs on a fresh record. Where a row has several updates the weaker source comes
  // first, so the last update resolves them together and its result is the one judged.
  const Row rows[] = {
      {"a local-only value from the datastore is dropped",
       {{Source::kDatastoreGlobal, {{"VundaAddr", "vunda:5473"}}}},
       "",
       [](const Config& c) { EXPECT_EQ(c.VundaAddr, ""); },
       {}},
      {"the same value from the environment is used",
       {{Source::kEnvironmentVariable, {{"vundaaddr", "vunda:5473"}}}},
       "",
       [](const Config& c) { EXPECT_EQ(c.VundaAddr, "vunda:5473"); },
       {{"VundaAddr", "vunda:5473"}}},
      {"an empty value is not given",
       {{Source::kEnvironmentVariable, {{"InterfacePrefix", ""}}}},
       "",
       [](const Config& c) { EXPECT_EQ(c.InterfacePrefix, "nevo"); },
       {}},
      {"none for a non-zero parameter fails",
       {{Source::kConfigFile, {{"InterfacePrefix", "NoNe"}}}},
       "non-zero field cannot be set to none",
       nullptr,
       {}},
      {"none from a lower source fails even under a good value",
       {{Source::kDatastoreGlobal, {{"InterfacePrefix", "none"}}},
        {Source::kEnvironmentVariable, {{"InterfacePrefix", "eth"}}}},
       "non-zero field cannot be set to none",
       nullptr,
       {}},
      {"none stands for the zero value and stays none in the raw values",
       {{Source::kEnvironmentVariable, {{"LogPrefix", "none"}, {"MetadataPort", "None"}}}},
       "",
       [](const Config& c) {
         // The word is read in any letter case and gives the zero of the field's type: an empty
         // string here, where the default is "nerova-packet", and 0 for the port.
         EXPECT_EQ(c.LogPrefix, "");
         EXPECT_EQ(c.MetadataPort, 0);
       },
       {{"LogPrefix", "none"}, {"MetadataPort", "None"}}},
      {"an invalid value falls back to the default and hides lower sources",
       {{Source::kConfigFile, {{"LogSeveritySys", "DEBUG"}}},
        {Source::kEnvironmentVariable, {{"LogSeveritySys", "loud"}}}},
       "",
       [](const Config& c) { EXPECT_EQ(c.LogSeveritySys, "INFO"); },
       {{"LogSeveritySys", "loud"}}},
      {"an invalid die-on-fail value in a lower source fails",
       {{Source::kConfigFile, {{"InterfacePrefix", "bad prefix!"}}},
        {Source::kEnvironmentVariable, {{"InterfacePrefix", "eth"}}}},
       "failed to parse config parameter InterfacePrefix; value \"bad prefix!\": invalid Linux interface name",
       nullptr,
       {}},
      {"unknown names keep their spelling and change nothing",
       {{Source::kDatastoreGlobal, {{"NoSuchThing", "a"}}}, {Source::kEnvironmentVariable, {{"nosuchthing", "b"}}}},
       "",
       [](const Config& c) { EXPECT_EQ(c.LogSeverityScreen, "INFO"); },
       {{"nosuchthing", "b"}}},
      {"two spellings in one source: the later in byte order wins",
       {{Source::kEnvironmentVariable, {{"LOGSEVERITYSCREEN", "ERROR"}, {"logseverityscreen", "DEBUG"}}}},
       "",
       [](const Config& c) { EXPECT_EQ(c.LogSeverityScreen, "DEBUG"); },
       {{"LogSeverityScreen", "DEBUG"}}},
      {"the datastore levels rank per host, per node selector, global",
       {{Source::kDatastoreGlobal, {{"LogPrefix", "g"}, {"LogSeverityFile", "ERROR"}, {"VXLANVNI", "1"}}},
        {Source::kDatastorePerNodeSelector, {{"LogPrefix", "s"}, {"LogSeverityFile", "WARNING"}}},
        {Source::kDatastorePerHost, {{"LogPrefix", "h"}}}},
       "",
       [](const Config& c) {
         // Rank is applied per parameter and not per map: the host map names only LogPrefix, so
         // LogSeverityFile comes from the node selector and VXLANVNI from the global map.
         EXPECT_EQ(c.LogPrefix, "h");
         EXPECT_EQ(c.LogSeverityFile, "WARNING");
         EXPECT_EQ(c.VXLANVNI, 1);
       },
       {{"LogPrefix", "h"}, {"LogSeverityFile", "WARNING"}, {"VXLANVNI", "1"}}},
      {"the datastore may name the dataplane driver",
       {{Source::kDatastoreGlobal, {{"DataplaneDriver", "sh"}}}},
       "",
       [](const Config& c) { EXPECT_TRUE(c.DataplaneDriver.ends_with("/sh")) << c.DataplaneDriver; },
       {{"DataplaneDriver", "sh"}}},
      {"a driver the datastore names that does not exist fails",
       {{Source::kDatastoreGlobal, {{"DataplaneDriver", "no-such-driver-anywhere"}}}},
       "failed to parse config parameter DataplaneDriver; value \"no-such-driver-anywhere\": missing file",
       nullptr,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config = NewTestConfig();
    // Starts as a success holding false. In a condition a Result is true when it succeeded,
    // whatever bool it holds.
    Result<bool> last = false;
    for (const Given& g : row.given) {
      // Earlier results are overwritten unread. In the row with none under a good value the first
      // update already fails, yet its map stays stored, so the second update meets it again and
      // fails with the same text.
      last = config.UpdateFrom(g.raw, g.source);
    }
    if (!row.error.empty()) {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().Message(), row.error);
      ASSERT_TRUE(config.Err.has_value());
      EXPECT_EQ(config.Err->Message(), row.error);
      // Skips the call of check, which is null in the error rows; calling an empty std::function
      // throws.
      continue;
    }
    ASSERT_OK(last);
    row.check(config);
    EXPECT_EQ(config.RawValues(), row.rawValues);
    EXPECT_FALSE(config.Err.has_value());
  }
}

// The messages of the dropped and refused values.
TEST(Resolution, LogsDroppedValues) {
  Config config = NewTestConfig();
  tests::LogCapture logs;
  ASSERT_OK(config.UpdateFrom({{"InterfacePrefix", ""}}, Source::kEnvironmentVariable));
  // One map holds both cases: VundaAddr is known but not taken from a datastore, Mystery is not a
  // parameter at all. Neither makes the update fail.
  ASSERT_OK(config.UpdateFrom({{"VundaAddr", "vunda:5473"}, {"Mystery", "1"}}, Source::kDatastoreGlobal));
  EXPECT_TRUE(logs.Logged(log::Level::kInfo,
                          "Ignoring empty configuration parameter. Use value 'none' if your intention is to explicitly "
                          "disable the default value."));
  EXPECT_TRUE(
      logs.Logged(log::Level::kWarning, "Ignoring local-only configuration VundaAddr=\"vunda:5473\" from datastore (global)"));
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Ignoring unknown config param."));
  ASSERT_OK(config.UpdateFrom({{"LogPrefix", "none"}}, Source::kConfigFile));
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Value set to 'none', replacing with zero-value: \"\"."));
  // Expects an error and not merely an unchanged record, as the Result converts by success. The
  // empty text for the same parameter was dropped without failure above: empty means not given,
  // while none asks for the zero value, which this parameter refuses.
  EXPECT_FALSE(config.UpdateFrom({{"InterfacePrefix", "none"}}, Source::kConfigFile));
  EXPECT_TRUE(logs.Logged(log::Level::kError,
                          "Failed to parse value for InterfacePrefix: none from source config file. non-zero field "
                          "cannot be set to none"));
}

// A failed resolution leaves what it did: the defaults and the fields set before the failure,
// the error in Err, the new source map stored, and the previous raw values.
TEST(Resolution, FailureKeepsThePartialState) {
  Config config = NewTestConfig();
  ASSERT_OK(config.UpdateFrom({{"LogPrefix", "before"}}, Source::kConfigFile));
  ASSERT_OK(config.UpdateFrom({{"LogSeverityScreen", "DEBUG"}}, Source::kEnvironmentVariable));
  const RawMap rawBefore = config.RawValues();

  // Names are taken in byte order, so InterfacePrefix comes before LogPrefix and its failure stops
  // the file's map before "after" is applied.
  auto failed = config.UpdateFrom({{"LogPrefix", "after"}, {"InterfacePrefix", "not valid!"}}, Source::kConfigFile);
  ASSERT_FALSE(failed);
  EXPECT_EQ(config.LogSeverityScreen, "DEBUG") << "the environment was resolved before the file failed";
  EXPECT_EQ(config.InterfacePrefix, "nevo");
  // The earlier "before" is gone too, since each resolution begins again from the defaults.
  EXPECT_EQ(config.LogPrefix, "nerova-packet") << "defaults were applied, the file's value not reached";
  ASSERT_TRUE(config.Err.has_value());
  EXPECT_EQ(config.Err->Message(), failed.error().Message());
  EXPECT_EQ(config.RawValues(), rawBefore);
  const ::tovak::ConfigUpdate message = config.ToConfigUpdate();
  // 4 is the number of the config file source in the message. The refused text is stored there, so
  // a later update of another source would meet it again.
  ASSERT_TRUE(message.source_to_raw_config().contains(4));
  EXPECT_EQ(message.source_to_raw_config().at(4).config().at("InterfacePrefix"), "not valid!");

  // A later good resolution leaves Err as it was.
  ASSERT_OK(config.UpdateFrom({}, Source::kConfigFile));
  // The empty map took the place of the bad one, which is why that update succeeded. A set Err
  // therefore tells of some earlier failure; the returned Result tells of the latest call.
  EXPECT_TRUE(config.Err.has_value());
}

// Changes are reported against the state before: nothing for defaults given again, one name for
// one change, nothing for a pattern given again in the same text.
TEST(Resolution, ChangedSet) {
  Config config = NewTestConfig();
  // INFO is the default, so the raw text is new while the field is not, and only fields count.
  NEROVA_ASSERT_OK_AND_ASSIGN(bool changed, config.UpdateFrom({{"LogSeverityScreen", "INFO"}}, Source::kConfigFile));
  EXPECT_FALSE(changed);
  NEROVA_ASSERT_OK_AND_ASSIGN(changed, config.UpdateFrom({{"BPFL3IfacePattern", "^eth"}}, Source::kConfigFile));
  EXPECT_TRUE(changed);
  // The name is spelled another way and the pattern is compiled anew, so the comparison has to go
  // by the pattern's text and not by the object.
  NEROVA_ASSERT_OK_AND_ASSIGN(changed, config.UpdateFrom({{"bpfl3ifacepattern", "^eth"}}, Source::kConfigFile));
  EXPECT_FALSE(changed) << "a pattern compiled again from the same text is unchanged";

  ::tovak::ConfigUpdate message = config.ToConfigUpdate();
  (*(*message.mutable_source_to_raw_config())[5].mutable_config())["LogSeverityScreen"] = "ERROR";
  NEROVA_ASSERT_OK_AND_ASSIGN(ChangedFields fields, config.UpdateFromConfigUpdate(message));
  EXPECT_EQ(fields, ChangedFields{"LogSeverityScreen"});

  // 0 is already the value, so nothing changes, yet the text is stored as an override and goes out
  // under number 6.
  NEROVA_ASSERT_OK_AND_ASSIGN(changed, config.OverrideParam("DebugPanicAfter", "0"));
  EXPECT_FALSE(changed);
  message = config.ToConfigUpdate();
  ASSERT_TRUE(message.source_to_raw_config().contains(6));
  EXPECT_EQ(message.source_to_raw_config().at(6).source(), "internal override");
  EXPECT_EQ(message.source_to_raw_config().at(6).config().at("DebugPanicAfter"), "0");
}

// A record rebuilt from the message's bytes on a fresh record has the same fields and raw
// values, and reports as changed exactly the fields that differ from the defaults.
TEST(Resolution, ConfigUpdateRoundTrip) {
  Config config = NewTestConfig();
  // Unknown1 has no field and the empty BPFEnabled is dropped, so neither may turn up among the
  // changed fields below; Unknown1 still has to survive as a raw value.
  ASSERT_OK(config.UpdateFrom({{"LogSeverityScreen", "DEBUG"}, {"Unknown1", "x"}, {"BPFEnabled", ""}},
                              Source::kEnvironmentVariable));
  ASSERT_OK(config.UpdateFrom({{"InterfaceExclude", "kube-ipvs0,/^veth.*/"}, {"HealthPort", "9199"}}, Source::kConfigFile));
  ASSERT_OK(config.UpdateFrom({{"IpInIpEnabled", "true"}, {"DeviceRouteSourceAddress", "10.1.2.3"}},
                              Source::kDatastoreGlobal));
  ASSERT_OK(config.UpdateFrom({{"FailsafeInboundHostPorts", "tcp:22,udp:[fd00::/64]:53"}}, Source::kDatastorePerHost));
  ASSERT_OK(config.OverrideParam("RouteTableRanges", "1-10,20-30"));

  std::string bytes;
  ASSERT_TRUE(config.ToConfigUpdate().SerializeToString(&bytes));
  ::tovak::ConfigUpdate decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes));
  EXPECT_EQ(decoded.message(), "");
  EXPECT_EQ(decoded.config().at("Unknown1"), "x");
  EXPECT_EQ(decoded.source_to_raw_config().at(3).source(), "datastore (per-host)");

  Config rebuilt = NewTestConfig();
  // One call resolves at once what took config five updates. The expected list holds the seven
  // texts above that are known and not empty.
  NEROVA_ASSERT_OK_AND_ASSIGN(ChangedFields changed, rebuilt.UpdateFromConfigUpdate(decoded));
  EXPECT_EQ(changed, (ChangedFields{"DeviceRouteSourceAddress", "FailsafeInboundHostPorts", "HealthPort",
                                    "InterfaceExclude", "IpInIpEnabled", "LogSeverityScreen", "RouteTableRanges"}));
  // Uses each field's own comparison over the full table, so a parameter added later is covered
  // without touching this test.
  for (const internal::ParamEntry& entry : internal::Params().Entries()) {
    EXPECT_TRUE(entry.field->equal(rebuilt, config)) << entry.field->name;
  }
  EXPECT_EQ(rebuilt.RawValues(), config.RawValues());
  const Config copy = rebuilt.Copy();
  EXPECT_EQ(copy.RawValues(), rebuilt.RawValues());
  // Compared as messages, since the serialized order of map entries is not fixed and equal
  // messages may give different bytes.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copy.ToConfigUpdate(), rebuilt.ToConfigUpdate()));
}

// A message's keys name sources by their low 8 bits, the highest key winning a clash; maps of
// the defaults' source or of numbers past 6 are kept and sent on but never resolved.
TEST(Resolution, ConfigUpdateSourceNumbers) {
  ::tovak::ConfigUpdate message;
  // Keys 1 and 257 mean the same source: 257 is 0x101, whose low 8 bits are 1.
  auto& sources = *message.mutable_source_to_raw_config();
  (*sources[1].mutable_config())["LogPrefix"] = "from-1";
  (*sources[257].mutable_config())["LogPrefix"] = "from-257";
  (*sources[0].mutable_config())["LogSeverityScreen"] = "DEBUG";
  (*sources[9].mutable_config())["LogSeverityFile"] = "DEBUG";
  (*sources[5].mutable_config())["VXLANVNI"] = "";
  Config config = NewTestConfig();
  NEROVA_ASSERT_OK_AND_ASSIGN(ChangedFields changed, config.UpdateFromConfigUpdate(message));
  // Sources 0 and 9 are not resolved, and the empty VXLANVNI falls back to its default, which
  // leaves one changed field.
  EXPECT_EQ(changed, ChangedFields{"LogPrefix"});
  // UpdateFrom leaves an empty text out of the raw values; the message path does not.
  EXPECT_EQ(config.RawValues().at("VXLANVNI"), "") << "an empty text from a message is kept (and read as invalid)";
  EXPECT_EQ(config.LogPrefix, "from-257");
  EXPECT_EQ(config.LogSeverityScreen, "INFO");
  EXPECT_EQ(config.LogSeverityFile, "INFO");
  const ::tovak::ConfigUpdate out = config.ToConfigUpdate();
  EXPECT_EQ(out.source_to_raw_config().at(0).source(), "<default>");
  EXPECT_EQ(out.source_to_raw_config().at(9).source(), "<unknown(9)>");
  // The map from 257 was taken in as source 1, so the key itself is gone.
  EXPECT_FALSE(out.source_to_raw_config().contains(257));
}

// The host name is the system's, trimmed and lower-cased, else the lower-cased HOSTNAME.
TEST(Resolution, HostNameDefault) {
  // The fakes are passed by address and declared before the record, so they are destroyed after
  // it.
  const platform::os::FakeHostName broken(Error::New("no name"));
  const platform::os::FakeEnv env({{"HOSTNAME", "Node-2"}});
  tests::LogCapture logs;
  Config config = New({.hostName = &broken, .env = &env});
  EXPECT_EQ(config.TovakHostname, "node-2");
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Failed to get hostname from kernel, trying HOSTNAME variable: no name"));
  ASSERT_OK(config.UpdateFrom({{"TovakHostname", "given"}}, Source::kConfigFile));
  EXPECT_EQ(config.TovakHostname, "given");
}

// A value whose name looks secret never reaches a log line while the environment is loaded and
// resolved, though it is kept.
TEST(Resolution, SecretValuesStayOutOfTheLogs) {
  ScopedEnv env({{"TOVAK_X_TOKEN", std::string("s3cr3t-value")}});
  tests::LogCapture logs;
  Config config = NewTestConfig();
  const RawMap raw = LoadConfigFromEnvironment(platform::os::ProcessEnv().Environ());
  ASSERT_OK(config.UpdateFrom(raw, Source::kEnvironmentVariable));
  // The name is no known parameter, so it keeps the loader's spelling: prefix removed and
  // lower-cased.
  EXPECT_EQ(config.RawValues().at("x_token"), "s3cr3t-value");
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Found tovak environment variable: x_token=<redacted>"));
  EXPECT_FALSE(AnyLineHolds(logs, "s3cr3t-value"));
  // The choice goes by the parameter's name and not by the value: a path is shown, a key is not.
  EXPECT_EQ(internal::LoggedValue("LogFilePath", "/x"), "/x");
  EXPECT_EQ(internal::LoggedValue("EtcdKey", "pem"), "<redacted>");
}

}  // namespace
}  // namespace nerova::tovak::config

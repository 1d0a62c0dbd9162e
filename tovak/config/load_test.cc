/*
 * Exercises the two loaders, the INI reader, Config::Validate and Config::DatastoreConfig with
 * string lists, files in temporary folders and the process environment. The Config tests feed raw
 * maps to a NewTestConfig through UpdateFrom, so they cover the resolution step as well. A
 * LogCapture is made before the call whose log lines it examines. The last test changes
 * process-wide variables and has to unset them again.
 */
#include "tovak/config/load.h"

#include "lib/apiconfig/config.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/config/config_testing.h"
#include "tovak/config/ini_internal.h"
#include "tovak/proto/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::config {
namespace {

namespace log = platform::log;
using testing::NewTestConfig;

// The agent's variables in any letter case of the prefix, each under the lower-cased rest of
// its name; malformed entries are skipped with a warning, others ignored silently.
TEST(LoadConfigFromEnvironment, TakesThePrefixedVariables) {
  // Both spellings of logseverityscreen lower to one key, and the later info replaces debug. In
  // the entry starting with "=" the separator is at index 0, so it is well formed with an empty
  // name, and the prefix check drops it without a warning.
  const std::vector<std::string> environ = {
      "TOVAK_LOGSEVERITYSCREEN=debug", "PATH=/usr/bin",        "Tovak_EtcdEndpoints=http://a:2379,http://b:2379",
      "NOEQUALS",                      "=C:=C:\\",             "TOVAKX_A=1",
      "TOVAK_=bare",                   "tovak_logseverityscreen=info", "tovak_x=a=b",
  };
  tests::LogCapture logs;
  const RawMap raw = LoadConfigFromEnvironment(environ);
  EXPECT_EQ(raw, (RawMap{{"logseverityscreen", "info"},
                         {"etcdendpoints", "http://a:2379,http://b:2379"},
                         {"", "bare"},
                         {"x", "a=b"}}));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Ignoring malformed environment variable: \"NOEQUALS\""));
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Found tovak environment variable: logseverityscreen=\"debug\""));
}

// The INI reader: sections in order, comments, both separators, trimming, the last value of a
// key within a section, a BOM, CRLF line ends and a long value line.
TEST(ParseIni, ReadsTheDialect) {
  const std::string longValue(300, 'v');
  // The BOM must be dropped for the first ";" to be seen at the start of its line. "A: x=y" splits
  // at the colon, the earlier separator. The ";" in a;b has no blank before it and stays in the
  // value. Top must come out without the carriage return.
  const std::string text = "\xEF\xBB\xBF; leading comment\r\n"
                           "Top = 1\r\n"
                           "# another comment\n"
                           "  [ first ] ; after the header\n"
                           "A: x=y ; trailing comment\n"
                           "B = a;b\n"
                           "A = again\n"
                           "Empty =\n"
                           "Long = " + longValue + "\n"
                           "[first]\n"
                           "A = second\n";
  NEROVA_ASSERT_OK_AND_ASSIGN(auto sections, internal::ParseIni(text));
  // Keys before a header belong to an unnamed first section, and the second [first] opens a
  // section of its own instead of joining the earlier one.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "");
  EXPECT_EQ(sections[0].keys, (decltype(sections[0].keys){{"Top", "1"}}));
  EXPECT_EQ(sections[1].name, "first");
  EXPECT_EQ(sections[1].keys,
            (decltype(sections[1].keys){{"A", "again"}, {"B", "a;b"}, {"Empty", ""}, {"Long", longValue}}));
  EXPECT_EQ(sections[2].keys, (decltype(sections[2].keys){{"A", "second"}}));
}

// Syntax errors, a NUL byte included, name the line and return nothing.
TEST(LoadConfigFileData, SyntaxErrorsMergeNothing) {
  struct Row {
    std::string text;
    std::string_view error;
  };
  // Rows with a good line before the bad one show that earlier keys are not returned either. The
  // last text needs its explicit length, since a plain literal conversion would stop at the NUL: 6
  // characters for the first line, 8 for the second and 5 for "C = 3" make 19, which leaves out
  // the closing line feed.
  const Row rows[] = {
      {"A = 1\nno separator here\n", "line 2: expected a name, \"=\" and a value"},
      {"[open\nA = 1\n", "line 1: section header without \"]\""},
      {"[s] tail\n", "line 1: text after a section header"},
      {"A = 1\n= 2\n", "line 2: no name before the \"=\""},
      {std::string("A = 1\nB = x\0y\nC = 3\n", 19), "line 2: NUL byte"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    tests::LogCapture logs;
    auto loaded = LoadConfigFileData(row.text);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), row.error);
    EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to load config file: " + std::string(row.error)));
  }
}

// A key in two sections warns and the later section wins; a missing file is no map and no
// error, a folder in its place an error.
TEST(LoadConfigFile, ReadsRealFiles) {
  tests::TempDir dir;
  // LogSeverityScreen stands in the unnamed section and again in [node], so DEBUG replaces INFO;
  // InterfacePrefix is given once and causes no warning.
  const auto path = dir.Write("tovak.cfg", "LogSeverityScreen = INFO\n[global]\nInterfacePrefix = eth\n"
                                           "[node]\nLogSeverityScreen = DEBUG\n");
  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(std::optional<RawMap> raw, LoadConfigFile(path.string()));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (RawMap{{"InterfacePrefix", "eth"}, {"LogSeverityScreen", "DEBUG"}}));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Multiple values defined for key LogSeverityScreen"));
  EXPECT_EQ(logs.LinesAt(log::Level::kWarning).size(), 1u);

  NEROVA_ASSERT_OK_AND_ASSIGN(std::optional<RawMap> absent, LoadConfigFile((dir / "missing.cfg").string()));
  EXPECT_FALSE(absent.has_value());
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Ignoring absent config file: " + (dir / "missing.cfg").string()));
  // Reading a folder fails with an errno other than ENOENT, so it is not taken for an absent file.
  EXPECT_FALSE(LoadConfigFile(dir.Path().string()));

  // No map stores an empty map for the file.
  Config config = NewTestConfig();
  ASSERT_OK(config.UpdateFrom(absent.value_or(RawMap{}), Source::kConfigFile));
  EXPECT_TRUE(config.ToConfigUpdate().source_to_raw_config().contains(4));
}

// The checks run in order and the last failing one gives the error, also stored in Err.
TEST(Validate, LastFailingCheckWins) {
  struct Row {
    std::string_view name;
    RawMap file;
    std::string_view error;  // empty: passes
  };
  // The value "none" clears a field. That one cleared field is enough to fail shows the test
  // defaults: type etcdv3, no endpoints, and a scheme and address that are set. With both cleared,
  // the scheme error is made first and then overwritten by the address error.
  const Row rows[] = {
      {"defaults", {}, ""},
      {"no endpoints, no address",
       {{"EtcdAddr", "none"}},
       "both EtcdEndpoints and EtcdAddr are missing"},
      {"no endpoints, no scheme", {{"EtcdScheme", "none"}}, "both EtcdEndpoints and EtcdScheme are missing"},
      {"no scheme and no address: the address check is later",
       {{"EtcdScheme", "none"}, {"EtcdAddr", "none"}},
       "both EtcdEndpoints and EtcdAddr are missing"},
      {"endpoints given", {{"EtcdAddr", "none"}, {"EtcdEndpoints", "http://a:2379"}}, ""},
      {"kubernetes needs no etcd", {{"DatastoreType", "kubernetes"}, {"EtcdAddr", "none"}}, ""},
      {"only the common name",
       {{"VundaCN", "vunda"}},
       "if any Tovak-Vunda TLS config parameters are specified, they _all_ must be - except that either VundaCN or "
       "VundaURISAN may be left unset"},
      {"the TLS check comes last",
       {{"VundaCN", "vunda"}, {"EtcdAddr", "none"}},
       "if any Tovak-Vunda TLS config parameters are specified, they _all_ must be - except that either VundaCN or "
       "VundaURISAN may be left unset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new Config for each row, because raw maps and Err stay in the object between calls.
    Config config = NewTestConfig();
    ASSERT_OK(config.UpdateFrom(row.file, Source::kConfigFile));
    auto checked = config.Validate();
    if (row.error.empty()) {
      EXPECT_OK(checked);
      EXPECT_FALSE(config.Err.has_value());
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), row.error);
      ASSERT_TRUE(config.Err.has_value());
      EXPECT_EQ(config.Err->Message(), row.error);
    }
  }

  // Complete TLS settings pass; an empty host name fails.
  tests::TempDir dir;
  const std::string key = dir.Write("key.pem", "k").string();
  const std::string cert = dir.Write("cert.pem", "c").string();
  const std::string ca = dir.Write("ca.pem", "a").string();
  Config config = NewTestConfig();
  ASSERT_OK(config.UpdateFrom({{"VundaKeyFile", key}, {"VundaCertFile", cert}, {"VundaCAFile", ca}, {"VundaURISAN", "spiffe://x"}},
                              Source::kConfigFile));
  EXPECT_OK(config.Validate());
  // The field is cleared directly, after a passing call, so the host name is the only failing
  // check and no later one overwrites its error.
  config.TovakHostname.clear();
  EXPECT_EQ(config.Validate().error().Message(), "failed to determine hostname");
}

// The datastore settings of this node's file and environment are laid over the loaded ones.
TEST(DatastoreConfig, OverlaysLocalSettings) {
  apiconfig::NerovaAPIConfig loaded = apiconfig::NewNerovaAPIConfig();
  loaded.spec.datastoreType = "kubernetes";
  loaded.spec.etcdConfig.etcdEndpoints = "http://loaded:2379";
  loaded.spec.etcdConfig.etcdKeyFile = "/loaded/key";
  tests::TempDir dir;
  const std::string key = dir.Write("key.pem", "k").string();
  const std::string ca = dir.Write("ca.pem", "a").string();

  struct Row {
    std::string_view name;
    RawMap env;
    RawMap file;
    bool vxlan;
    apiconfig::NerovaAPIConfigSpec want;
  };
  // Starts from the loaded spec, so fields it does not set are expected to come through unchanged.
  auto spec = [&](std::string type, std::string endpoints, std::string keyFile, std::string caFile, bool noPoll) {
    apiconfig::NerovaAPIConfigSpec s = loaded.spec;
    s.datastoreType = std::move(type);
    s.etcdConfig.etcdEndpoints = std::move(endpoints);
    s.etcdConfig.etcdKeyFile = std::move(keyFile);
    s.etcdConfig.etcdCACertFile = std::move(caFile);
    s.kubeConfig.k8sDisableNodePoll = noPoll;
    return s;
  };
  // The first two rows differ only in VXLAN, which decides the node poll flag. Parsed
  // EtcdEndpoints each come out with a trailing slash, while an EtcdAddr is only joined to its
  // scheme and gets none. Giving only DatastoreType changes the type and keeps the loaded
  // endpoints.
  const Row rows[] = {
      {"nothing given", {}, {}, false, spec("kubernetes", "http://loaded:2379", "/loaded/key", "", true)},
      {"VXLAN on keeps node polling", {}, {}, true, spec("kubernetes", "http://loaded:2379", "/loaded/key", "", false)},
      {"two endpoints",
       {{"etcdendpoints", "http://a:2379,https://b:2379"}},
       {},
       true,
       spec("etcdv3", "http://a:2379/,https://b:2379/", "/loaded/key", "", false)},
      {"only the address", {{"etcdaddr", "10.0.0.1:2379"}}, {}, true, spec("etcdv3", "http://10.0.0.1:2379", "/loaded/key", "", false)},
      {"endpoints cleared fall through to the address",
       {{"etcdendpoints", "none"}},
       {{"EtcdAddr", "10.0.0.2:2379"}, {"EtcdScheme", "https"}},
       true,
       spec("etcdv3", "https://10.0.0.2:2379", "/loaded/key", "", false)},
      {"the type from the file", {}, {{"DatastoreType", "etcdv3"}}, true, spec("etcdv3", "http://loaded:2379", "/loaded/key", "", false)},
      {"files", {{"etcdkeyfile", key}}, {{"EtcdCaFile", ca}}, true, spec("kubernetes", "http://loaded:2379", key, ca, false)},
      {"a datastore value is not local", {}, {}, true, spec("kubernetes", "http://loaded:2379", "/loaded/key", "", false)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config = NewTestConfig();
    // Returns a copy, so DatastoreConfig may move from its result while loaded stays whole for the
    // next row.
    config.SetLoadClientConfigFromEnvironmentFunction([&] { return loaded; });
    ASSERT_OK(config.UpdateFrom(row.env, Source::kEnvironmentVariable));
    ASSERT_OK(config.UpdateFrom(row.file, Source::kConfigFile));
    // Every row also has a datastore value; LocallyGiven does not look at that source, so the
    // global endpoint must not show up in any result.
    ASSERT_OK(config.UpdateFrom({{"EtcdEndpoints", "http://global:2379"}}, Source::kDatastoreGlobal));
    config.Encapsulation.VXLANEnabled = row.vxlan;
    const apiconfig::NerovaAPIConfig got = config.DatastoreConfig();
    EXPECT_EQ(got.spec, row.want);
    EXPECT_EQ(got.typeMeta.kind, "NerovaAPIConfig");
  }
}

// With the real loader the datastore settings come from the NEROVA_ variables; a failing loader
// ends with a Panic.
TEST(DatastoreConfig, RealAndFailingLoaders) {
  ASSERT_OK(platform::os::ProcessEnv().Set("NEROVA_DATASTORE_TYPE", "kubernetes"));
  ASSERT_OK(platform::os::ProcessEnv().Set("NEROVA_K8S_DISABLE_NODE_POLL", "false"));
  Config config = NewTestConfig();
  // With IPIP on, DatastoreConfig does not force the poll off, so the false below comes from the
  // variable set above.
  config.Encapsulation.IPIPEnabled = true;
  apiconfig::NerovaAPIConfig got = config.DatastoreConfig();
  EXPECT_EQ(got.spec.datastoreType, "kubernetes");
  EXPECT_FALSE(got.spec.kubeConfig.k8sDisableNodePoll);
  // The address switches the type to etcdv3 although the loader still says kubernetes; the loader
  // runs again on every call.
  ASSERT_OK(config.UpdateFrom({{"EtcdAddr", "127.0.0.1:2379"}}, Source::kEnvironmentVariable));
  got = config.DatastoreConfig();
  EXPECT_EQ(got.spec.datastoreType, "etcdv3");
  EXPECT_EQ(got.spec.etcdConfig.etcdEndpoints, "http://127.0.0.1:2379");

  ASSERT_OK(platform::os::ProcessEnv().Set("NEROVA_K8S_DISABLE_NODE_POLL", "maybe"));
  try {
    (void)config.DatastoreConfig();
    // Records the failure without leaving the test, so the variables are still unset below.
    ADD_FAILURE() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.Message(), "Failed to create datastore config");
  }
  ASSERT_OK(platform::os::ProcessEnv().Unset("NEROVA_DATASTORE_TYPE"));
  ASSERT_OK(platform::os::ProcessEnv().Unset("NEROVA_K8S_DISABLE_NODE_POLL"));

  config.SetLoadClientConfigFromEnvironmentFunction([]() -> Result<apiconfig::NerovaAPIConfig> {
    return Error::New("failed to load config from env vars: broken");
  });
  // Created only now, so the earlier panic line is not counted.
  tests::LogCapture logs;
  EXPECT_THROW((void)config.DatastoreConfig(), Panic);
  ASSERT_EQ(logs.LinesAt(log::Level::kPanic).size(), 1u);
  // WithError puts the cause in the line's fields, not in its message, so it is looked for there.
  EXPECT_NE(logs.LinesAt(log::Level::kPanic)[0].fields.find("broken"), std::string::npos);
}

}  // namespace
}  // namespace nerova::tovak::config

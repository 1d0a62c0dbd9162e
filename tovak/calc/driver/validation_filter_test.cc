// tovak/calc/driver/validation_filter_test.cc: the validation filter over the real resource and v1
// validators, into a recording sink.

#include "tovak/calc/driver/validation_filter.h"

#include "api/network_set.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;
using backend::api::UpdateType;
using ::testing::HasSubstr;

// Each call adds one entry, so a test can check both how many calls came and what each one
// carried.
struct Sink final : backend::api::SyncerCallbacks {
  void OnStatusUpdated(SyncStatus status) override { statuses.push_back(status); }
  void OnUpdates(std::vector<Update>&& updates) override { batches.push_back(std::move(updates)); }
  std::vector<SyncStatus> statuses;
  std::vector<std::vector<Update>> batches;
};

// The revision is fixed at "17" so that a test can see it survive when the value is dropped.
Update Make(model::Key key, model::Value value, UpdateType type = UpdateType::kNew) {
  Update u;
  u.key = std::move(key);
  u.value = std::move(value);
  u.revision = "17";
  u.updateType = type;
  return u;
}

// Only the workload ID varies: WepKey("a") gives workload "ns/pod-a", so different ids give
// different keys on the same node.
model::Key WepKey(std::string id) {
  return model::WorkloadEndpointKey{.hostname = "node-a", .orchestratorID = "k8s", .workloadID = "ns/pod-" + id,
                                    .endpointID = "eth0"};
}

// With a name this passes the v1 validator and the filter's own rules. Wep("") passes the v1
// validator too and then fails on the missing name.
model::WorkloadEndpoint Wep(std::string name) {
  model::WorkloadEndpoint w;
  w.state = "active";
  w.name = name;
  w.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR("10.0.0.1/32")};
  return w;
}

model::Value NetworkSet(std::string net) {
  api::GlobalNetworkSet set;
  set.metadata.name = "set";
  set.spec.nets = std::vector<std::string>{std::move(net)};
  return model::Value::Make(std::move(set));
}

// Each row: one update through the filter, whether its value arrives and the error of the one
// warning its failure logs. A failed value leaves its key, revision and update type; texts, the
// ready flag and deletions pass unvalidated; the endpoint name and spoofing rules apply only to
// what the v1 validator accepted.
TEST(ValidationFilter, DropsValuesThatFailValidation) {
  // Carries a name so that the missing-name rule cannot be what rejects it; the
  // WorkloadSourceSpoofing setting alone decides between the two rows that use it.
  model::WorkloadEndpoint spoofing = Wep("cali1");
  spoofing.allowSpoofedSourcePrefixes = std::vector<net::IPNet>{net::MustParseCIDR("192.168.0.0/16")};
  // Breaks two rules: it has no name and its protocol is in upper case. The row expects one
  // warning, about the protocol, which shows that the name rule is not reached once the v1
  // validator has refused the value.
  model::WorkloadEndpoint badPort = Wep("");
  badPort.ports = std::vector<model::EndpointPort>{
      {.name = "http", .protocol = api::numorstring::Protocol::FromName("TCP"), .port = 80}};
  struct Row {
    std::string name;
    std::string spoofing;  // WorkloadSourceSpoofing
    Update update;
    bool kept;  // no failure: the value (if any) arrives as it was
    std::string error;  // a substring of the warning's error field
  };
  // Neither validator table has an entry for std::string or bool, so the malformed JSON text and
  // the false flag arrive as they were. The invalid resource is sent as kUpdated, where the other
  // rows with a value use kNew, to show that the update type is not reset along with the value.
  const Row rows[] = {
      {"deletion", "Disabled", Make(WepKey("a"), model::Value(), UpdateType::kDeleted), true, ""},
      {"global text", "Disabled", Make(model::GlobalConfigKey{.name = "LogSeverityScreen"},
                                       model::Value::Make(std::string("{not json"))), true, ""},
      {"ready flag", "Disabled", Make(model::ReadyFlagKey{}, model::Value::Make(false)), true, ""},
      {"valid resource", "Disabled", Make(model::ResourceKey{.name = "set", .kind = "GlobalNetworkSet"},
                                          NetworkSet("10.0.0.0/8")), true, ""},
      {"invalid resource", "Disabled", Make(model::ResourceKey{.name = "set", .kind = "GlobalNetworkSet"},
                                            NetworkSet("10.0.0.0/33"), UpdateType::kUpdated), false, "Nets"},
      {"valid endpoint", "Disabled", Make(WepKey("b"), model::Value::Make(Wep("cali1"))), true, ""},
      {"endpoint without name", "Disabled", Make(WepKey("c"), model::Value::Make(Wep(""))), false,
       "missing workload endpoint name"},
      {"spoofing disabled", "Disabled", Make(WepKey("d"), model::Value::Make(spoofing)), false,
       "source IP spoofing requested but not enabled in Tovak configuration"},
      {"spoofing enabled", "Any", Make(WepKey("d"), model::Value::Make(spoofing)), true, ""},
      {"v1 validator first", "Disabled", Make(WepKey("e"), model::Value::Make(badPort)), false,
       "EndpointPort protocol must be 'tcp' or 'udp' or 'sctp'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tests::LogCapture logs;
    config::Config conf = config::New();
    conf.WorkloadSourceSpoofing = row.spoofing;
    // The sink is declared before the filter that is given its address, so it is destroyed after
    // it. Each row has its own filter, sink and log capture and cannot see another row's warning.
    Sink sink;
    ValidationFilter filter(&sink, conf);
    filter.OnUpdates({row.update});
    ASSERT_EQ(sink.batches.size(), 1u);
    ASSERT_EQ(sink.batches[0].size(), 1u);
    const Update& out = sink.batches[0][0];
    EXPECT_EQ(out.key, row.update.key);
    EXPECT_EQ(out.revision, "17");
    EXPECT_EQ(out.updateType, row.update.updateType);
    // The deletion row is kept but had no value to begin with, so false is expected there; for a
    // failed row kept is false and the value must be gone.
    EXPECT_EQ(out.value.HasValue(), row.kept && row.update.value.HasValue());
    if (row.kept) {
      EXPECT_TRUE(out.value.SameAs(row.update.value)) << "the value itself, not a copy";
    }
    const auto warnings = logs.LinesAt(log::Level::kWarning);
    // Kept rows must log no warning at all, and the count must be right before warnings[0] is
    // read.
    ASSERT_EQ(warnings.size(), row.kept ? 0u : 1u);
    if (!row.kept) {
      EXPECT_EQ(warnings[0].message, "Validation failed; treating as missing");
      EXPECT_THAT(warnings[0].fields, HasSubstr(row.error));
      EXPECT_THAT(warnings[0].fields, HasSubstr("key=" + row.update.key.String()));
    }
  }
}

// A batch in which every value fails arrives whole, in order; the caller's list keeps its
// values; statuses pass through.
TEST(ValidationFilter, KeepsTheBatchAndTheCallersList) {
  config::Config conf = config::New();
  Sink sink;
  ValidationFilter filter(&sink, conf);
  std::vector<Update> batch = {Make(WepKey("a"), model::Value::Make(Wep(""))),
                               Make(WepKey("b"), model::Value::Make(Wep(""))),
                               Make(WepKey("c"), model::Value::Make(Wep("")))};
  // Taken before the call, as the list is then handed over as an rvalue. Copies of an update share
  // the stored value, which lets SameAs compare identity afterwards.
  const std::vector<Update> before = batch;
  filter.OnUpdates(std::move(batch));
  ASSERT_EQ(sink.batches.size(), 1u);
  ASSERT_EQ(sink.batches[0].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.batches[0][i].key, before[i].key);
    EXPECT_FALSE(sink.batches[0][i].value.HasValue());
    EXPECT_TRUE(batch[i].value.SameAs(before[i].value)) << "the caller's list is untouched";  // NOLINT: moved-from is kept
  }
  filter.OnStatusUpdated(SyncStatus::kResync);
  filter.OnStatusUpdated(SyncStatus::kInSync);
  EXPECT_EQ(sink.statuses, (std::vector<SyncStatus>{SyncStatus::kResync, SyncStatus::kInSync}));
}

// The "value" field shows a setting whose name looks secret as "<redacted>", others as they are.
TEST(ValidationFilter, RedactsSecretSettingsInItsLines) {
  tests::LogCapture logs;  // admits debug lines
  config::Config conf = config::New();
  Sink sink;
  ValidationFilter filter(&sink, conf);
  filter.OnUpdates({Make(model::HostConfigKey{.hostname = "node-a", .name = "EtcdPassword"},
                         model::Value::Make(std::string("hunter2"))),
                    Make(model::GlobalConfigKey{.name = "LogSeverityScreen"}, model::Value::Make(std::string("Debug")))});
  std::vector<std::string> fields;
  // Lines are picked by their exact message, so other debug output does not disturb the count; if
  // that message changes, the size check below fails.
  for (const auto& line : logs.LinesAt(log::Level::kDebug)) {
    if (line.message == "Validating KV pair.") {
      fields.push_back(line.fields);
    }
  }
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_THAT(fields[0], HasSubstr("value=<redacted>"));
  // The secret is looked for in the whole fields text, so it may not show up under another field
  // of the line either.
  EXPECT_THAT(fields[0], ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(fields[1], HasSubstr("value=Debug"));
}

}  // namespace
}  // namespace nerova::tovak::calc

/*
 * Feeds v3 resources to the two configuration processors and checks the v1 pairs that come out.
 * The expectations cover scope by name, removal by keys without a value, annotation overrides and
 * the errors for unreadable input. Several tests send a sequence of updates to one processor,
 * because names added by annotations carry over from call to call; the order of those calls
 * matters. Pairs are compared as text of key, value and revision.
 */
#include "lib/backend/syncersv1/updateprocessors/configuration.h"

#include "api/cluster_information.h"
#include "api/tovak_configuration.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/syncersv1/updateprocessors/tovak_config_render_internal.h"
#include "lib/backend/syncersv1/updateprocessors/updateprocessors_testing.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

using namespace std::chrono_literals;
using testing::Show;
using testing::V3Deletion;
using testing::V3Pair;
namespace v3 = nerova::api;
using Duration = platform::k8s::meta::Duration;

// Builds a resource with nothing but a name and a `spec`; the name decides the scope, and tests
// that need annotations add them afterwards.
v3::TovakConfiguration Config(std::string name, v3::TovakConfigurationSpec spec = {}) {
  return {.metadata = {.name = std::move(name)}, .spec = std::move(spec)};
}

// The pairs that carry a value, as "key=value@revision"; the count of those without one.
struct Split {
  std::map<std::string, std::string> withValue;
  size_t withoutValue = 0;
};
// Separates the few set fields from the many unset ones, so that a test can list the former in
// full. Strings and booleans are printed, and any other type shows as "?" and fails the
// comparison. A map keeps one entry per key, so the tests check the number of pairs separately.
Split SplitPairs(const api::ProcessResult& result) {
  Split out;
  for (const model::KVPair& kv : result.pairs) {
    if (!kv.value) {
      ++out.withoutValue;
      continue;
    }
    std::string text = kv.value.Get<std::string>() ? *kv.value.Get<std::string>()
                       : kv.value.Get<bool>()      ? (*kv.value.Get<bool>() ? "true" : "false")
                                                   : "?";
    out.withValue[kv.key.String()] = text + "@" + kv.revision;
  }
  return out;
}

// Read from the same table the processor uses, so the expected counts follow when a field is
// added.
const size_t kNames = internal::TovakConfigNames().size();

// "default" gives global keys, "node.<name>" host keys: one pair per v1 name, a value only for
// the fields set.
TEST(TovakConfigUpdateProcessor, GivesOneKeyPerFieldInItsScope) {
  auto processor = NewTovakConfigUpdateProcessor();
  // Each field exercises a different rendering: 50ms becomes "50" under a name in milliseconds,
  // 30s becomes "30" under a name in seconds, and a port list that is set but empty becomes "none"
  // and not a missing value.
  v3::TovakConfigurationSpec spec{.iptablesLockProbeInterval = Duration{50ms},
                                  .logSeverityScreen = "Info",
                                  .reportingInterval = Duration{30s},
                                  .failsafeInboundHostPorts = std::vector<v3::ProtoPort>{}};
  auto global = processor->Process(V3Pair("TovakConfiguration", Config("default", spec), "3"));
  ASSERT_FALSE(global.error);
  EXPECT_EQ(global.pairs.size(), kNames);
  Split split = SplitPairs(global);
  EXPECT_EQ(split.withValue, (std::map<std::string, std::string>{
                                 {"GlobalTovakConfig(name=FailsafeInboundHostPorts)", "none@3"},
                                 {"GlobalTovakConfig(name=IptablesLockProbeIntervalMillis)", "50@3"},
                                 {"GlobalTovakConfig(name=LogSeverityScreen)", "Info@3"},
                                 {"GlobalTovakConfig(name=ReportingIntervalSecs)", "30@3"}}));
  // The first declared field is not set here, so this pair also shows that unset fields keep their
  // place in the order.
  EXPECT_EQ(global.pairs.front().key.String(), "GlobalTovakConfig(name=UseInternalDataplaneDriver)")
      << "declaration order";
  EXPECT_EQ(global.pairs.front().revision, "3") << "keys without a value carry the revision too";

  // The same processor now handles a node resource; none of the values of the global update may
  // show up under host1.
  auto host = processor->Process(V3Pair("TovakConfiguration", Config("node.host1", {.logSeverityScreen = "Info"}), "4"));
  EXPECT_EQ(SplitPairs(host).withValue,
            (std::map<std::string, std::string>{{"HostConfig(node=host1,name=LogSeverityScreen)", "Info@4"}}));
  auto deleted = processor->Process(V3Deletion("TovakConfiguration", "node.host1"));
  EXPECT_EQ(deleted.pairs.size(), kNames);
  EXPECT_EQ(SplitPairs(deleted).withValue.size(), 0u);
  // The deletion produces pairs of its own and does not copy a revision, unlike an update.
  EXPECT_EQ(deleted.pairs.back().revision, "");
}

// A selector-scoped resource passes through as it is, for updates and deletions.
TEST(TovakConfigUpdateProcessor, PassesSelectorScopedResourcesThrough) {
  auto processor = NewTovakConfigUpdateProcessor();
  model::KVPair update = V3Pair("TovakConfiguration", Config("tenant-a", {.nodeSelector = "zone == 'a'"}), "5");
  auto result = processor->Process(update);
  ASSERT_EQ(result.pairs.size(), 1u);
  EXPECT_EQ(result.pairs[0].key, update.key);
  // Checks that the value itself was handed on and not rebuilt from its fields.
  EXPECT_TRUE(result.pairs[0].value.SameAs(update.value));
  // The revision in the expected text is the one the deletion came with, as the whole pair passes
  // through.
  EXPECT_EQ(Show(processor->Process(V3Deletion("TovakConfiguration", "tenant-a"))),
            std::vector<std::string>{"TovakConfiguration(tenant-a)@2"});
}

// Config annotations override fields and add names; an added name is emitted, without a value,
// by every later update and deletion until the next resync.
TEST(TovakConfigUpdateProcessor, AnnotationsOverrideAndAddNames) {
  auto processor = NewTovakConfigUpdateProcessor();
  v3::TovakConfiguration config = Config("default", {.logSeverityScreen = "Info"});
  // One annotation names an existing field and the other does not, so the count rises by one and
  // not by two: Debug replaces Info in the pair of LogSeverityScreen, and Foo gets a pair of its
  // own.
  config.metadata.annotations = {{"config.nerova.dev/LogSeverityScreen", "Debug"}, {"config.nerova.dev/Foo", "bar"}};
  auto first = processor->Process(V3Pair("TovakConfiguration", config, "1"));
  EXPECT_EQ(first.pairs.size(), kNames + 1);
  EXPECT_EQ(SplitPairs(first).withValue, (std::map<std::string, std::string>{
                                             {"GlobalTovakConfig(name=Foo)", "bar@1"},
                                             {"GlobalTovakConfig(name=LogSeverityScreen)", "Debug@1"}}));

  // With the annotations gone, LogSeverityScreen falls back to the Info of its `spec`, while Foo
  // has no field to fall back to and must be emitted empty to be removed downstream.
  config.metadata.annotations = {};
  auto second = processor->Process(V3Pair("TovakConfiguration", config, "2"));
  EXPECT_EQ(second.pairs.size(), kNames + 1);
  EXPECT_EQ(Show(second.pairs.back()), "GlobalTovakConfig(name=Foo)@2") << "Foo without a value";
  EXPECT_EQ(SplitPairs(second).withValue,
            (std::map<std::string, std::string>{{"GlobalTovakConfig(name=LogSeverityScreen)", "Info@2"}}));

  // This node never had the annotation, yet its deletion names Foo, because the memory belongs to
  // the processor and not to a resource.
  auto otherHost = processor->Process(V3Deletion("TovakConfiguration", "node.h2"));
  EXPECT_EQ(Show(otherHost.pairs.back()), "HostConfig(node=h2,name=Foo)@") << "shared by every resource";

  // The same resource as in the second update now gives one pair fewer, which shows that Foo was
  // forgotten.
  processor->OnSyncerStarting();
  EXPECT_EQ(processor->Process(V3Pair("TovakConfiguration", config, "3")).pairs.size(), kNames);
}

// Cluster information: the ready flag is a boolean under its own key, and has no per-host key.
TEST(ClusterInfoUpdateProcessor, PublishesTheReadyFlag) {
  auto processor = NewClusterInfoUpdateProcessor();
  // The ready flag is set to false on purpose: it has to appear as a value, while the empty type,
  // version and variant appear as keys alone.
  v3::ClusterInformation info{.metadata = {.name = "default"},
                              .spec = {.clusterGUID = "abc", .datastoreReady = false}};
  // Created before the first call so that the debug line of the node update below is captured.
  tests::LogCapture logs;
  EXPECT_EQ(Show(processor->Process(V3Pair("ClusterInformation", info, "9"))),
            (std::vector<std::string>{"GlobalTovakConfig(name=ClusterGUID)=\"abc\"@9",
                                      "GlobalTovakConfig(name=ClusterType)@9",
                                      "GlobalTovakConfig(name=NerovaVersion)@9", "ReadyFlagKey()=false@9",
                                      "GlobalTovakConfig(name=Variant)@9"}));
  // Unsetting the flag must keep its key in the output, or consumers would go on seeing the
  // earlier false.
  info.spec.datastoreReady.reset();
  info.metadata.annotations = {{"config.nerova.dev/Foo", "x"}};
  auto unset = processor->Process(V3Pair("ClusterInformation", info, "10"));
  ASSERT_EQ(unset.pairs.size(), 5u) << "annotations are not read";
  EXPECT_EQ(Show(unset.pairs[3]), "ReadyFlagKey()@10");

  // Only the name changes, so the missing fifth pair is due to the node scope alone.
  info.metadata.name = "node.h1";
  auto host = processor->Process(V3Pair("ClusterInformation", info, "11"));
  EXPECT_EQ(host.pairs.size(), 4u) << "no per-host ready flag";
  EXPECT_TRUE(logs.Logged(platform::log::Level::kDebug, "No associated v1 key, skipping field"));
}

// Keys, values and `spec` bodies the processor cannot read are errors without pairs.
TEST(ConfigUpdateProcessor, RefusesOtherKeysAndValues) {
  tests::LogCapture logs;
  auto processor = NewTovakConfigUpdateProcessor();
  // The message is compared in full, which shows which of the checks refused the pair.
  struct Case {
    const char* name;
    model::KVPair kv;
    std::string error;
  };
  // The cases follow the order of the checks in the processor: key type first, then metadata, then
  // the `spec`. The last two use the name "default", since a selector-scoped name would pass
  // through before its value is looked at.
  const std::vector<Case> cases = {
      {"key", {.key = model::GlobalConfigKey{.name = "x"}, .value = model::Value::Make(std::string("y"))},
       "Unexpected key type in conversion"},
      {"deletion key", {.key = model::GlobalConfigKey{.name = "x"}}, "Unexpected key type in conversion"},
      {"value without metadata",
       {.key = model::ResourceKey{.name = "default", .kind = "TovakConfiguration"},
        .value = model::Value::Make(std::string("y"))},
       "Unexpected value type in conversion"},
      {"another kind's body", V3Pair("TovakConfiguration", v3::ClusterInformation{.metadata = {.name = "default"}}),
       "Spec is missing or incorrect type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = processor->Process(c.kv);
    EXPECT_TRUE(result.pairs.empty());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->Message(), c.error);
  }
}

}  // namespace
}  // namespace nerova::backend::syncersv1::updateprocessors

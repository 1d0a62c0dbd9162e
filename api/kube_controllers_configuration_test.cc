/*
 * Tests how a KubeControllersConfiguration is written as JSON, filled with schema defaults,
 * deep-copied and checked against the definition's constraints. The tests share builders for a
 * full and a nearly empty configuration, and add small specs of their own where one field matters.
 * Encoded JSON is the main yardstick: the golden files, the comparison with Go and the
 * before-and-after test of the deep copy all work on it. A change to the full spec therefore
 * reaches the golden file, the defaults test and the constraint table together.
 */
#include "api/kube_controllers_configuration.h"

#include "api/bgp_testing.h"
#include "lib/std/json/json.h"
#include "platform/k8s/meta/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;
using namespace std::chrono_literals;
using bgp_testing::CheckCase;
using tests::EncodeJsonOrFail;

// Appends text as a whole each time, so a multi-byte character stays intact, which std::string's
// fill constructor cannot do as it repeats a single char. The count is of copies, not bytes: a
// two-byte character taken 1017 times gives 2034 bytes. Zero copies give an empty string.
std::string Repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Values here must satisfy two tests besides the golden one: DefinitionChecks expects no error
// from this spec, and SchemaDefaults expects that no default changes it. A new field with a schema
// default therefore has to be set here too.
KubeControllersConfigurationSpec FullSpec() {
  KubeControllersConfigurationSpec s;
  s.logSeverityScreen = "Warning";
  s.healthChecks = "Disabled";
  s.etcdV3CompactionPeriod = meta::Duration{10min};
  // A present zero, which has to stay apart from an absent port: the defaults would turn the
  // latter into 9094.
  s.prometheusMetricsPort = 0;
  // The label a<b with value x&y holds characters that Go's encoding/json escapes by default, so
  // the byte comparison covers escaping as well. The zero leakGracePeriod is a present value, not
  // a missing one.
  s.controllers.node = NodeControllerConfig{
      .reconcilerPeriod = meta::Duration{5min},
      .syncLabels = "Enabled",
      .hostEndpoint =
          AutoHostEndpointConfig{
              .autoCreate = "Enabled",
              .createDefaultHostEndpoint = "Disabled",
              .templates = {{Template{.generateName = "-eth0",
                                      .interfaceCIDRs = {{"10.0.0.0/8", "fd00::/8"}},
                                      .interfacePattern = "^eth[0-9]+$",
                                      .labels = {{{"role", "edge"}, {"a<b", "x&y"}}},
                                      .annotations = {{{"note", "made by template"}}},
                                      .nodeSelector = "has(edge)"}}},
          },
      .leakGracePeriod = meta::Duration{0s},
  };
  s.controllers.policy = PolicyControllerConfig{.reconcilerPeriod = meta::Duration{90s}};
  // Present but with no field set, which differs from a controller that is absent altogether.
  s.controllers.workloadEndpoint = WorkloadEndpointControllerConfig{};
  s.controllers.serviceAccount = ServiceAccountControllerConfig{.reconcilerPeriod = meta::Duration{1h}};
  // Go's duration text for 1500 ms is 1.5s, and for the 90 s above 1m30s, so both a fraction and a
  // carry into minutes are covered.
  s.controllers.namespaceController = NamespaceControllerConfig{.reconcilerPeriod = meta::Duration{1500ms}};
  s.controllers.loadBalancer = LoadBalancerControllerConfig{.assignIPs = "RequestedServicesOnly"};
  s.controllers.migration = MigrationControllerConfig{.policyNameMigrator = "Disabled"};
  s.debugProfilePort = 6060;
  s.debugProfileHost = "127.0.0.1";
  return s;
}

KubeControllersConfiguration FullConfiguration() {
  KubeControllersConfiguration c{
      .typeMeta = {.kind = "KubeControllersConfiguration", .apiVersion = "nerova.dev/v3"},
      .metadata = {.name = "default"},
      .spec = FullSpec(),
  };
  c.status.runningConfig = FullSpec();
  // Makes the running configuration differ from the spec ("Debug" against "Warning"), so that
  // mixing up the two shows in the encoded text.
  c.status.runningConfig->logSeverityScreen = "Debug";
  c.status.environmentVars = {{{"LOG_LEVEL", "debug"}, {"ENABLED_CONTROLLERS", "node,policy"}}};
  return c;
}

// Leaves spec and status at their defaults, so only the kind, the version and the name carry a
// value.
KubeControllersConfiguration EmptyConfiguration() {
  return KubeControllersConfiguration{
      .typeMeta = {.kind = "KubeControllersConfiguration", .apiVersion = "nerova.dev/v3"},
      .metadata = {.name = "default"}};
}

// Every field set and none set, against the checked-in forms; both read back equal. With no
// entry, "controllers" and "status" are still written, as empty objects.
TEST(KubeControllersConfiguration, GoldenForms) {
  bgp_testing::ExpectGoldenJsonRoundTrip("api/testdata/bgp/kube_controllers_configuration_full.golden",
                                     FullConfiguration());
  bgp_testing::ExpectGoldenJsonRoundTrip("api/testdata/bgp/kube_controllers_configuration_empty.golden",
                                     EmptyConfiguration());
  // Without kind, version and name those keys vanish too, while creationTimestamp is still
  // written, as null.
  EXPECT_EQ(EncodeJsonOrFail(KubeControllersConfiguration{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"controllers":{}},"status":{}})");
}

// Go's encoding/json writes our bytes for the same configurations, durations included.
TEST(KubeControllersConfiguration, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  // The first two inputs come from our own encoder; the other two are written by hand to hold
  // forms it would not choose. "600s" and "0.25h" are valid durations that Go writes as 10m0s and
  // 15m0s. The empty objects and the empty list test that present but empty values fare the same
  // in both languages.
  const std::vector<std::string> inputs = {
      EncodeJsonOrFail(FullConfiguration()),
      EncodeJsonOrFail(EmptyConfiguration()),
      R"({"spec":{"etcdV3CompactionPeriod":"600s","controllers":{"node":{"leakGracePeriod":"0.25h"},)"
      R"("policy":{}}},"status":{"runningConfig":{"controllers":{}},"environmentVars":{}}})",
      R"({"spec":{"controllers":{"node":{"hostEndpoint":{"templates":[{"interfaceCIDRs":[],"labels":{}}]}}}}})",
  };
  bgp_testing::ExpectGoWritesSameJson(
      tests::ReencodedCases<KubeControllersConfiguration>("KubeControllersConfiguration", inputs));
}

// The schema fills in absent fields only; present values, zero included, stay.
TEST(KubeControllersConfiguration, SchemaDefaults) {
  // Both controllers are made present but blank, because defaults inside a controller can only
  // show when the controller exists. The exact text also proves that nothing else is filled in:
  // log severity, compaction period and the profiling fields stay absent.
  KubeControllersConfigurationSpec bare;
  bare.controllers.loadBalancer = LoadBalancerControllerConfig{};
  bare.controllers.migration = MigrationControllerConfig{};
  ApplySchemaDefaults(bare);
  EXPECT_EQ(EncodeJsonOrFail(bare),
            R"({"healthChecks":"Enabled","prometheusMetricsPort":9094,"controllers":{)"
            R"("loadBalancer":{"assignIPs":"AllServices"},"migration":{"policyNameMigrator":"Enabled"}}})");

  // The set values differ from the defaults, so an overwrite would be noticed: port 0 against
  // 9094, "Disabled" against "Enabled", "RequestedServicesOnly" against "AllServices".
  KubeControllersConfigurationSpec set = FullSpec();
  const KubeControllersConfigurationSpec before = set;
  ApplySchemaDefaults(set);
  EXPECT_EQ(set, before) << "a present 0 port and set modes are kept";

  KubeControllersConfigurationSpec none;
  ApplySchemaDefaults(none);
  EXPECT_FALSE(none.controllers.loadBalancer.has_value()) << "absent controllers stay absent";
}

// A copy's running configuration, variables, templates, labels and annotations are its own.
TEST(KubeControllersConfiguration, DeepCopyIsIndependent) {
  const KubeControllersConfiguration source = FullConfiguration();
  // Taken before the copy is made, so a nested object shared by source and copy would show up as a
  // changed text at the end.
  const std::string before = EncodeJsonOrFail(source);
  std::unique_ptr<KubeControllersConfiguration> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  copy->status.environmentVars->emplace("MORE", "1");
  // Resets the node controller of the running configuration only; the one in spec must survive,
  // since the next line reaches through it.
  copy->status.runningConfig->controllers.node.reset();
  // Refers into the copy's own template list, so it holds only while that list is neither resized
  // nor replaced.
  Template& t = copy->spec.controllers.node->hostEndpoint->templates->front();
  t.interfaceCIDRs->push_back("192.168.0.0/16");
  (*t.labels)["role"] = "core";
  t.annotations->clear();
  *copy->spec.controllers.policy->reconcilerPeriod = meta::Duration{1s};
  EXPECT_EQ(EncodeJsonOrFail(source), before);
}

// The definition's constraints on the resource spec, each with passing and failing specs.
TEST(KubeControllersConfiguration, DefinitionChecks) {
  // Applies one change to a default spec, which itself passes the checks, so an error in a case
  // can come only from that change.
  auto with = [](auto change) {
    KubeControllersConfigurationSpec s;
    change(s);
    return s;
  };
  // Takes the concrete type rather than auto because the cases pass bare braces such as
  // {.autoCreate = "enabled"}, from which a generic parameter could not be deduced.
  auto withHostEndpoint = [&](AutoHostEndpointConfig hostEndpoint) {
    return with([&](KubeControllersConfigurationSpec& s) {
      s.controllers.node = NodeControllerConfig{.hostEndpoint = hostEndpoint};
    });
  };
  using S = KubeControllersConfigurationSpec;
  // Each case holds a name, a spec and the expected messages, none meaning that the spec passes.
  // Limits are tested on both sides, as with ports 65535 and 65536. An empty profile host fails
  // although an absent one passes, and "[::1]" fails for its brackets, not its colons. Selector
  // length counts characters, not bytes: a == '' adds 7, so 1017 two-byte characters make 1024 and
  // pass at 2041 bytes, while 1018 make 1025 and fail. Messages about templates name no index.
  const std::vector<CheckCase<S>> cases = {
      {"empty spec", {}, {}},
      {"full spec", FullSpec(), {}},
      {"panic severity", with([](S& s) { s.logSeverityScreen = "Panic"; }), {}},
      {"lower-case severity",
       with([](S& s) { s.logSeverityScreen = "info"; }),
       {"spec.logSeverityScreen in body should be one of [Trace Debug Info Warning Error Fatal Panic]"}},
      {"health checks",
       with([](S& s) { s.healthChecks = "On"; }),
       {"spec.healthChecks in body should be one of [Enabled Disabled]"}},
      {"metrics port 65535", with([](S& s) { s.prometheusMetricsPort = 65535; }), {}},
      {"metrics port 65536",
       with([](S& s) { s.prometheusMetricsPort = 65536; }),
       {"spec.prometheusMetricsPort in body should be between 0 and 65535"}},
      {"negative profile port",
       with([](S& s) { s.debugProfilePort = -1; }),
       {"spec.debugProfilePort in body should be between 0 and 65535"}},
      {"profile host of 64", with([](S& s) { s.debugProfileHost = std::string(64, 'h'); }), {}},
      {"profile host of 65",
       with([](S& s) { s.debugProfileHost = std::string(65, 'h'); }),
       {"spec.debugProfileHost in body should be 1 to 64 characters matching '^[a-zA-Z0-9:._+-]+$'"}},
      {"empty profile host",
       with([](S& s) { s.debugProfileHost = ""; }),
       {"spec.debugProfileHost in body should be 1 to 64 characters matching '^[a-zA-Z0-9:._+-]+$'"}},
      {"profile host with a blank",
       with([](S& s) { s.debugProfileHost = "local host"; }),
       {"spec.debugProfileHost in body should be 1 to 64 characters matching '^[a-zA-Z0-9:._+-]+$'"}},
      {"profile host with a slash",
       with([](S& s) { s.debugProfileHost = "a/b"; }),
       {"spec.debugProfileHost in body should be 1 to 64 characters matching '^[a-zA-Z0-9:._+-]+$'"}},
      {"profile host IPv6",
       with([](S& s) { s.debugProfileHost = "[::1]"; }),
       {"spec.debugProfileHost in body should be 1 to 64 characters matching '^[a-zA-Z0-9:._+-]+$'"}},
      {"sync labels",
       with([](S& s) { s.controllers.node = NodeControllerConfig{.syncLabels = "yes"}; }),
       {"spec.controllers.node.syncLabels in body should be one of [Enabled Disabled]"}},
      {"auto create",
       withHostEndpoint({.autoCreate = "enabled"}),
       {"spec.controllers.node.hostEndpoint.autoCreate in body should be one of [Enabled Disabled]"}},
      {"default host endpoint lower case",
       withHostEndpoint({.createDefaultHostEndpoint = "enabled"}),
       {"spec.controllers.node.hostEndpoint.createDefaultHostEndpoint in body should be one of [Enabled Disabled]"}},
      {"default host endpoint", withHostEndpoint({.createDefaultHostEndpoint = "Enabled"}), {}},
      {"long generateName",
       withHostEndpoint({.templates = {{Template{.generateName = std::string(254, 'g')}}}}),
       {"spec.controllers.node.hostEndpoint.templates.generateName in body should be at most 253 chars long"}},
      {"long nodeSelector",
       withHostEndpoint({.templates = {{Template{.nodeSelector = std::string(1025, 's')}}}}),
       {"spec.controllers.node.hostEndpoint.templates.nodeSelector in body should be at most 1024 chars long"}},
      {"nodeSelector of 1024 two-byte characters",
       withHostEndpoint({.templates = {{Template{.nodeSelector = "a == '" + Repeat("\xc3\xa9", 1017) + "'"}}}}),
       {}},
      {"nodeSelector of 1025 two-byte characters",
       withHostEndpoint({.templates = {{Template{.nodeSelector = "a == '" + Repeat("\xc3\xa9", 1018) + "'"}}}}),
       {"spec.controllers.node.hostEndpoint.templates.nodeSelector in body should be at most 1024 chars long"}},
      {"assign IPs",
       with([](S& s) { s.controllers.loadBalancer = LoadBalancerControllerConfig{.assignIPs = "All"}; }),
       {"spec.controllers.loadBalancer.assignIPs in body should be one of [AllServices RequestedServicesOnly]"}},
      {"policy name migrator",
       with([](S& s) { s.controllers.migration = MigrationControllerConfig{.policyNameMigrator = "Auto"}; }),
       {"spec.controllers.migration.policyNameMigrator in body should be one of [Enabled Disabled]"}},
  };
  // The span only views the vector, so cases has to outlive the call.
  bgp_testing::ExpectChecks(kKubeControllersConfigurationChecks, std::span(cases));
}

}  // namespace
}  // namespace nerova::api

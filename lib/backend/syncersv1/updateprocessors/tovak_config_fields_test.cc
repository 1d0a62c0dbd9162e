/*
 * Checks how a configuration is flattened into v1 names and texts. Most tests build a
 * configuration with Config, run ExtractTovakConfigFields and compare the entire map, so an entry
 * too many fails just like a missing one. Tables go through the kinds of value and the failsafe
 * ports. The last test calls the internal rendering functions directly and compares their output,
 * line by line, with that of a Go program given the same numbers.
 */
#include "lib/backend/syncersv1/updateprocessors/tovak_config_fields.h"

#include "lib/backend/syncersv1/updateprocessors/tovak_config_render_internal.h"
#include "tests/support/go_reference.h"
#include "tests/support/log_capture.h"
#include "tests/support/reference_lines.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

using namespace std::chrono_literals;
using nerova::api::ProtoPort;
using nerova::api::TovakConfiguration;
using nerova::api::TovakConfigurationSpec;
using Duration = platform::k8s::meta::Duration;
using Fields = std::map<std::string, std::string>;

// Sets no annotations, so whatever comes out of such a configuration was rendered from `spec`
// alone, until a test adds annotations itself.
TovakConfiguration Config(TovakConfigurationSpec spec) {
  return TovakConfiguration{.metadata = {.name = "default"}, .spec = std::move(spec)};
}

// Only the fields set come out, and an annotation names a field of its own.
TEST(ExtractTovakConfigFields, GivesSetFieldsAndAnnotations) {
  TovakConfiguration config = Config({.ipipMTU = 1400});
  config.metadata.annotations["config.nerova.dev/Foo"] = "bar";
  // Has a different prefix, so its key must not show up in the result under any name.
  config.metadata.annotations["other.example/Bar"] = "ignored";
  EXPECT_EQ(ExtractTovakConfigFields(config), (Fields{{"Foo", "bar"}, {"IpInIpMtu", "1400"}}));
  // Also guards the defaults: a field with a v1 name whose default value renders to some text
  // would appear here and fail the test.
  EXPECT_EQ(ExtractTovakConfigFields(Config({})), Fields{}) << "an empty `spec` has no fields";
}

// An annotation replaces the field of its name, even with an empty text; the node selector
// never becomes a v1 field.
TEST(ExtractTovakConfigFields, AnnotationsOverrideFields) {
  // The node selector is set on purpose, because its absence from the expected map proves
  // something only when it has a value.
  TovakConfiguration config = Config({.nodeSelector = "all()", .logSeverityScreen = "Info", .ipipMTU = 1400});
  config.metadata.annotations["config.nerova.dev/LogSeverityScreen"] = "Debug";
  // An empty annotation still replaces 1400, as annotation texts are stored without the check for
  // emptiness that texts in `spec` go through.
  config.metadata.annotations["config.nerova.dev/IpInIpMtu"] = "";
  EXPECT_EQ(ExtractTovakConfigFields(config), (Fields{{"IpInIpMtu", ""}, {"LogSeverityScreen", "Debug"}}));
}

// Each kind of `spec` value renders in the text its v1 parameter reads.
TEST(ExtractTovakConfigFields, RendersEachKindOfValue) {
  struct Case {
    const char* name;
    TovakConfigurationSpec spec;
    Fields fields;
  };
  // The empty cases do not all behave alike. An empty text and an empty list of health overrides
  // give no entry, while an empty text list, empty route table ranges and conntrack timeouts with
  // none set give an entry with an empty text. False and zero are values as well. For durations
  // the unit belongs to the field: 30s gives 30 in a field of seconds, and 50ms gives 50 in the
  // one of milliseconds.
  const std::vector<Case> cases = {
      {"text", {.logSeverityScreen = "Info"}, {{"LogSeverityScreen", "Info"}}},
      {"empty text has no value", {.logSeverityScreen = ""}, {}},
      {"empty optional text has no value", {.logActionRateLimit = ""}, {}},
      {"false", {.ipv6Support = false}, {{"Ipv6Support", "false"}}},
      {"zero", {.ipipMTU = 0}, {{"IpInIpMtu", "0"}}},
      {"seconds", {.reportingInterval = Duration{30s}}, {{"ReportingIntervalSecs", "30"}}},
      {"fractional seconds", {.reportingInterval = Duration{1500ms}}, {{"ReportingIntervalSecs", "1.5"}}},
      {"milliseconds", {.iptablesLockProbeInterval = Duration{50ms}}, {{"IptablesLockProbeIntervalMillis", "50"}}},
      {"enumeration", {.iptablesBackend = nerova::api::IptablesBackend::kNFT}, {{"IptablesBackend", "NFT"}}},
      {"port range", {.natPortRange = nerova::api::numorstring::Port{.minPort = 8000, .maxPort = 9000, .portName = ""}},
       {{"NATPortRange", "8000:9000"}}},
      {"DSCP", {.istioDSCPMark = nerova::api::numorstring::DSCP::FromName("ef")}, {{"IstioDSCPMark", "ef"}}},
      {"text list", {.externalNodesCIDRList = std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}},
       {{"ExternalNodesCIDRList", "10.0.0.0/8,fd00::/8"}}},
      {"empty text list is a value", {.externalNodesCIDRList = std::vector<std::string>{}},
       {{"ExternalNodesCIDRList", ""}}},
      {"port list prints as a list",
       {.kubeNodePortRanges = std::vector<nerova::api::numorstring::Port>{nerova::api::numorstring::Port::Single(30000),
                                                                 {.minPort = 1, .maxPort = 2, .portName = ""}}},
       {{"KubeNodePortRanges", "[30000 1:2]"}}},
      {"text map in key order",
       {.bpfLogFilters = stdx::sortedmap::Map<std::string>{{"weps", "tcp"}, {"all", "udp port 53"}}},
       {{"BPFLogFilters", "all=udp port 53,weps=tcp,"}}},
      {"route table range", {.routeTableRange = nerova::api::RouteTableRange{.min = 1, .max = 250}},
       {{"RouteTableRange", "1-250"}}},
      {"route table ranges", {.routeTableRanges = nerova::api::RouteTableRanges{{.min = 1, .max = 2}, {.min = 10, .max = 20}}},
       {{"RouteTableRanges", "1-2,10-20"}}},
      {"no route table ranges", {.routeTableRanges = nerova::api::RouteTableRanges{}}, {{"RouteTableRanges", ""}}},
      {"health timeout overrides",
       {.healthTimeoutOverrides = {{.name = "InternalDataplaneMainLoop", .timeout = Duration{90s}},
                                   {.name = "CalculationGraph", .timeout = Duration{1500ms}}}},
       {{"HealthTimeoutOverrides", "InternalDataplaneMainLoop=1m30s,CalculationGraph=1.5s"}}},
      {"no health timeout overrides", {.healthTimeoutOverrides = {}}, {}},
      {"conntrack timeouts in declaration order",
       {.bpfConntrackTimeouts = nerova::api::BPFConntrackTimeouts{.creationGracePeriod = "10s", .tcpEstablished = "1h"}},
       {{"BPFConntrackTimeouts", "CreationGracePeriod=10s,TCPEstablished=1h"}}},
      {"no conntrack timeouts set", {.bpfConntrackTimeouts = nerova::api::BPFConntrackTimeouts{}},
       {{"BPFConntrackTimeouts", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets one field, so comparing the whole map also shows that no other field gained a
    // value.
    EXPECT_EQ(ExtractTovakConfigFields(Config(c.spec)), c.fields);
  }
}

// Failsafe ports: "none" opens nothing, entries name protocol, net and port; an entry whose
// net does not parse is left out rather than opened to every address.
TEST(ExtractTovakConfigFields, RendersFailsafePorts) {
  struct Case {
    const char* name;
    std::vector<ProtoPort> ports;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "none"},
      {"protocol and port", {{.protocol = "TCP", .port = 22}}, "tcp:22"},
      {"IPv4 net", {{.protocol = "UDP", .port = 53, .net = "10.0.0.0/8"}}, "udp:10.0.0.0/8:53"},
      {"IPv4 address", {{.protocol = "tcp", .port = 22, .net = "10.1.2.3"}}, "tcp:10.1.2.3:22"},
      {"IPv6 net", {{.protocol = "TCP", .port = 22, .net = "fd00::/64"}}, "tcp:[fd00::/64]:22"},
      {"several", {{.protocol = "tcp", .port = 22}, {.protocol = "udp", .port = 68}}, "tcp:22,udp:68"},
      {"bad net left out", {{.protocol = "tcp", .port = 22, .net = "10.0.0.x"}, {.protocol = "udp", .port = 68}},
       "udp:68"},
      {"only bad nets open nothing", {{.protocol = "tcp", .port = 22, .net = "bogus"}}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own capture, which ends with the iteration, so errors logged for the bad
    // nets do not carry over to the check after the loop.
    tests::LogCapture logs;
    EXPECT_EQ(ExtractTovakConfigFields(Config({.failsafeInboundHostPorts = c.ports})),
              (Fields{{"FailsafeInboundHostPorts", c.text}}));
  }
  tests::LogCapture logs;
  // The returned map is dropped because only the logged error matters here. Using the outbound
  // list shows that it goes through the same rendering as the inbound one.
  ExtractTovakConfigFields(Config({.failsafeOutboundHostPorts = std::vector<ProtoPort>{{.port = 1, .net = "x"}}}));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError,
                          "Unable to parse CIDR to sync TovakConfiguration data in v1 format"));
  // Unset and empty differ: an empty list is a choice and gives "none", while an unset one leaves
  // the name out.
  EXPECT_EQ(ExtractTovakConfigFields(Config({.failsafeInboundHostPorts = std::nullopt})), Fields{})
      << "an unset list has no value";
}

// Duration numbers and duration texts are the texts Go writes for the same values.
TEST(ExtractTovakConfigFields, NumbersMatchGo) {
  // Comes first because the expected texts are produced by running Go, and without it there is
  // nothing to compare with.
  NEROVA_REQUIRE_GO();
  // The values, in nanoseconds, cover zero, amounts below one millisecond, one nanosecond short of
  // a second, a negative duration and the largest int64_t. 1'000'000'000'000'000 is 1,000,000
  // seconds, which is large enough to be written with an exponent, as 1e+06.
  const int64_t values[] = {0,          1,           999,           1'000,          1'500'000,
                            50'000'000, 999'999'999, 1'000'000'000, 1'500'000'000,  90'000'000'000,
                            3'600'000'000'000, 86'400'000'000'000, 1'000'000'000'000'000, 12'345,
                            -1'500'000'000, 9'223'372'036'854'775'807, 123'456'789'012, 15'000};
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  // Each value adds three lines, for seconds, milliseconds and duration text. The word in front of
  // the number tells the Go program which form to write, and both vectors must grow in step, since
  // lines are matched by position.
  for (int64_t ns : values) {
    const std::chrono::nanoseconds d(ns);
    inputs.push_back("s " + std::to_string(ns));
    ours.push_back(internal::DurationNumber(d, nerova::api::DurationUnit::kSeconds));
    inputs.push_back("ms " + std::to_string(ns));
    ours.push_back(internal::DurationNumber(d, nerova::api::DurationUnit::kMilliseconds));
    inputs.push_back("d " + std::to_string(ns));
    // Go's duration text is reached through an override named x. The list has one entry, so the
    // optional holds a value and can be dereferenced.
    ours.push_back(*internal::HealthTimeoutOverridesText({{.name = "x", .timeout = Duration{d}}}));
    // Removes the leading "x=", two characters, so that x=1m30s becomes the plain 1m30s for a
    // value of 90 seconds.
    ours.back().erase(0, 2);
  }
  // All inputs go to a single run of the Go program, one per line, which avoids starting it once
  // for every value.
  NEROVA_ASSERT_OK_AND_ASSIGN(
      std::string go,
      tests::RunGoReferenceFile("lib/backend/syncersv1/updateprocessors/testdata/config_numbers.go",
                                tests::JoinLines(inputs)));
  // Takes the inputs along with both outputs, so that a difference can be traced back to the
  // number and form that caused it.
  EXPECT_TRUE(tests::SameLines(inputs, ours, go));
}

}  // namespace
}  // namespace nerova::backend::syncersv1::updateprocessors

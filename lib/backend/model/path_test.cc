/*
 * Checks the path readers of path.h three ways: tables of hand-picked paths with the key and log
 * lines expected of each, generated keys written to a path and read back, and edited paths fed to
 * the fixed-expression matcher beside a real regular-expression engine. The table tests capture
 * the process log through DebugLog, because a path that names no key reports its reason there and
 * nowhere else. FieldGen supplies the generated keys from a fixed seed. BasePaths and NearMisses
 * supply the edited paths, which are judged by RE2, by a Go program, or, in the last test, by the
 * level of what they log.
 */
#include "lib/backend/model/path.h"

#include "api/network_policy.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/serialize.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/hash/encoding.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::model {
namespace {

namespace log = platform::log;

// Captures the process log at debug level while it lives.
class DebugLog {
 public:
  // The level belongs to the whole process, not to this object, so the old one is kept and put
  // back on destruction. Declare the object before the call under test: a debug line written
  // earlier is neither enabled nor captured.
  DebugLog() : saved_(log::GetLevel()) { log::SetLevel(log::Level::kDebug); }
  ~DebugLog() { log::SetLevel(saved_); }
  std::string Lines() const { return capture_.Lines(); }

 private:
  // Initialised before capture_ as the members stand, so the level is read before capturing
  // starts. On destruction the body restores the level first and capture_ goes afterwards.
  log::Level saved_;
  log::LogCapture capture_;
};

// One expected log line: its level and message, or only the message's beginning.
struct Line {
  // A view, so the text it points at has to outlive the Line; the tables here pass string
  // literals.
  std::string_view level;
  std::string message;
  // Set where the message ends in the parser's own error text, as after "info=" for a bad block
  // CIDR. The test then pins the part before it and leaves the parser's wording free.
  bool prefixOnly = false;
};

// The line as the process formatter writes it, without its final quote when only a prefix.
std::string Formatted(const Line& line) {
  // Quoting the message the way the formatter does lets a message that itself holds quotes be
  // compared. The block affinity failure, which shows its path in quotes, is found in its escaped
  // form. Callers search for this text inside the captured lines, so fields may stand before or
  // after it.
  std::string text = "level=" + std::string(line.level) + " msg=" + stdx::gofmt::Quote(line.message);
  // Quote ends the text with a closing quote, which a line that runs on past the prefix doesn't
  // have at that point. Dropping it turns msg="abc" into msg="abc, which is also found inside
  // msg="abcdef".
  if (line.prefixOnly) {
    text.pop_back();
  }
  return text;
}

// Used in failure messages, where an empty optional has to print as something readable instead of
// being dereferenced.
std::string Show(const std::optional<Key>& key) { return key ? key->String() : "nothing"; }

// Takes valid text, since it stands for an expected value and has no error result. The texts
// passed in this suite have no bits set past their length, so no expectation leans on masking done
// here; cases that need stray host bits build a net::Prefix directly.
net::Prefix CIDR(std::string_view text) { return PrefixFromIPNet(net::MustParseCIDR(text)); }

// Every case of the decision tree that matters: the key or nothing, and the line it logs (no
// line at all when quiet).
TEST(KeyFromDefaultPath, EdgeCases) {
  const std::string mappedBlock = "/nerova/ipam/v2/assignment/ipv6/block/::ffff:10.0.0.0-104";
  // Built byte by byte so the expected value doesn't depend on how an address parser treats the
  // mapped form. Ten zero bytes, two of 0xff, then 10 and three zeros spell ::ffff:10.0.0.0.
  std::array<uint8_t, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  mapped[12] = 10;
  struct Case {
    std::string path;
    std::optional<Key> want;
    // Each of these must turn up somewhere in the captured log, in no particular order, and
    // further lines are allowed.
    std::vector<Line> lines;
    // Demands an empty log. A case with neither lines nor quiet checks the key alone, which suits
    // paths whose logging is already pinned by a neighbouring case.
    bool quiet = false;
  };
  // The line expected when no branch of the reader recognises the path. Many refused paths don't
  // reach it: "/nerova/v1/host/node1" gives nothing silently, while "/nerova/v1/host/node1/other"
  // gives this line.
  const auto unknown = [](std::string_view path) {
    return std::vector<Line>{{"debug", "Path is unknown: " + std::string(path)}};
  };
  // The workload part holds an escaped "/" so that it stays one segment; the key must carry it
  // unescaped, as "ns1/pod-a". The second case drops the first byte to show that the leading "/"
  // is optional here.
  const std::string wep = "/nerova/v1/host/node1/workload/k8s/ns1%2fpod-a/endpoint/eth0";
  const Key wepKey = WorkloadEndpointKey{
      .hostname = "node1", .orchestratorID = "k8s", .workloadID = "ns1/pod-a", .endpointID = "eth0"};
  const std::vector<Case> cases = {
      // Endpoints, host records and settings.
      {wep, wepKey, {}, true},
      {wep.substr(1), wepKey, {}, true},
      {"/nerova/v1/host/node1/workload/k8s/w/endpoints/eth0", std::nullopt, {}, true},
      {"/nerova/v1/host/node%2f1/metadata", HostMetadataKey{.hostname = "node%2f1"}, {}, true},
      {"/nerova/v1/host/node%2f1/endpoint/e%2f1", HostEndpointKey{.hostname = "node/1", .endpointID = "e/1"}, {}, true},
      {"/nerova/v1/host/node%2f1/wireguard", WireguardKey{.nodeName = "node/1"}, {}, true},
      {"/nerova/v1/host/node1/wireguard/x", std::nullopt, {}, true},
      {"/nerova/v1/host/node1/config/a/b", HostConfigKey{.hostname = "node1", .name = "a/b"}, {}, true},
      {"/nerova/v1/host/node1/config", HostConfigKey{.hostname = "node1", .name = ""}, {}, true},
      {"/nerova/v1/host/node1", std::nullopt, {}, true},
      {"/nerova/v1/host/node1/other", std::nullopt, unknown("/nerova/v1/host/node1/other")},
      {"/nerova/v1/config", GlobalConfigKey{.name = ""}, {}, true},
      {"/nerova/v1/config/x/", GlobalConfigKey{.name = "x/"}, {}, true},
      {"/nerova/v1/netset/a%2fb", NetworkSetKey{.name = "a/b"}, {}, true},
      {"/nerova/v1/netset/a/", std::nullopt, {}, true},
      {"/nerova/v1/Ready", ReadyFlagKey{}, {}, true},
      {"nerova/v1/Ready", std::nullopt, {}, true},
      {"/nerova/v1/Ready/x", std::nullopt, {}, true},
      {"/nerova/v1/other/x", std::nullopt, unknown("/nerova/v1/other/x")},
      // Policies, tiers and profiles.
      {"/nerova/v1/policy/NetworkPolicy/ns1/p1",
       PolicyKey{.name = "p1", .namespaceName = "ns1", .kind = "NetworkPolicy"},
       {},
       true},
      {"/nerova/v1/policy/GlobalNetworkPolicy//p1", PolicyKey{.name = "p1", .kind = "GlobalNetworkPolicy"}, {}, true},
      {"/nerova/v1/policy/NetworkPolicy/ns1/p1/x", std::nullopt, {}, true},
      {"/nerova/v1/policy/tier/default/policy/ns1%2fstaged:p",
       ParseLegacyPolicyName("default", "ns1/staged:p"),
       {},
       true},
      {"/nerova/v1/policy/tier/default/policy/p/x", std::nullopt, {}, true},
      {"/nerova/v1/policy/tier/t%2f1/metadata", TierKey{.name = "t/1"}, {}, true},
      {"/nerova/v1/policy/tier/t1", std::nullopt, {}, true},
      {"/nerova/v1/policy/tier/t1/other", std::nullopt, unknown("/nerova/v1/policy/tier/t1/other")},
      {"/nerova/v1/policy/profile/p1", std::nullopt, {}, true},
      {"/nerova/v1/policy/profile/p%2f1/rules", ProfileRulesKey{.profileKey = {.name = "p/1"}}, {}, true},
      {"/nerova/v1/policy/profile/p1/labels/extra", ProfileLabelsKey{.profileKey = {.name = "p1"}}, {}, true},
      {"/nerova/v1/policy/profile/p1/other", std::nullopt, unknown("/nerova/v1/policy/profile/p1/other")},
      // BGP: peer paths come back as configuration keys.
      {"/nerova/bgp/v1/global/peer_v4/10.0.0.1", GlobalBGPConfigKey{.name = "peer_v4/10.0.0.1"}, {}, true},
      {"/nerova/bgp/v1/host/node1/peer_v6/fd00::1",
       NodeBGPConfigKey{.nodename = "node1", .name = "peer_v6/fd00::1"},
       {},
       true},
      {"/nerova/bgp/v1/host/node1", std::nullopt, {}, true},
      {"/nerova/bgp/v2/global/x", std::nullopt, unknown("/nerova/bgp/v2/global/x")},
      {"/nerova/bgp/v1/other/x", std::nullopt, unknown("/nerova/bgp/v1/other/x")},
      // IPAM: blocks, affinities, handles.
      {"/nerova/ipam/v2/assignment/ipv4/block/10.0.0.64-26",
       BlockKey{.cidr = CIDR("10.0.0.64/26")},
       {{"debug", "Get Block key from /nerova/ipam/v2/assignment/ipv4/block/10.0.0.64-26"}}},
      {"/nerova/ipam/v2/assignment/ipv4/block/10.0.0.65-26", BlockKey{.cidr = CIDR("10.0.0.64/26")}, {}},
      {"/nerova/ipam/v2/assignment/ipv4/block/10.0.0.0-33",
       std::nullopt,
       {{"debug",
         "find an invalid cidr 10.0.0.0-33 for path=/nerova/ipam/v2/assignment/ipv4/block/10.0.0.0-33 , info=", true}}},
      {"/nerova/ipam/v2/assignment/ipv4/block/10.0.0.0_26",
       std::nullopt,
       {{"debug",
         "find an invalid cidr 10.0.0.0_26 for path=/nerova/ipam/v2/assignment/ipv4/block/10.0.0.0_26 , info=", true}}},
      {mappedBlock, BlockKey{.cidr = net::Prefix(net::Addr::V6(mapped), 104)}, {}},
      // The family segment is not checked against the CIDR.
      {"/nerova/ipam/v2/assignment/ipv6/block/10.0.0.0-26", BlockKey{.cidr = CIDR("10.0.0.0/26")}, {}},
      {"/nerova/ipam/v2/host/n1/ipvx/block/10.0.0.0-26",
       BlockAffinityKey{.cidr = CIDR("10.0.0.0/26"), .host = "n1", .affinityType = "host"},
       {}},
      {"/nerova/ipam/v2/assignment/ipv4/block",
       std::nullopt,
       {{"debug", "/nerova/ipam/v2/assignment/ipv4/block didn't match regex"}}},
      {"/nerova/ipam/v2/host/node1/ipv6/block/fd00::-122",
       BlockAffinityKey{.cidr = CIDR("fd00::/122"), .host = "node1", .affinityType = "host"},
       {}},
      {"/nerova/ipam/v2/virtual/node1/ipv6/block/fd00::-122", std::nullopt,
       unknown("/nerova/ipam/v2/virtual/node1/ipv6/block/fd00::-122")},
      {"/nerova/ipam/v2/host/node1", std::nullopt, {{"debug", "/nerova/ipam/v2/host/node1 didn't match regex"}}},
      {"/nerova/ipam/v2/handle/h1", IPAMHandleKey{.handleID = "h1"}, {}, true},
      {"/nerova/ipam/v2/handle/h1/x", std::nullopt, {}, true},
      {"/nerova/ipam/v2/config", std::nullopt, {}, true},
      {"/nerova/ipam/v1/handle/h1", std::nullopt, unknown("/nerova/ipam/v1/handle/h1")},
      // IP pools.
      {"/nerova/v1/ipam/v4/pool/10.0.0.0-24",
       IPPoolKey{.cidr = CIDR("10.0.0.0/24")},
       {{"debug", "Get Pool key from /nerova/v1/ipam/v4/pool/10.0.0.0-24"}}},
      {"/nerova/v1/ipam/v4/pool/10.0.0.0-024", std::nullopt, {{"warning", "Failed to parse CIDR 10.0.0.0/024"}}},
      {"/nerova/v1/ipam/v6/pool/10.0.0.0-24", IPPoolKey{.cidr = CIDR("10.0.0.0/24")}, {}},
      // Agent status.
      {"/nerova/tovak/v1/host/node1/endpoint/e%2f1",
       HostEndpointStatusKey{.hostname = "node1", .endpointID = "e/1"},
       {},
       true},
      {"/nerova/tovak/v1/host/node1/endpoint", std::nullopt, {}, true},
      {"/nerova/tovak/v1/hosts/node1/endpoint/e", std::nullopt, unknown("/nerova/tovak/v1/hosts/node1/endpoint/e")},
      {"/nerova/tovak/v2/r1/host/node1/status",
       ActiveStatusReportKey{.hostname = "node1", .regionString = "r1"},
       {{"debug", "Get StatusReport key from /nerova/tovak/v2/r1/host/node1/status"}}},
      {"/nerova/tovak/v2/r1/host/node1/last_reported_status/extra",
       LastStatusReportKey{.hostname = "node1", .regionString = "r1"},
       {}},
      {"/nerova/tovak/v2/r1/host/node1/status/extra", std::nullopt, {{"debug", "Didn't match regex"}}},
      {"/nerova/tovak/v2/r1/host/node1/workload/k8s/ns%2fp/endpoint/eth0",
       WorkloadEndpointStatusKey{.hostname = "node1",
                                 .orchestratorID = "k8s",
                                 .workloadID = "ns/p",
                                 .endpointID = "eth0",
                                 .regionString = "r1"},
       {{"debug", "Get WorkloadEndpoint key from /nerova/tovak/v2/r1/host/node1/workload/k8s/ns%2fp/endpoint/eth0"}}},
      {"/nerova/tovak/v2/r1/host/node1/other", std::nullopt, unknown("/nerova/tovak/v2/r1/host/node1/other")},
      {"/nerova/tovak/v2/r1/node/node1/status", std::nullopt, {}, true},
      {"/nerova/tovak/v3/x", std::nullopt, unknown("/nerova/tovak/v3/x")},
      // v3 resources.
      {"/nerova/resources/v3/nerova.dev/networkpolicies/ns1/p1",
       ResourceKey{.name = "p1", .namespaceName = "ns1", .kind = "NetworkPolicy"},
       {{"debug", "Path is a namespaced resource: /nerova/resources/v3/nerova.dev/networkpolicies/ns1/p1"}}},
      {"/nerova/resources/v3/nerova.dev/tiers/default",
       ResourceKey{.name = "default", .kind = "Tier"},
       {{"debug", "Path is a global resource: /nerova/resources/v3/nerova.dev/tiers/default"}}},
      {"/nerova/resources/v3/nerova.dev/widgets/x",
       std::nullopt,
       {{"warning", "(BUG) unknown resource type: /nerova/resources/v3/nerova.dev/widgets/x"}}},
      {"/nerova/resources/v3/nerova.dev/networkpolicies/p1",
       std::nullopt,
       {{"warning",
         "(BUG) Path is a global resource, but resource is namespaced: "
         "/nerova/resources/v3/nerova.dev/networkpolicies/p1"}}},
      {"/nerova/resources/v3/nerova.dev/tiers/ns/x",
       std::nullopt,
       {{"warning",
         "(BUG) Path is a namespaced resource, but resource is global: /nerova/resources/v3/nerova.dev/tiers/ns/x"}}},
      {"nerova/resources/v3/nerova.dev/tiers/default", std::nullopt, {}, true},
      {"/nerova/resources/v3/other.dev/tiers/default", std::nullopt, {}, true},
      {"/nerova/resources/v3/nerova.dev/tiers", std::nullopt, {}, true},
      {"/nerova/resources/v3/nerova.dev/a/b/c/d", std::nullopt, unknown("/nerova/resources/v3/nerova.dev/a/b/c/d")},
      {"/nerova/resources/v2/nerova.dev/tiers/x", std::nullopt, unknown("/nerova/resources/v2/nerova.dev/tiers/x")},
      // Not paths of ours.
      {"//nerova/v1/netset/a", std::nullopt, {}, true},
      {"/other/v1/netset/a", std::nullopt, {}, true},
      {"/nerova/v1", std::nullopt, {}, true},
      {"", std::nullopt, {}, true},
      {"/nerova/v9/x", std::nullopt, unknown("/nerova/v9/x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new capture for every row, so a line logged by an earlier path can't satisfy this one or
    // break its demand for silence.
    DebugLog log;
    const std::optional<Key> got = KeyFromDefaultPath(c.path);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one change to the
    // reader shows all the rows it affects.
    EXPECT_EQ(got, c.want) << Show(got) << " want " << Show(c.want);
    const std::string lines = log.Lines();
    // Checked on the whole captured text, so even a debug line fails a quiet row.
    if (c.quiet) {
      EXPECT_EQ(lines, "");
    }
    for (const Line& line : c.lines) {
      // On failure the complete captured text is printed, which shows what was logged instead of
      // the expected line.
      EXPECT_NE(lines.find(Formatted(line)), std::string::npos) << lines;
    }
  }
}

// A failed pool CIDR carries the parse error in the line's "error" field.
TEST(KeyFromDefaultPath, PoolParseFailureNamesTheError) {
  // The address carries a zone, which a path CIDR may not have, so the parse fails although
  // address and length are otherwise well formed.
  DebugLog log;
  EXPECT_EQ(KeyFromDefaultPath("/nerova/v1/ipam/v6/pool/fd00::%eth0-64"), std::nullopt);
  const std::string lines = log.Lines();
  // The text shows the CIDR after its "-" became "/", not as it stood in the path. The search
  // stops at "error=", so the field must be there but its wording is not fixed.
  EXPECT_NE(lines.find("level=warning msg=\"Failed to parse CIDR fd00::%eth0/64\" error="), std::string::npos) << lines;
}

// A huge stored path logs a short line however it fails: a path or a piece of it is shown
// cut to its first 128 bytes.
TEST(KeyFromDefaultPath, HugePathsLogShortLines) {
  // 10 << 20 is 10,485,760 bytes, far beyond the 2000 allowed for the captured text below, so a
  // single uncut copy in any line fails the test.
  const std::string huge(10 << 20, 'x');
  // Each path fails at a different point: a resource type that is not registered, a namespaced
  // kind without a namespace, an unknown version, a pool CIDR with a zone, and a block CIDR with
  // no "-" in it. Together they put both whole paths and single pieces of them into log lines.
  const std::string paths[] = {
      "/nerova/resources/v3/nerova.dev/" + huge + "/x",
      "/nerova/resources/v3/nerova.dev/networkpolicies/" + huge,
      "/nerova/v9/" + huge,
      "/nerova/v1/ipam/v6/pool/fd00::%" + huge + "-64",
      "/nerova/ipam/v2/assignment/ipv4/block/" + huge,
  };
  for (const std::string& path : paths) {
    // The trace is cut as well, or a failure would print the ten-megabyte path.
    SCOPED_TRACE(path.substr(0, 50));
    DebugLog log;
    EXPECT_EQ(KeyFromDefaultPath(path), std::nullopt);
    const std::string lines = log.Lines();
    EXPECT_FALSE(lines.empty());
    // The bound covers everything this path logged, not each line by itself, so several shortened
    // lines have to fit in it together.
    EXPECT_LT(lines.size(), 2000u) << lines.substr(0, 500);
    // A shortened text states its full size after "... (". For "/nerova/v9/" followed by the
    // filler that is 11 + 10,485,760 = 10485771. The number sought is the size of the whole path,
    // so some line must show the path itself and not just the piece that failed to parse.
    EXPECT_NE(lines.find("... (" + std::to_string(path.size())), std::string::npos) << lines.substr(0, 500);
  }
}

// Each matcher's filters, their order and their messages (options' value first).
TEST(ListOptionsKeyFromDefaultPath, Filters) {
  using Matcher = std::function<std::optional<Key>(std::string_view)>;
  // Turns options of different types into one callable type so that they fit in a single table.
  // The options are captured by value because the rows pass temporaries that are gone by the time
  // the loop runs.
  const auto of = [](auto options) -> Matcher {
    return [options](std::string_view path) { return options.KeyFromDefaultPath(path); };
  };
  struct Case {
    std::string name;
    Matcher matcher;
    std::string path;
    std::optional<Key> want;
    // Rows that expect a key leave this empty, so their logging is not checked here.
    std::string line;  // expected debug message, "" for none checked
  };
  // The host is "node10" so that a filter for "node1" must be refused: a comparison that accepted
  // a prefix of the host name would let this path through.
  const std::string block4 = "/nerova/ipam/v2/host/node10/ipv4/block/10.0.0.0-26";
  // The workload and endpoint parts carry escaped slashes. The filters below are given and
  // reported in their unescaped form, "o/1" and not "o%2f1", so unescaping has to come before the
  // comparison.
  const std::string wepStatus = "/nerova/tovak/v2/r1/host/n1/workload/o%2f1/w%2f1/endpoint/e%2f1";
  const WorkloadEndpointStatusKey wepStatusKey{
      .hostname = "n1", .orchestratorID = "o/1", .workloadID = "w/1", .endpointID = "e/1", .regionString = "r1"};
  const std::vector<Case> cases = {
      {"global bgp name", of(GlobalBGPConfigListOptions{.name = "a"}), "/nerova/bgp/v1/global/b", std::nullopt,
       "Didn't match name a != b"},
      {"global bgp set", of(GlobalBGPConfigListOptions{.name = "a/b"}), "nerova/bgp/v1/global/a/b",
       GlobalBGPConfigKey{.name = "a/b"}, ""},
      {"global bgp regex", of(GlobalBGPConfigListOptions{}), "/nerova/bgp/v1/global/", std::nullopt,
       "Didn't match regex"},
      {"node bgp nodename first", of(NodeBGPConfigListOptions{.nodename = "n1", .name = "z"}),
       "/nerova/bgp/v1/host/n2/x", std::nullopt, "Didn't match nodename n1 != n2"},
      {"node bgp name", of(NodeBGPConfigListOptions{.name = "x"}), "/nerova/bgp/v1/host/n1/y", std::nullopt,
       "Didn't match name x != y"},
      {"node bgp both", of(NodeBGPConfigListOptions{.nodename = "n1", .name = "peer_v4/1.2.3.4"}),
       "/nerova/bgp/v1/host/n1/peer_v4/1.2.3.4", NodeBGPConfigKey{.nodename = "n1", .name = "peer_v4/1.2.3.4"}, ""},
      {"block ignores version", of(BlockListOptions{.ipVersion = 6}),
       "/nerova/ipam/v2/assignment/ipv4/block/10.0.0.0-26", BlockKey{.cidr = CIDR("10.0.0.0/26")}, ""},
      {"affinity host", of(BlockAffinityListOptions{.host = "node1"}), block4, std::nullopt,
       "Didn't match hostname: node1 != node10"},
      {"affinity version", of(BlockAffinityListOptions{.host = "node10", .ipVersion = 6}), block4, std::nullopt,
       "Didn't match IP version. 6 != 4"},
      {"affinity virtual", of(BlockAffinityListOptions{.host = "vm1"}),
       "/nerova/ipam/v2/virtual/vm1/ipv6/block/fd00::-122",
       BlockAffinityKey{.cidr = CIDR("fd00::/122"), .host = "vm1", .affinityType = "virtual"}, ""},
      {"affinity at sign", of(BlockAffinityListOptions{}), "/nerova/ipam/v2/@/h/ipv4/block/10.0.0.0-26",
       BlockAffinityKey{.cidr = CIDR("10.0.0.0/26"), .host = "h", .affinityType = "@"}, ""},
      {"affinity type ignored", of(BlockAffinityListOptions{.affinityType = "virtual"}),
       "/nerova/ipam/v2/host/h/ipv4/block/10.0.0.0-26",
       BlockAffinityKey{.cidr = CIDR("10.0.0.0/26"), .host = "h", .affinityType = "host"}, ""},
      {"affinity cidr", of(BlockAffinityListOptions{}), "/nerova/ipam/v2/host/h/ipv4/block/10.0.0.0-26x", std::nullopt,
       "Failed to parse CIDR in block affinity path: \"/nerova/ipam/v2/host/h/ipv4/block/10.0.0.0-26x\""},
      {"handle", of(IPAMHandleListOptions{}), "/nerova/ipam/v2/handle/a/b", std::nullopt,
       "/nerova/ipam/v2/handle/a/b didn't match regex"},
      {"host endpoint status host", of(HostEndpointStatusListOptions{.hostname = "h1"}),
       "/nerova/tovak/v1/host/h2/endpoint/e1", std::nullopt, "Didn't match hostname h1 != h2"},
      {"host endpoint status id unescaped", of(HostEndpointStatusListOptions{.hostname = "h1", .endpointID = "e/1"}),
       "/nerova/tovak/v1/host/h1/endpoint/e%2f1", HostEndpointStatusKey{.hostname = "h1", .endpointID = "e/1"}, ""},
      {"host endpoint status id", of(HostEndpointStatusListOptions{.endpointID = "e1"}),
       "/nerova/tovak/v1/host/h1/endpoint/e2", std::nullopt, "Didn't match endpointID e1 != e2"},
      {"pool masked", of(IPPoolListOptions{.cidr = CIDR("10.0.0.0/24")}), "/nerova/v1/ipam/v4/pool/10.0.0.0-24",
       IPPoolKey{.cidr = CIDR("10.0.0.0/24")}, ""},
      {"pool unmasked options", of(IPPoolListOptions{.cidr = net::Prefix(net::Addr::V4({10, 0, 0, 5}), 24)}),
       "/nerova/v1/ipam/v4/pool/10.0.0.0-24", IPPoolKey{.cidr = CIDR("10.0.0.0/24")}, ""},
      {"pool cidr", of(IPPoolListOptions{.cidr = net::Prefix(net::Addr::V4({10, 1, 0, 5}), 24)}),
       "/nerova/v1/ipam/v4/pool/10.0.0.0-24", std::nullopt, "Didn't match cidr 10.1.0.5/24 != 10.0.0.0/24"},
      {"active region first", of(ActiveStatusReportListOptions{.hostname = "x", .regionString = "r1"}),
       "/nerova/tovak/v2/r2/host/n1/status", std::nullopt, "Didn't match region r1 != r2"},
      {"active host", of(ActiveStatusReportListOptions{.hostname = "n1"}), "/nerova/tovak/v2/r2/host/n2/status",
       std::nullopt, "Didn't match name n1 != n2"},
      {"last host", of(LastStatusReportListOptions{.hostname = "n1"}),
       "/nerova/tovak/v2/r2/host/n2/last_reported_status", std::nullopt, "Didn't match name n1 != n2"},
      {"last both", of(LastStatusReportListOptions{.hostname = "n1", .regionString = "r1"}),
       "/nerova/tovak/v2/r1/host/n1/last_reported_status", LastStatusReportKey{.hostname = "n1", .regionString = "r1"},
       ""},
      {"wep status region", of(WorkloadEndpointStatusListOptions{.hostname = "x", .regionString = "r2"}), wepStatus,
       std::nullopt, "Didn't match region r2 != r1"},
      {"wep status host", of(WorkloadEndpointStatusListOptions{.hostname = "n2", .orchestratorID = "x"}), wepStatus,
       std::nullopt, "Didn't match hostname n2 != n1"},
      {"wep status orchestrator", of(WorkloadEndpointStatusListOptions{.orchestratorID = "o1", .workloadID = "x"}),
       wepStatus, std::nullopt, "Didn't match orchestrator o1 != o/1"},
      {"wep status workload", of(WorkloadEndpointStatusListOptions{.workloadID = "w1", .endpointID = "x"}), wepStatus,
       std::nullopt, "Didn't match workload w1 != w/1"},
      {"wep status endpoint", of(WorkloadEndpointStatusListOptions{.endpointID = "e1"}), wepStatus, std::nullopt,
       "Didn't match endpoint ID e1 != e/1"},
      {"wep status all",
       of(WorkloadEndpointStatusListOptions{
           .hostname = "n1", .orchestratorID = "o/1", .workloadID = "w/1", .endpointID = "e/1", .regionString = "r1"}),
       wepStatus, wepStatusKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLog log;
    const std::optional<Key> got = c.matcher(c.path);
    EXPECT_EQ(got, c.want) << Show(got) << " want " << Show(c.want);
    // Without this guard an empty expectation would be formatted into an empty message and
    // searched for, which no row means.
    if (!c.line.empty()) {
      const std::string lines = log.Lines();
      EXPECT_NE(lines.find(Formatted({"debug", c.line})), std::string::npos) << lines;
    }
  }
}

// Options name one object exactly when their own root parses back into a key.
TEST(ListOptionsIsFullyQualified, Cases) {
  struct Case {
    std::string name;
    // Holds any of the list option types used below, so one table covers them all and the function
    // is called through the interface a backend would use.
    ListInterface options;
    bool want;
  };
  // The expected answer turns on whether the path is complete. A host endpoint status needs both
  // hostname and endpointID; with the hostname alone the root stops short of the expression's last
  // group and gives no key. The endpoint "e/1" is still one object, which requires the root to
  // hold it escaped, since that group takes no "/". The block and affinity options name no CIDR,
  // so even a host, a type and a version together still mean a list.
  const std::vector<Case> cases = {
      {"blocks", BlockListOptions{}, false},
      {"blocks of a version", BlockListOptions{.ipVersion = 4}, false},
      {"affinities", BlockAffinityListOptions{}, false},
      {"affinities of a host", BlockAffinityListOptions{.host = "n1"}, false},
      {"affinities of a host and version", BlockAffinityListOptions{.host = "n1", .ipVersion = 4}, false},
      {"virtual affinities", BlockAffinityListOptions{.host = "n1", .affinityType = "virtual", .ipVersion = 6}, false},
      {"handles", IPAMHandleListOptions{}, false},
      {"host endpoint statuses", HostEndpointStatusListOptions{}, false},
      {"host endpoint statuses of a host", HostEndpointStatusListOptions{.hostname = "n1"}, false},
      {"one host endpoint status", HostEndpointStatusListOptions{.hostname = "n1", .endpointID = "e/1"}, true},
      {"workload endpoint statuses of a workload",
       WorkloadEndpointStatusListOptions{
           .hostname = "n1", .orchestratorID = "k8s", .workloadID = "ns/p", .regionString = "r1"},
       false},
      {"one workload endpoint status",
       WorkloadEndpointStatusListOptions{
           .hostname = "n1", .orchestratorID = "k8s", .workloadID = "ns/p", .endpointID = "eth0", .regionString = "r1"},
       true},
      {"one tier", ResourceListOptions{.name = "t1", .kind = "Tier"}, true},
      {"tiers", ResourceListOptions{.kind = "Tier"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is printed on failure because it decides the result: it shows whether a wrong
    // answer comes from the text built or from the matcher that read it.
    EXPECT_EQ(ListOptionsIsFullyQualified(c.options), c.want) << c.options.DefaultPathRoot();
  }
}

// The CIDR group reader: "-" for "/", strict length, no zone, IPv4-mapped as IPv6, masked.
TEST(ParsePathCIDR, Cases) {
  std::array<uint8_t, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  mapped[12] = 10;
  struct Case {
    std::string group;
    std::optional<net::Prefix> want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.64-26", CIDR("10.0.0.64/26")},
      {"10.0.0.65-26", CIDR("10.0.0.64/26")},
      {"10.0.0.1-0", CIDR("0.0.0.0/0")},
      {"10.0.0.1-32", CIDR("10.0.0.1/32")},
      {"fd00::1-128", CIDR("fd00::1/128")},
      {"fd00::ff-120", CIDR("fd00::/120")},
      {"::ffff:10.0.0.1-104", net::Prefix(net::Addr::V6(mapped), 104)},
      {"::ffff:10.0.0.1-120", net::Prefix(net::Addr::V6(mapped), 120)},
      {"10.0.0.0-33", std::nullopt},
      {"fd00::-129", std::nullopt},
      {"10.0.0.0-026", std::nullopt},
      {"10.0.0.0-00", std::nullopt},
      {"10.0.0.0-+8", std::nullopt},
      {"10.0.0.0--8", std::nullopt},
      {"10.0.0.0-", std::nullopt},
      {"10.0.0.0_26", std::nullopt},
      {"10.0.0.0/26", std::nullopt},
      {"10.0.0-26", std::nullopt},
      {"010.0.0.0-26", std::nullopt},
      {"fe80::1%eth0-64", std::nullopt},
      {"-26", std::nullopt},
      {"10.0.0.0-26-1", std::nullopt},
      {"10.0.0.0-2 6", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    Result<net::Prefix> got = ParsePathCIDR(c.group);
    // The value is reached for in the failure message alone. gtest evaluates the streamed text
    // when the check fails, and that is when got does hold a prefix.
    if (!c.want) {
      EXPECT_FALSE(got) << got->String();
      continue;
    }
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.want) << got->String();
  }
}

// ---- Every key's path reads back into the same key ----

class FieldGen {
 public:
  // The seed fixes the engine's sequence, so a failing key comes back on the next run with the
  // same standard library. The distributions built on top may draw differently in another library.
  explicit FieldGen(uint32_t seed) : rng_(seed) {}

  // A non-empty name; extra characters widen the alphabet (for example "/" and "%" where the
  // key escapes them).
  std::string Name(std::string_view extra = "") {
    // The basic alphabet leaves out "/" and "%", the two characters that change how a path is
    // split or unescaped. A caller adds them where the key's path keeps them intact.
    std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789.-_:";
    alphabet.append(extra);
    // The length starts at 1 because an empty name leaves an empty segment in the path, and a
    // one-segment group needs at least one byte.
    std::uniform_int_distribution<size_t> length(1, 12);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string out;
    // The length is drawn once, in the loop's initialiser; each pass then draws one character.
    for (size_t n = length(rng_); n > 0; --n) {
      out.push_back(alphabet[pick(rng_)]);
    }
    return out;
  }

  net::Prefix Prefix() {
    std::uniform_int_distribution<int> byte(0, 255);
    // 0 gives IPv4, 1 a plain IPv6 address and 2 an IPv4-mapped one, each equally likely, so the
    // mapped form is met often instead of almost never in random bytes.
    const int kind = std::uniform_int_distribution<int>(0, 2)(rng_);
    if (kind == 0) {
      // The four draws sit in a braced list, which C++ evaluates from left to right, so the same
      // seed gives the same address.
      const net::Addr addr = net::Addr::V4({static_cast<uint8_t>(byte(rng_)), static_cast<uint8_t>(byte(rng_)),
                                            static_cast<uint8_t>(byte(rng_)), static_cast<uint8_t>(byte(rng_))});
      return net::Prefix(addr, std::uniform_int_distribution<int>(0, 32)(rng_)).Masked();
    }
    std::array<uint8_t, 16> bytes{};
    for (uint8_t& b : bytes) {
      b = static_cast<uint8_t>(byte(rng_));
    }
    if (kind == 2) {  // IPv4-mapped, held as IPv6
      // The last four bytes keep their random values and serve as the IPv4 part.
      std::fill(bytes.begin(), bytes.begin() + 10, 0);
      bytes[10] = bytes[11] = 0xff;
    }
    // For a mapped address a length under 96 also clears part of the 0xff marker, leaving an
    // ordinary IPv6 prefix; from 96 upwards the prefix stays mapped and has to survive the path as
    // IPv6.
    return net::Prefix(net::Addr::V6(bytes), std::uniform_int_distribution<int>(0, 128)(rng_)).Masked();
  }

  // Returns a reference into the vector, so the vector must outlive its use.
  template <class T>
  const T& Pick(const std::vector<T>& from) {
    // The vector must not be empty: size() - 1 would wrap round to the largest size_t and the
    // index would run far past the end.
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }

 private:
  // Shared by all draws, so adding, removing or reordering a draw changes every value generated
  // after it.
  std::mt19937 rng_;
};

// For every key type whose path reads back, KeyFromDefaultPath(path(k)) == k over generated
// fields: escaped fields may hold "/" and "%", the free-form settings names "/", the rest
// neither.
TEST(KeyFromDefaultPath, RoundTripsEveryKeyType) {
  // The generators below capture this by reference and advance the one sequence in turn, so a key
  // depends on how many values were drawn before it.
  FieldGen f(20261219);
  // Cluster-wide and namespaced kinds are mixed on purpose, because the path of a kind without a
  // namespace has an empty segment, as in "/nerova/v1/policy/GlobalNetworkPolicy//p1".
  const std::vector<std::string> policyKinds = {"NetworkPolicy",
                                                "GlobalNetworkPolicy",
                                                "StagedNetworkPolicy",
                                                "StagedGlobalNetworkPolicy",
                                                "StagedKubernetesNetworkPolicy",
                                                "KubernetesNetworkPolicy",
                                                "KubernetesClusterNetworkPolicy"};
  // The generator picks from this list, so a resource kind missing here is not covered by the
  // round trip. Add a new kind here when it is registered.
  const std::vector<std::string> resourceKinds = {"BGPPeer",
                                                  "BGPConfiguration",
                                                  "ClusterInformation",
                                                  "TovakConfiguration",
                                                  "GlobalNetworkPolicy",
                                                  "StagedGlobalNetworkPolicy",
                                                  "HostEndpoint",
                                                  "GlobalNetworkSet",
                                                  "IPPool",
                                                  "IPReservation",
                                                  "NetworkPolicy",
                                                  "StagedNetworkPolicy",
                                                  "StagedKubernetesNetworkPolicy",
                                                  "KubernetesEndpointSlice",
                                                  "NetworkSet",
                                                  "Tier",
                                                  "NerovaNodeStatus",
                                                  "Profile",
                                                  "KubeControllersConfiguration",
                                                  "BGPFilter",
                                                  "IPAMConfiguration",
                                                  "Node",
                                                  "WorkloadEndpoint",
                                                  "IPAMConfig",
                                                  "BlockAffinity",
                                                  "LiveMigration",
                                                  "KubernetesService",
                                                  "KubernetesNetworkPolicy",
                                                  "KubernetesClusterNetworkPolicy"};
  // The extra characters given to Name record how each field travels. "/%" marks fields that are
  // escaped or that run to the end of the path; "%" alone marks a field that must stay one segment
  // but may hold a percent sign. Fields given no extras, such as a tier name or a wireguard node
  // name, are unescaped by the reader, where a drawn "%2f" could come back as "/". The affinity
  // type is fixed to "host" because KeyFromDefaultPath gives nothing for a virtual one.
  const std::vector<std::function<Key()>> generators = {
      [&] { return Key(ReadyFlagKey{}); },
      [&] { return Key(GlobalConfigKey{.name = f.Name("/%")}); },
      [&] { return Key(HostConfigKey{.hostname = f.Name(), .name = f.Name("/%")}); },
      [&] { return Key(GlobalBGPConfigKey{.name = f.Name("/%")}); },
      [&] { return Key(NodeBGPConfigKey{.nodename = f.Name(), .name = f.Name("/%")}); },
      [&] { return Key(BlockKey{.cidr = f.Prefix()}); },
      [&] { return Key(BlockAffinityKey{.cidr = f.Prefix(), .host = f.Name(), .affinityType = "host"}); },
      [&] { return Key(IPAMHandleKey{.handleID = f.Name("%")}); },
      [&] { return Key(IPPoolKey{.cidr = f.Prefix()}); },
      [&] { return Key(HostEndpointKey{.hostname = f.Name(), .endpointID = f.Name("/%")}); },
      [&] {
        // The hostname gets the plain alphabet while the other three parts may hold "/" and "%",
        // matching the fields whose escaped form is written into the path.
        return Key(WorkloadEndpointKey{.hostname = f.Name(),
                                       .orchestratorID = f.Name("/%"),
                                       .workloadID = f.Name("/%"),
                                       .endpointID = f.Name("/%")});
      },
      [&] { return Key(HostEndpointStatusKey{.hostname = f.Name("%"), .endpointID = f.Name("/%")}); },
      [&] {
        // Unlike the workload endpoint key, this one may have "%" in its hostname, and in its
        // region too, but no "/", since each of them fills a single segment of the path.
        return Key(WorkloadEndpointStatusKey{.hostname = f.Name("%"),
                                             .orchestratorID = f.Name("/%"),
                                             .workloadID = f.Name("/%"),
                                             .endpointID = f.Name("/%"),
                                             .regionString = f.Name("%")});
      },
      [&] { return Key(ActiveStatusReportKey{.hostname = f.Name("%"), .regionString = f.Name("%")}); },
      [&] { return Key(LastStatusReportKey{.hostname = f.Name("%"), .regionString = f.Name("%")}); },
      [&] { return Key(ProfileRulesKey{.profileKey = {.name = f.Name("/%")}}); },
      [&] { return Key(ProfileLabelsKey{.profileKey = {.name = f.Name("/%")}}); },
      [&] { return Key(TierKey{.name = f.Name()}); },
      [&] { return Key(NetworkSetKey{.name = f.Name("/%")}); },
      [&] { return Key(HostMetadataKey{.hostname = f.Name("%")}); },
      [&] { return Key(WireguardKey{.nodeName = f.Name()}); },
      [&] {
        const std::string& kind = f.Pick(policyKinds);
        // Spelled out for the policy keys, independently of the IsNamespaced call used for
        // resources below. A new namespaced policy kind has to be added here as well, or its key
        // is generated with an empty namespace.
        const bool namespaced = kind == "NetworkPolicy" || kind == "StagedNetworkPolicy" ||
                                kind == "StagedKubernetesNetworkPolicy" || kind == "KubernetesNetworkPolicy";
        return Key(PolicyKey{.name = f.Name(), .namespaceName = namespaced ? f.Name() : "", .kind = kind});
      },
      [&] {
        const std::string& kind = f.Pick(resourceKinds);
        // Scope and namespace must agree. The reader refuses a namespaced kind whose path has no
        // namespace, and a global kind whose path has one, so a key built against this rule would
        // not come back.
        return Key(ResourceKey{.name = f.Name(), .namespaceName = IsNamespaced(kind) ? f.Name() : "", .kind = kind});
      },
  };
  // 23 generators with 200 keys each make 4600 round trips. ReadyFlagKey has no fields and repeats
  // the same one.
  for (const auto& generate : generators) {
    for (int i = 0; i < 200; ++i) {
      const Key key = generate();
      Result<std::string> path = key.DefaultPath();
      // ASSERT ends the test at the first key that can't be written, as the path is dereferenced
      // on the next line.
      ASSERT_TRUE(path) << key.String() << ": " << path.error().Message();
      const std::optional<Key> back = KeyFromDefaultPath(*path);
      // The message shows the path, the key read and the key written, which is enough to turn a
      // random failure into a fixed row of the edge-case table.
      ASSERT_EQ(back, std::optional<Key>(key)) << *path << " gave " << Show(back) << " for " << key.String();
    }
  }
}

// The keys whose paths do not read back into themselves, as the layout has it.
TEST(KeyFromDefaultPath, KeysThatDoNotRoundTrip) {
  // Writes the key's own path and reads it straight back. It expects every key given to it to have
  // a path; what is under test is the reading.
  const auto from = [](const Key& key) { return KeyFromDefaultPath(key.DefaultPath().value()); };
  EXPECT_EQ(from(GlobalBGPPeerKey{.peerIP = net::Addr::V4({10, 0, 0, 1}), .port = 1790}),
            std::optional<Key>(GlobalBGPConfigKey{.name = "peer_v4/10.0.0.1-1790"}));
  EXPECT_EQ(from(NodeBGPPeerKey{.nodename = "n1", .peerIP = net::Addr::V4({10, 0, 0, 1})}),
            std::optional<Key>(NodeBGPConfigKey{.nodename = "n1", .name = "peer_v4/10.0.0.1"}));
  // The next four keys do have a path but nothing reads it. A virtual affinity is accepted by the
  // BlockAffinityListOptions matcher, as its filter test shows, but not by KeyFromDefaultPath.
  EXPECT_EQ(from(IPAMConfigKey{}), std::nullopt);
  EXPECT_EQ(from(IPAMHostKey{.host = "n1"}), std::nullopt);
  EXPECT_EQ(from(ProfileKey{.name = "p1"}), std::nullopt);
  EXPECT_EQ(from(BlockAffinityKey{.cidr = CIDR("10.0.0.0/26"), .host = "n1", .affinityType = "virtual"}), std::nullopt);
  // Unescaped policy segments: a name written with "%2f" reads back with "/".
  EXPECT_EQ(from(PolicyKey{.name = "a%2fb", .kind = "GlobalNetworkPolicy"}),
            std::optional<Key>(PolicyKey{.name = "a/b", .kind = "GlobalNetworkPolicy"}));
}

// The road of one object: a v3 policy written under its resource path comes back through the
// path and its bytes with its name restored.
TEST(KeyFromDefaultPath, PolicyRoadThroughPathAndBytes) {
  // The name starts with its own tier, "default" and a dot. That is the part reading the value
  // back is expected to remove, so tier and name must stay in step for the check at the end to
  // mean anything.
  api::GlobalNetworkPolicy policy;
  policy.metadata.name = "default.x";
  policy.spec.tier = "default";
  const KVPair written{.key = ResourceKey{.name = "default.x", .kind = "GlobalNetworkPolicy"},
                       .value = Value::Make(policy)};
  Result<std::string> path = KeyToDefaultPath(written.key);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, "/nerova/resources/v3/nerova.dev/globalnetworkpolicies/default.x");
  Result<std::string> bytes = SerializeValue(written);
  ASSERT_TRUE(bytes) << bytes.error().Message();

  const std::optional<Key> key = KeyFromDefaultPath(*path);
  ASSERT_TRUE(key.has_value());
  // The key keeps the stored name "default.x", unlike the value decoded below, whose name becomes
  // "x". The key has to match the path it came from, so the two names differ on purpose.
  EXPECT_EQ(*key, written.key);
  Result<Value> value = ParseValue(*key, *bytes);
  ASSERT_TRUE(value) << value.error().Message();
  // Get gives a null pointer when the value holds another type, hence the ASSERT before the fields
  // are read.
  const auto* read = value->Get<api::GlobalNetworkPolicy>();
  ASSERT_NE(read, nullptr) << value->TypeName();
  EXPECT_EQ(read->metadata.name, "x");
  EXPECT_EQ(read->spec.tier, "default");
}

// A legacy policy path, as a peer still writes it, reads back into a key that decodes its bytes
// with the path's tier and upgrades into the modern key; its own path is never asked for.
TEST(KeyFromDefaultPath, LegacyPolicyRoadThroughPathAndBytes) {
  // The policy segment "ns1%2fstaged:p1" packs three facts into one name: the namespace ns1, the
  // staged mark and the name p1.
  const std::optional<Key> key = KeyFromDefaultPath("/nerova/v1/policy/tier/t1/policy/ns1%2fstaged:p1");
  ASSERT_TRUE(key.has_value());
  ASSERT_NE(key->Get<LegacyPolicyKey>(), nullptr) << key->String();
  // The bytes name no tier, so the "t1" expected on the decoded policy can only come from the key,
  // that is, from the path.
  Result<Value> value = ParseValue(*key, R"json({"order":10,"selector":"all()"})json");
  ASSERT_TRUE(value) << value.error().Message();
  const auto* policy = value->Get<Policy>();
  ASSERT_NE(policy, nullptr) << value->TypeName();
  EXPECT_EQ(policy->tier, "t1");
  EXPECT_EQ(policy->selector, "all()");
  // A namespace together with "staged:" gives the kind StagedNetworkPolicy, and the mark is gone
  // from the name. The tier doesn't appear in the new key; after an upgrade it is known just from
  // the decoded value.
  EXPECT_EQ(key->Upgrade(),
            std::optional<Key>(PolicyKey{.name = "p1", .namespaceName = "ns1", .kind = "StagedNetworkPolicy"}));
}

// ---- The hand-written matchers against the expressions themselves ----

struct Expression {
  // The row ties the expression text to the step table that MatchPathRow runs for it. A wrong
  // pairing shows up as a mismatch in the tests below.
  internal::PathRow row;
  std::string_view text;
};

// The expected behaviour of each step table, written as the expression it replaces. A row added to
// PathRow is not compared with anything until it is listed here. The order matters too: the Go
// comparison writes one result per entry in this order, and the program it runs has to use the
// same one.
constexpr Expression kExpressions[] = {
    {internal::PathRow::kGlobalBGPConfig, "^/?nerova/bgp/v1/global/(.+)$"},
    {internal::PathRow::kNodeBGPConfig, "^/?nerova/bgp/v1/host/([^/]+)/(.+)$"},
    {internal::PathRow::kBlock, "^/?nerova/ipam/v2/assignment/ipv./block/([^/]+)$"},
    {internal::PathRow::kBlockAffinity, "^/?nerova/ipam/v2/(@|host|virtual)/([^/]+)/ipv./block/([^/]+)$"},
    {internal::PathRow::kHostEndpointStatus, "^/?nerova/tovak/v1/host/([^/]+)/endpoint/([^/]+)$"},
    {internal::PathRow::kIPAMHandle, "^/?nerova/ipam/v2/handle/([^/]+)$"},
    {internal::PathRow::kIPPool, "^/?nerova/v1/ipam/v./pool/([^/]+)$"},
    {internal::PathRow::kActiveStatusReport, "^/?nerova/tovak/v2/([^/]+)/host/([^/]+)/status$"},
    {internal::PathRow::kLastStatusReport, "^/?nerova/tovak/v2/([^/]+)/host/([^/]+)/last_reported_status"},
    {internal::PathRow::kWorkloadEndpointStatus,
     "^/?nerova/tovak/v2/([^/]+)/host/([^/]+)/workload/([^/]+)/([^/]+)/endpoint/([^/]+)$"},
};

// Paths that match some row, and a few that almost do.
const std::vector<std::string>& BasePaths() {
  // Plain ASCII throughout, which the byte tests rely on: a stray byte inserted here can't join a
  // neighbour into a well-formed sequence. The last two entries are refused as they stand, one for
  // its double "/" and one for its empty handle.
  static const std::vector<std::string> paths = {
      "/nerova/bgp/v1/global/peer_v4/10.0.0.1",
      "nerova/bgp/v1/global/as_num",
      "/nerova/bgp/v1/host/node1/peer_v6/fd00::1",
      "/nerova/bgp/v1/host/node1/x",
      "/nerova/ipam/v2/assignment/ipv4/block/10.0.0.64-26",
      "nerova/ipam/v2/assignment/ipv6/block/fd00::-122",
      "/nerova/ipam/v2/host/node1/ipv4/block/10.0.0.0-26",
      "/nerova/ipam/v2/virtual/vm/ipv6/block/fd00::-122",
      "/nerova/ipam/v2/@/h/ipv4/block/1.2.3.0-24",
      "/nerova/tovak/v1/host/h1/endpoint/e%2f1",
      "/nerova/ipam/v2/handle/k8s-pod-network.abc",
      "/nerova/v1/ipam/v4/pool/10.0.0.0-16",
      "/nerova/tovak/v2/r1/host/n1/status",
      "/nerova/tovak/v2/r1/host/n1/last_reported_status",
      "/nerova/tovak/v2/r1/host/n1/last_reported_status/x",
      "/nerova/tovak/v2/r/host/n/workload/k8s/ns%2fp/endpoint/eth0",
      "//nerova/ipam/v2/handle/h",
      "/nerova/ipam/v2/handle/",
  };
  return paths;
}

// Every path one edit away from base: each byte removed, replaced or preceded by each byte of
// alphabet, plus the base cut at every length.
std::vector<std::string> NearMisses(const std::string& base, const std::vector<std::string>& alphabet) {
  // For a base of n bytes and an alphabet of a pieces this yields (2n + 1)(a + 1) strings.
  // "/nerova/ipam/v2/handle/" has 23 bytes, so with ten pieces it gives 47 * 11 = 517.
  std::vector<std::string> out;
  // Runs one past the last byte, so that pieces are also appended at the end, where the "$" of the
  // expressions is tested. The last cut is the whole base, so the unedited path is among the
  // results.
  for (size_t i = 0; i <= base.size(); ++i) {
    out.push_back(base.substr(0, i));
    // At the end position there is no byte to remove, and substr(i + 1) would start past the end
    // and throw. The replacement below has the same guard.
    if (i < base.size()) {
      out.push_back(base.substr(0, i) + base.substr(i + 1));
    }
    for (const std::string& piece : alphabet) {
      out.push_back(base.substr(0, i) + piece + base.substr(i));
      if (i < base.size()) {
        out.push_back(base.substr(0, i) + piece + base.substr(i + 1));
      }
    }
  }
  return out;
}

// Compares MatchPathRow with RE2 on every input for every row: the same verdict and groups.
void ExpectSameAsRE2(const std::vector<std::string>& inputs, const RE2::Options& options) {
  for (const Expression& e : kExpressions) {
    // Compiled once per expression and then run over all inputs, since compiling for each input
    // would dominate the running time.
    const RE2 re(re2::StringPiece(e.text.data(), e.text.size()), options);
    ASSERT_TRUE(re.ok()) << e.text;
    const int groups = re.NumberOfCapturingGroups();
    for (const std::string& input : inputs) {
      // Slot 0 takes the whole match and the rest the groups, so six slots fit the workload
      // endpoint status expression with its five groups. A longer expression needs more room here
      // and in PathGroups.
      std::array<re2::StringPiece, 6> want;
      // Unanchored, because each expression carries its own "^" and, where it applies, "$".
      // Anchoring both ends here would wrongly refuse text after last_reported_status, the one
      // expression without "$".
      const bool wantMatch = re.Match(input, 0, input.size(), RE2::UNANCHORED, want.data(), groups + 1);
      internal::PathGroups got;
      const bool gotMatch = internal::MatchPathRow(e.row, input, got);
      ASSERT_EQ(gotMatch, wantMatch) << e.text << " on " << stdx::gofmt::Quote(input);
      // On a refusal the groups are not compared: the matcher fills them as it goes, so a path
      // that fails late leaves the earlier groups set.
      if (!wantMatch) {
        continue;
      }
      ASSERT_EQ(got.count, static_cast<size_t>(groups)) << e.text;
      for (int g = 0; g < groups; ++g) {
        // RE2 numbers groups from 1 and PathGroups from 0, hence the shift by one.
        ASSERT_EQ(got.group[g], std::string_view(want[g + 1].data(), want[g + 1].size()))
            << e.text << " group " << g + 1 << " on " << stdx::gofmt::Quote(input);
      }
    }
  }
}

// On UTF-8 text (multi-byte characters, newlines and NUL among the edits) the matchers accept
// exactly what the expressions accept, with the same groups.
TEST(PathMatcher, AgreesWithExpressionsOnText) {
  // "\n" separates the kinds of step: "." and "(.+)" refuse it, while "[^/]+" takes it. The two
  // multi-byte pieces must each count as one character for the "." after "ipv". The NUL is built
  // with a count because the literal "\0" would convert to an empty string.
  const std::vector<std::string> alphabet = {
      "/", "x", "-", ".", "\n", std::string(1, '\0'), "\xc3\xa9", "\xf0\x9f\x98\x80", "@", "%"};
  std::vector<std::string> inputs;
  for (const std::string& base : BasePaths()) {
    inputs.push_back(base);
    // The loop variable is a non-const reference so that each string can be moved out of the
    // temporary vector, which lives until the loop ends.
    for (std::string& near : NearMisses(base, alphabet)) {
      inputs.push_back(std::move(near));
    }
  }
  // RE2 reads patterns and text as UTF-8 by default. The bases are ASCII and each piece is well
  // formed, so the edited paths stay valid UTF-8.
  ExpectSameAsRE2(inputs, RE2::Options());
}

// Bytes that are not UTF-8 count one character each: the matchers agree with the expressions
// read byte by byte.
TEST(PathMatcher, TakesOtherBytesOneByOne) {
  // None of these forms a well-formed sequence, not even the pieces of two and three bytes.
  // "\xe2\x82" therefore counts as two characters, and in place of the single character after
  // "ipv" it must be refused, where "\xff" is accepted.
  const std::vector<std::string> alphabet = {"\xff", "\x80", "\xc3", "\xe2\x82", "\xed\xa0\x80"};
  std::vector<std::string> inputs;
  for (const std::string& base : BasePaths()) {
    for (std::string& near : NearMisses(base, alphabet)) {
      inputs.push_back(std::move(near));
    }
  }
  RE2::Options bytes;
  // Latin-1 makes every byte one character, which is how the matcher treats bytes outside
  // well-formed UTF-8. It would give wrong answers for the multi-byte pieces of the previous test,
  // so the two sets are kept apart.
  bytes.set_encoding(RE2::Options::EncodingLatin1);
  ExpectSameAsRE2(inputs, bytes);
}

// Mixed text, well-formed UTF-8 next to stray, truncated, overlong and surrogate bytes: the
// matchers agree with Go's regexp, which takes every byte outside a well-formed sequence as one
// character.
TEST(PathMatcher, AgreesWithGoOnMixedBytes) {
  NEROVA_REQUIRE_GO();
  // Some pieces join a complete character to a stray byte, so a "." that swallowed the whole
  // piece, or that counted the complete character byte by byte, would give a different verdict
  // from Go's. Neither RE2 setting above covers such a mixture in one text.
  const std::vector<std::string> alphabet = {"\xc3\xa9\xff",     "\xe2\x82\xac\x80", "\xc3",
                                             "\xe2\x82",          "\xed\xa0\x80",      "\xe0\x80\x80",
                                             "\xf4\x90\x80\x80", "\xf0\x9f\x98\x80", "\xc0\xaf",
                                             "\r",                 "\n"};
  std::vector<std::string> inputs;
  for (const std::string& base : BasePaths()) {
    for (std::string& near : NearMisses(base, alphabet)) {
      inputs.push_back(std::move(near));
    }
  }
  // Hex keeps each input on a line of its own even when the path contains "\n", and the whole set
  // goes to Go in a single run.
  std::string hexLines;
  for (const std::string& input : inputs) {
    hexLines += stdx::hash::HexEncode(input) + "\n";
  }
  Result<std::string> goOut = tests::RunGoReferenceFile("lib/backend/model/testdata/path_rows.go", hexLines);
  ASSERT_TRUE(goOut) << goOut.error().Message();
  std::istringstream goLines(*goOut);
  // Results are paired with inputs by position, one output line for each input line, so the
  // program must not skip or add lines.
  for (const std::string& input : inputs) {
    std::string want;
    ASSERT_TRUE(std::getline(goLines, want)) << "Go wrote fewer lines than it read";
    // One field per expression, separated by spaces: "-" for no match, otherwise the groups in hex
    // joined by commas. For "/nerova/ipam/v2/handle/h1" that is "- - - - - 6831 - - - -", the
    // sixth expression matching with the group "h1".
    std::string got;
    for (const Expression& e : kExpressions) {
      // Testing for an empty string is enough to place the separators, because each expression
      // adds at least one character: a "-" or the hex of a group that can't be empty.
      if (!got.empty()) {
        got += ' ';
      }
      internal::PathGroups groups;
      if (!internal::MatchPathRow(e.row, input, groups)) {
        got += '-';
        continue;
      }
      for (size_t g = 0; g < groups.count; ++g) {
        got += (g == 0 ? "" : ",") + stdx::hash::HexEncode(groups.group[g]);
      }
    }
    ASSERT_EQ(got, want) << stdx::gofmt::Quote(input);
  }
}

// Paths one edit away from real ones, escapes and bytes that are not UTF-8 among the edits,
// never throw and log nothing above warning level.
TEST(KeyFromDefaultPath, NearMissesLogAtMostWarnings) {
  // A copy, since paths for the other branches of the reader are appended and the shared list must
  // stay as it is for the matcher tests.
  std::vector<std::string> bases = BasePaths();
  bases.insert(bases.end(), {"/nerova/v1/host/n/workload/o/w/endpoint/e", "/nerova/v1/policy/tier/t/policy/ns%2fp",
                             "/nerova/v1/policy/profile/p/rules", "/nerova/resources/v3/nerova.dev/tiers/t",
                             "/nerova/resources/v3/nerova.dev/networkpolicies/ns/p", "/nerova/v1/config/a/b"});
  // "%" alone and "%2f" disturb the unescaping, "-" the CIDR reading and "/" the number of
  // segments.
  const std::vector<std::string> alphabet = {"/", "%", "%2f", "-", "\n", "\xff"};
  // One capture spans all the paths, unlike the table tests, because the levels are checked once
  // over everything logged.
  DebugLog log;
  size_t parsed = 0;
  for (const std::string& base : bases) {
    for (const std::string& path : NearMisses(base, alphabet)) {
      parsed += KeyFromDefaultPath(path).has_value() ? 1 : 0;
    }
  }
  // Guards against an empty success: if no edited path gave a key, the log check would say little
  // about the branches that build one. Each unedited base is among the inputs, so some must parse.
  EXPECT_GT(parsed, 0u);
  const std::string lines = log.Lines();
  // Warnings are allowed, since a resource path with the wrong scope or an unparsable pool CIDR is
  // meant to log one.
  for (std::string_view level : {"level=error", "level=fatal", "level=panic"}) {
    EXPECT_EQ(lines.find(level), std::string::npos) << level;
  }
}

}  // namespace
}  // namespace nerova::backend::model

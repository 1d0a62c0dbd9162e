// The assembled graph's wiring read back per configuration shape.
#include "tovak/calc/graph/calc_graph.h"

#include "tovak/calc/graph/calc_graph_testing.h"
#include "lib/backend/model/resource.h"

#include <prometheus/gauge.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures of this test

// Every key type a graph node registers for, by name.
const std::vector<std::pair<std::string, model::Key>>& KeyTypes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Wiring asks a dispatcher only about the types listed here, so a node that registers for
  // a new key type needs a row here before the tables below can show it. The keys are
  // default-constructed and serve as samples of their types.
  static const std::vector<std::pair<std::string, model::Key>> types = {
      {"WorkloadEndpointKey", model::WorkloadEndpointKey{}},
      {"HostEndpointKey", model::HostEndpointKey{}},
      {"PolicyKey", model::PolicyKey{}},
      {"ProfileRulesKey", model::ProfileRulesKey{}},
      {"TierKey", model::TierKey{}},
      {"ResourceKey", model::ResourceKey{}},
      {"NetworkSetKey", model::NetworkSetKey{}},
      {"IPPoolKey", model::IPPoolKey{}},
      {"WireguardKey", model::WireguardKey{}},
      {"BlockKey", model::BlockKey{}},
      {"HostConfigKey", model::HostConfigKey{}},
      {"GlobalConfigKey", model::GlobalConfigKey{}},
      {"ReadyFlagKey", model::ReadyFlagKey{}},
  };
  return types;
}

using Table = std::map<std::string, Strings>;

// The registrants of each key type that has any, and of the status handlers ("status").
Table Wiring(const dispatcher::Dispatcher& d) {
  // The table leaves out key types without handlers instead of storing empty lists. An expected
  // table therefore states absence by having no row: a stray registrant adds a row and a lost one
  // removes it, and either makes the map comparison fail.
  Table table;
  for (const auto& [name, key] : KeyTypes()) {
    Strings names = d.HandlerNames(key);
    if (!names.empty()) {
      table[name] = names;
    }
  }
  // Status handlers share the table under a name that cannot clash with a key type's, since the
  // names in KeyTypes end in "Key".
  if (!d.StatusHandlerNames().empty()) {
    table["status"] = d.StatusHandlerNames();
  }
  return table;
}

// One configuration together with the wiring expected from it. The tables are compared as whole
// maps of ordered lists, so they have to be complete and in handler order, not just contain the
// interesting rows.
struct Shape {
  std::string name;
  // Changes a fresh BaseConfig in place, so a shape states only what differs from the defaults and
  // no shape sees another's settings.
  std::function<void(config::Config&)> configure;
  // Left false, the graph is built with a null cache pointer, and the lookups cache names must
  // then be missing from the tables.
  bool lookups = false;
  // Expected for allUpdDispatcher; the next two are for localEndpointDispatcher and
  // remoteEndpointDispatcher.
  Table root;
  Table local;
  Table remote;
};

// These strings are compared with the names the dispatchers report, so a node renamed there has to
// be renamed here letter for letter.
const std::string kLocal = "local endpoint dispatcher";
const std::string kRemote = "remote endpoint dispatcher";
const std::string kARC = "active rules calculator";
const std::string kIndex = "IP-set member index";
const std::string kResolver = "policy resolver";
const std::string kLM = "live-migration calculator";
const std::string kBGP = "BGP-peer calculator";
const std::string kL3 = "L3 route resolver";
const std::string kVXLAN = "VXLAN resolver";
const std::string kPassthru = "pass-through";
const std::string kEncap = "encapsulation resolver";
const std::string kEpCache = "endpoint lookups cache";
const std::string kBatcher = "configuration batcher";

// The shapes differ mainly in where the route resolver sits. When it works from blocks it has the
// BlockKey row and comes last among the local workload endpoint handlers. With workload IPs as the
// source it moves to the root's WorkloadEndpointKey row, between the member index and the remote
// dispatcher, and both other places are without it. The VXLAN resolver appears only in the first
// shape, under ResourceKey and HostConfigKey.
std::vector<Shape> Shapes() {
  return {
      {.name = "VXLANWithBlocksAndLookups",
       .configure = [](config::Config& c) { c.Encapsulation.VXLANEnabled = true; },
       .lookups = true,
       .root = {{"WorkloadEndpointKey", {kLocal, kIndex, kRemote}},
                {"HostEndpointKey", {kLocal, kIndex, kRemote}},
                {"PolicyKey", {kARC, kResolver}},
                {"ProfileRulesKey", {kARC}},
                {"TierKey", {kARC, kResolver}},
                {"ResourceKey",
                 {kARC, "service index", kIndex, kLM, kBGP, kPassthru, kL3, kVXLAN, kBatcher, "profile decoder", kEpCache,
                  "service lookups cache"}},
                {"NetworkSetKey", {kIndex, "network-set lookups cache"}},
                {"IPPoolKey", {kPassthru, kL3, kEncap}},
                {"WireguardKey", {kPassthru}},
                {"BlockKey", {kL3}},
                {"HostConfigKey", {kVXLAN, kBatcher}},
                {"GlobalConfigKey", {kBatcher}},
                {"ReadyFlagKey", {kBatcher}},
                {"status", {kLocal, kARC, kBatcher, kRemote, kEncap}}},
       .local = {{"WorkloadEndpointKey", {"host-name filter", kLM, kARC, kResolver, kBGP, kL3}},
                 {"HostEndpointKey", {"host-name filter", kARC, kResolver}},
                 {"status", {kResolver}}},
       .remote = {{"WorkloadEndpointKey", {"remote filter", kEpCache}},
                  {"HostEndpointKey", {"remote filter", kEpCache}}}},
      {.name = "WorkloadIPsWithWireguard",
       .configure =
           [](config::Config& c) {
             // With this source the resolver takes workload endpoints from the root, so it sees
             // those of other hosts as well as local ones. That is why this shape's root table has
             // no BlockKey row and its local table no route resolver.
             c.RouteSource = "WorkloadIPs";
             c.WireguardEnabled = true;
           },
       .lookups = true,
       .root = {{"WorkloadEndpointKey", {kLocal, kIndex, kL3, kRemote}},
                {"HostEndpointKey", {kLocal, kIndex, kRemote}},
                {"PolicyKey", {kARC, kResolver}},
                {"ProfileRulesKey", {kARC}},
                {"TierKey", {kARC, kResolver}},
                {"ResourceKey",
                 {kARC, "service index", kIndex, kLM, kBGP, kPassthru, kL3, kBatcher, "profile decoder", kEpCache,
                  "service lookups cache"}},
                {"NetworkSetKey", {kIndex, "network-set lookups cache"}},
                {"IPPoolKey", {kPassthru, kL3, kEncap}},
                {"WireguardKey", {kPassthru}},
                {"HostConfigKey", {kBatcher}},
                {"GlobalConfigKey", {kBatcher}},
                {"ReadyFlagKey", {kBatcher}},
                {"status", {kLocal, kARC, kBatcher, kRemote, kEncap}}},
       .local = {{"WorkloadEndpointKey", {"host-name filter", kLM, kARC, kResolver, kBGP}},
                 {"HostEndpointKey", {"host-name filter", kARC, kResolver}},
                 {"status", {kResolver}}},
       .remote = {{"WorkloadEndpointKey", {"remote filter", kEpCache}},
                  {"HostEndpointKey", {"remote filter", kEpCache}}}},
      // IP-in-IP without cluster routes, no VXLAN, no lookups: neither resolver, no cache.
      {.name = "IPIPWithoutClusterRoutes",
       .configure =
           [](config::Config& c) {
             // IP-in-IP alone would bring the route resolver, as the IPIPDefaultRoutes case
             // further down shows; the next setting is what keeps it out. The resolver then
             // disappears from ResourceKey and IPPoolKey, and BlockKey has no row. Lookups stay
             // off, so the remote dispatcher is left with its filter alone.
             c.Encapsulation.IPIPEnabled = true;
             c.ProgramClusterRoutes = "Disabled";
           },
       .root = {{"WorkloadEndpointKey", {kLocal, kIndex, kRemote}},
                {"HostEndpointKey", {kLocal, kIndex, kRemote}},
                {"PolicyKey", {kARC, kResolver}},
                {"ProfileRulesKey", {kARC}},
                {"TierKey", {kARC, kResolver}},
                {"ResourceKey", {kARC, "service index", kIndex, kLM, kBGP, kPassthru, kBatcher, "profile decoder"}},
                {"NetworkSetKey", {kIndex}},
                {"IPPoolKey", {kPassthru, kEncap}},
                {"WireguardKey", {kPassthru}},
                {"HostConfigKey", {kBatcher}},
                {"GlobalConfigKey", {kBatcher}},
                {"ReadyFlagKey", {kBatcher}},
                {"status", {kLocal, kARC, kBatcher, kRemote, kEncap}}},
       .local = {{"WorkloadEndpointKey", {"host-name filter", kLM, kARC, kResolver, kBGP}},
                 {"HostEndpointKey", {"host-name filter", kARC, kResolver}},
                 {"status", {kResolver}}},
       .remote = {{"WorkloadEndpointKey", {"remote filter"}}, {"HostEndpointKey", {"remote filter"}}}},
      // The same with cluster routes for IP-in-IP: the route resolver is there.
      {.name = "IPIPWithClusterRoutes",
       .configure =
           [](config::Config& c) {
             // Differs from the shape above only in the value of ProgramClusterRoutes, so the
             // extra route resolver entries under ResourceKey, IPPoolKey, BlockKey and the local
             // WorkloadEndpointKey come from that setting.
             c.Encapsulation.IPIPEnabled = true;
             c.ProgramClusterRoutes = "Enabled";
           },
       .root = {{"WorkloadEndpointKey", {kLocal, kIndex, kRemote}},
                {"HostEndpointKey", {kLocal, kIndex, kRemote}},
                {"PolicyKey", {kARC, kResolver}},
                {"ProfileRulesKey", {kARC}},
                {"TierKey", {kARC, kResolver}},
                {"ResourceKey", {kARC, "service index", kIndex, kLM, kBGP, kPassthru, kL3, kBatcher, "profile decoder"}},
                {"NetworkSetKey", {kIndex}},
                {"IPPoolKey", {kPassthru, kL3, kEncap}},
                {"WireguardKey", {kPassthru}},
                {"BlockKey", {kL3}},
                {"HostConfigKey", {kBatcher}},
                {"GlobalConfigKey", {kBatcher}},
                {"ReadyFlagKey", {kBatcher}},
                {"status", {kLocal, kARC, kBatcher, kRemote, kEncap}}},
       .local = {{"WorkloadEndpointKey", {"host-name filter", kLM, kARC, kResolver, kBGP, kL3}},
                 {"HostEndpointKey", {"host-name filter", kARC, kResolver}},
                 {"status", {kResolver}}},
       .remote = {{"WorkloadEndpointKey", {"remote filter"}}, {"HostEndpointKey", {"remote filter"}}}},
  };
}

// Each shape's graph has exactly its table of handlers on the root, the local and the remote
// endpoint dispatcher, in order, and the status handlers in order.
TEST(CalcGraphWiring, HandlerOrderPerConfigurationShape) {
  for (const Shape& shape : Shapes()) {
    // Adds the shape's name to failure messages, which otherwise would point at the same line for
    // every shape.
    SCOPED_TRACE(shape.name);
    config::Config conf = BaseConfig();
    shape.configure(conf);
    // Declared before the graph, as is the cache, so both are destroyed after it: the graph is
    // handed a reference to the one and a raw pointer to the other.
    NullCallbacks callbacks;
    std::shared_ptr<LookupsCache> caches = NewDefaultLookupsCache();
    // The cache is created for each shape but passed only where the shape asks for it; null is how
    // the graph is told to do without.
    auto graph = NewCalculationGraph(callbacks, shape.lookups ? caches.get() : nullptr, conf, [] {});
    EXPECT_EQ(Wiring(graph->allUpdDispatcher), shape.root);
    EXPECT_EQ(Wiring(graph->localEndpointDispatcher), shape.local);
    // An ASSERT because the next line dereferences the pointer. A failure ends the whole test, so
    // the remaining shapes are not run.
    ASSERT_NE(graph->remoteEndpointDispatcher, nullptr);
    EXPECT_EQ(Wiring(*graph->remoteEndpointDispatcher), shape.remote);
    // The expected presence is derived from the shape's own table. The IPPoolKey row has
    // pass-through and the encapsulation resolver in each shape, plus the route resolver where
    // there is one: three names in VXLANWithBlocksAndLookups mean it must exist, two in
    // IPIPWithoutClusterRoutes mean it must be null. Another registrant for pools would change the
    // number to compare with.
    EXPECT_EQ(graph->l3RouteResolver != nullptr, shape.root.contains("IPPoolKey") &&
                                                     shape.root.at("IPPoolKey").size() == 3);
    // Looking at the IPv4 flag is enough here, since no shape switches on VXLAN for IPv6.
    EXPECT_EQ(graph->vxlanResolver != nullptr, conf.Encapsulation.VXLANEnabled);
  }
}

// Each setting that asks for routes brings the route resolver; none of them leaves it out.
TEST(CalcGraphWiring, RouteResolverOnlyWhenRoutingAsksForIt) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> configure;
    bool resolver;
  };
  // Each case starts from BaseConfig and turns one switch, except IPIPNoEncapOnly, which turns
  // two. The two cases with ProgramClusterRoutes show that it matters in combination: "Enabled"
  // without IP-in-IP brings no resolver, and "EnabledNoEncapOnly" takes away the one IP-in-IP
  // would bring.
  const std::vector<Case> cases = {
      {"nothing", [](config::Config&) {}, false},
      {"BPF", [](config::Config& c) { c.BPFEnabled = true; }, true},
      {"VXLANv6", [](config::Config& c) { c.Encapsulation.VXLANEnabledV6 = true; }, true},
      {"NoEncap", [](config::Config& c) { c.Encapsulation.NoEncapNeeded = true; }, true},
      {"WireguardV6", [](config::Config& c) { c.WireguardEnabledV6 = true; }, true},
      {"IPIPDefaultRoutes", [](config::Config& c) { c.Encapsulation.IPIPEnabled = true; }, true},
      {"IPIPNoEncapOnly",
       [](config::Config& c) {
         c.Encapsulation.IPIPEnabled = true;
         c.ProgramClusterRoutes = "EnabledNoEncapOnly";
       },
       false},
      {"ClusterRoutesWithoutIPIP", [](config::Config& c) { c.ProgramClusterRoutes = "Enabled"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config conf = BaseConfig();
    c.configure(conf);
    NullCallbacks callbacks;
    // Built without a lookups cache, so the resolver's presence is checked independently of it.
    auto graph = NewCalculationGraph(callbacks, nullptr, conf, [] {});
    EXPECT_EQ(graph->l3RouteResolver != nullptr, c.resolver);
    // Only the VXLANv6 case sets this flag. The other cases with a route resolver, such as BPF or
    // WireguardV6, must therefore come without a VXLAN resolver.
    EXPECT_EQ(graph->vxlanResolver != nullptr, conf.Encapsulation.VXLANEnabledV6);
    // The route resolver is the only registrant for blocks, so the count is one or zero with it.
    // This holds because no case sets RouteSource to "WorkloadIPs", where the resolver exists
    // without registering for blocks.
    EXPECT_EQ(graph->allUpdDispatcher.NumHandlers(model::BlockKey{}), c.resolver ? 1u : 0u);
  }
}

}  // namespace
}  // namespace nerova::tovak::calc

// The ready-made BIRD statements of a node's BGP set-up: communities per advertised prefix,
// the per-pool export and kernel statements, and the WireGuard kernel lines. Every text taken
// from the datastore is checked before it is pasted: a CIDR must be a network of the
// computation's family and a community part decimal digits, so no value can end a statement.

#include "confd/pkg/cache/bird_config_internal.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/split.h"
#include "lib/std/json/json.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace nerova::confd::cache::internal {

namespace log = platform::log;
namespace model = backend::model;

namespace {

// One advertised prefix as the cache stores it.
struct PrefixAdvertisement {
  std::string cidr;
  // An absent list and an empty one end the same way: the prefix gets no community rule.
  std::optional<std::vector<std::string>> communities;

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("bgpPrefix", json::Field("cidr", &PrefixAdvertisement::cidr),
                        json::Field("communities", &PrefixAdvertisement::communities));
  }
};

// An empty part is refused too, so "65000:" (parts "65000" and "") yields no statement.
bool AllDigits(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The statement adding one community ("aa:nn" or "aa:nn:mm"); empty for any other text.
std::string CommunityStatement(std::string_view community) {
  std::vector<std::string_view> parts = stdx::gofmt::Split(community, ":");
  // The parts are checked before the form is chosen by their count, so only digits and the fixed
  // text reach the output. "65000:100" gives "bgp_community.add((65000, 100));" and "65000:1:2"
  // gives "bgp_large_community.add((65000, 1, 2));".
  if (!std::all_of(parts.begin(), parts.end(), AllDigits)) {
    return std::string();
  }
  if (parts.size() == 2) {
    return fmt::format("bgp_community.add(({}, {}));", parts[0], parts[1]);
  }
  if (parts.size() == 3) {
    return fmt::format("bgp_large_community.add(({}, {}, {}));", parts[0], parts[1], parts[2]);
  }
  return std::string();
}

// Text that does not parse gives false just as the other family does, so the caller needs a single
// test before it pastes the CIDR.
bool NetworkOfFamily(std::string_view cidr, int ipVersion) {
  auto parsed = net::ParseCIDR(cidr);
  return parsed && parsed->net.Version() == ipVersion;
}

// Any other value, the empty string included, counts as VXLAN off. The comparison is exact and
// case-sensitive.
bool IsVXLANPool(const model::IPPool& pool) {
  return pool.vxlanMode == "always" || pool.vxlanMode == "cross-subnet";
}

bool IsIPIPPool(const model::IPPool& pool) { return pool.ipipMode == "always" || pool.ipipMode == "cross-subnet"; }

}  // namespace

// The node's own key, when present, replaces the global one; the two lists are not merged. With
// neither key the config stays as it was.
void ProcessCommunityRules(const BuildContext& ctx, store::BirdBGPConfig& config) {
  const log::Entry lg = ctx.Log();
  const char* family = ctx.ipVersion == 4 ? "ip_v4" : "ip_v6";
  std::string key = fmt::format("/nerova/bgp/v1/host/{}/prefix_advertisements/{}", config.nodeName, family);
  if (!ctx.client.GetValue(key)) {
    key = fmt::format("/nerova/bgp/v1/global/prefix_advertisements/{}", family);
    if (!ctx.client.GetValue(key)) {
      return;
    }
  }
  // GetValues matches keys by their leading bytes and returns a map, hence the loop below. An
  // entry that does not parse is logged and skipped without losing the others.
  auto values = ctx.client.GetValues({key});
  if (!values) {
    return;
  }
  for (const auto& [k, value] : *values) {
    auto advertisements = stdx::json::Decode<std::vector<PrefixAdvertisement>>(value);
    if (!advertisements) {
      lg.WithError(advertisements.error()).Warn("Failed to parse community advertisements");
      continue;
    }
    for (const PrefixAdvertisement& a : *advertisements) {
      if (a.cidr.empty()) {
        continue;
      }
      if (!NetworkOfFamily(a.cidr, ctx.ipVersion)) {
        lg.Warnf("Skipping the communities of %q: not an IPv%d network", a.cidr, ctx.ipVersion);
        continue;
      }
      store::CommunityRule rule{.cidr = a.cidr, .addStatements = {}};
      for (const std::string& c : a.communities.value_or(std::vector<std::string>{})) {
        if (std::string statement = CommunityStatement(c); !statement.empty()) {
          rule.addStatements.push_back(std::move(statement));
        }
      }
      // When no community gave a statement the rule would do nothing, so it is dropped.
      if (!rule.addStatements.empty()) {
        config.communities.push_back(std::move(rule));
      }
    }
  }
}

// The two flags say which kinds of pool BIRD itself programs into the kernel: IPIP ones and those
// without IPIP. A missing configuration, an unset value and an unknown value all give the same
// result as "EnabledNoEncapOnly"; the unknown value is also logged.
ClusterRoutePolicy ClusterRoutePolicyFromBGPConfig(const api::BGPConfiguration* global, const log::Entry& log) {
  if (global == nullptr || !global->spec.programClusterRoutes) {
    return {.ipip = false, .noEncap = true};
  }
  const std::string& value = *global->spec.programClusterRoutes;
  if (value == "Enabled") return {.ipip = true, .noEncap = true};
  if (value == "Disabled") return {.ipip = false, .noEncap = false};
  if (value == "EnabledIPIPOnly") return {.ipip = true, .noEncap = false};
  if (value == "EnabledNoEncapOnly") return {.ipip = false, .noEncap = true};
  log.Warnf("Unrecognised BGPConfiguration.programClusterRoutes value %q; treating it as the default.", value);
  return {.ipip = false, .noEncap = true};
}

std::string ExtraStatementForKernelProgrammingIPIPNoEncap(std::string_view ipipMode,
                                                          const std::optional<std::string>& subnet) {
  if (ipipMode == "always") {
    return "krt_tunnel=\"tunl0\";";
  }
  // A next hop inside the local subnet is reached directly, with an empty krt_tunnel; others go
  // through tunl0. The subnet is pasted into a condition, so it must be set here. ProcessIPPools
  // sees to that by building IPv4 kernel statements only when it has a subnet.
  if (ipipMode == "cross-subnet") {
    return fmt::format(
        "if (defined(bgp_next_hop)&&(bgp_next_hop ~ {})) then krt_tunnel=\"\"; else krt_tunnel=\"tunl0\";",
        subnet.value_or(""));
  }
  return std::string();
}

// An empty filterAction lets both actions through. Otherwise a statement with a different action
// comes back as an empty string, which ProcessIPPools does not append: action "accept" with
// filterAction "reject" gives nothing.
std::string EmitFilterStatementForIPPools(std::string_view cidr, std::string_view extraStatement,
                                          std::string_view action, std::string_view filterAction,
                                          std::string_view comment) {
  if (!filterAction.empty() && filterAction != action) {
    return std::string();
  }
  if (cidr.empty() || action.empty()) {
    return std::string();
  }
  std::string statement = extraStatement.empty()
                              ? fmt::format("  if (net ~ {}) then {{ {}; }}", cidr, action)
                              : fmt::format("  if (net ~ {}) then {{ {} {}; }}", cidr, extraStatement, action);
  if (!comment.empty()) {
    statement = fmt::format("{} # {}", statement, comment);
  }
  return statement;
}

// The order of the tests sets the precedence: disabled export first, then VXLAN, then the cluster
// route policy. A pool with both VXLAN and IPIP modes set is therefore treated as VXLAN.
std::string ProcessIPPool(const model::IPPool& pool, bool ipip, bool noEncap, bool forKernel,
                          std::string_view filterAction, const std::optional<std::string>& subnet, int ipVersion) {
  const std::string cidr = pool.cidr.String();
  const bool vxlan = IsVXLANPool(pool);
  const bool ipipPool = IsIPIPPool(pool);
  // Disabling export concerns BGP only; the kernel statement for such a pool is still chosen by
  // the tests below.
  if (pool.disableBGPExport && !forKernel) {
    return EmitFilterStatementForIPPools(cidr, "", "reject", filterAction, "BGP export is disabled.");
  }
  if (vxlan) {
    return forKernel ? EmitFilterStatementForIPPools(cidr, "", "reject", filterAction,
                                                     "VXLAN routes are handled by Tovak.")
                     : EmitFilterStatementForIPPools(cidr, "", "accept", filterAction, "");
  }
  // An IPIP pool depends on the ipip flag alone and any other pool left here on noEncap alone.
  if ((ipipPool && ipip) || (!ipipPool && noEncap)) {
    std::string extra;
    // The tunnel attribute is set only on IPv4 kernel routes; export statements never carry it.
    if (forKernel && ipVersion == 4) {
      extra = ExtraStatementForKernelProgrammingIPIPNoEncap(pool.ipipMode, subnet);
    }
    return EmitFilterStatementForIPPools(cidr, extra, "accept", filterAction, "");
  }
  // BIRD keeps its hands off the kernel routes of this pool, yet the export statement below still
  // accepts them, so they go on being advertised.
  if (forKernel) {
    return EmitFilterStatementForIPPools(cidr, "", "reject", filterAction, "Cluster routes are handled by Tovak.");
  }
  return EmitFilterStatementForIPPools(cidr, "", "accept", filterAction, "");
}

void ProcessIPPools(const BuildContext& ctx, store::BirdBGPConfig& config) {
  const std::string prefix = fmt::format("/nerova/v1/ipam/v{}/pool", ctx.ipVersion);
  const log::Entry lg = ctx.Log().WithField("path", prefix);
  const ClusterRoutePolicy policy = ClusterRoutePolicyFromBGPConfig(ctx.global, lg);
  lg.WithFields({{"ipip", policy.ipip}, {"noEncap", policy.noEncap}})
      .Debug("BIRD's responsibility for programming cluster routes.");

  std::vector<std::string> clauses;
  // tunl0 is left out of the reject list when BIRD programs the IPIP routes. The other two
  // patterns are always added, so the joined condition is never empty. These lines are set before
  // the pools are read and stay in place even if that read fails.
  for (const char* pattern : {"*.nevo", "*.nerova", "tunl0"}) {
    if (std::string_view(pattern) == "tunl0" && policy.ipip) {
      continue;
    }
    clauses.push_back(fmt::format("(ifname ~ \"{}\")", pattern));
  }
  config.ibgpExportFilterForTunnelRoutes = {
      "if (defined(ifname)) then {",
      fmt::format("  if ({}) then {{", absl::StrJoin(clauses, " || ")),
      "    reject;",
      "  }",
      "}",
  };

  auto pools = ctx.client.GetValues({prefix});
  if (!pools) {
    return;
  }
  // A missing subnet is not fatal: the export filters are still built, and for IPv4 the kernel
  // filter is left without pool statements.
  std::optional<std::string> subnet;
  const std::string subnetKey = fmt::format("/nerova/bgp/v1/host/{}/network_v{}", config.nodeName, ctx.ipVersion);
  if (auto s = ctx.client.GetValue(subnetKey)) {
    subnet = *s;
  } else {
    lg.WithError(Error::Wrap(s.error(), "failed to get local host subnet")).Debug("Failed to get local host subnet");
  }

  bool deprecatedIPIP = false;
  for (const auto& [key, value] : *pools) {
    auto pool = stdx::json::Decode<model::IPPool>(value);
    if (!pool) {
      lg.WithError(pool.error()).Warnf("Failed to unmarshal ippool data for key %s", key);
      continue;
    }
    if (pool->cidr.Version() != ctx.ipVersion) {
      lg.Warnf("Skipping the pool of key %s: its CIDR %q is not an IPv%d network", key, pool->cidr.String(),
               ctx.ipVersion);
      continue;
    }
    // This repeats the precedence in ProcessIPPool: a pool that also has VXLAN on is not
    // programmed as IPIP and must not raise the warning.
    if (IsIPIPPool(*pool) && !IsVXLANPool(*pool) && policy.ipip) {
      deprecatedIPIP = true;
    }
    auto append = [](std::vector<std::string>& list, std::string statement) {
      if (!statement.empty()) {
        list.push_back(std::move(statement));
      }
    };
    // Each pool is run twice for export, once per action, and yields a statement in just one of
    // the two lists. A pool with export disabled lands in the first as a reject, any other in the
    // second as an accept.
    append(config.bgpExportFilterForDisabledIPPools,
           ProcessIPPool(*pool, policy.ipip, policy.noEncap, false, "reject", std::nullopt, ctx.ipVersion));
    append(config.bgpExportFilterForEnabledIPPools,
           ProcessIPPool(*pool, policy.ipip, policy.noEncap, false, "accept", std::nullopt, ctx.ipVersion));
    // For IPv6 only the rejects are kept; for IPv4 the empty filterAction keeps accepts as well.
    if (ctx.ipVersion == 6 || subnet) {
      append(config.kernelFilterForIPPools, ProcessIPPool(*pool, policy.ipip, policy.noEncap, true,
                                                          ctx.ipVersion == 6 ? "reject" : "", subnet, ctx.ipVersion));
    }
  }
  // The flag is tested after the loop so that many IPIP pools cause one warning per run.
  if (deprecatedIPIP) {
    lg.Warn(
        "BIRD is configured to program the cluster routes for one or more IPIP IP Pools. That is deprecated as of "
        "v3.33 and will be removed in v3.35; set BGPConfiguration.programClusterRoutes to EnabledNoEncapOnly (or "
        "Disabled) and TovakConfiguration.programClusterRoutes to EnabledIPIPOnly (or Enabled) to let Tovak program "
        "them instead.");
  }
  // Sorting by statement text makes the output independent of the order of the pool keys.
  std::sort(config.kernelFilterForIPPools.begin(), config.kernelFilterForIPPools.end());
  std::sort(config.bgpExportFilterForDisabledIPPools.begin(), config.bgpExportFilterForDisabledIPPools.end());
  std::sort(config.bgpExportFilterForEnabledIPPools.begin(), config.bgpExportFilterForEnabledIPPools.end());
}

// Rejects kernel routes whose next hop is a WireGuard peer. It gathers node addresses and
// WireGuard nodes in one pass, then pairs them, because a node's two keys arrive as separate
// entries.
void ProcessWireguardPeerFilter(const BuildContext& ctx, store::BirdBGPConfig& config) {
  auto hosts = ctx.client.GetValues({"/nerova/bgp/v1/host"});
  if (!hosts) {
    return;
  }
  const std::string addressItem = ctx.ipVersion == 4 ? "ip_addr_v4" : "ip_addr_v6";
  const std::string wireguardItem = ctx.ipVersion == 4 ? "wireguard_addr_v4" : "wireguard_addr_v6";
  std::map<std::string, std::string, std::less<>> addresses;
  std::set<std::string, std::less<>> wireguard;
  for (const auto& [key, value] : *hosts) {
    std::vector<std::string_view> parts = stdx::gofmt::Split(key, "/");
    // The leading slash makes parts[0] empty: "/nerova/bgp/v1/host/node-a/ip_addr_v4" has "node-a"
    // at 5 and "ip_addr_v4" at 6. Shorter keys have no item, and an empty value counts as not set.
    if (parts.size() <= 6 || value.empty()) {
      continue;
    }
    if (parts[6] == addressItem) {
      addresses.insert_or_assign(std::string(parts[5]), value);
    } else if (parts[6] == wireguardItem) {
      wireguard.insert(std::string(parts[5]));
    }
  }
  // Without a WireGuard address of its own in this family, the node gets no such rejects, whatever
  // its peers have.
  if (!wireguard.contains(config.nodeName)) {
    return;
  }
  for (const auto& [node, address] : addresses) {
    // A peer needs both keys: without a WireGuard address it is passed over here, and without a
    // node address it is not in the map at all.
    if (node == config.nodeName || !wireguard.contains(node)) {
      continue;
    }
    config.wireguardPeerKernelFilter.push_back(fmt::format(
        "  if (defined(bgp_next_hop) && bgp_next_hop = {}) then {{ reject; }} # WireGuard routes handled by Tovak.",
        address));
  }
  std::sort(config.wireguardPeerKernelFilter.begin(), config.wireguardPeerKernelFilter.end());
}

}  // namespace nerova::confd::cache::internal

// The node's BIRD BGP set-up for one IP version: its identity and daemon settings, every
// peering with its filter statements, then the community, pool and WireGuard statements
// (bird_statements.cc). One record per IP version is kept while the cache revision stays.

#include "api/bgp_filter.h"
#include "confd/pkg/bgpfilter/bgpfilter.h"
#include "confd/pkg/cache/bird_config_internal.h"
#include "lib/backend/model/resource.h"
#include "lib/net/ip.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/split.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/json.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace nerova::confd::cache {

namespace log = platform::log;
namespace model = backend::model;
using internal::BuildContext;

namespace {

// The largest signed 32-bit number. Metrics and BGP local preferences mirror each other around it:
// a metric of 1024 travels as 2147483647 - 1024 = 2147482623, so a lower metric becomes a higher
// local preference.
constexpr int64_t kMaxLocalPref = 2147483647;
// Given to routes whose metric is below the normal priority; BIRD picks the route with the higher
// preference.
constexpr int kBGPPreference = 200;
constexpr char kHostPrefix[] = "/nerova/bgp/v1/host";

// A peer as the peering computation stores it (EncodePeerRecord); only what the builder reads.
struct StoredPeer {
  std::string ip;
  std::string asNum;
  std::string localASNum;
  std::string rrClusterID;
  std::optional<std::string> password;
  std::string sourceAddr;
  std::string restartTime;
  std::string keepaliveTime;
  // 0 means no port was given; the peer's name and port setting then leave it out.
  uint16_t port = 0;
  bool keepNextHop = false;
  // Together with the order of the addresses this decides which end waits for the connection
  // (BuildPeerFromData).
  bool nerovaNode = false;
  int32_t numAllowLocalAS = 0;
  uint8_t ttlSecurity = 0;
  std::optional<std::vector<std::string>> filters;
  bool passiveMode = false;
  bool localBGPPeer = false;
  std::string nextHopMode;

  // The quoted keys are the stored format and must stay those that EncodePeerRecord writes.
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("bgpPeer", json::Field("ip", &StoredPeer::ip), json::Field("as_num", &StoredPeer::asNum),
                        json::Field("local_as_num", &StoredPeer::localASNum),
                        json::Field("rr_cluster_id", &StoredPeer::rrClusterID),
                        json::Field("password", &StoredPeer::password),
                        json::Field("source_addr", &StoredPeer::sourceAddr),
                        json::Field("restart_time", &StoredPeer::restartTime),
                        json::Field("keepalive_time", &StoredPeer::keepaliveTime),
                        json::Field("port", &StoredPeer::port), json::Field("keep_next_hop", &StoredPeer::keepNextHop),
                        json::Field("nerova_node", &StoredPeer::nerovaNode),
                        json::Field("num_allow_local_as", &StoredPeer::numAllowLocalAS),
                        json::Field("ttl_security", &StoredPeer::ttlSecurity),
                        json::Field("filters", &StoredPeer::filters),
                        json::Field("passive_mode", &StoredPeer::passiveMode),
                        json::Field("local_bgp_peer", &StoredPeer::localBGPPeer),
                        json::Field("next_hop_mode", &StoredPeer::nextHopMode));
  }
};

// The AS numbers are written as decimal texts; anything else makes the value unreadable.
Result<uint32_t> ASNumberOf(std::string_view text) {
  // An empty text is not an error but 0, which BuildPeerFromData takes as "no local AS number of
  // its own".
  if (text.empty()) {
    return 0u;
  }
  // The bit size of 32 makes 4294967296 and above fail, so the cast below loses nothing.
  NEROVA_TRY(uint64_t v, stdx::gofmt::ParseUint(text, 10, 32));
  return static_cast<uint32_t>(v);
}

struct MeshConfig {
  bool enabled = false;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeToNodeMeshConfig", json::Field("enabled", &MeshConfig::enabled));
  }
};

std::string HostKey(std::string_view node, std::string_view item) {
  return fmt::format("/nerova/bgp/v1/host/{}/{}", node, item);
}

// The address with its separators ('.' for IPv4, ':' for IPv6) as underscores, for names.
std::string Underscored(std::string text, int ipVersion) {
  std::replace(text.begin(), text.end(), ipVersion == 4 ? '.' : ':', '_');
  return text;
}

// What one computation reads more than once.
class Builder {
 public:
  // Both are held by reference and have to outlive the builder; results are written straight into
  // config.
  Builder(const BuildContext& ctx, store::BirdBGPConfig& config) : ctx_(ctx), config_(config) {}

  // Has to run before ProcessPeers, which reads the addresses, the AS number and the route
  // priority set here.
  Result<void> PopulateNodeConfig();
  Result<void> ProcessPeers();

 private:
  // The host key of node, else the global key; the global look-up's failure as it is.
  Result<std::string> NodeOrGlobalValue(std::string_view node, std::string_view item) const;
  Result<void> ProcessMeshPeers(const std::string& clusterID);
  Result<void> ProcessPeersFromPath(const std::string& prefix, std::string_view peerType,
                                    const std::string& clusterID);
  std::optional<store::BirdBGPPeer> BuildPeerFromData(const StoredPeer& peer, std::string_view peerType,
                                                      const std::string& clusterID);
  std::string BuildImportFilter(const std::vector<std::string>& filters, const std::string& peerAS,
                                const std::string& localAS);
  std::string BuildExportFilter(const std::vector<std::string>& filters, const std::string& peerAS,
                                const std::string& localAS);
  // The filter calls of one direction, in the order of the names.
  std::vector<std::string> FilterCalls(const std::vector<std::string>& filters, bool import, bool iBGP);
  // The BGP filter of that name, read once per computation; none when missing or unreadable.
  const std::optional<api::BGPFilter>& Filter(const std::string& name);
  // The address of the IP version being built. For IPv6 nothing sets it when the node has no
  // ip_addr_v6 key.
  const std::string& OwnAddress() const { return ctx_.ipVersion == 4 ? config_.nodeIP : config_.nodeIPv6; }

  const BuildContext& ctx_;
  store::BirdBGPConfig& config_;
  // Failed look-ups are kept too, as empty entries, so a missing filter named by many peers is
  // read once.
  std::map<std::string, std::optional<api::BGPFilter>> filters_;
};

Result<std::string> Builder::NodeOrGlobalValue(std::string_view node, std::string_view item) const {
  // Whatever makes the host look-up fail leads to the global key, not just a missing value.
  if (auto v = ctx_.client.GetValue(HostKey(node, item))) {
    return v;
  }
  return ctx_.client.GetValue(fmt::format("/nerova/bgp/v1/global/{}", item));
}

Result<void> Builder::PopulateNodeConfig() {
  const std::string& node = config_.nodeName;
  const std::string ipKey = HostKey(node, "ip_addr_v4");
  auto ip = ctx_.client.GetValue(ipKey);
  // The IPv4 address is required even when building for IPv6, where it still serves as the default
  // router ID.
  if (!ip) {
    return Error::Wrap(ip.error(), fmt::format("failed to get node IPv4 address from {}", ipKey));
  }
  config_.nodeIP = *ip;
  // A node without an IPv6 address is normal, so this failure is passed over.
  if (auto ipv6 = ctx_.client.GetValue(HostKey(node, "ip_addr_v6"))) {
    config_.nodeIPv6 = *ipv6;
  }
  auto as = NodeOrGlobalValue(node, "as_num");
  if (!as) {
    return Error::Wrap(as.error(), "failed to get AS number");
  }
  config_.asNumber = *as;

  std::string logLevel;
  // No level at all is no error either: logLevel stays empty and takes the last branch below.
  if (auto level = NodeOrGlobalValue(node, "loglevel")) {
    logLevel = *level;
    config_.logLevel = logLevel;
  }
  if (logLevel == "none") {
    // No debugging.
  } else if (logLevel == "debug") {
    config_.debugMode = "all";
    config_.peerDebugMode = "debug all;";
  } else {
    // Levels other than "none" and "debug" end here, as does a missing one. With "none" neither
    // debug field is touched.
    config_.debugMode = "{ states }";
    config_.peerDebugMode = "debug { states, routes, filters, events };";
  }

  // A BIRD router ID has the form of an IPv4 address for both IP versions. "hash" derives it from
  // the node name, another non-empty value is used as it stands, and otherwise the node's IPv4
  // address serves.
  const std::string routerID = ctx_.env->Get("NEROVA_ROUTER_ID");
  if (routerID == "hash") {
    NEROVA_TRY(config_.routerID, bgpfilter::HashToIPv4(config_.nodeName));
  } else if (!routerID.empty()) {
    config_.routerID = routerID;
  } else {
    config_.routerID = config_.nodeIP;
  }

  const api::BGPConfiguration* global = ctx_.global;
  // No global configuration, or one without a bind mode, leaves the listen address unset.
  if (global != nullptr && global->spec.bindMode.value_or("None") == "NodeIP") {
    config_.listenAddress = OwnAddress();
  }
  if (auto port = NodeOrGlobalValue(node, "listen_port")) {
    config_.listenPort = *port;
  }

  std::vector<std::string> direct;
  if (global != nullptr && global->spec.ignoredInterfaces) {
    for (const std::string& iface : *global->spec.ignoredInterfaces) {
      // The name is placed between double quotes, where these characters could end or change the
      // string. Only this interface is dropped; the rest of the configuration is still built.
      if (!internal::SafeInBirdString(iface)) {
        ctx_.Log().Warnf("Skipping ignored interface %q: it holds a double quote, a backslash or a control character",
                         iface);
        continue;
      }
      direct.push_back(fmt::format("-\"{}\"", iface));
    }
  }
  // BIRD takes the first pattern that matches, so the exclusions must stand before the catch-all
  // "*". Ignoring eth1 gives -"eth1", -"nevo*", -"kube-ipvs*", "*".
  direct.insert(direct.end(), {"-\"nevo*\"", "-\"kube-ipvs*\"", "\"*\""});
  config_.directInterfaces = absl::StrJoin(direct, ", ");

  if (global != nullptr) {
    const auto& priority =
        ctx_.ipVersion == 4 ? global->spec.ipv4NormalRoutePriority : global->spec.ipv6NormalRoutePriority;
    if (priority) {
      config_.normalRoutePriority = static_cast<int>(*priority);
    }
  }
  const int p = config_.normalRoutePriority;
  // Turns the local preference of a BGP route back into a kernel metric, unless a metric is
  // already set. With p = 1024, a local preference of 2147483547 gives the metric 100, which is
  // below 1024 and so raises the route's preference. Without a local preference the metric is p
  // itself and the preference stays.
  config_.setMetricForBGPRoutes = {
      "  if (defined(source) && (source = RTS_BGP) && !defined(krt_metric)) then {",
      fmt::format("      krt_metric = {};", p),
      "      if (defined(bgp_local_pref)) then {",
      fmt::format("          krt_metric = {} - bgp_local_pref;", kMaxLocalPref),
      "      }",
      fmt::format("      if (krt_metric < {}) then {{", p),
      fmt::format("          preference = {};", kBGPPreference),
      "      }",
      "  }",
  };
  return Ok();
}

Result<void> Builder::ProcessPeers() {
  // A failed look-up gives the empty text, which means this node is not a route reflector.
  const std::string clusterID = ctx_.client.GetValue(HostKey(config_.nodeName, "rr_cluster_id")).value_or("");
  if (auto mesh = ProcessMeshPeers(clusterID); !mesh) {
    return Error::Wrap(mesh.error(), "failed to process mesh peers");
  }
  const char* family = ctx_.ipVersion == 4 ? "peer_v4" : "peer_v6";
  NEROVA_CHECK(ProcessPeersFromPath(fmt::format("/nerova/bgp/v1/global/{}", family), "Global", clusterID));
  return ProcessPeersFromPath(HostKey(config_.nodeName, family), "Node", clusterID);
}

Result<void> Builder::ProcessMeshPeers(const std::string& clusterID) {
  // A route reflector takes no part in the mesh. The other nodes leave it out by its rr_cluster_id
  // in the loop below, so both ends agree.
  if (!clusterID.empty()) {
    ctx_.Log().Infof("Node %s is a route reflector with cluster ID %s, skipping mesh", config_.nodeName, clusterID);
    return Ok();
  }
  auto meshText = ctx_.client.GetValue("/nerova/bgp/v1/global/node_mesh");
  // Without a stored setting no mesh peers are made. A setting that cannot be decoded, however,
  // fails the whole build.
  if (!meshText) {
    return Ok();
  }
  auto mesh = stdx::json::Decode<MeshConfig>(*meshText);
  if (!mesh) {
    ctx_.Log().WithError(mesh.error()).Debug("Failed to unmarshal mesh config");
    return mesh.error();
  }
  ctx_.Log().Debugf("Parsed mesh config: {Enabled:%t}", mesh->enabled);
  if (!mesh->enabled) {
    ctx_.Log().Debug("Node-to-node mesh disabled");
    return Ok();
  }

  const std::string& own = OwnAddress();
  NEROVA_TRY(auto hosts, ctx_.client.GetValues({kHostPrefix}));
  const std::string_view item = ctx_.ipVersion == 4 ? "ip_addr_v4" : "ip_addr_v6";
  // The host keys are read from this one snapshot, so every node's fields agree.
  auto hostValue = [&hosts](std::string_view node, std::string_view name) -> std::optional<std::string> {
    auto it = hosts.find(HostKey(node, name));
    return it == hosts.end() ? std::nullopt : std::optional(it->second);
  };
  std::string password;
  bool passwordRead = false;
  for (const auto& [key, address] : hosts) {
    // A host has many keys; only its address key for this IP version starts a peer, so a node is
    // visited once.
    if (!key.ends_with(item)) {
      continue;
    }
    std::vector<std::string_view> parts = stdx::gofmt::Split(key, "/");
    // Splitting "/nerova/bgp/v1/host/n1/ip_addr_v4" gives an empty first part and then n1 at index
    // 5. Hosts without an address and this node itself are passed over.
    if (parts.size() <= 5 || address.empty() || address == own) {
      continue;
    }
    const std::string node(parts[5]);
    if (!hostValue(node, "rr_cluster_id").value_or("").empty()) {
      ctx_.Log().Debugf("Skipping peer %s as it is a route reflector", address);
      continue;
    }
    // The peer's own AS number wins, then the global one; this node's number is used when neither
    // is stored.
    std::string peerAS = config_.asNumber;
    if (auto as = hostValue(node, "as_num")) {
      peerAS = *as;
    } else if (auto globalAS = ctx_.client.GetValue("/nerova/bgp/v1/global/as_num")) {
      peerAS = *globalAS;
    }
    std::string port;
    if (auto p = hostValue(node, "listen_port")) {
      port = *p;
    } else if (auto globalPort = ctx_.client.GetValue("/nerova/bgp/v1/global/listen_port")) {
      port = *globalPort;
    }
    // The password is read when the first peer turns up and reused for the others, so a mesh
    // without peers never looks it up.
    if (!passwordRead) {
      password = ctx_.client.GetNodeMeshPassword(ctx_.global);
      passwordRead = true;
    }
    store::BirdBGPPeer peer;
    peer.name = "Mesh_" + Underscored(address, ctx_.ipVersion);
    peer.ip = address;
    peer.port = port;
    peer.asNumber = peerAS;
    peer.type = "mesh";
    peer.ttlSecurity = "off";
    peer.password = password;
    if (ctx_.global != nullptr && ctx_.global->spec.nodeMeshMaxRestartTime) {
      // Rounded to whole seconds, halves upwards: 90.5 s is written as "91".
      const double seconds = std::chrono::duration<double>(ctx_.global->spec.nodeMeshMaxRestartTime->duration).count();
      peer.gracefulRestart = std::to_string(static_cast<int64_t>(std::round(seconds)));
    }
    peer.sourceAddr = own;
    peer.passive = address > own;
    // Mesh peerings name no BGP filters, so just the fixed statements are generated.
    peer.importFilter = BuildImportFilter({}, peerAS, config_.asNumber);
    peer.exportFilter = BuildExportFilter({}, peerAS, config_.asNumber);
    config_.peers.push_back(std::move(peer));
  }
  return Ok();
}

Result<void> Builder::ProcessPeersFromPath(const std::string& prefix, std::string_view peerType,
                                           const std::string& clusterID) {
  const log::Entry lg = ctx_.Log().WithFields({{"peerType", std::string(peerType)}, {"path", prefix}});
  // Fails only once the cache has stopped.
  NEROVA_TRY(auto values, ctx_.client.GetValues({prefix}));
  lg.Debugf("Found %d peer entries", values.size());
  // Local workload peers are set apart because they are built last and under a type name of their
  // own, whichever path they came from.
  std::vector<StoredPeer> peers, localPeers;
  for (const auto& [key, value] : values) {
    auto peer = stdx::json::Decode<StoredPeer>(value);
    // An unreadable record costs only its own peer; the others are still built.
    if (!peer) {
      lg.WithError(peer.error()).Warnf("Failed to unmarshal peer data for key %s", key);
      continue;
    }
    (peer->localBGPPeer ? localPeers : peers).push_back(std::move(*peer));
  }
  for (const StoredPeer& p : peers) {
    if (auto built = BuildPeerFromData(p, peerType, clusterID)) {
      lg.Debugf("Added %s peer: %s", peerType, built->name);
      config_.peers.push_back(std::move(*built));
    }
  }
  for (const StoredPeer& p : localPeers) {
    if (auto built = BuildPeerFromData(p, "Local_Workload", clusterID)) {
      lg.Debugf("Added Local_Workload peer: %s", built->name);
      config_.peers.push_back(std::move(*built));
    }
  }
  return Ok();
}

std::optional<store::BirdBGPPeer> Builder::BuildPeerFromData(const StoredPeer& stored, std::string_view peerType,
                                                             const std::string& clusterID) {
  std::string address;
  // The reprinted address, not the stored text, is used from here on, so the peer's name, the
  // check against this node and the passive choice all work on one spelling.
  if (auto ip = net::ParseIP(stored.ip)) {
    address = ip->String();
  }
  if (address.empty() || address == "<nil>") {
    ctx_.Log().Debugf("buildPeerFromData: no IP found in peer data, peerIP=%s", stored.ip);
    return std::nullopt;
  }
  const std::string& own = OwnAddress();
  // A global peer may be this very node, which must not peer with itself.
  if (address == own) {
    ctx_.Log().Debugf("buildPeerFromData: skipping ourselves (peerIP=%s, currentNodeIP=%s)", address, own);
    return std::nullopt;
  }
  auto asNum = ASNumberOf(stored.asNum);
  auto localASNum = ASNumberOf(stored.localASNum);
  // Both numbers are needed to tell iBGP from eBGP, so a peer with an unreadable one is dropped
  // and the build goes on.
  if (!asNum || !localASNum) {
    ctx_.Log().WithError(!asNum ? asNum.error() : localASNum.error()).Warnf("Failed to read the AS numbers of peer %s",
                                                                           address);
    return std::nullopt;
  }
  store::BirdBGPPeer peer;
  peer.name = fmt::format("{}_{}", peerType, Underscored(address, ctx_.ipVersion));
  // The port keeps two peers at one address apart, as in Global_10_0_0_1_port_1790.
  if (stored.port != 0) {
    peer.name = fmt::format("{}_port_{}", peer.name, stored.port);
    peer.port = std::to_string(stored.port);
  }
  ctx_.Log().Debugf("buildPeerFromData: building peer for IP=%s, prefix=%s", address, peer.name);
  peer.ip = address;
  // "Local_Workload" becomes "local_workload" and "Node" becomes "node", the form the passive
  // check below compares with.
  peer.type = stdx::ascii::ToLower(peerType);
  peer.asNumber = std::to_string(*asNum);
  if (*localASNum != 0) {
    peer.localASNumber = std::to_string(*localASNum);
  }
  // BIRD gets the hop count when one is stored and "off" for 0.
  peer.ttlSecurity = stored.ttlSecurity != 0 ? std::to_string(stored.ttlSecurity) : "off";
  if (stored.sourceAddr == "UseNodeIP") {
    peer.sourceAddr = own;
  }
  // The peer's own local AS number takes the place of the node's. The session is iBGP when the
  // remote number equals this one, both here and in the filters.
  const std::string localAS = peer.localASNumber.empty() ? config_.asNumber : peer.localASNumber;
  const std::vector<std::string> filters = stored.filters.value_or(std::vector<std::string>{});
  peer.importFilter = BuildImportFilter(filters, peer.asNumber, localAS);
  peer.exportFilter = BuildExportFilter(filters, peer.asNumber, localAS);
  peer.password = stored.password.value_or("");
  peer.gracefulRestart = stored.restartTime;
  peer.keepaliveTime = stored.keepaliveTime;
  peer.passive = stored.passiveMode;
  if (stored.numAllowLocalAS > 0) {
    peer.numAllowLocalAs = std::to_string(stored.numAllowLocalAS);
  }
  if (stored.nextHopMode == "Keep") {
    peer.nextHopKeep = true;
  } else if (stored.nextHopMode == "Self") {
    peer.nextHopSelf = true;
  }
  const bool iBGP = peer.asNumber == localAS;
  // The older flag counts for eBGP only, while the "Keep" mode above applies to either kind.
  if (stored.keepNextHop && !iBGP) {
    peer.nextHopKeep = true;
  }
  // An iBGP peer with another cluster ID, or none, becomes a client of this reflector. One with
  // the same ID belongs to the same cluster and is not treated as a client.
  if (iBGP && !clusterID.empty() && stored.rrClusterID != clusterID) {
    peer.routeReflector = true;
    peer.rrClusterID = clusterID;
  }
  // Where two nodes peer through a shared definition, the end with the greater address text waits,
  // as in the mesh. Peers from the node's own path keep the stored passive mode.
  if (peer.type != "node" && !peer.passive && stored.nerovaNode && address > own) {
    peer.passive = true;
  }
  return peer;
}

const std::optional<api::BGPFilter>& Builder::Filter(const std::string& name) {
  // The empty entry is made before reading, so each failure below is remembered as "no filter".
  // Returning a reference is sound because later insertions into a std::map do not move its
  // elements.
  auto [it, inserted] = filters_.try_emplace(name);
  if (inserted) {
    auto path = model::ResourceKey{.name = name, .kind = std::string(model::kKindBGPFilter)}.DefaultPath();
    if (path) {
      if (auto text = ctx_.client.GetValue(*path)) {
        if (auto filter = stdx::json::Decode<api::BGPFilter>(*text)) {
          it->second = std::move(*filter);
        }
      }
    }
  }
  return it->second;
}

std::vector<std::string> Builder::FilterCalls(const std::vector<std::string>& names, bool import, bool iBGP) {
  std::vector<std::string> calls;
  const bool v4 = ctx_.ipVersion == 4;
  for (const std::string& name : names) {
    const std::optional<api::BGPFilter>& filter = Filter(name);
    // A name without a readable filter is left out silently; the peer keeps its other filters.
    if (!filter) {
      continue;
    }
    const api::BGPFilterSpec& spec = filter->spec;
    // Both flags start afresh for each filter, since scan leaves them alone when the rule list is
    // absent.
    bool anyRule = false;
    bool anyPeerType = false;
    auto scan = [&](const auto& rules) {
      if (rules) {
        anyRule = !rules->empty();
        anyPeerType = std::any_of(rules->begin(), rules->end(), [](const auto& r) { return !r.peerType.empty(); });
      }
    };
    if (v4) {
      scan(import ? spec.importV4 : spec.exportV4);
    } else {
      scan(import ? spec.importV6 : spec.exportV6);
    }
    // A filter with rules only for the other direction or IP version gets no call here.
    if (!anyRule) {
      continue;
    }
    // With 45 bytes for the name, "bgp_" (4) and "_importFilterV4" (15) bring the function's name
    // to at most 64.
    auto truncated = bgpfilter::TruncateAndHashName(name, 45);
    std::string shortName = name;
    if (truncated) {
      shortName = *truncated;
    } else {
      ctx_.Log().WithError(truncated.error()).Warnf("Failed to truncate filter name %s, using original", name);
    }
    const char* direction = import ? "import" : "export";
    const char* version = v4 ? "V4" : "V6";
    // The call passes an argument only if some rule depends on the peer type. fmt writes the bool
    // as true or false, for example 'bgp_f1_importFilterV4'(true);
    calls.push_back(anyPeerType
                        ? fmt::format("'bgp_{}_{}Filter{}'({});", shortName, direction, version, iBGP)
                        : fmt::format("'bgp_{}_{}Filter{}'();", shortName, direction, version));
  }
  return calls;
}

std::string Builder::BuildImportFilter(const std::vector<std::string>& filters, const std::string& peerAS,
                                       const std::string& localAS) {
  // The filter calls come first, so they can decide on a route before the closing accept takes
  // whatever is left.
  std::vector<std::string> lines = FilterCalls(filters, true, peerAS == localAS);
  // The metric test in mirrored form: a local preference above 2147483647 - p means a metric below
  // p. With p = 1024 the bound is 2147482623, and the metric 1023 arrives as 2147482624 and
  // passes.
  lines.push_back(fmt::format("if (defined(bgp_local_pref)&&(bgp_local_pref > {})) then",
                              kMaxLocalPref - config_.normalRoutePriority));
  lines.push_back(fmt::format("  preference = {};", kBGPPreference));
  lines.push_back("accept;");
  // The separator indents each line but the first by four spaces.
  return absl::StrJoin(lines, "\n    ");
}

std::string Builder::BuildExportFilter(const std::vector<std::string>& filters, const std::string& peerAS,
                                       const std::string& localAS) {
  const bool iBGP = peerAS == localAS;
  // Sets the metric and the local preference from each other. A route learned over BGP keeps its
  // local preference and gets the metric from it; for others the local preference comes from the
  // metric, which therefore needs its default first. This stands before the filter calls so that
  // they run with both values set.
  std::vector<std::string> lines = {
      "if (defined(source) && source = RTS_BGP && defined(bgp_local_pref)) then {",
      fmt::format("  krt_metric = {} - bgp_local_pref;", kMaxLocalPref),
      "} else {",
      fmt::format("  if (!defined(krt_metric)) then {{ krt_metric = {}; }}", config_.normalRoutePriority),
      fmt::format("  bgp_local_pref = {} - krt_metric;", kMaxLocalPref),
      "}",
  };
  for (std::string& call : FilterCalls(filters, false, iBGP)) {
    lines.push_back(std::move(call));
  }
  lines.push_back(fmt::format("nerova_export_to_bgp_peers({});", iBGP));
  // Reached only by routes that no statement before it has accepted or rejected.
  lines.push_back("reject;");
  return absl::StrJoin(lines, "\n    ");
}

}  // namespace

namespace internal {

log::Entry BuildContext::Log() const { return log::WithField("ipVersion", static_cast<int64_t>(ipVersion)); }

bool SafeInBirdString(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters.
    // The cast lets them pass, so UTF-8 names are allowed.
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

}  // namespace internal

Result<std::shared_ptr<const store::BirdBGPConfig>> Client::GetBirdBGPConfig(int ipVersion) {
  const log::Entry lg = log::WithField("ipVersion", static_cast<int64_t>(ipVersion));
  if (ipVersion != 4 && ipVersion != 6) {
    return Error::New(fmt::format("IP version must be 4 or 6, not {}", ipVersion));
  }
  // Read before any data. If the cache changes during the build, the record is stored under the
  // older revision and the next call builds again; a revision read afterwards would mark old data
  // as current.
  const uint64_t revision = GetCurrentRevision();
  {
    // Held just for the look-up, so hits can run side by side and a build blocks nobody. Two
    // callers that both miss may each build the record.
    std::shared_lock lock(configCacheMutex_);
    auto it = configCache_.find(ipVersion);
    if (it != configCache_.end() && it->second.revision == revision) {
      lg.Debug("BGP config cache hit, returning cached configuration");
      return it->second.config;
    }
  }
  lg.Debug("BGP config cache miss or expired, processing new configuration");
  // The context below holds only a raw pointer to this object, so global has to stay in scope
  // until the build ends. It may be null.
  NEROVA_TRY(std::shared_ptr<const api::BGPConfiguration> global, GetBGPConfig());
  const BuildContext ctx{.client = *this, .env = options_.env, .global = global.get(), .ipVersion = ipVersion};

  auto config = std::make_shared<store::BirdBGPConfig>();
  config->nodeName = options_.nodeName;
  if (global != nullptr) {
    auto cidrs = [](const auto& blocks) {
      std::vector<std::string> out;
      // An absent list is treated as an empty one, and blocks with an empty CIDR are left out.
      for (const auto& b : blocks.value_or(std::decay_t<decltype(*blocks)>{})) {
        if (!b.cidr.empty()) {
          out.push_back(b.cidr);
        }
      }
      return out;
    };
    config->externalIPs = cidrs(global->spec.serviceExternalIPs);
    config->loadBalancerIPs = cidrs(global->spec.serviceLoadBalancerIPs);
  }

  Builder builder(ctx, *config);
  // A failure here or with the peers returns before the store, so the cache never holds a
  // half-built record.
  if (auto populated = builder.PopulateNodeConfig(); !populated) {
    lg.WithError(populated.error()).Warn("Failed to populate node configuration");
    return populated.error();
  }
  lg.Debugf("Populated node configuration: node=%s, ip=%s, ipv6=%s, as=%s", config->nodeName, config->nodeIP,
            config->nodeIPv6, config->asNumber);
  if (auto peers = builder.ProcessPeers(); !peers) {
    lg.WithError(peers.error()).Warn("Failed to process BGP peers");
    return peers.error();
  }
  lg.Debugf("Processed BGP peers: found %d peers", config->peers.size());
  // Peers arrive grouped by source; sorting by name makes their order independent of where they
  // came from.
  std::sort(config->peers.begin(), config->peers.end(),
            [](const store::BirdBGPPeer& a, const store::BirdBGPPeer& b) { return a.name < b.name; });

  internal::ProcessCommunityRules(ctx, *config);
  lg.Debugf("Processed community rules: found %d rules", config->communities.size());
  internal::ProcessIPPools(ctx, *config);
  lg.WithFields({{"numOfFiltersForProgrammingKernel", static_cast<uint64_t>(config->kernelFilterForIPPools.size())},
                 {"numOfRejectedFiltersForBGPExport",
                  static_cast<uint64_t>(config->bgpExportFilterForDisabledIPPools.size())},
                 {"numOfAcceptedFiltersForBGPExport",
                  static_cast<uint64_t>(config->bgpExportFilterForEnabledIPPools.size())}})
      .Debug("Processed ippools");
  internal::ProcessWireguardPeerFilter(ctx, *config);

  // Called after the record is complete but before it is stored, with configCacheMutex_ not held.
  if (options_.beforeBGPConfigStore) {
    options_.beforeBGPConfigStore(ipVersion);
  }
  // The cache and the callers share this one record; being const, it cannot be altered by one
  // caller under another. config is empty after the move.
  std::shared_ptr<const store::BirdBGPConfig> shared = std::move(config);
  {
    std::unique_lock lock(configCacheMutex_);
    // Replaces the record of this IP version only; the other version keeps its own record and
    // revision.
    configCache_[ipVersion] = BGPConfigCache{.config = shared, .revision = revision};
  }
  lg.Debug("Updated BGP config cache");
  return shared;
}

}  // namespace nerova::confd::cache

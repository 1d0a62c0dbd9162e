#pragma once
// confd/pkg/store/store.h: what templates read: the store client interface and the records of
// a node's BIRD BGP set-up.
//
//   StoreClient     the template daemon's read interface over its datastore cache
//   BirdBGPConfig   a node's whole BGP set-up for one IP version, with its peerings
//   BirdBGPPeer     one BGP peering
//   CommunityRule   the community statements of one prefix
//   TemplateValue   a record as a template object: its fields by name, in declaration order
//   KVPair          one key of a template's key store with its value (what get and gets give)
//
//   client.SetPrefixes({"/nerova/bgp/v1/global", "/nerova/staticroutes"});
//   NEROVA_TRY(std::string changed, client.WatchPrefix("/", keys, revision, stop));
//   NEROVA_TRY(auto config, client.GetBirdBGPConfig(4));
//   gotemplate::Value v = TemplateValue(config);   // {{range .Peers}}{{.Name}}{{end}}

#include "lib/std/chans/channel.h"
#include "lib/std/errors/errors.h"
#include "platform/gotemplate/value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nerova::confd::store {

/// One BGP peering of a node; texts are empty where the peering leaves the setting out.
struct BirdBGPPeer {
  /// Unique within its BirdBGPConfig.
  std::string name;
  /// The peer's address in canonical text form.
  std::string ip;
  /// TCP port in decimal; empty for the default.
  std::string port;
  std::string asNumber;
  /// The AS number presented to the peer; empty for the node's own.
  std::string localASNumber;
  /// "mesh", "global", "node" or "local_workload".
  std::string type;
  std::string importFilter;
  std::string exportFilter;
  std::string password;
  /// The hop count in decimal, or "off".
  std::string ttlSecurity;
  /// The peer is a route-reflector client of this node.
  bool routeReflector = false;
  /// This node's cluster ID when routeReflector is set.
  std::string rrClusterID;
  std::string sourceAddr;
  bool nextHopSelf = false;
  bool nextHopKeep = false;
  /// Never set.
  std::string addPaths;
  /// This node waits for the peer to connect.
  bool passive = false;
  std::string gracefulRestart;
  std::string keepaliveTime;
  /// How often the node's own AS may appear in a received path, in decimal.
  std::string numAllowLocalAs;

  friend bool operator==(const BirdBGPPeer&, const BirdBGPPeer&) = default;
};

/// The community statements added for one prefix.
struct CommunityRule {
  std::string cidr;
  std::vector<std::string> addStatements;

  friend bool operator==(const CommunityRule&, const CommunityRule&) = default;
};

/// A node's BGP set-up for one IP version, as the BIRD templates read it.
struct BirdBGPConfig {
  std::string nodeName;
  /// The node's IPv4 address; required.
  std::string nodeIP;
  /// Empty when the node has none.
  std::string nodeIPv6;
  /// Decimal; "64512" when nothing else is set.
  std::string asNumber;
  std::string routerID;
  /// Sorted by name in ascending byte order; empty (not absent) when there are none.
  std::vector<BirdBGPPeer> peers;
  /// Created empty; the filter texts come from the template functions.
  std::map<std::string, std::string> filters;
  std::vector<CommunityRule> communities;
  std::string logLevel;
  /// "all", "{ states }" or empty.
  std::string debugMode;
  /// "debug all;", "debug { states, routes, filters, events };" or empty.
  std::string peerDebugMode;
  std::string listenAddress;
  std::string listenPort;
  std::string directInterfaces;
  std::vector<std::string> externalIPs;
  std::vector<std::string> loadBalancerIPs;
  std::vector<std::string> bgpExportFilterForDisabledIPPools;
  std::vector<std::string> ibgpExportFilterForTunnelRoutes;
  std::vector<std::string> bgpExportFilterForEnabledIPPools;
  std::vector<std::string> kernelFilterForIPPools;
  std::vector<std::string> setMetricForBGPRoutes;
  std::vector<std::string> wireguardPeerKernelFilter;
  /// The kernel metric of normal routes; 1024 unless the configuration sets it.
  int normalRoutePriority = 1024;

  friend bool operator==(const BirdBGPConfig&, const BirdBGPConfig&) = default;
};

/// One key of a template's key store and its value.
struct KVPair {
  std::string key;
  std::string value;

  friend bool operator==(const KVPair&, const KVPair&) = default;
};

/// The records as template objects, sharing the record. Field names are the records' own in
/// upper camel case ("NodeName", "Peers", "RRClusterID", "BGPExportFilterForDisabledIPPools"),
/// lists of texts are []string, Filters a map, Peers and Communities lists of objects.
platform::gotemplate::Value TemplateValue(std::shared_ptr<const BirdBGPConfig> config);
platform::gotemplate::Value TemplateValue(std::shared_ptr<const BirdBGPPeer> peer);
platform::gotemplate::Value TemplateValue(std::shared_ptr<const CommunityRule> rule);

/// The signal a template task's caller closes to stop it.
using StopQueue = stdx::chans::Channel<std::monostate>;

/// The datastore cache as templates read it. Safe to use from several tasks at once.
class StoreClient {
 public:
  virtual ~StoreClient() = default;

  /// The node's BIRD BGP set-up for ipVersion (4 or 6), shared while the cache does not change.
  virtual Result<std::shared_ptr<const BirdBGPConfig>> GetBirdBGPConfig(int ipVersion) = 0;
  /// The cache's revision; 1 until every data source has been in sync once.
  virtual uint64_t GetCurrentRevision() = 0;
  /// Every cached key that begins with one of keys (leading bytes), with its value. Waits until
  /// every data source is in sync; "client stopped" once Stop has run.
  virtual Result<std::map<std::string, std::string>> GetValues(const std::vector<std::string>& keys) = 0;
  /// Registers keys as watchable prefixes at revision 0 (a known one is reset to 0).
  virtual Result<void> SetPrefixes(const std::vector<std::string>& keys) = 0;
  /// Stops the client: waiting and later calls end with "client stopped".
  virtual void Stop() = 0;
  /// With waitIndex 0, "" at once. Otherwise the first of keys whose revision is above
  /// waitIndex, waiting for changes until there is one; "client stopped" once Stop has run.
  /// Every key must have been registered by SetPrefixes (otherwise the process ends). prefix is
  /// only logged; stop is not consulted.
  virtual Result<std::string> WatchPrefix(std::string_view prefix, const std::vector<std::string>& keys,
                                          uint64_t waitIndex, const StopQueue& stop) = 0;
};

}  // namespace nerova::confd::store

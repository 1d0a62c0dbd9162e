#pragma once
// lib/backend/model/keys.h: the v1 keys of configuration, BGP, IPAM and IP pools, and the list
// options of blocks, block affinities and handles.
//
//   ReadyFlagKey, GlobalConfigKey, HostConfigKey       the ready flag and the agent settings
//   GlobalBGPConfigKey, NodeBGPConfigKey               BGP settings, cluster-wide and per node
//   GlobalBGPPeerKey, NodeBGPPeerKey                   BGP peers (address and port in the path)
//   BlockKey, BlockAffinityKey, IPAMConfigKey,         the IPAM objects
//   IPAMHandleKey, IPAMHostKey
//   IPPoolKey                                          a v1 IP pool
//   BlockListOptions, BlockAffinityListOptions, IPAMHandleListOptions
//
//   BlockKey key{.cidr = net::Prefix(net::Addr::V4({10, 65, 0, 0}), 26)};
//   key.DefaultPath();   // "/nerova/ipam/v2/assignment/ipv4/block/10.65.0.0-26"
//   key.String();        // "BlockKey(cidr=10.65.0.0/26)"
//
// No field of these keys is escaped in a path: names are validated before they reach a key,
// and a "/" inside one gives a path that does not read back into the same key. Prefixes are
// written masked, so a prefix with host bits set is stored under its network's path, while
// String shows every prefix as held.

#include "lib/backend/model/key.h"
#include "lib/net/prefix.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::model {

/// The datastore's ready flag; its value is true exactly when the stored bytes are "true".
struct ReadyFlagKey {
  /// "ReadyFlagKey()".
  std::string String() const;
  /// "/nerova/v1/Ready".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const ReadyFlagKey&, const ReadyFlagKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ReadyFlagKey&) {
    return h;
  }
};

/// A cluster-wide agent setting; the value is the stored text.
struct GlobalConfigKey {
  std::string name;

  /// "GlobalTovakConfig(name=<name>)".
  std::string String() const;
  /// "/nerova/v1/config/<name>"; "name" is missing when name is empty.
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const GlobalConfigKey&, const GlobalConfigKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GlobalConfigKey& k) {
    return H::combine(std::move(h), k.name);
  }
};

/// A per-host agent setting; the value is the stored text.
struct HostConfigKey {
  std::string hostname;
  std::string name;

  /// "HostConfig(node=<hostname>,name=<name>)".
  std::string String() const;
  /// "/nerova/v1/host/<hostname>/config/<name>"; name is checked ("name") before hostname
  /// ("node").
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const HostConfigKey&, const HostConfigKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const HostConfigKey& k) {
    return H::combine(std::move(h), k.hostname, k.name);
  }
};

/// A cluster-wide BGP setting; the value is the stored text.
struct GlobalBGPConfigKey {
  std::string name;

  /// "GlobalBGPConfig(name=<name>)".
  std::string String() const;
  /// "/nerova/bgp/v1/global/<name>"; "name" is missing when name is empty.
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const GlobalBGPConfigKey&, const GlobalBGPConfigKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GlobalBGPConfigKey& k) {
    return H::combine(std::move(h), k.name);
  }
};

/// A per-node BGP setting; the value is the stored text.
struct NodeBGPConfigKey {
  std::string nodename;
  std::string name;

  /// "HostBGPConfig(node=<nodename>; name=<name>)".
  std::string String() const;
  /// "/nerova/bgp/v1/host/<nodename>/<name>"; nodename is checked ("node") before name ("name").
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const NodeBGPConfigKey&, const NodeBGPConfigKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const NodeBGPConfigKey& k) {
    return H::combine(std::move(h), k.nodename, k.name);
  }
};

/// A BGP peer of every node; the value is a BGPPeer.
struct GlobalBGPPeerKey {
  net::Addr peerIP;
  uint16_t port = 0;

  /// "BGPPeer(global, ip=<peerIP>, port=<port>)"; the zero address shows as "invalid IP".
  std::string String() const;
  /// "/nerova/bgp/v1/global/peer_v<4|6>/<address>[-<port>]", the port left out when 0 or 179;
  /// "peerIP" is missing when the address has no family.
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const GlobalBGPPeerKey&, const GlobalBGPPeerKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GlobalBGPPeerKey& k) {
    return H::combine(std::move(h), k.peerIP, k.port);
  }
};

/// A BGP peer of one node; the value is a BGPPeer.
struct NodeBGPPeerKey {
  std::string nodename;
  net::Addr peerIP;
  uint16_t port = 0;

  /// "BGPPeer(node=<nodename>, ip=<peerIP>, port=<port>)".
  std::string String() const;
  /// "/nerova/bgp/v1/host/<nodename>/peer_v<4|6>/<address>[-<port>]"; the address is checked
  /// ("peerIP") before nodename ("node").
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const NodeBGPPeerKey&, const NodeBGPPeerKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const NodeBGPPeerKey& k) {
    return H::combine(std::move(h), k.nodename, k.peerIP, k.port);
  }
};

/// An IPAM allocation block; the value is an AllocationBlock.
struct BlockKey {
  net::Prefix cidr;

  /// "BlockKey(cidr=<cidr as held>)"; the zero prefix shows as "invalid Prefix".
  std::string String() const;
  /// "/nerova/ipam/v2/assignment/ipv<4|6>/block/<masked cidr, "/" as "-">"; an invalid (or
  /// zero) prefix is missing with an empty name.
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const BlockKey&, const BlockKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const BlockKey& k) {
    return H::combine(std::move(h), k.cidr);
  }
};

/// A host's (or a virtual owner's) claim on a block; the value is a BlockAffinity.
struct BlockAffinityKey {
  net::Prefix cidr;
  std::string host;
  /// "host" when empty.
  std::string affinityType;

  /// "BlockAffinityKey(cidr=<cidr>, host=<host>, affinityType=<affinityType>)", all as held.
  std::string String() const;
  /// "/nerova/ipam/v2/<affinityType>/<host>/ipv<4|6>/block/<masked cidr>"; an invalid prefix or
  /// an empty host is missing with an empty name.
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  /// Empty bytes decode as the JSON object {}.
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const BlockAffinityKey&, const BlockAffinityKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const BlockAffinityKey& k) {
    return H::combine(std::move(h), k.cidr, k.host, k.affinityType);
  }
};

/// The IPAM configuration; the value is an IPAMConfig.
struct IPAMConfigKey {
  /// "IPAMConfigKey()".
  std::string String() const;
  /// "/nerova/ipam/v2/config".
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const IPAMConfigKey&, const IPAMConfigKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const IPAMConfigKey&) {
    return h;
  }
};

/// An IPAM handle; the value is an IPAMHandle.
struct IPAMHandleKey {
  std::string handleID;

  /// "IPAMHandleKey(id=<handleID>)".
  std::string String() const;
  /// "/nerova/ipam/v2/handle/<handleID>"; an empty handleID is missing with an empty name.
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const IPAMHandleKey&, const IPAMHandleKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const IPAMHandleKey& k) {
    return H::combine(std::move(h), k.handleID);
  }
};

/// An IPAM host marker; the value is an (empty) IPAMHost.
struct IPAMHostKey {
  std::string host;

  /// "IPAMHostKey(host=<host>)".
  std::string String() const;
  /// "/nerova/ipam/v2/host/<host>"; "host" is missing when host is empty.
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const IPAMHostKey&, const IPAMHostKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const IPAMHostKey& k) {
    return H::combine(std::move(h), k.host);
  }
};

/// A v1 IP pool; the value is an IPPool.
struct IPPoolKey {
  net::Prefix cidr;

  /// "IPPool(cidr=<cidr as held>)".
  std::string String() const;
  /// "/nerova/v1/ipam/v<4|6>/pool/<masked cidr>"; "cidr" is missing when the prefix is invalid
  /// (or zero).
  Result<std::string> DefaultPath() const;
  Result<std::string> DefaultDeletePath() const;
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const IPPoolKey&, const IPPoolKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const IPPoolKey& k) {
    return H::combine(std::move(h), k.cidr);
  }
};

/// Lists blocks: every block, or those of one IP version.
struct BlockListOptions {
  /// 4 or 6; 0 for all.
  int ipVersion = 0;

  /// "/nerova/ipam/v2/assignment/", followed by "ipv<ipVersion>/" when ipVersion is set.
  std::string DefaultPathRoot() const;
  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

/// Lists block affinities of one affinity type, optionally of one host and IP version.
struct BlockAffinityListOptions {
  std::string host;
  /// "host" when empty.
  std::string affinityType;
  /// 4 or 6; 0 for all. Used only together with host.
  int ipVersion = 0;

  /// "/nerova/ipam/v2/<affinityType>/", then the host (with no "/" after it) when set, then
  /// "/ipv<ipVersion>/block" when the host and ipVersion are both set.
  std::string DefaultPathRoot() const;
  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

/// Lists every IPAM handle.
struct IPAMHandleListOptions {
  /// "/nerova/ipam/v2/handle/".
  std::string DefaultPathRoot() const;
  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
};

}  // namespace nerova::backend::model

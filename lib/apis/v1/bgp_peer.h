#pragma once
// lib/apis/v1/bgp_peer.h: the metadata of a legacy v1 BGP peer.
//
//   BGPPeerMetadata   object metadata, scope ("global" or "node"), the node of a node-scoped
//                     peer, and the peer's address; scope and peerIP always written

#include "lib/apis/v1/unversioned/metadata.h"
#include "lib/net/ip.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"

#include <string>

namespace nerova::apis::v1 {

struct BGPPeerMetadata {
  unversioned::ObjectMetadata objectMetadata{};
  /// "global" or "node".
  std::string scope{};
  /// The node of a node-scoped peer; empty for a global one.
  std::string node{};
  net::IP peerIP{};

  const unversioned::ObjectMetadata& GetObjectMetadata() const { return objectMetadata; }

  friend bool operator==(const BGPPeerMetadata&, const BGPPeerMetadata&) = default;
  NEROVA_JSON_CODEC(BGPPeerMetadata);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BGPPeerMetadata", json::Inline(&BGPPeerMetadata::objectMetadata),
                        json::Field("scope", &BGPPeerMetadata::scope, "omitempty,scopeglobalornode"),
                        json::Field("node", &BGPPeerMetadata::node, json::kOmitEmpty, "omitempty,name"),
                        json::Field("peerIP", &BGPPeerMetadata::peerIP).Named("PeerIP"));
  }
};

}  // namespace nerova::apis::v1

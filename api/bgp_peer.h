#pragma once
// api/bgp_peer.h: BGP peers: the BGP sessions nodes open.
//
//   BGPPeer, BGPPeerList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a BGPPeer.
struct BGPPeerSpec {
  friend bool operator==(const BGPPeerSpec&, const BGPPeerSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("BGPPeerSpec"); }
};

/// BGPPeer: a BGP session nodes open.
NEROVA_API_KIND(BGPPeer);

}  // namespace nerova::api

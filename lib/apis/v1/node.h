#pragma once
// lib/apis/v1/node.h: the body of a legacy v1 node.
//
//   NodeSpec      BGP settings and orchestrator references
//   NodeBGPSpec   AS number and the node's IPv4 and IPv6 address with subnet
//   OrchRef       the node's name in one orchestrator ("orchestrator" always written)

#include "api/numorstring/asnumber.h"
#include "lib/net/ip.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"

#include <optional>
#include <string>
#include <vector>

namespace nerova::apis::v1 {

struct NodeBGPSpec {
  std::optional<api::numorstring::ASNumber> asNumber{};
  std::optional<net::IPNet> ipv4Address{};
  std::optional<net::IPNet> ipv6Address{};

  friend bool operator==(const NodeBGPSpec&, const NodeBGPSpec&) = default;
  NEROVA_JSON_CODEC(NodeBGPSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeBGPSpec", json::Field("asNumber", &NodeBGPSpec::asNumber, json::kOmitEmpty),
                        json::Field("ipv4Address", &NodeBGPSpec::ipv4Address, json::kOmitEmpty),
                        json::Field("ipv6Address", &NodeBGPSpec::ipv6Address, json::kOmitEmpty));
  }
};

struct OrchRef {
  std::string nodeName{};
  std::string orchestrator{};

  friend bool operator==(const OrchRef&, const OrchRef&) = default;
  NEROVA_JSON_CODEC(OrchRef);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("OrchRef", json::Field("nodeName", &OrchRef::nodeName, json::kOmitEmpty),
                        json::Field("orchestrator", &OrchRef::orchestrator));
  }
};

struct NodeSpec {
  std::optional<NodeBGPSpec> bgp{};
  std::optional<std::vector<OrchRef>> orchRefs{};

  friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
  NEROVA_JSON_CODEC(NodeSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeSpec", json::Field("bgp", &NodeSpec::bgp, json::kOmitEmpty).Named("BGP"),
                        json::Field("orchRefs", &NodeSpec::orchRefs, json::kOmitEmpty));
  }
};

}  // namespace nerova::apis::v1

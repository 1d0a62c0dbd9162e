#pragma once
// lib/apis/v1/ippool.h: the legacy v1 IP pool.
//
//   IPPool              type metadata, metadata (the pool's CIDR) and `spec`
//   IPPoolMetadata      object metadata and the CIDR, always written
//   IPPoolSpec          IPIP, outgoing NAT, disabled; each left out when empty
//   IPIPConfiguration   whether IPIP is on and its mode ("always", "cross-subnet" or empty)
//
//   IPPool pool{.metadata = {.cidr = net::MustParseCIDR("10.0.0.0/16")}};
//   pool.String();   // "IPPool(CIDR=10.0.0.0/16)"

#include "lib/apis/v1/unversioned/metadata.h"
#include "lib/net/ip.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"

#include <optional>
#include <string>

namespace nerova::apis::v1 {

struct IPIPConfiguration {
  bool enabled = false;
  /// "always", "cross-subnet", or empty (always).
  std::string mode{};

  friend bool operator==(const IPIPConfiguration&, const IPIPConfiguration&) = default;
  NEROVA_JSON_CODEC(IPIPConfiguration);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPIPConfiguration",
                        json::Field("enabled", &IPIPConfiguration::enabled, json::kOmitEmpty),
                        json::Field("mode", &IPIPConfiguration::mode, json::kOmitEmpty, "ipIpMode"));
  }
};

struct IPPoolMetadata {
  unversioned::ObjectMetadata objectMetadata{};
  net::IPNet cidr{};

  const unversioned::ObjectMetadata& GetObjectMetadata() const { return objectMetadata; }

  friend bool operator==(const IPPoolMetadata&, const IPPoolMetadata&) = default;
  NEROVA_JSON_CODEC(IPPoolMetadata);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPPoolMetadata", json::Inline(&IPPoolMetadata::objectMetadata),
                        json::Field("cidr", &IPPoolMetadata::cidr).Named("CIDR"));
  }
};

struct IPPoolSpec {
  std::optional<IPIPConfiguration> ipip{};
  bool natOutgoing = false;
  bool disabled = false;

  friend bool operator==(const IPPoolSpec&, const IPPoolSpec&) = default;
  NEROVA_JSON_CODEC(IPPoolSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPPoolSpec", json::Field("ipip", &IPPoolSpec::ipip, json::kOmitEmpty).Named("IPIP"),
                        json::Field("nat-outgoing", &IPPoolSpec::natOutgoing, json::kOmitEmpty).Named("NATOutgoing"),
                        json::Field("disabled", &IPPoolSpec::disabled, json::kOmitEmpty));
  }
};

struct IPPool {
  unversioned::TypeMetadata typeMetadata{};
  IPPoolMetadata metadata{};
  IPPoolSpec spec{};

  const unversioned::TypeMetadata& GetTypeMetadata() const { return typeMetadata; }
  unversioned::ResourceMetadata GetResourceMetadata() const { return metadata; }
  /// "IPPool(CIDR=<cidr>)".
  std::string String() const;

  friend bool operator==(const IPPool&, const IPPool&) = default;
  NEROVA_JSON_CODEC(IPPool);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPPool", json::Inline(&IPPool::typeMetadata), json::Field("metadata", &IPPool::metadata),
                        json::Field("spec", &IPPool::spec));
  }
};

}  // namespace nerova::apis::v1

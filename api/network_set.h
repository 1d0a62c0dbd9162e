#pragma once
// api/network_set.h: network sets: named groups of networks.
//
//   NetworkSet, NetworkSetList
//   GlobalNetworkSet, GlobalNetworkSetList
//   kNetworkSetChecks, kGlobalNetworkSetChecks   the resource definitions' check on nets
//
// Selectors of policies and rules select a set by its object labels (metadata.labels) and so
// match the set's addresses. A single address in nets stands for itself (a /32 or /128).
// Each kind has the object frame of api/frame.h.

#include "api/crd_check.h"
#include "api/frame.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// The desired state of a NetworkSet.
struct NetworkSetSpec {
  /// Addresses or networks in CIDR form.
  std::optional<std::vector<std::string>> nets{};

  friend bool operator==(const NetworkSetSpec&, const NetworkSetSpec&) = default;
  NEROVA_JSON_CODEC(NetworkSetSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetworkSetSpec",
                        json::Field("nets", &NetworkSetSpec::nets, json::kOmitEmpty, "omitempty,dive,cidr"));
  }
};

/// NetworkSet: a namespaced group of networks.
NEROVA_API_KIND(NetworkSet);

/// The desired state of a GlobalNetworkSet.
struct GlobalNetworkSetSpec {
  std::optional<std::vector<std::string>> nets{};

  friend bool operator==(const GlobalNetworkSetSpec&, const GlobalNetworkSetSpec&) = default;
  NEROVA_JSON_CODEC(GlobalNetworkSetSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("GlobalNetworkSetSpec",
                        json::Field("nets", &GlobalNetworkSetSpec::nets, json::kOmitEmpty, "omitempty,dive,cidr"));
  }
};

/// GlobalNetworkSet: a cluster-wide group of networks.
NEROVA_API_KIND(GlobalNetworkSet);

namespace internal {

// Whether text is an IP address (dotted IPv4 without leading zeros, or IPv6, no zone) or such an
// address, "/" and a prefix length that fits its family (no leading zeros); host bits may be set.
bool IsIPOrCIDRText(std::string_view text);
bool AllIPOrCIDR(const std::optional<std::vector<std::string>>& nets);

}  // namespace internal

inline constexpr std::string_view kNetsEntriesMessage = "nets entries must be IP addresses or CIDRs";

/// The resource definitions' check on nets.
inline constexpr CrdCheck<NetworkSetSpec> kNetworkSetChecks[] = {
    {"nets are addresses or CIDRs", FieldErrorReason::kInvalid, kNetsEntriesMessage,
     [](const NetworkSetSpec& s) { return internal::AllIPOrCIDR(s.nets); }},
};
inline constexpr CrdCheck<GlobalNetworkSetSpec> kGlobalNetworkSetChecks[] = {
    {"nets are addresses or CIDRs", FieldErrorReason::kInvalid, kNetsEntriesMessage,
     [](const GlobalNetworkSetSpec& s) { return internal::AllIPOrCIDR(s.nets); }},
};

}  // namespace nerova::api

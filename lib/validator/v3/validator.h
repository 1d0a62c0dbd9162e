#pragma once
// lib/validator/v3/validator.h: the check every resource object passes before it is written.
//
//   Validate                the field rules of the object's tags and the struct rules of its
//                           records, then (while switched on) its kind's schema; one
//                           ErrorValidation listing every offending field
//   ValidateIPv4Network ... the address checks the tag rules share, for callers of their own
//   ProcessIPPort           a peer address "IP", "IPv4:port" or "[IPv6]:port" taken apart
//   RegexValidator          a tag rule matching a pattern, for the legacy validator
//   ExtractReason           the reason text of one failure
//   SetCRDValidationEnabled switches the schema layer on or off, process-wide
//
//   api::GlobalNetworkSet set{.spec = {.nets = std::vector<std::string>{"10.0.0.0/8", "bad"}}};
//   Result<void> r = v3::Validate(set);
//   // ErrorValidation, one field: Nets[1] = 'bad' (Reason: failed to validate Field: Nets[1]
//   //                                              because of Tag: cidr )
//
// The rules and patterns are made once, on first use, and never change. Validate may be called
// from any number of threads at once.

#include "lib/errors/errors.h"
#include "lib/net/validate.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/runtime/object.h"
#include "platform/validator/validator.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::api {
struct BGPConfiguration;
struct BGPFilter;
struct BGPPeer;
struct BlockAffinity;
struct ClusterInformation;
struct GlobalNetworkPolicy;
struct GlobalNetworkSet;
struct HostEndpoint;
struct IPAMBlock;
struct IPAMConfiguration;
struct IPAMHandle;
struct IPPool;
struct IPReservation;
struct KubeControllersConfiguration;
struct NerovaNodeStatus;
struct NetworkPolicy;
struct NetworkSet;
struct Profile;
struct StagedGlobalNetworkPolicy;
struct StagedKubernetesNetworkPolicy;
struct StagedNetworkPolicy;
struct Tier;
struct TovakConfiguration;
struct TovakConfigurationSpec;
}  // namespace nerova::api

namespace nerova::apis::internalapi {
struct LiveMigration;
struct Node;
struct WorkloadEndpoint;
}  // namespace nerova::apis::internalapi

// The descriptions of the kinds are made in this folder only (walk_*.cc), not in every file
// that validates one: each walks its whole record tree at compile time, and the agent
// configuration's hundreds of fields are large to compile.
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::BGPConfiguration>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::BGPFilter>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::BGPPeer>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::BlockAffinity>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::ClusterInformation>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::GlobalNetworkPolicy>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::GlobalNetworkSet>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::HostEndpoint>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPAMBlock>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPAMConfiguration>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPAMHandle>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPPool>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPReservation>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::KubeControllersConfiguration>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::NerovaNodeStatus>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::NetworkPolicy>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::NetworkSet>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::Profile>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::StagedGlobalNetworkPolicy>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::StagedKubernetesNetworkPolicy>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::StagedNetworkPolicy>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::Tier>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::TovakConfiguration>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::TovakConfigurationSpec>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::apis::internalapi::LiveMigration>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::apis::internalapi::Node>();
extern template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::apis::internalapi::WorkloadEndpoint>();

namespace nerova::validator::v3 {

/// The tag text of a struct rule's finding starts with this; what follows is its reason.
inline constexpr std::string_view kReasonPrefix = "Reason: ";

namespace internal {
// The object's kind for the schema layer: its type metadata's kind, or its record type's name.
// Null object: not a runtime object.
Result<void> Validate(platform::validator::Value object, void* mutableObject, std::string_view kind);
}  // namespace internal

/// The object's failures as one ErrorValidation, fields in the order found; none when it passes.
/// object is a resource record (or a reference to one); anything else fails with one field
/// naming what it is. With the schema layer on, its defaults are written into object.
template <class T>
Result<void> Validate(T& object) {
  if constexpr (platform::k8s::runtime::HasTypeMeta<T>) {
    const std::string_view kind =
        object.typeMeta.kind.empty() ? std::string_view(stdx::json::kDescriptor<T>.name) : object.typeMeta.kind;
    return internal::Validate(platform::validator::Value::Of(object), &object, kind);
  } else {
    return internal::Validate(platform::validator::Value::Of(object), nullptr, {});
  }
}
/// The same for a reference; a null one fails with one field.
template <class T>
Result<void> Validate(T* object) {
  if (object == nullptr) {
    return internal::Validate(platform::validator::Value(), nullptr, {});
  }
  return Validate(*object);
}

/// The reason of a failure: the tag text after kReasonPrefix when it starts with it, else
/// "Reason: failed to validate Field: <field> because of Tag: <tag> " (the trailing blank
/// included).
std::string ExtractReason(std::string_view tag, std::string_view field);

/// The address checks of lib/net, which the tag rules use; see lib/net/validate.h.
using net::ValidateCIDRv4;
using net::ValidateCIDRv6;
using net::ValidateIPv4Network;
using net::ValidateIPv6Network;
using net::ValidateMAC;

/// A peer address taken apart.
struct IPPort {
  std::string host;
  /// 0 when the text had no port.
  uint16_t port = 0;
};
/// "IP" (port 0), "IPv4:port" or "[IPv6]:port" with a port of 1 to 65535; nothing otherwise
/// (each refusal is logged at debug level).
std::optional<IPPort> ProcessIPPort(std::string_view text);

/// A tag rule passing a text that pattern matches anywhere (anchor the pattern to match it
/// whole); logs "Validate <fieldName>: <text>" at debug level. An invalid pattern is a Panic.
platform::validator::TagRuleFn RegexValidator(std::string fieldName, std::string_view pattern);

/// Switches the schema layer on (keeping a registry already installed) or off, process-wide.
void SetCRDValidationEnabled(bool enabled);

}  // namespace nerova::validator::v3

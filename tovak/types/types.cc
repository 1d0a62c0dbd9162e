/*
 * Renders a policy's identity as a compact ID or a readable record, and copies it into its
 * dataplane message. The compact form depends on a table of short kind names.
 */
#include "tovak/types/types.h"

#include "lib/backend/model/resource.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <string_view>

namespace nerova::tovak::types {

namespace log = platform::log;
namespace model = backend::model;

std::string PolicyID::ID() const {
  if (!namespaceName.empty()) {
    return fmt::format("{}/{}/{}", KindShortName(), namespaceName, name);
  }
  return fmt::format("{}/{}", KindShortName(), name);
}

// Kinds are matched exactly, including case. An unknown kind such as "Other" is passed through, so
// ID() still yields "Other/web" for a policy web without a namespace.
std::string PolicyID::KindShortName() const {
  struct Short {
    std::string_view kind;
    std::string_view shortName;
  };
  static constexpr Short kShortNames[] = {
      {model::kKindNetworkPolicy, "np"},
      {model::kKindGlobalNetworkPolicy, "gnp"},
      {model::kKindStagedNetworkPolicy, "snp"},
      {model::kKindKubernetesNetworkPolicy, "knp"},
      {model::kKindStagedGlobalNetworkPolicy, "sgnp"},
      {model::kKindStagedKubernetesNetworkPolicy, "sknp"},
      {model::kKindKubernetesClusterNetworkPolicy, "kcnp"},
  };
  for (const Short& s : kShortNames) {
    if (s.kind == kind) {
      return std::string(s.shortName);
    }
  }
  log::Warnf("Unrecognized policy kind %q when generating short name", kind);
  return kind;
}

std::string PolicyID::String() const {
  // Doubled braces are how fmt prints a literal brace.
  return fmt::format("{{Name: {}, Namespace: {}, Kind: {}}}", name, namespaceName, kind);
}

pb::PolicyID PolicyIDToProto(const PolicyID& id) {
  pb::PolicyID msg;
  msg.set_name(id.name);
  // The trailing underscore is protobuf's way round the C++ keyword.
  msg.set_namespace_(id.namespaceName);
  msg.set_kind(id.kind);
  return msg;
}

}  // namespace nerova::tovak::types

/*
 * Gathers the known types of the separate groups into one ordered list and registers it in a
 * scheme. The kind names set the order; each name and its list name are looked up in the groups,
 * and the result is built once and kept. The builder's steps pass that list to the scheme, and the
 * common kinds follow only when the steps succeed. The process-wide entry point wraps this in a
 * guard that runs it once.
 */
#include "lib/apis/crdv1/register.h"

#include "api/constants/constants.h"
#include "lib/apis/crdv1/register_internal.h"
#include "platform/k8s/runtime/register.h"
#include "platform/log/log.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::apis::crdv1 {
namespace {

namespace runtime = platform::k8s::runtime;

// The kinds in registration order; each is followed by its list kind.
constexpr std::string_view kKinds[] = {
    "TovakConfiguration",
    "IPPool",
    "IPReservation",
    "BGPPeer",
    "BGPConfiguration",
    "ClusterInformation",
    "GlobalNetworkSet",
    "NetworkSet",
    "GlobalNetworkPolicy",
    "StagedGlobalNetworkPolicy",
    "NetworkPolicy",
    "StagedNetworkPolicy",
    "StagedKubernetesNetworkPolicy",
    "Tier",
    "HostEndpoint",
    "BlockAffinity",
    "IPAMBlock",
    "IPAMHandle",
    "IPAMConfig",
    "KubeControllersConfiguration",
    "NerovaNodeStatus",
    "BGPFilter",
};

// The known type named name among the groups'.
const runtime::KnownType& Find(std::string_view name) {
  // A linear search by name, which is cheap enough because KnownTypeList calls it only while
  // building its list.
  for (auto group :
       {internal::TovakTypes(), internal::ConfigurationTypes(), internal::GlobalPolicyTypes(), internal::PolicyTypes(),
        internal::SetTypes(), internal::PoolTypes(), internal::BGPTypes(), internal::IPAMTypes()}) {
    for (const runtime::KnownType& type : group) {
      if (type.name == name) {
        return type;
      }
    }
  }
  // The groups are fixed in this folder, and the folder's tests list every type.
  std::abort();
}

Result<void> AddKnownTypes(runtime::Scheme& scheme) {
  return scheme.AddKnownTypes(SchemeGroupVersion(), KnownTypeList());
}

constexpr RegistrationStep kSteps[] = {AddKnownTypes};

}  // namespace

runtime::GroupVersion SchemeGroupVersion() {
  return {std::string(::nerova::api::constants::kCRDGroup), std::string(::nerova::api::constants::kCRDVersion)};
}

std::span<const runtime::KnownType> KnownTypeList() {
  // Built on the first call, under the language's guard for local statics, and kept for the life
  // of the process, so the returned span stays valid.
  static const std::vector<runtime::KnownType> kList = [] {
    std::vector<runtime::KnownType> list;
    for (std::string_view kind : kKinds) {
      list.push_back(Find(kind));
      list.push_back(Find(std::string(kind) + "List"));
    }
    return list;
  }();
  return kList;
}

std::span<const RegistrationStep> BuilderCRDv1() { return kSteps; }

Result<void> AddNerovaResourcesToScheme(runtime::Scheme& scheme) {
  for (RegistrationStep step : BuilderCRDv1()) {
    NEROVA_CHECK(step(scheme));
  }
  return runtime::AddToGroupVersion(scheme, SchemeGroupVersion());
}

namespace internal {

void OnceRegistration::Run(runtime::Scheme& scheme) {
  // Local to the call, so only the caller that ran the registration sees a failure; later callers
  // find it empty and return normally.
  std::optional<Error> failure;
  std::call_once(once_, [&] {
    runs_.fetch_add(1);
    if (auto added = AddNerovaResourcesToScheme(scheme); !added) {
      failure = std::move(added).error();
    }
  });
  // Outside call_once, so the guard is done whatever the outcome.
  if (failure) {
    platform::log::WithError(*failure).Panic("failed to add nerova resources to scheme");
  }
}

}  // namespace internal

void AddNerovaResourcesToGlobalScheme() {
  static internal::OnceRegistration registration;
  registration.Run(runtime::GlobalScheme());
}

}  // namespace nerova::apis::crdv1

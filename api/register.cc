/*
 * Registers the API's kinds with a runtime scheme in two steps: the known types go in first, then
 * a label-checking callback for each row of a static rule table. The type list is joined from two
 * halves built in other source files and kept for the life of the process. AddToScheme works on
 * the scheme its caller passes, while AddToGlobalScheme sends the process-wide one through a
 * latch, so later calls get the stored result.
 */
#include "api/register.h"

#include "api/constants/constants.h"
#include "api/register_internal.h"
#include "platform/k8s/runtime/register.h"

#include <vector>
#include <string>

namespace nerova::api {
namespace {

namespace runtime = platform::k8s::runtime;

constexpr std::string_view kName[] = {"metadata.name"};
constexpr std::string_view kNameNamespace[] = {"metadata.name", "metadata.namespace"};
constexpr std::string_view kNameTier[] = {"metadata.name", "spec.tier"};
constexpr std::string_view kNameNamespaceTier[] = {"metadata.name", "metadata.namespace", "spec.tier"};

constexpr FieldLabelRule kFieldLabelRules[] = {
    {"NetworkPolicy", kNameNamespaceTier},
    {"GlobalNetworkPolicy", kNameTier},
    {"GlobalNetworkSet", kName},
    {"NetworkSet", kNameNamespace},
    {"HostEndpoint", kName},
    {"IPPool", kName},
    {"BGPConfiguration", kName},
    {"BGPPeer", kName},
    {"Profile", kName},
    {"TovakConfiguration", kName},
    {"KubeControllersConfiguration", kName},
    {"ClusterInformation", kName},
    {"StagedGlobalNetworkPolicy", kNameTier},
    // Namespaced, but its selectors name objects by name only.
    {"StagedKubernetesNetworkPolicy", kName},
    {"StagedNetworkPolicy", kNameNamespaceTier},
    {"Tier", kName},
};

// Registers the known-types list, then the machinery's own kinds, under the primary group version.
Result<void> AddKnownTypes(runtime::Scheme& scheme) {
  const runtime::GroupVersion gv = SchemeGroupVersion();
  NEROVA_CHECK(scheme.AddKnownTypes(gv, KnownTypeList()));
  return runtime::AddToGroupVersion(scheme, gv);
}

// Sets the field-label rule of each kind of the rule table.
Result<void> AddConversionFuncs(runtime::Scheme& scheme) {
  const runtime::GroupVersion gv = SchemeGroupVersion();
  for (const FieldLabelRule& rule : kFieldLabelRules) {
    // The lambda copies the span, not the labels. The arrays behind it are constexpr at namespace
    // scope, so the callback can outlive this loop.
    scheme.AddFieldLabelConversionFunc(
        gv.WithKind(rule.kind),
        [labels = rule.labels](std::string_view label, std::string_view value) -> Result<runtime::FieldLabel> {
          for (std::string_view accepted : labels) {
            if (label == accepted) {
              return runtime::FieldLabel{std::string(label), std::string(value)};
            }
          }
          // Reached when no label matched: spec.tier passes for NetworkPolicy, whose row lists it,
          // but ends here for Tier, whose row holds only metadata.name.
          return Error::New("field label not supported: " + std::string(label));
        });
  }
  return Ok();
}

// The registration steps, run in this order by AddToScheme.
constexpr Result<void> (*kRegistrationSteps[])(runtime::Scheme&) = {AddKnownTypes, AddConversionFuncs};

}  // namespace

runtime::GroupVersion SchemeGroupVersion() {
  return {std::string(constants::kGroup), std::string(constants::kVersion)};
}

std::span<const runtime::KnownType> KnownTypeList() {
  // A function-local static is built once even when first calls race, and it keeps its storage, so
  // the returned span stays valid after the call.
  static const std::vector<runtime::KnownType> kList = [] {
    std::vector<runtime::KnownType> list = internal::LeadingKnownTypes();
    const std::vector<runtime::KnownType> trailing = internal::TrailingKnownTypes();
    list.insert(list.end(), trailing.begin(), trailing.end());
    return list;
  }();
  return kList;
}

std::span<const FieldLabelRule> FieldLabelRules() { return kFieldLabelRules; }

Result<void> AddToScheme(runtime::Scheme& scheme) {
  for (auto* step : kRegistrationSteps) {
    NEROVA_CHECK(step(scheme));
  }
  return Ok();
}

namespace internal {

Result<void> SchemeLatch::Register(runtime::Scheme& scheme) {
  // An error is a returned value, so call_once counts a failed run as done and does not retry it.
  // Callers that waited see the write to result_ before they read it.
  std::call_once(once_, [&] { result_ = AddToScheme(scheme); });
  return *result_;
}

}  // namespace internal

Result<void> AddToGlobalScheme() {
  static internal::SchemeLatch latch;
  return latch.Register(runtime::GlobalScheme());
}

}  // namespace nerova::api

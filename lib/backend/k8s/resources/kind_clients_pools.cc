// The clients of IP pools and reservations, the pools' version converter and their v1 form.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"

#include "api/ippool.h"
#include "api/ipreservation.h"
#include "lib/backend/k8s/resources/ippool.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/kind_clients_internal.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace nerova::backend::k8s::resources {

namespace v3 = ::nerova::api;
namespace {

// The v1 encapsulation mode of a v3 one.
std::string EncapMode(std::string_view mode) {
  // The comparison is exact, so "Never", an unset mode and a lower-case "always" all end in the
  // empty text, which callers read as no encapsulation.
  if (mode == v3::kEncapAlways) {
    return "always";
  }
  if (mode == v3::kEncapCrossSubnet) {
    return "cross-subnet";
  }
  return {};
}

}  // namespace

// The converter leaves pools as they are; its effect is to refuse an object of any other type.
K8sResourceClientPtr NewIPPoolClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::IPPool, v3::IPPoolList>(
      std::move(restClient), std::move(group),
      {.resource = "IPPools",
       .kind = model::kKindIPPool,
       .versionConverter = std::make_shared<IPPoolv1v3Converter>()});
}

K8sResourceClientPtr NewIPReservationClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::IPReservation, v3::IPReservationList>(
      std::move(restClient), std::move(group), {.resource = "IPReservations", .kind = model::kKindIPReservation});
}

// The pointer must not be null, as it is dereferenced for the type check. Ownership passes in and,
// for a pool, back out with the same object.
Result<ResourcePtr> IPPoolv1v3Converter::ConvertFromK8s(ResourcePtr resource) const {
  if (platform::k8s::runtime::RecordOf<v3::IPPool>(*resource) == nullptr) {
    return Error::New("invalid type conversion");
  }
  return resource;
}

Result<model::KVPair> IPPoolV3ToV1(model::KVPair& kv) {
  const auto* pool = kv.value.Get<v3::IPPool>();
  if (pool == nullptr) {
    return Error::New(fmt::format("the value of {} is not an IPPool: it holds {}", kv.key.String(),
                                  kv.value.TypeName()));
  }
  // Parsing comes before the default is written, so that a bad CIDR returns with kv unchanged.
  NEROVA_TRY(net::ParsedCIDR cidr, net::ParseCIDR(pool->spec.cidr));
  if (!pool->spec.assignmentMode) {
    // The default goes into a copy, since other holders of the old value must not see it change.
    v3::IPPool defaulted = *pool;
    defaulted.spec.assignmentMode = std::string(v3::kAssignmentModeAutomatic);
    kv.value = model::Value::Make(std::move(defaulted));
    // The old pointer led into the value just replaced, so it is fetched again before spec is
    // bound to it.
    pool = kv.value.Get<v3::IPPool>();
  }
  const v3::IPPoolSpec& spec = pool->spec;
  const std::string ipipMode = EncapMode(spec.ipipMode);
  // The interface follows from the translated mode: "CrossSubnet" gives "cross-subnet" and
  // "tunl0", "Never" gives two empty texts. Reading assignmentMode unchecked relies on the default
  // filled in above.
  model::IPPool v1{.cidr = cidr.net,
                   .ipipInterface = ipipMode.empty() ? std::string() : std::string(kIPIPInterface),
                   .ipipMode = ipipMode,
                   .vxlanMode = EncapMode(spec.vxlanMode),
                   .masquerade = spec.natOutgoing,
                   .ipam = !spec.disabled,
                   .disabled = spec.disabled,
                   .disableBGPExport = spec.disableBGPExport,
                   .assignmentMode = *spec.assignmentMode,
                   .allowedUses = spec.allowedUses,
                   .nodeSelector = spec.nodeSelector,
                   .deleting = pool->metadata.deletionTimestamp.has_value()};
  return model::KVPair{.key = model::IPPoolKey{.cidr = net::PrefixFromIPNet(cidr.net)},
                       .value = model::Value::Make(std::move(v1)),
                       .revision = kv.revision};
}

}  // namespace nerova::backend::k8s::resources

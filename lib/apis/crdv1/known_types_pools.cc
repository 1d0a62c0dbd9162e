// The address kinds' known types (IP pools and reservations), with their codecs.

#include "api/ippool.h"
#include "api/ipreservation.h"
#include "lib/apis/crdv1/register_internal.h"
#include "platform/k8s/runtime/codec.h"

namespace nerova::apis::crdv1::internal {

std::span<const platform::k8s::runtime::KnownType> PoolTypes() {
  namespace v3 = ::nerova::api;
  return platform::k8s::runtime::KnownTypesWithCodecsOf<v3::IPPool, v3::IPPoolList, v3::IPReservation,
                                                        v3::IPReservationList>();
}

}  // namespace nerova::apis::crdv1::internal

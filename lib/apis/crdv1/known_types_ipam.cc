// The IPAM kinds' known types: the internal records, not the v3 IPAM configuration kind.

#include "lib/apis/crdv1/register_internal.h"
#include "lib/apis/internalapi/ipam.h"
#include "platform/k8s/runtime/codec.h"

namespace nerova::apis::crdv1::internal {

std::span<const platform::k8s::runtime::KnownType> IPAMTypes() {
  namespace internalapi = ::nerova::apis::internalapi;
  return platform::k8s::runtime::KnownTypesWithCodecsOf<
      internalapi::BlockAffinity, internalapi::BlockAffinityList, internalapi::IPAMBlock, internalapi::IPAMBlockList,
      internalapi::IPAMHandle, internalapi::IPAMHandleList, internalapi::IPAMConfig, internalapi::IPAMConfigList>();
}

}  // namespace nerova::apis::crdv1::internal

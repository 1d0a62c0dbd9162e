// The agent configuration kind's known types, with their codecs (the largest record, alone in its file).

#include "api/tovak_configuration.h"
#include "lib/apis/crdv1/register_internal.h"
#include "platform/k8s/runtime/codec.h"

namespace nerova::apis::crdv1::internal {

std::span<const platform::k8s::runtime::KnownType> TovakTypes() {
  namespace v3 = ::nerova::api;
  return platform::k8s::runtime::KnownTypesWithCodecsOf<v3::TovakConfiguration, v3::TovakConfigurationList>();
}

}  // namespace nerova::apis::crdv1::internal

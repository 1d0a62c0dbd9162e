// tovak/calc/driver/validation_filter_v1.cc: the legacy v1 validator over each v1 model value.

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/driver/validation_filter_internal.h"
#include "vunda/pkg/validator/v1/validator.h"

namespace nerova::tovak::calc::internal {
namespace {

// Checks the stored object in place, where ValidateResourceCopy copies first. The value must hold
// a T, which is what the entry's type_index key stands for.
template <class T>
Result<void> ValidateModel(const backend::model::Value& value) {
  return vunda::pkg::validator::v1::Validate(*value.Get<T>());
}

template <class... T>
ValidatorTable TableOf() {
  return ValidatorTable{{std::type_index(typeid(T)), &ValidateModel<T>}...};
}

}  // namespace

const ValidatorTable& ModelValidators() {
  namespace model = backend::model;
  // Built on the first call and shared by every later one. A type missing from this list, such as
  // std::string, has no entry, so a new v1 model type must be added here to get one.
  static const ValidatorTable table =
      TableOf<model::WorkloadEndpoint, model::HostEndpoint, model::IPPool, model::ProfileRules, model::Profile,
              model::NetworkSet, model::Wireguard, model::BGPPeer, model::Tier, model::Policy, model::HostMetadata,
              model::AllocationBlock, model::BlockAffinity, model::IPAMHandle, model::IPAMConfig>();
  return table;
}

}  // namespace nerova::tovak::calc::internal

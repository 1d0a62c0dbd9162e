/*
 * Converts between a general datastore key and the narrower endpoint key.
 */
#include "tovak/calc/pipeline/endpoint_key.h"

namespace nerova::tovak::calc {

namespace model = backend::model;

std::optional<EndpointKey> EndpointKeyOf(const model::Key& key) {
  if (const auto* wep = key.Get<model::WorkloadEndpointKey>()) {
    return EndpointKey(*wep);
  }
  if (const auto* hep = key.Get<model::HostEndpointKey>()) {
    return EndpointKey(*hep);
  }
  return std::nullopt;
}

model::Key ToKey(const EndpointKey& key) {
  // The generic lambda wraps whichever alternative is held, so each one must be convertible to
  // model::Key.
  return std::visit([](const auto& k) { return model::Key(k); }, key.AsVariant());
}

}  // namespace nerova::tovak::calc

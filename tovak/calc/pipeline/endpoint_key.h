#pragma once
// tovak/calc/pipeline/endpoint_key.h: the key of a workload or host endpoint, as the calculation
// graph's nodes hand endpoints to one another.
//
//   EndpointKey        a WorkloadEndpointKey or a HostEndpointKey, held by value; String()
//                      as the model prints the key
//   EndpointKeyOf      the endpoint key a datastore key holds, if any
//   ToKey              back to a datastore key
//
//   if (std::optional<EndpointKey> ep = EndpointKeyOf(update.key)) { index.DeleteLabels(*ep); }
//
// Compared and hashed (absl::Hash) by alternative and fields.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/key.h"
#include "tovak/calc/pipeline/variant_key.h"

#include <optional>
#include <string>

namespace nerova::tovak::calc {

using EndpointKey = VariantKey<backend::model::WorkloadEndpointKey, backend::model::HostEndpointKey>;

/// The endpoint key held by key; nothing for any other key.
std::optional<EndpointKey> EndpointKeyOf(const backend::model::Key& key);
/// The datastore key of the endpoint.
backend::model::Key ToKey(const EndpointKey& key);

}  // namespace nerova::tovak::calc

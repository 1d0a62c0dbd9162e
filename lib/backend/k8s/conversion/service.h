#pragma once
// lib/backend/k8s/conversion/service.h: Kubernetes services and endpoint slices served
// unchanged under the model's kinds.
//
//   model::KVPair pair = ServiceToKVP(service);
//   // key KubernetesService(ns/name), value a copy of service, revision its resource version
//
// The value is a copy: later changes to the caller's object do not reach the pair. Neither
// operation fails. Pure functions, safe from any thread.

#include "lib/backend/model/key.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"

namespace nerova::backend::k8s::conversion {

/// Key ResourceKey{name, namespace, "KubernetesService"}, a copy of service.
model::KVPair ServiceToKVP(const platform::k8s::core::Service& service);

/// Key ResourceKey{name, namespace, "KubernetesEndpointSlice"}, a copy of slice.
model::KVPair EndpointSliceToKVP(const platform::k8s::discovery::EndpointSlice& slice);

}  // namespace nerova::backend::k8s::conversion

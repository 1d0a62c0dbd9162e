#pragma once
// lib/backend/client.h: the backend factory.
//
//   NewClient   the backend Client of a datastore client configuration
//
//   NEROVA_TRY(apiconfig::NerovaAPIConfig config, apiconfig::LoadClientConfig(path));
//   NEROVA_TRY(api::ClientPtr backend, NewClient(config));
//
// The factory holds no state and connects nowhere itself: each backend's constructor does its
// own work, and its error comes back unchanged.

#include "lib/apiconfig/config.h"
#include "lib/backend/api/client.h"
#include "lib/std/errors/errors.h"

namespace nerova::backend {

/// The etcd v3 backend of the configuration's etcd settings when the datastore type is exactly
/// "etcdv3", the Kubernetes backend of the whole configuration when it is exactly "kubernetes"; any other type,
/// "" included, fails with "unknown datastore type: <type>".
Result<api::ClientPtr> NewClient(apiconfig::NerovaAPIConfig config);

}  // namespace nerova::backend

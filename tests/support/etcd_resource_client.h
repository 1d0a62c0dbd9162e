#pragma once
// tests/support/etcd_resource_client.h: the resource client of a test etcd.
//
//   NEROVA_REQUIRE_ETCD();
//   auto etcd = tests::EtcdServer::Start();
//   auto client = tests::ResourceClientOver(**etcd);   // datastore type "etcdv3"

#include "lib/apiconfig/config.h"
#include "lib/clientv3/client.h"
#include "lib/std/errors/errors.h"
#include "tests/support/etcd_server.h"

#include <memory>

namespace nerova::tests {

/// The datastore client configuration naming server ("etcdv3" and its endpoint).
apiconfig::NerovaAPIConfig EtcdClientConfig(const EtcdServer& server);

/// The resource client over server, or clientv3::New's error.
stdx::errors::Result<std::shared_ptr<clientv3::Interface>> ResourceClientOver(const EtcdServer& server);

}  // namespace nerova::tests

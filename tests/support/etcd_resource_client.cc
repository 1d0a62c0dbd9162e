/*
 * Turns a running EtcdServer into a resource client: the configuration carries only the datastore
 * type and the endpoint, and the client that clientv3::New makes passes into shared ownership.
 */
#include "tests/support/etcd_resource_client.h"

#include <utility>

namespace nerova::tests {

apiconfig::NerovaAPIConfig EtcdClientConfig(const EtcdServer& server) {
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = "etcdv3";
  config.spec.etcdConfig.etcdEndpoints = server.Endpoint();
  return config;
}

stdx::errors::Result<std::shared_ptr<clientv3::Interface>> ResourceClientOver(const EtcdServer& server) {
  NEROVA_TRY(clientv3::InterfacePtr client, clientv3::New(EtcdClientConfig(server)));
  return std::shared_ptr<clientv3::Interface>(std::move(client));
}

}  // namespace nerova::tests

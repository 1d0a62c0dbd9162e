/*
 * Prepares a datastore for a CNI node and reads back the addresses assigned under a handle.
 * Seeding marks the datastore ready, adds the node and a backend IPAM record when not on
 * Kubernetes, then sets the IPAM configuration and creates one address pool from the options. The
 * lookup goes through the same client interface.
 */
#include "tests/support/cni_node.h"

#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/api/client.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/ipam/interface.h"

namespace nerova::tests {

// Stops at the first write that fails and returns its error; objects written before that stay in
// place, since nothing is rolled back.
Result<void> SeedCniNode(clientv3::Interface& client, const CniNodeOptions& options) {
  const Context ctx = Context::Background();
  // The client may have written the cluster information already.
  auto info = client.ClusterInformation()->Get(ctx, api::kClusterInformationName, {});
  if (info) {
    // Only the flag changes on the object just read, so its other fields go back as they were.
    info->spec.datastoreReady = true;
    auto updated = client.ClusterInformation()->Update(ctx, *info, {});
    if (updated.error) return *updated.error;
  } else {
    api::ClusterInformation fresh;
    fresh.metadata.name = std::string(api::kClusterInformationName);
    fresh.spec.datastoreReady = true;
    auto created = client.ClusterInformation()->Create(ctx, fresh, {});
    if (created.error) return *created.error;
  }
  if (!options.kubernetes) {
    apis::internalapi::Node node;
    node.metadata.name = options.node;
    auto created = client.Nodes()->Create(ctx, node, {});
    if (created.error) return *created.error;
    backend::model::IPAMConfig engine;
    engine.strictAffinity = true;
    engine.autoAllocateBlocks = true;
    backend::model::KVPair record{.key = backend::model::IPAMConfigKey{}, .value = backend::model::Value::Make(engine)};
    // The backend is reached by a cast because the record is written below the resource client; a
    // client that lacks the accessor yields null and ends the seeding after the node was created.
    auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(&client);
    if (accessor == nullptr) return Error::New("the resource client has no backend");
    NEROVA_TRY(backend::model::KVPair stored, accessor->Backend()->Create(ctx, record));
    (void)stored;
  }
  // Runs in both modes, so strict affinity and automatic block allocation are set here even when
  // the backend record already holds them.
  auto existing = client.IPAMConfiguration()->Get(ctx, "default", {});
  if (existing) {
    existing->spec.strictAffinity = true;
    existing->spec.autoAllocateBlocks = true;
    auto updated = client.IPAMConfiguration()->Update(ctx, *existing, {});
    if (updated.error) return *updated.error;
  } else {
    api::IPAMConfiguration config;
    config.metadata.name = "default";
    config.spec.strictAffinity = true;
    config.spec.autoAllocateBlocks = true;
    auto created = client.IPAMConfiguration()->Create(ctx, config, {});
    if (created.error) return *created.error;
  }
  api::IPPool pool;
  pool.metadata.name = "pool4";
  pool.spec.cidr = options.poolCIDR;
  pool.spec.blockSize = options.blockSize;
  pool.spec.vxlanMode = "Never";
  pool.spec.ipipMode = "Never";
  auto created = client.IPPools()->Create(ctx, pool, {});
  if (created.error) return *created.error;
  return {};
}

std::vector<std::string> HandleAddresses(clientv3::Interface& client, std::string_view handle) {
  auto ips = client.IPAM()->IPsByHandle(Context::Background(), handle);
  std::vector<std::string> out;
  // A failed lookup gives an empty list, the same as a handle without addresses, so callers cannot
  // tell the two apart.
  if (ips) {
    for (const net::IP& ip : *ips) out.push_back(ip.String());
  }
  return out;
}

}  // namespace nerova::tests

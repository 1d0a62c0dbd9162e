/*
 * Sets up an in-memory datastore for engine tests and writes records into it without going through
 * an engine. The constructor picks the datastore mode from the test parameter and stores a first
 * configuration, so engines from NewEngine find one. The Store methods each put one record under
 * its model key, and HandleCounts reads a handle record back for assertions.
 */
#include "tests/support/ipam/engine.h"

#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"

namespace nerova::tests::ipam {

IPAMEngineTest::IPAMEngineTest() : backend_(std::make_shared<backend::InMemoryClient>(GetParam())) {
  StoreConfig({.strictAffinity = true, .autoAllocateBlocks = true});
}

std::unique_ptr<nerova::ipam::IPAMClient> IPAMEngineTest::NewEngine() {
  // The clock and host name go in as plain pointers to fixture members, so an engine must not
  // outlive the fixture, and a different hostName_ has to be in place before the engine is built.
  return std::make_unique<nerova::ipam::IPAMClient>(nerova::ipam::IPAMClientOptions{
      .client = backend_, .pools = pools_, .reservations = reservations_, .clock = &clock_, .hostNames = hostName_.get()});
}

void IPAMEngineTest::StoreConfig(const nerova::ipam::IPAMConfig& config) {
  // The engine's configuration and the stored one are separate types, copied field by field; a
  // field not copied here keeps the stored type's default.
  nerova::backend::model::IPAMConfig stored;
  stored.strictAffinity = config.strictAffinity;
  stored.autoAllocateBlocks = config.autoAllocateBlocks;
  stored.maxBlocksPerHost = config.maxBlocksPerHost;
  stored.kubeVirtVMAddressPersistence = config.kubeVirtVMAddressPersistence;
  stored.ipCooldownSeconds = config.ipCooldownSeconds;
  backend_->Put({.key = nerova::backend::model::IPAMConfigKey{}, .value = nerova::backend::model::Value::Make(stored)});
}

void IPAMEngineTest::StoreHandle(std::string_view id, const std::map<std::string, int64_t>& counts) {
  nerova::backend::model::IPAMHandle handle;
  // Only the handle record is written. A test that needs matching allocations in the blocks has to
  // store those itself.
  handle.block = counts;
  backend_->Put({.key = nerova::backend::model::IPAMHandleKey{.handleID = std::string(id)},
                 .value = nerova::backend::model::Value::Make(handle)});
}

std::optional<std::map<std::string, int64_t>> IPAMEngineTest::HandleCounts(std::string_view id) const {
  std::optional<nerova::backend::model::KVPair> kv =
      backend_->Peek(nerova::backend::model::IPAMHandleKey{.handleID = std::string(id)});
  if (!kv) {
    return std::nullopt;
  }
  const auto& counts = kv->value.Get<nerova::backend::model::IPAMHandle>()->block;
  // A record without counts gives an empty map, which keeps it distinct from the nullopt of a
  // missing record.
  return counts ? counts->ToStdMap() : std::map<std::string, int64_t>{};
}

void IPAMEngineTest::StoreAffinity(std::string_view cidr, std::string_view host, std::string_view type,
                                   std::string_view state) {
  nerova::backend::model::BlockAffinity affinity;
  affinity.state = std::string(state);
  // CIDR, host and type form the key and the state is the value, so storing the same three with
  // another state addresses the same record.
  backend_->Put({.key = nerova::backend::model::BlockAffinityKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr)),
                                                                 .host = std::string(host),
                                                                 .affinityType = std::string(type)},
                 .value = nerova::backend::model::Value::Make(affinity)});
}

}  // namespace nerova::tests::ipam

#include "tests/support/ipam/engine.h"

#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"

namespace nerova::tests::ipam {

IPAMEngineTest::IPAMEngineTest() : backend_(std::make_shared<backend::InMemoryClient>(GetParam())) {
  StoreConfig({.strictAffinity = true, .autoAllocateBlocks = true});
}

std::unique_ptr<nerova::ipam::IPAMClient> IPAMEngineTest::NewEngine() {
  return std::make_unique<nerova::ipam::IPAMClient>(nerova::ipam::IPAMClientOptions{
      .client = backend_, .pools = pools_, .reservations = reservations_, .clock = &clock_, .hostNames = hostName_.get()});
}

void IPAMEngineTest::StoreConfig(const nerova::ipam::IPAMConfig& config) {
  nerova::backend::model::IPAMConfig stored;
  stored.strictAffinity = config.strictAffinity;
  stored.autoAllocateBlocks = config.autoAllocateBlocks;
  stored.maxBlocksPerHost = config.maxBlocksPerHost;
  stored.kubeVirtVMAddressPersistence = config.kubeVirtVMAddressPersistence;
  stored.ipCooldownSeconds = config.ipCooldownSeconds;
  backend_->Put({.key = nerova::backend::model::IPAMConfigKey{}, .value = nerova::backend::model::Value::Make(stored)});
}

}  // namespace nerova::tests::ipam

/*
 * Builds the engine from its options, putting the real clock, the system's host name and the
 * usable processor count in place of what the caller left out, and supplies the fallback
 * configuration and retry-limit error that the engine's operations share.
 */
#include "lib/ipam/ipam_client.h"

#include "lib/ipam/block_internal.h"
#include "platform/os/processors.h"

#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

Error MaxRetriesError() { return Error::New("Max retries hit - excessive concurrent IPAM requests"); }

IPAMConfig DefaultIPAMConfig() {
  return {.strictAffinity = false,
          .autoAllocateBlocks = true,
          .maxBlocksPerHost = 0,
          .kubeVirtVMAddressPersistence = std::string(api::kVMAddressPersistenceEnabled),
          .ipCooldownSeconds = 0};
}

// blockReaderWriter_ is built from client_ and pools_, since the options they came from are
// already moved out, so both must stay declared before it.
IPAMClient::IPAMClient(IPAMClientOptions options)
    : client_(std::move(options.client)),
      pools_(std::move(options.pools)),
      blockReaderWriter_(client_, pools_, options.clock != nullptr ? *options.clock : stdx::clock::RealClock()),
      reservations_(std::move(options.reservations)),
      clock_(options.clock != nullptr ? options.clock : &stdx::clock::RealClock()),
      hostNames_(options.hostNames != nullptr ? options.hostNames : &platform::os::SystemHostName()),
      releaseTasks_(options.releaseTasks > 0 ? options.releaseTasks : platform::os::UsableProcessorCount()) {}

InterfacePtr NewIPAMClient(IPAMClientOptions options) { return std::make_unique<IPAMClient>(std::move(options)); }

}  // namespace nerova::ipam

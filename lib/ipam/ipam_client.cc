#include "lib/ipam/ipam_client.h"

#include "lib/errors/errors.h"

#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

// The answer of an operation whose part of the engine is not built yet.
Error NotBuilt(std::string_view operation) {
  return Error::Make<errors::ErrorOperationNotSupported>(std::string(operation), errors::AnyValue("the IPAM engine"),
                                                         "not built yet");
}

}  // namespace

Error MaxRetriesError() { return Error::New("Max retries hit - excessive concurrent IPAM requests"); }

IPAMConfig DefaultIPAMConfig() {
  return {.strictAffinity = false,
          .autoAllocateBlocks = true,
          .maxBlocksPerHost = 0,
          .kubeVirtVMAddressPersistence = std::string(api::kVMAddressPersistenceEnabled),
          .ipCooldownSeconds = 0};
}

IPAMClient::IPAMClient(IPAMClientOptions options)
    : client_(std::move(options.client)),
      pools_(std::move(options.pools)),
      blockReaderWriter_(client_, pools_, options.clock != nullptr ? *options.clock : stdx::clock::RealClock()),
      reservations_(std::move(options.reservations)),
      clock_(options.clock != nullptr ? options.clock : &stdx::clock::RealClock()),
      hostNames_(options.hostNames != nullptr ? options.hostNames : &platform::os::SystemHostName()) {}

InterfacePtr NewIPAMClient(IPAMClientOptions options) { return std::make_unique<IPAMClient>(std::move(options)); }

// Operations whose parts are built by later work.

ClaimAffinityResult IPAMClient::ClaimAffinity(const Context&, const net::IPNet&, const AffinityConfig&) {
  return {.claimed = {}, .failed = {}, .error = NotBuilt("ClaimAffinity")};
}

Result<void> IPAMClient::GarbageCollectColdIPs(const Context&, const IPAMConfig&, const model::KVPair&) {
  return NotBuilt("GarbageCollectColdIPs");
}

Result<model::AllocationAttribute> IPAMClient::GetAssignmentAttributes(const Context&, const net::IP&) {
  return NotBuilt("GetAssignmentAttributes");
}

Result<std::vector<PoolUtilization>> IPAMClient::GetUtilization(const Context&, const GetUtilizationArgs&) {
  return NotBuilt("GetUtilization");
}

Result<void> IPAMClient::MoveIPToHandle(const Context&, const net::IP&, const MoveOptions&) {
  return NotBuilt("MoveIPToHandle");
}

Result<void> IPAMClient::ReleaseAffinity(const Context&, const net::IPNet&, std::string_view, bool) {
  return NotBuilt("ReleaseAffinity");
}

Result<void> IPAMClient::ReleaseBlockAffinity(const Context&, const model::AllocationBlock&, bool) {
  return NotBuilt("ReleaseBlockAffinity");
}

Result<void> IPAMClient::ReleaseByHandle(const Context&, std::string_view) { return NotBuilt("ReleaseByHandle"); }

Result<void> IPAMClient::ReleaseHostAffinities(const Context&, const AffinityConfig&, bool) {
  return NotBuilt("ReleaseHostAffinities");
}

ReleaseIPsResult IPAMClient::ReleaseIPs(const Context&, std::span<const ReleaseOptions>) {
  return {.unallocated = {}, .released = {}, .error = NotBuilt("ReleaseIPs")};
}

Result<void> IPAMClient::ReleasePoolAffinities(const Context&, const net::IPNet&) {
  return NotBuilt("ReleasePoolAffinities");
}

Result<void> IPAMClient::RemoveIPAMHost(const Context&, const AffinityConfig&) { return NotBuilt("RemoveIPAMHost"); }

Result<void> IPAMClient::SetOwnerAttributes(const Context&, const net::IP&, std::string_view,
                                            const OwnerAttributeUpdates&,
                                            const std::optional<OwnerAttributePreconditions>&) {
  return NotBuilt("SetOwnerAttributes");
}

Result<void> IPAMClient::UpgradeHost(const Context&, std::string_view) { return NotBuilt("UpgradeHost"); }

}  // namespace nerova::ipam

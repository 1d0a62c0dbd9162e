#pragma once
// tovak/dataplane/ipsets/ipsets_manager.h: the manager that hands the graph's IP-set messages
// to every IP sets dataplane.
//
//   IPSetsManager      IPSetUpdate, IPSetDeltaUpdate and IPSetRemove passed on, in message
//                      order, to each dataplane in the order added
//   NewIPSetsManager   a manager with a log name and its first dataplane
//
//   auto mgr = NewIPSetsManager("ipv4", &windowsIPSets, std::numeric_limits<int64_t>::max());
//   mgr->OnUpdate(update);            // windowsIPSets.AddOrReplaceIPSet(...)
//
// A dataplane driver registers the manager among its managers (OnUpdate, then
// CompleteDeferredWork at each apply). Everything runs on the driver's one task; no locks.
// The dataplanes must outlive the manager.

#include "lib/std/errors/errors.h"
#include "tovak/dataplane/ipsets/ipsets_dataplane.h"
#include "tovak/ipsets/ipsets.h"

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::ipsets {

class IPSetsManager {
 public:
  /// dataplane may be null; maxSize goes into every set's metadata.
  IPSetsManager(std::string name, IPSetsDataplane* dataplane, int64_t maxSize);

  void AddDataplane(IPSetsDataplane& dataplane);

  /// The first answer of GetTypeOf that succeeds, asking the dataplanes in order, or the last
  /// dataplane's failure; an empty type without dataplanes.
  Result<tovak::ipsets::IPSetType> GetIPSetType(std::string_view setID);
  /// The same with GetDesiredMembers.
  Result<MemberSet> GetIPSetMembers(std::string_view setID);

  /// Handles IPSetUpdate (a type other than IP, IP_AND_PORT and NET is logged at panic
  /// level, which throws Panic), IPSetDeltaUpdate (added members, then removed ones) and
  /// IPSetRemove; ignores every other message.
  void OnUpdate(const google::protobuf::Message& message);
  /// Nothing is deferred: always succeeds.
  Result<void> CompleteDeferredWork();

  const std::string& Name() const { return name_; }

 private:
  std::vector<IPSetsDataplane*> dataplanes_;
  int64_t maxSize_;
  std::string name_;
};

std::unique_ptr<IPSetsManager> NewIPSetsManager(std::string name, IPSetsDataplane* dataplane, int64_t maxSize);

}  // namespace nerova::tovak::dataplane::ipsets

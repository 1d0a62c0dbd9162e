#pragma once
// platform/hns/simulator_internal.h: helpers shared by the simulator's source files. Included by
// platform/hns/simulator*.cc only.

#include "platform/hns/simulator.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::hns {

/// One call of the service: its operation, the object it is about and its body as sent.
struct SimulatedHns::Call {
  std::string_view operation;
  std::string object;
  std::string body;
};

namespace internal {

inline constexpr std::string_view kAclType = "ACL";
inline constexpr uint32_t kVirtualFlags = kFlagUp | kFlagBroadcast | kFlagMulticast | kFlagRunning;

/// A new GUID in mixed case, as HNS version 1 answers it.
std::string NewGuid();
/// A new Hyper-V MAC ("00-15-5D-" and three octets), unique within state.
std::string NextMac(SimState& state);

/// The "Type" member of a policy document ("" when it has none), or the document's parse error.
Result<std::string> PolicyType(std::string_view document);
/// The types of policies, or an error naming the first that is not a JSON document.
Result<std::vector<std::string>> CheckPolicies(const std::vector<std::string>& policies);
/// The documents as one JSON array text.
std::string JoinArray(const std::vector<std::string>& documents);

/// Whether something delayed by delayNs (negative: never) after createdAtNs shows at nowNs.
bool Visible(int64_t createdAtNs, int64_t delayNs, int64_t nowNs);

/// Look-ups; IDs match in any letter case, names exactly. Null when absent.
SimNetwork* FindNetworkById(SimState& state, std::string_view id);
SimNetwork* FindNetworkByName(SimState& state, std::string_view name);
SimEndpoint* FindEndpointById(SimState& state, std::string_view id);
SimEndpoint* FindEndpointByName(SimState& state, std::string_view name);
Error NetworkNotFound(std::string by, std::string_view key);
Error EndpointNotFound(std::string by, std::string_view key);

/// The records the two API generations answer for a stored object.
HnsNetwork V1View(const SimNetwork& n, int64_t nowNs);
HcnNetwork V2View(const SimNetwork& n);
HnsEndpoint V1View(const SimEndpoint& e);
HcnEndpoint V2View(const SimEndpoint& e);

/// Whether a listing at nowNs shows e; a listing that leaves it out for the listing knob counts.
bool Listed(SimEndpoint& e, int64_t nowNs);
/// Applies the knobs that hide new endpoints to e, created at nowNs.
void HideNew(const SimState& state, SimEndpoint& e, int64_t nowNs);
/// Sets e's state from its attachments.
void UpdateAttachState(SimEndpoint& e);

/// The prefix length of a network's first subnet ("10.244.1.0/26" gives 26), or 32.
int32_t SubnetPrefixLength(const SimState& state, std::string_view networkId);
/// The hardware address of a simulated interface.
std::string InterfaceMac(int32_t index);

/// Drops the oldest call records beyond state.maxCalls and state.maxCallBytes, counting them in
/// state.droppedCalls; the newest record always stays.
void TrimCallLog(SimState& state);

/// Removes the first stored policy that matches wanted ("RemoteSubnetRoute": on the four decoded
/// fields; other types: on the settings text), or answers NotFoundError.
Result<void> RemoveMatching(std::vector<StoredPolicy>& stored, const HcnPolicy& wanted);

}  // namespace internal
}  // namespace nerova::platform::hns

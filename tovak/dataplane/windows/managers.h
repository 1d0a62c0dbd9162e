#pragma once
// tovak/dataplane/windows/managers.h: the managers of the Windows dataplane driver.
//
//   Manager                  what the driver calls on each manager (manager.h)
//   IPSetsManagerAdapter     the IP sets manager registered as a Manager
//   PolicyManager            active policies and profiles kept as policy sets
//   PolicyIDToString, ProfileIDsToStrings   the policy set IDs
//
//   std::vector<std::unique_ptr<Manager>> managers;
//   managers.push_back(std::make_unique<IPSetsManagerAdapter>(ipSetsManager));
//   managers.push_back(std::make_unique<PolicyManager>(policySets));
//   for (auto& m : managers) m->OnUpdate(message);
//
// Managers run on the driver's one task; no locks. OnUpdate only records (no HNS or HCN call);
// CompleteDeferredWork does the work.

#include "lib/std/errors/errors.h"
#include "tovak/dataplane/ipsets/ipsets_manager.h"
#include "tovak/dataplane/windows/manager.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/proto/messages.h"

#include <google/protobuf/message.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::windows {

/// The IP sets manager as one of the driver's managers. manager must outlive the adapter.
class IPSetsManagerAdapter final : public Manager {
 public:
  explicit IPSetsManagerAdapter(dataplane::ipsets::IPSetsManager& manager) : manager_(manager) {}
  Result<void> CompleteDeferredWork() override { return manager_.CompleteDeferredWork(); }
  void OnUpdate(const google::protobuf::Message& message) override { manager_.OnUpdate(message); }

 private:
  dataplane::ipsets::IPSetsManager& manager_;
};

/// Set-ID prefixes.
inline constexpr std::string_view kPolicyPrefix = "policy-";
inline constexpr std::string_view kProfilePrefix = "profile-";

/// prefix, kind, "/", namespace, "/", name; without a namespace prefix, kind, "/", name.
std::string PolicyIDToString(std::string_view prefix, const pb::PolicyID& id);
/// prefix and each name, in order.
std::vector<std::string> ProfileIDsToStrings(std::string_view prefix, std::span<const std::string> names);
/// Whether a policy kind is one of the staged kinds, compared exactly.
bool IsStagedKind(std::string_view kind);

/// Keeps the policy sets in step with the active policies and profiles: an update adds or
/// replaces the set, a removal removes it; staged policies are never stored. All work happens
/// in OnUpdate. policySets must outlive the manager.
class PolicyManager final : public Manager {
 public:
  explicit PolicyManager(policysets::PolicySetsDataplane& policySets) : policysetsDataplane_(policySets) {}
  /// Nothing deferred: always succeeds.
  Result<void> CompleteDeferredWork() override { return {}; }
  void OnUpdate(const google::protobuf::Message& message) override;

 private:
  policysets::PolicySetsDataplane& policysetsDataplane_;
};

}  // namespace nerova::tovak::dataplane::windows

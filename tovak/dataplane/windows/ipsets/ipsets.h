#pragma once
// tovak/dataplane/windows/ipsets/ipsets.h: the IP sets of the Windows dataplane. HNS rules
// carry literal addresses, so nothing is programmed per set: the members are kept here, one
// family's only, for the policy sets to read when they convert rules.
//
//   IPSetCache        what the policy sets read: a set's members
//   IPVersionConfig   the family a set of IP sets keeps
//   IPSets            the Windows IP sets dataplane, with a change callback
//
//   IPVersionConfig v4{.family = IPFamily("inet")};
//   IPSets sets(v4);
//   sets.SetCallback([&](std::string_view id) { endpointMgr.OnIPSetsUpdate(id); });
//   sets.AddOrReplaceIPSet({.setID = "s:a", .type = IPSetType("hash:net")}, {"10.0.0.0/8", "fd00::/8"});
//   sets.GetIPSetMembers("s:a");   // {"10.0.0.0/8"}
//
// Every call runs on the dataplane driver's one task; no locks. The callback runs inside the
// call that changed the set.

#include "lib/std/errors/errors.h"
#include "tovak/dataplane/ipsets/ipsets_dataplane.h"
#include "tovak/ipsets/ipsets.h"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::windows::ipsets {

/// A source of IP set members for rule conversion.
class IPSetCache {
 public:
  virtual ~IPSetCache() = default;
  /// The set's members in text order; absent when there is no such set and also when
  /// it has no members.
  virtual std::optional<std::vector<std::string>> GetIPSetMembers(std::string_view setID) const = 0;
};

/// The family a set of IP sets keeps.
struct IPVersionConfig {
  tovak::ipsets::IPFamily family{};
};

/// Called with a set's ID after every change to it.
using CallBackFunc = std::function<void(std::string_view setID)>;

class IPSets final : public dataplane::ipsets::IPSetsDataplane, public IPSetCache {
 public:
  /// config must outlive the object.
  explicit IPSets(const IPVersionConfig& config);

  /// Replaces the change callback.
  void SetCallback(CallBackFunc callback) { callbackOnUpdate_ = std::move(callback); }

  // IPSetsDataplane
  /// Adds the members of this family. Nothing retained (or nothing given): no callback. A set
  /// never created is left alone, with a warning.
  void AddMembers(std::string_view setID, std::span<const std::string> members) override;
  /// Stores the set with the members of this family, replacing any of that ID; calls back.
  void AddOrReplaceIPSet(const tovak::ipsets::IPSetMetadata& metadata, std::span<const std::string> members) override;
  /// Nothing to do: false.
  bool ApplyDeletions() override { return false; }
  /// Nothing to do.
  void ApplyUpdates(dataplane::ipsets::UpdateListener&) override {}
  /// Not offered here: logged at panic level as "Not implemented" (throws Panic).
  Result<dataplane::ipsets::MemberSet> GetDesiredMembers(std::string_view setID) override;
  tovak::ipsets::IPFamily GetIPFamily() override { return config_.family; }
  /// Not offered here: logged at panic level as "Not implemented" (throws Panic).
  Result<tovak::ipsets::IPSetType> GetTypeOf(std::string_view setID) override;
  /// Nothing to do.
  void QueueResync() override {}
  /// Forgets the set (when there is one) and calls back in every case.
  void RemoveIPSet(std::string_view setID) override;
  /// Removes the members of this family; the rules of AddMembers.
  void RemoveMembers(std::string_view setID, std::span<const std::string> members) override;
  /// Nothing to do.
  void SetFilter(const absl::flat_hash_set<std::string>&) override {}

  // IPSetCache
  std::optional<std::vector<std::string>> GetIPSetMembers(std::string_view setID) const override;

 private:
  struct IPSet {
    tovak::ipsets::IPSetMetadata metadata;
    // Ordered, so every conversion of the same members gives the same rule texts.
    absl::btree_set<std::string> members;
  };

  std::vector<std::string> FilterMembers(std::span<const std::string> members,
                                         const tovak::ipsets::IPSetType& setType) const;
  void ChangeMembers(std::string_view setID, std::span<const std::string> members, bool add);
  void Changed(std::string_view setID);

  const IPVersionConfig& config_;
  absl::flat_hash_map<std::string, IPSet> ipSetIDToIPSet_;
  CallBackFunc callbackOnUpdate_;
};

}  // namespace nerova::tovak::dataplane::windows::ipsets

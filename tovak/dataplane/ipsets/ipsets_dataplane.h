#pragma once
// tovak/dataplane/ipsets/ipsets_dataplane.h: what an IP sets dataplane offers the IP sets
// manager.
//
//   MemberSet         the members of one set, without order or duplicates
//   UpdateListener    told which programmed members a dataplane's caller cares about
//   IPSetsDataplane   the sets of one address family, as a dataplane keeps them
//
// A dataplane is used from the dataplane driver's one task; implementations need no locks.

#include "lib/std/errors/errors.h"
#include "tovak/ipsets/ipsets.h"

#include <absl/container/flat_hash_set.h>

#include <span>
#include <string>
#include <string_view>

namespace nerova::tovak::dataplane::ipsets {

using MemberSet = absl::flat_hash_set<std::string>;

/// What ApplyUpdates reports to.
class UpdateListener {
 public:
  virtual ~UpdateListener() = default;
  virtual bool CaresAboutIPSet(std::string_view setID) = 0;
  virtual void OnMemberProgrammed(std::string_view setID) = 0;
};

/// The IP sets of one address family in one dataplane.
class IPSetsDataplane {
 public:
  virtual ~IPSetsDataplane() = default;

  /// Adds member texts to a set.
  virtual void AddMembers(std::string_view setID, std::span<const std::string> members) = 0;
  /// Creates the set, or replaces a set of that ID, with exactly these members.
  virtual void AddOrReplaceIPSet(const tovak::ipsets::IPSetMetadata& metadata,
                                 std::span<const std::string> members) = 0;
  /// Carries out pending removals; whether more remain.
  virtual bool ApplyDeletions() = 0;
  /// Carries out pending changes, reporting them to listener.
  virtual void ApplyUpdates(UpdateListener& listener) = 0;
  /// The members the set should hold.
  virtual Result<MemberSet> GetDesiredMembers(std::string_view setID) = 0;
  /// The family of every set here.
  virtual tovak::ipsets::IPFamily GetIPFamily() = 0;
  /// The member type of the set.
  virtual Result<tovak::ipsets::IPSetType> GetTypeOf(std::string_view setID) = 0;
  /// Asks for the dataplane's state to be read again.
  virtual void QueueResync() = 0;
  /// Removes the set.
  virtual void RemoveIPSet(std::string_view setID) = 0;
  /// Removes member texts from a set; members it does not hold are ignored.
  virtual void RemoveMembers(std::string_view setID, std::span<const std::string> members) = 0;
  /// Limits the dataplane to these set IDs.
  virtual void SetFilter(const absl::flat_hash_set<std::string>& setIDs) = 0;
};

}  // namespace nerova::tovak::dataplane::ipsets

/*
 * Caches IP set members by set ID, keeping those of one address family, and reports changes
 * through a callback. Full replacements and deltas both pass through FilterMembers before they
 * touch the map. The map is changed before Changed runs, so a callback that reads the set back
 * sees the new members. Deltas need a set created earlier by AddOrReplaceIPSet, because its stored
 * type decides how members are parsed.
 */
#include "tovak/dataplane/windows/ipsets/ipsets.h"

#include "lib/std/ascii/ascii.h"
#include "platform/log/log.h"

namespace nerova::tovak::dataplane::windows::ipsets {

namespace log = platform::log;
using tovak::ipsets::IPSetMetadata;
using tovak::ipsets::IPSetType;

// Only a reference to the config is kept, so the family is read afresh at each filtering.
IPSets::IPSets(const IPVersionConfig& config) : config_(config) {}

// A member's address part is all of it, or the text before the first "," of an address-port
// member; it is IPv6 when it holds ":".
std::vector<std::string> IPSets::FilterMembers(std::span<const std::string> members, const IPSetType& setType) const {
  const bool wantV6 = config_.family.String() == tovak::ipsets::kIPFamilyV6;
  const bool ipPort = setType.String() == tovak::ipsets::kIPSetTypeHashIPPort;
  std::vector<std::string> kept;
  kept.reserve(members.size());
  for (const std::string& member : members) {
    std::string_view address = member;
    if (ipPort) {
      address = address.substr(0, address.find(','));
    }
    if ((address.find(':') != std::string_view::npos) == wantV6) {
      kept.push_back(member);
    }
  }
  return kept;
}

void IPSets::Changed(std::string_view setID) {
  // An empty std::function throws when called, so changes made before SetCallback go unreported.
  if (callbackOnUpdate_) {
    callbackOnUpdate_(setID);
  }
}

void IPSets::AddOrReplaceIPSet(const IPSetMetadata& metadata, std::span<const std::string> members) {
  log::WithFields({{"metadata", log::Stringer{metadata.setID + " " + metadata.type.String()}},
                   {"numMembers", static_cast<int64_t>(members.size())}})
      .Info("Adding IP set to cache");
  log::WithFields({{"family", config_.family.String()}, {"setID", metadata.setID}, {"setType", metadata.type.String()}})
      .Info("Creating IP set");
  std::vector<std::string> kept = FilterMembers(members, metadata.type);
  IPSet set{.metadata = metadata, .members = {}};
  for (std::string& m : kept) {
    set.members.insert(std::move(m));
  }
  // Stored even when filtering left nothing, so that later deltas find the set and its type.
  ipSetIDToIPSet_.insert_or_assign(metadata.setID, std::move(set));
  Changed(metadata.setID);
}

void IPSets::RemoveIPSet(std::string_view setID) {
  log::WithFields({{"family", config_.family.String()}, {"setID", std::string(setID)}}).Info("Removing IP set");
  if (auto it = ipSetIDToIPSet_.find(stdx::ascii::ToAbsl(setID)); it != ipSetIDToIPSet_.end()) {
    ipSetIDToIPSet_.erase(it);
  }
  Changed(setID);
}

void IPSets::AddMembers(std::string_view setID, std::span<const std::string> members) {
  ChangeMembers(setID, members, true);
}

void IPSets::RemoveMembers(std::string_view setID, std::span<const std::string> members) {
  ChangeMembers(setID, members, false);
}

// Shared body of AddMembers and RemoveMembers; add picks the direction.
void IPSets::ChangeMembers(std::string_view setID, std::span<const std::string> members, bool add) {
  if (members.empty()) {
    return;
  }
  auto it = ipSetIDToIPSet_.find(stdx::ascii::ToAbsl(setID));
  if (it == ipSetIDToIPSet_.end()) {
    log::WithFields({{"family", config_.family.String()}, {"setID", std::string(setID)}})
        .Warning(add ? "Ignoring members added to an unknown IP set" : "Ignoring members removed from an unknown IP set");
    return;
  }
  std::vector<std::string> kept = FilterMembers(members, it->second.metadata.type);
  // Members of the other family alone cause no callback. Past this point the callback runs even if
  // the set ends up the same, as when an absent member is removed.
  if (kept.empty()) {
    return;
  }
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::WithFields({{"family", config_.family.String()}, {"setID", std::string(setID)},
                     {"filteredMembers", static_cast<int64_t>(kept.size())}})
        .Debug(add ? "Adding new members to IP set" : "Removing members from IP set");
  }
  for (std::string& m : kept) {
    if (add) {
      it->second.members.insert(std::move(m));
    } else {
      it->second.members.erase(m);
    }
  }
  // Comes last because the callback may alter the map, which can invalidate the iterator used
  // above.
  Changed(setID);
}

std::optional<std::vector<std::string>> IPSets::GetIPSetMembers(std::string_view setID) const {
  auto it = ipSetIDToIPSet_.find(stdx::ascii::ToAbsl(setID));
  // A known but empty set reads the same as an unknown one, so callers can't tell the two apart.
  if (it == ipSetIDToIPSet_.end() || it->second.members.empty()) {
    return std::nullopt;
  }
  return std::vector<std::string>(it->second.members.begin(), it->second.members.end());
}

Result<dataplane::ipsets::MemberSet> IPSets::GetDesiredMembers(std::string_view setID) {
  log::WithField("setID", std::string(setID)).Panic("Not implemented");
  return Error::New("Not implemented");
}

Result<IPSetType> IPSets::GetTypeOf(std::string_view setID) {
  log::WithField("setID", std::string(setID)).Panic("Not implemented");
  return Error::New("Not implemented");
}

}  // namespace nerova::tovak::dataplane::windows::ipsets

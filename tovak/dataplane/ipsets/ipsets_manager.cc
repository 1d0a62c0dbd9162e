/*
 * Fans IP-set messages out to a list of dataplanes and answers look-ups from the same list.
 * OnUpdate finds the kind of message by dynamic cast, converts its protobuf fields once and makes
 * the matching call on each dataplane in turn. The manager keeps no set contents itself, so a
 * look-up returns what a dataplane reports at that moment.
 */
#include "tovak/dataplane/ipsets/ipsets_manager.h"

#include "platform/log/log.h"
#include "tovak/proto/messages.h"

#include <utility>

namespace nerova::tovak::dataplane::ipsets {

namespace log = platform::log;
using tovak::ipsets::IPSetMetadata;
using tovak::ipsets::IPSetType;

namespace {

IPSetType MapSetType(pb::IPSetUpdate::IPSetType type) {
  switch (type) {
    case pb::IPSetUpdate::IP:
      return IPSetType(tovak::ipsets::kIPSetTypeHashIP);
    case pb::IPSetUpdate::IP_AND_PORT:
      return IPSetType(tovak::ipsets::kIPSetTypeHashIPPort);
    case pb::IPSetUpdate::NET:
      return IPSetType(tovak::ipsets::kIPSetTypeHashNet);
    default:
      log::WithField("type", proto::EnumText(type)).Panic("Unknown IP set type");
  }
  // The panic above leaves by exception; this return only completes the function for the compiler.
  return {};
}

std::vector<std::string> Texts(const google::protobuf::RepeatedPtrField<std::string>& members) {
  return {members.begin(), members.end()};
}

}  // namespace

IPSetsManager::IPSetsManager(std::string name, IPSetsDataplane* dataplane, int64_t maxSize)
    : maxSize_(maxSize), name_(std::move(name)) {
  // A null dataplane is not stored, so the loops below can use every pointer without a check.
  if (dataplane != nullptr) {
    dataplanes_.push_back(dataplane);
  }
}

std::unique_ptr<IPSetsManager> NewIPSetsManager(std::string name, IPSetsDataplane* dataplane, int64_t maxSize) {
  return std::make_unique<IPSetsManager>(std::move(name), dataplane, maxSize);
}

void IPSetsManager::AddDataplane(IPSetsDataplane& dataplane) { dataplanes_.push_back(&dataplane); }

Result<IPSetType> IPSetsManager::GetIPSetType(std::string_view setID) {
  // Starts as a success, so an empty list gives an empty type and not an error. Each failure then
  // overwrites it, which leaves the last one to return.
  Result<IPSetType> answer = IPSetType();
  for (IPSetsDataplane* dp : dataplanes_) {
    answer = dp->GetTypeOf(setID);
    if (answer) {
      return answer;
    }
  }
  return answer;
}

Result<MemberSet> IPSetsManager::GetIPSetMembers(std::string_view setID) {
  Result<MemberSet> answer = MemberSet();
  for (IPSetsDataplane* dp : dataplanes_) {
    answer = dp->GetDesiredMembers(setID);
    if (answer) {
      return answer;
    }
  }
  return answer;
}

void IPSetsManager::OnUpdate(const google::protobuf::Message& message) {
  auto lg = [&](const std::string& id) { return log::WithFields({{"name", name_}, {"ipSetId", id}}); };
  if (const auto* update = dynamic_cast<const pb::IPSetUpdate*>(&message)) {
    lg(update->id()).Debug("IP set update");
    // Built ahead of the loop, so an unknown type throws before any dataplane has been called.
    IPSetMetadata metadata{.setID = update->id(), .type = MapSetType(update->type()), .maxSize = maxSize_};
    const std::vector<std::string> members = Texts(update->members());
    for (IPSetsDataplane* dp : dataplanes_) {
      dp->AddOrReplaceIPSet(metadata, members);
    }
  } else if (const auto* delta = dynamic_cast<const pb::IPSetDeltaUpdate*>(&message)) {
    lg(delta->id()).Debug("IP set delta update");
    const std::vector<std::string> added = Texts(delta->added_members());
    const std::vector<std::string> removed = Texts(delta->removed_members());
    for (IPSetsDataplane* dp : dataplanes_) {
      // The removal is passed on second, so for a member listed as both added and removed the
      // dataplane hears the removal last.
      dp->AddMembers(delta->id(), added);
      dp->RemoveMembers(delta->id(), removed);
    }
  } else if (const auto* remove = dynamic_cast<const pb::IPSetRemove*>(&message)) {
    lg(remove->id()).Debug("IP set remove");
    for (IPSetsDataplane* dp : dataplanes_) {
      dp->RemoveIPSet(remove->id());
    }
  }
}

Result<void> IPSetsManager::CompleteDeferredWork() { return {}; }

}  // namespace nerova::tovak::dataplane::ipsets

/*
 * Turns policy and profile messages into calls on the policy sets, at once and without queuing.
 * The concrete message type picks the branch, and the ID built from the message is the key, so an
 * update and its later removal must produce the same text. Message types outside the four tested
 * here fall through without effect.
 */
#include "platform/log/log.h"
#include "tovak/dataplane/windows/managers.h"
#include "tovak/dataplane/windows/message_text_internal.h"

namespace nerova::tovak::dataplane::windows {

namespace log = platform::log;

namespace {
using internal::Text;
}  // namespace

void PolicyManager::OnUpdate(const google::protobuf::Message& message) {
  if (const auto* update = dynamic_cast<const pb::ActivePolicyUpdate*>(&message)) {
    // Staged policies stop here, before any set is stored under their ID.
    if (IsStagedKind(update->id().kind())) {
      log::WithField("policyID", Text(update->id())).Debug("Skipping ActivePolicyUpdate with staged policy");
      return;
    }
    log::WithField("policyID", Text(update->id())).Info("Processing ActivePolicyUpdate");
    policysetsDataplane_.AddOrReplacePolicySet(PolicyIDToString(kPolicyPrefix, update->id()), update->policy());
  } else if (const auto* remove = dynamic_cast<const pb::ActivePolicyRemove*>(&message)) {
    // Mirrors the check on updates: no set was stored for a staged policy, so there is none to
    // remove.
    if (IsStagedKind(remove->id().kind())) {
      log::WithField("policyID", Text(remove->id())).Debug("Skipping ActivePolicyRemove with staged policy");
      return;
    }
    log::WithField("policyID", Text(remove->id())).Info("Processing ActivePolicyRemove");
    policysetsDataplane_.RemovePolicySet(PolicyIDToString(kPolicyPrefix, remove->id()));
  } else if (const auto* profile = dynamic_cast<const pb::ActiveProfileUpdate*>(&message)) {
    log::WithField("profileId", Text(profile->id())).Info("Processing ActiveProfileUpdate");
    // Profiles have only a name, and their own prefix keeps profile "web" ("profile-web") from
    // colliding with a policy's set.
    policysetsDataplane_.AddOrReplacePolicySet(std::string(kProfilePrefix) + profile->id().name(), profile->profile());
  } else if (const auto* gone = dynamic_cast<const pb::ActiveProfileRemove*>(&message)) {
    log::WithField("profileId", Text(gone->id())).Info("Processing ActiveProfileRemove");
    policysetsDataplane_.RemovePolicySet(std::string(kProfilePrefix) + gone->id().name());
  }
}

}  // namespace nerova::tovak::dataplane::windows

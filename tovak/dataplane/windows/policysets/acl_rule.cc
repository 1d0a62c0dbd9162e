/*
 * Converts an ACL rule to the record sent to HNS and to a log line. Both read the shared texts
 * through Str, which falls back to one common empty string when a rule holds no buffer.
 */
#include "tovak/dataplane/windows/policysets/acl_rule.h"

#include <fmt/format.h>

namespace nerova::tovak::dataplane::windows::policysets {

const std::string& SharedText::Empty() {
  // Allocated once and never freed, so references returned by Str stay valid even during static
  // destruction.
  static const std::string* const empty = new std::string();
  return *empty;
}

// The action is copied unchanged, so a pass marker has to be resolved before this call.
platform::hns::acl::HnsAclPolicy AclRule::ToHnsAclPolicy() const {
  return platform::hns::acl::HnsAclPolicy{.type = type,
                                          .id = id,
                                          .protocol = protocol,
                                          .action = action,
                                          .direction = direction,
                                          .localAddresses = localAddresses.Str(),
                                          .remoteAddresses = remoteAddresses.Str(),
                                          .localPorts = localPorts.Str(),
                                          .remotePorts = remotePorts.Str(),
                                          .ruleType = ruleType,
                                          .priority = priority};
}

namespace {
std::string_view Cut(const std::string& text) {
  constexpr size_t kMax = 200;
  // Gives a view into text, not a copy, so text must outlive it. 200 characters pass whole; of
  // 201, the last is dropped with no mark.
  return text.size() <= kMax ? std::string_view(text) : std::string_view(text).substr(0, kMax);
}
}  // namespace

std::string AclRule::String() const {
  // Doubled braces print as single literal ones.
  return fmt::format(
      "{{Type:{} Id:{} Protocol:{} Action:{} Direction:{} LocalAddresses:{} RemoteAddresses:{} LocalPorts:{} "
      "RemotePorts:{} RuleType:{} Priority:{}}}",
      type, id, protocol, action, direction, Cut(localAddresses.Str()), Cut(remoteAddresses.Str()),
      Cut(localPorts.Str()), Cut(remotePorts.Str()), ruleType, priority);
}

}  // namespace nerova::tovak::dataplane::windows::policysets

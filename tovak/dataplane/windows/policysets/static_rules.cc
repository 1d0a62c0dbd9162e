/*
 * Loads a fixed list of ACL rules from a JSON file and turns it into the AclRule form.
 * ReadStaticRules drives the work: a reader supplies the text, ParseStaticRules decodes it, and
 * ToHnsACLPolicy checks and converts each entry under the file's provider name. An absent file is
 * normal and gives no rules, while any other failure is logged as fatal. Loading is all or
 * nothing, so one bad entry means that none of the rules is returned.
 */
#include "tovak/dataplane/windows/policysets/static_rules.h"

#include "lib/std/gofmt/split.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"
#include "platform/os/file.h"
#include "tovak/ip/addr.h"

#include <fmt/format.h>

#include <charconv>

namespace nerova::tovak::dataplane::windows::policysets {

namespace json = stdx::json;
namespace log = platform::log;

// Pairs each JSON key with its member. The keys are the file's format, so renaming one here
// changes which files can be read.
constexpr auto StaticACLRule::JsonFields() {
  return json::Fields(
      "StaticACLRule", json::Field("Type", &StaticACLRule::type), json::Field("ID", &StaticACLRule::id),
      json::Field("Protocol", &StaticACLRule::protocol), json::Field("Action", &StaticACLRule::action),
      json::Field("Direction", &StaticACLRule::direction),
      json::Field("LocalAddresses", &StaticACLRule::localAddresses, json::kOmitEmpty),
      json::Field("RemoteAddresses", &StaticACLRule::remoteAddresses, json::kOmitEmpty),
      json::Field("LocalPorts", &StaticACLRule::localPorts, json::kOmitEmpty),
      json::Field("RemotePorts", &StaticACLRule::remotePorts, json::kOmitEmpty),
      json::Field("RuleType", &StaticACLRule::ruleType), json::Field("Priority", &StaticACLRule::priority));
}

constexpr auto StaticEndpointPolicy::JsonFields() {
  return json::Fields("StaticEndpointPolicy", json::Field("Name", &StaticEndpointPolicy::name),
                      json::Field("Rule", &StaticEndpointPolicy::rule));
}

constexpr auto StaticEndpointPolicies::JsonFields() {
  return json::Fields("StaticEndpointPolicies", json::Field("Provider", &StaticEndpointPolicies::provider),
                      json::Field("Version", &StaticEndpointPolicies::version),
                      json::Field("Rules", &StaticEndpointPolicies::rules));
}

// Looks for the file next to the executable, not in the working directory. Failing to find that
// directory is returned as an error of its own and does not count as an absent file.
Result<std::string> FileReader::ReadData() {
  NEROVA_TRY(std::string dir, files_.ExecutableDir());
  // A slash is added only where one is missing: "/opt/a" and "/opt/a/" lead to the same path. An
  // empty directory leaves the bare file name.
  const std::string path = dir.empty() || dir.back() == '/' ? dir + fileName_ : dir + "/" + fileName_;
  log::WithField("path", path).Info("Reading static rules file");
  // Absence gets its own error type because ReadStaticRules treats it as normal, while a file that
  // exists but cannot be read is fatal there.
  if (!platform::os::Exists(path)) {
    return Error::Make<NoRulesError>();
  }
  return platform::os::ReadFile(path);
}

// Fills the caller's object instead of returning a new one, so ReadStaticRules still has an object
// whose provider and version it can put into the message when decoding fails.
Result<void> ParseStaticRules(std::string_view data, StaticEndpointPolicies& into) {
  return json::DecodeInto(data, into);
}

namespace {

// Comma-separated addresses and CIDRs of either family.
Result<void> CheckAddresses(std::string_view text) {
  // An empty list is valid and means the rule has no condition on this field.
  if (text.empty()) {
    return {};
  }
  for (std::string_view entry : stdx::gofmt::Split(text, ",")) {
    if (!ip::ParseCIDROrIP(entry)) {
      return Error::New(fmt::format("{:?} is not an address or a CIDR", entry));
    }
  }
  return {};
}

// Accepts only a whole decimal number up to 65535. Signs, spaces and trailing characters are
// refused, so in "80, 443" the second entry fails because of its leading space. The port may have
// been written even when the result is false, as with 70000.
bool ParsePort(std::string_view text, uint32_t& port) {
  if (text.empty()) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port <= 65535;
}

// Comma-separated ports and "first-last" ranges, first <= last, within 0..65535.
Result<void> CheckPorts(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  for (std::string_view entry : stdx::gofmt::Split(text, ",")) {
    // The text is split at the first dash: "80-90" gives 80 and 90. "80-" fails on its empty end,
    // "90-80" on the order, and "80-90-100" because "90-100" is not a single number.
    const size_t dash = entry.find('-');
    uint32_t first = 0;
    uint32_t last = 0;
    const bool ok = dash == std::string_view::npos
                        ? ParsePort(entry, first)
                        : ParsePort(entry.substr(0, dash), first) && ParsePort(entry.substr(dash + 1), last) &&
                              first <= last;
    if (!ok) {
      return Error::New(fmt::format("{:?} is not a port or a range of ports", entry));
    }
  }
  return {};
}

}  // namespace

// Checks the fields one after another and reports the first that fails. The protocol is passed on
// unchecked. The id gets the provider in front, so provider "acme" and id "r1" give "acme-r1".
Result<AclRule> StaticACLRule::ToHnsACLPolicy(std::string_view provider) const {
  if (id.empty()) {
    return Error::New("'Id' is missing");
  }
  if (priority == 0) {
    return Error::New("'Priority' should not be zero");
  }
  if (type != platform::hns::acl::kAclType) {
    return Error::New("'Type' is not ACL");
  }
  if (ruleType != platform::hns::acl::kRuleTypeHost && ruleType != platform::hns::acl::kRuleTypeSwitch) {
    return Error::New(fmt::format("'RuleType' {} is invalid", ruleType));
  }
  // Compared exactly, case included, unlike the actions of Rule messages, which are lowered first.
  if (action != platform::hns::acl::kActionAllow && action != platform::hns::acl::kActionBlock) {
    return Error::New(fmt::format("'Action' {} is invalid", action));
  }
  if (direction != platform::hns::acl::kDirectionIn && direction != platform::hns::acl::kDirectionOut) {
    return Error::New(fmt::format("'Direction' {} is invalid", direction));
  }
  // Holds pointers to the members, with the names used in the error message, so one loop can check
  // both fields.
  const std::pair<std::string_view, const std::string*> addressFields[] = {{"LocalAddresses", &localAddresses},
                                                                           {"RemoteAddresses", &remoteAddresses}};
  for (const auto& [name, text] : addressFields) {
    if (auto checked = CheckAddresses(*text); !checked) {
      return Error::New(fmt::format("'{}' {} is invalid: {}", name, *text, checked.error().Message()));
    }
  }
  const std::pair<std::string_view, const std::string*> portFields[] = {{"LocalPorts", &localPorts},
                                                                        {"RemotePorts", &remotePorts}};
  for (const auto& [name, text] : portFields) {
    if (auto checked = CheckPorts(*text); !checked) {
      return Error::New(fmt::format("'{}' {} is invalid: {}", name, *text, checked.error().Message()));
    }
  }
  return AclRule{.type = type,
                 .id = fmt::format("{}-{}", provider, id),
                 .protocol = protocol,
                 .action = action,
                 .direction = direction,
                 .localAddresses = SharedText(localAddresses),
                 .remoteAddresses = SharedText(remoteAddresses),
                 .localPorts = SharedText(localPorts),
                 .remotePorts = SharedText(remotePorts),
                 .ruleType = ruleType,
                 .priority = priority};
}

namespace {
// The text of an entry as read from the file, for the log when it is rejected before an AclRule
// exists.
std::string RuleText(const StaticACLRule& r) {
  return fmt::format(
      "{{Type:{} Id:{} Protocol:{} Action:{} Direction:{} LocalAddresses:{} RemoteAddresses:{} LocalPorts:{} "
      "RemotePorts:{} RuleType:{} Priority:{}}}",
      r.type, r.id, r.protocol, r.action, r.direction, r.localAddresses, r.remoteAddresses, r.localPorts,
      r.remotePorts, r.ruleType, r.priority);
}
}  // namespace

std::vector<AclRule> ReadStaticRules(StaticRulesReader& reader) {
  auto data = reader.ReadData();
  if (!data) {
    // Only this error type means there is nothing to load. Any other read error goes on to the
    // fatal log below.
    if (stdx::errors::As<NoRulesError>(data.error()) != nullptr) {
      log::Info("Ignoring absent static rules file");
      return {};
    }
    log::WithField("error", data.error()).Fatal("Failed to read static rules file.");
    // The return after each fatal log gives the caller an empty list, never a partial one, should
    // the log call come back.
    return {};
  }
  StaticEndpointPolicies file;
  if (auto parsed = ParseStaticRules(*data, file); !parsed) {
    log::WithField("error", parsed.error())
        .Fatalf("Failed to unmarshal static rules file <provider %s, version %s>.", file.provider, file.version);
    return {};
  }
  // Checked before any entry is converted, because the provider becomes the first part of every
  // rule id.
  if (file.provider.empty()) {
    log::Fatal("Provider is not specified");
    return {};
  }
  std::vector<AclRule> rules;
  rules.reserve(file.rules.size());
  for (const StaticEndpointPolicy& entry : file.rules) {
    // ToHnsACLPolicy checks the type as well, but only after the id and priority. Testing it here
    // first lets the log show the whole entry.
    if (entry.rule.type != platform::hns::acl::kAclType) {
      log::WithField("static rules", log::Stringer{RuleText(entry.rule)}).Fatal("Incorrect static rule");
      return {};
    }
    auto rule = entry.rule.ToHnsACLPolicy(file.provider);
    if (!rule) {
      log::WithField("error", rule.error()).Fatal("Failed to convert static rule to ACL rule.");
      return {};
    }
    log::WithField("static ACL rules", log::Stringer{rule->String()}).Info("Reading static ACL rules");
    rules.push_back(*std::move(rule));
  }
  return rules;
}

}  // namespace nerova::tovak::dataplane::windows::policysets

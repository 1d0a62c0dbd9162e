#pragma once
// tovak/dataplane/windows/policysets/acl_rule.h: one HNS ACL rule as the Windows dataplane
// holds it between conversion and apply.
//
//   SharedText   an immutable text shared by every copy of a rule (address and port lists run
//                to thousands of entries and are copied into every endpoint's rule list)
//   AclRule      the rule record; ToHnsAclPolicy gives the platform record sent to HNS
//   kActionPass  the pass marker: a pass or next-tier action until the tier flattener
//                resolves it
//
//   AclRule r{.type = "ACL", .protocol = 6, .action = "Allow", .direction = "In",
//             .localPorts = SharedText("80"), .ruleType = "Switch", .priority = 1000};
//   platform::hns::acl::HnsAclPolicy p = r.ToHnsAclPolicy();
//
// Values; copies share the texts and never change them. Any thread may read them.

#include "platform/hns/acl/acl_policy.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nerova::tovak::dataplane::windows::policysets {

/// The action of a pass or next-tier rule, and of a tier's end rule when the tier passes.
inline constexpr std::string_view kActionPass = "pass";
/// `Protocol` 256: any protocol.
inline constexpr uint16_t kProtocolAny = platform::hns::acl::kProtocolAny;

/// An immutable text; copies share one buffer. Equal when they share it or their texts are
/// equal.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}

  const std::string& Str() const { return text_ ? *text_ : Empty(); }
  bool IsEmpty() const { return text_ == nullptr; }
  /// Whether both hold the very same buffer (or are both empty).
  bool SharesWith(const SharedText& other) const { return text_ == other.text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.Str() == b.Str();
  }

 private:
  static const std::string& Empty();
  std::shared_ptr<const std::string> text_;
};

/// One ACL rule. Address texts are addresses and CIDRs joined by ",", port texts ports and
/// "first-last" ranges joined by ","; empty matches any. `priority` 0 means none.
struct AclRule {
  std::string type{};  // "ACL"
  std::string id{};
  uint16_t protocol = kProtocolAny;
  std::string action{};     // "Allow", "Block", or kActionPass inside the dataplane
  std::string direction{};  // "In" or "Out"
  SharedText localAddresses{};
  SharedText remoteAddresses{};
  SharedText localPorts{};
  SharedText remotePorts{};
  std::string ruleType{};  // "Switch" or "Host"
  uint16_t priority = 0;

  bool operator==(const AclRule&) const = default;

  /// The record HNS is sent; the texts are copied here, once per apply.
  platform::hns::acl::HnsAclPolicy ToHnsAclPolicy() const;
  /// The rule in one line for logs and test messages (long lists cut after 200 characters).
  std::string String() const;
  bool IsPass() const { return action == kActionPass; }
};

}  // namespace nerova::tovak::dataplane::windows::policysets

#pragma once
// platform/hns/acl/acl_policy.h: the ACL policy record of HNS (version 1) and its JSON form.
//
//   HnsAclPolicy      one ACL rule of an endpoint, as HNS takes it
//   EncodeAclPolicy   the JSON document sent to HNS for one rule
//   DecodeAclPolicy   a rule read back from such a document
//
//   HnsAclPolicy rule{.type = "ACL", .protocol = 6, .action = "Allow", .direction = "In",
//                     .localPorts = "80,8080-8090", .ruleType = "Switch", .priority = 1000};
//   std::string doc = EncodeAclPolicy(rule);
//   // {"Type":"ACL","Protocol":6,"Action":"Allow","Direction":"In","LocalPorts":"80,8080-8090",...}
//   NEROVA_TRY(HnsAclPolicy back, DecodeAclPolicy(doc));

#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::platform::hns::acl {

/// The value of `Type` for every ACL policy.
inline constexpr std::string_view kAclType = "ACL";
/// `Protocol` values: 256 stands for any protocol.
inline constexpr uint16_t kProtocolAny = 256;
inline constexpr uint16_t kProtocolIcmp = 1;
inline constexpr uint16_t kProtocolTcp = 6;
inline constexpr uint16_t kProtocolUdp = 17;
/// `Action` values HNS accepts.
inline constexpr std::string_view kActionAllow = "Allow";
inline constexpr std::string_view kActionBlock = "Block";
/// `Direction` values: "In" for traffic entering the endpoint, "Out" for traffic leaving it.
inline constexpr std::string_view kDirectionIn = "In";
inline constexpr std::string_view kDirectionOut = "Out";
/// `RuleType` values: "Switch" for policy rules, "Host" for host rules.
inline constexpr std::string_view kRuleTypeSwitch = "Switch";
inline constexpr std::string_view kRuleTypeHost = "Host";

/// One ACL rule of an HNS endpoint. Address texts are addresses and CIDRs joined by ",", port
/// texts ports ("80") and inclusive ranges ("80-90") joined by ","; an empty text matches any.
/// `priority` 0 means none. The members after `priority` are part of the HNS record but are
/// never set by this system; they stay empty and are left out of the encoded form. Every
/// member has an initialiser, so designated initialisers may leave any of them out.
struct HnsAclPolicy {
  std::string type{};  // "ACL"
  std::string id{};
  uint16_t protocol = 0;    // an IP protocol number, or kProtocolAny
  std::string action{};     // "Allow" or "Block"
  std::string direction{};  // "In" or "Out"
  std::string localAddresses{};
  std::string remoteAddresses{};
  std::string localPorts{};
  std::string remotePorts{};
  std::string ruleType{};  // "Switch" or "Host"
  uint16_t priority = 0;
  // Unused members.
  std::string protocols{};  // a protocol list
  uint16_t internalPort = 0;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  std::string serviceName{};

  bool operator==(const HnsAclPolicy&) const = default;

  /// Empty texts and zero numbers are left out, except `Type`, `Action` and `Direction`, which
  /// are always written.
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HnsAclPolicy", json::Field("Type", &HnsAclPolicy::type),
                        json::Field("Id", &HnsAclPolicy::id, json::kOmitEmpty),
                        json::Field("Protocol", &HnsAclPolicy::protocol, json::kOmitEmpty),
                        json::Field("Action", &HnsAclPolicy::action),
                        json::Field("Direction", &HnsAclPolicy::direction),
                        json::Field("LocalAddresses", &HnsAclPolicy::localAddresses, json::kOmitEmpty),
                        json::Field("RemoteAddresses", &HnsAclPolicy::remoteAddresses, json::kOmitEmpty),
                        json::Field("LocalPorts", &HnsAclPolicy::localPorts, json::kOmitEmpty),
                        json::Field("RemotePorts", &HnsAclPolicy::remotePorts, json::kOmitEmpty),
                        json::Field("RuleType", &HnsAclPolicy::ruleType, json::kOmitEmpty),
                        json::Field("Priority", &HnsAclPolicy::priority, json::kOmitEmpty),
                        json::Field("Protocols", &HnsAclPolicy::protocols, json::kOmitEmpty),
                        json::Field("InternalPort", &HnsAclPolicy::internalPort, json::kOmitEmpty),
                        json::Field("LocalPort", &HnsAclPolicy::localPort, json::kOmitEmpty),
                        json::Field("RemotePort", &HnsAclPolicy::remotePort, json::kOmitEmpty),
                        json::Field("ServiceName", &HnsAclPolicy::serviceName, json::kOmitEmpty));
  }
};

/// The compact JSON document HNS receives for policy, member order as declared above. Texts
/// are escaped as Go's encoding/json escapes them (invalid UTF-8 becomes U+FFFD); this cannot
/// fail.
std::string EncodeAclPolicy(const HnsAclPolicy& policy);

/// The policy a JSON document describes, read as HNS reads it: keys match exactly or else in
/// any letter case, unknown members are ignored, absent members stay empty. Fails, naming the
/// member where there is one, when the text is not one JSON object, a member has the wrong JSON
/// type, or a number is not an integer in 0..65535. Values are not checked here (see
/// AclSet::New).
Result<HnsAclPolicy> DecodeAclPolicy(std::string_view document);

}  // namespace nerova::platform::hns::acl

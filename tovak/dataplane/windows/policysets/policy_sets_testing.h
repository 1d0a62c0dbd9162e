#pragma once
// tovak/dataplane/windows/policysets/policy_sets_testing.h: doubles for building policy sets
// in tests, and a short text form of rules for comparisons.
//
//   FakeFeatures     an HNSAPI answering the features a test sets (or failing)
//   StaticRulesText  a StaticRulesReader holding a file's text, or no file
//   RuleFromText     a Rule message from its protobuf text form
//   Brief            "Allow In 6 L[10.0.0.1] R[] LP[80] RP[] id=... 1000"

#include "lib/std/errors/errors.h"
#include "tovak/dataplane/windows/hns/api.h"
#include "tovak/dataplane/windows/policysets/acl_rule.h"
#include "tovak/dataplane/windows/policysets/static_rules.h"
#include "tovak/proto/messages.h"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::windows::policysets::testing {

class FakeFeatures final : public hns::HNSAPI {
 public:
  explicit FakeFeatures(platform::hns::AclFeatures acl = {}) { features.acl = acl; }
  Result<platform::hns::SupportedFeatures> GetHNSSupportedFeatures() override {
    if (fail) {
      return Error::New("HNS is not answering");
    }
    return features;
  }
  platform::hns::SupportedFeatures features;
  bool fail = false;
};

class StaticRulesText final : public StaticRulesReader {
 public:
  StaticRulesText() = default;
  explicit StaticRulesText(std::string text) : text_(std::move(text)) {}
  Result<std::string> ReadData() override {
    if (!text_) {
      return Error::Make<NoRulesError>();
    }
    return *text_;
  }

 private:
  std::optional<std::string> text_;
};

inline pb::Rule RuleFromText(std::string_view text) {
  pb::Rule rule;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &rule)) << text;
  return rule;
}

inline std::string Brief(const AclRule& r) {
  return fmt::format("{} {} {} L[{}] R[{}] LP[{}] RP[{}] id={} {}{}", r.action, r.direction, r.protocol,
                     r.localAddresses.Str(), r.remoteAddresses.Str(), r.localPorts.Str(), r.remotePorts.Str(), r.id,
                     r.priority, r.ruleType == "Switch" ? "" : " " + r.ruleType);
}

inline std::vector<std::string> Brief(const std::vector<AclRule>& rules) {
  std::vector<std::string> out;
  for (const AclRule& r : rules) {
    out.push_back(Brief(r));
  }
  return out;
}

}  // namespace nerova::tovak::dataplane::windows::policysets::testing

/*
 * Feeds raw JSON policies through a stub source into CalculateEndpointPolicies and compares both
 * output lists as exact text, so member order and spacing count as well as content. One table
 * holds the policies that are accepted and adjusted, a second one those that fail the whole call.
 * The last test calls ConvertToHcnEndpointPolicy directly on a hand-built map. Small helpers
 * flatten each list to strings, which keeps the tables readable and a failed match easy to
 * compare.
 */
#include "cni-plugin/internal/pkg/utils/winpol/winpol.h"

#include "lib/std/json/json.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::cni_plugin::utils::winpol {
namespace {

namespace json = stdx::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct Configured : PolicyMarshaller {
  std::vector<json::RawJson> policies;
  std::vector<json::RawJson> GetHNSEndpointPolicies() const override { return policies; }
};

// Nothing is parsed here, so malformed JSON reaches the code under test exactly as written in a
// table.
Configured Policies(std::vector<std::string> texts) {
  Configured c;
  for (std::string& t : texts) c.policies.push_back(json::RawJson{std::move(t)});
  return c;
}

std::vector<std::string> V1(const EndpointPolicies& p) {
  std::vector<std::string> out;
  for (const json::RawJson& r : p.v1) out.push_back(r.text);
  return out;
}

// Type and settings are joined with one space, so a single expected string such as "OutBoundNAT
// {...}" checks both fields.
std::vector<std::string> V2(const EndpointPolicies& p) {
  std::vector<std::string> out;
  for (const auto& r : p.v2) out.push_back(r.type + " " + r.settings.text);
  return out;
}

const std::vector<net::IPNet> kTwoPools = {net::MustParseCIDR("10.244.0.0/16"), net::MustParseCIDR("10.96.0.5/12")};

TEST(CalculateEndpointPolicies, OutboundNatFollowsThePodsPool) {
  // The blanks after the colons matter: version 1 must return this text byte for byte, while the
  // version 2 settings are written anew and come out without them.
  const std::string kOther = R"({"Type": "ROUTE", "DestinationPrefix": "10.96.0.0/12", "NeedEncap": true})";
  struct Case {
    std::string name;
    std::vector<std::string> configured;
    std::vector<net::IPNet> pools;
    bool natOutgoing;
    std::vector<std::string> v1, v2;
  };
  const Case cases[] = {
      {"NAT off drops a configured OutBoundNAT and generates none",
       {kOther, R"({"Type":"OutBoundNAT","ExceptionList":["192.168.0.0/16"]})"},
       kTwoPools,
       false,
       {kOther},
       {R"(ROUTE {"DestinationPrefix":"10.96.0.0/12","NeedEncap":true})"}},
      {"NAT on with two pools and none configured generates one",
       {kOther},
       kTwoPools,
       true,
       {kOther, R"({"ExceptionList":["10.244.0.0/16","10.96.0.0/12"],"Type":"OutBoundNAT"})"},
       {R"(ROUTE {"DestinationPrefix":"10.96.0.0/12","NeedEncap":true})",
        R"(OutBoundNAT {"Exceptions":["10.244.0.0/16","10.96.0.0/12"]})"}},
      {"a configured exception list keeps its entries first, in any letter case of the type",
       {R"({"Type":"outboundnat","ExceptionList":["192.168.0.0/16"],"VIP":"1.2.3.4"})"},
       kTwoPools,
       true,
       {R"({"ExceptionList":["192.168.0.0/16","10.244.0.0/16","10.96.0.0/12"],"Type":"outboundnat","VIP":"1.2.3.4"})"},
       {R"(outboundnat {"Exceptions":["192.168.0.0/16","10.244.0.0/16","10.96.0.0/12"],"VIP":"1.2.3.4"})"}},
      {"an exception list that is no list starts empty",
       {R"({"Type":"OutBoundNAT","ExceptionList":"10.0.0.0/8"})"},
       {net::MustParseCIDR("10.244.0.0/16")},
       true,
       {R"({"ExceptionList":["10.244.0.0/16"],"Type":"OutBoundNAT"})"},
       {R"(OutBoundNAT {"Exceptions":["10.244.0.0/16"]})"}},
      {"NAT on without pools generates nothing", {}, {}, true, {}, {}},
  };
  for (const Case& c : cases) {
    Configured source = Policies(c.configured);
    platform::log::Entry log(&platform::log::StandardLogger());
    Result<EndpointPolicies> got = CalculateEndpointPolicies(source, c.pools, c.natOutgoing, log);
    // A failed result ends the test here, since the lines below dereference it; a mere mismatch
    // lets the remaining cases run.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_THAT(V1(*got), ElementsAreArray(c.v1)) << c.name;
    EXPECT_THAT(V2(*got), ElementsAreArray(c.v2)) << c.name;
  }
}

TEST(CalculateEndpointPolicies, RefusedPolicies) {
  struct Case {
    std::string policy;
    // Empty when the message is not compared; the logged error is checked instead.
    std::string error;
  };
  const Case cases[] = {
      {R"(["not", "an", "object"])", ""},
      {R"({"Type": )", ""},
      {R"({"VIP":"1.2.3.4"})", R"(endpoint policy "{\"VIP\":\"1.2.3.4\"}" has no "Type" text)"},
      {R"({"Type":7})", R"(endpoint policy "{\"Type\":7}" has no "Type" text)"},
  };
  for (const Case& c : cases) {
    // Made anew for each case and before the call, so a line logged for an earlier policy cannot
    // satisfy this one.
    tests::LogCapture logs;
    Configured source = Policies({c.policy});
    platform::log::Entry log(&platform::log::StandardLogger());
    Result<EndpointPolicies> got = CalculateEndpointPolicies(source, kTwoPools, true, log);
    ASSERT_FALSE(got) << c.policy;
    if (c.error.empty()) {
      EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "GetHNSEndpointPolicies() returned bad JSON")) << c.policy;
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ConvertToHcnEndpointPolicy, TypeMustBeText) {
  // An array is valid JSON but not text, so only the type check can refuse this policy.
  PolicyObject policy{{"Type", json::RawJson{"[1]"}}, {"A", json::RawJson{"1"}}};
  Result<platform::hns::HcnPolicy> bad = ConvertToHcnEndpointPolicy(policy);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid HNS V2 endpoint policy type: [1]");

  // With the type replaced, the same map converts; "Type" moves to its own field and the settings
  // keep only "A".
  policy["Type"] = json::RawJson{"\"ACL\""};
  Result<platform::hns::HcnPolicy> good = ConvertToHcnEndpointPolicy(policy);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->type, "ACL");
  EXPECT_EQ(good->settings.text, R"({"A":1})");
}

}  // namespace
}  // namespace nerova::cni_plugin::utils::winpol

/*
 * Runs Evaluate against a small policy store built from protobuf text. The fixture feeds the store
 * with named policies and profiles, and the table describes endpoints by those names, so that a
 * row shows only the tiers, their order and the expected outcome. Each row gets its own flow,
 * which the row may adjust; traces are flattened to strings for comparison and failures are
 * compared by message. Two further tests cover a null endpoint and an exception that Evaluate does
 * not catch.
 */
#include "app-policy/checker/checker.h"
#include "app-policy/checker/checker_testing.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace nerova::app_policy::checker {
namespace {

using testing::Feed;
using testing::Parse;
using testing::TestFlow;
using tovak::rules::RuleDir;
namespace log = platform::log;

// Joins the fields with bars so that a whole trace compares as plain strings. The direction and
// action enums are cast to their character values: an ingress allow by rule 2 of allow3 in tier t1
// reads "GlobalNetworkPolicy|t1|allow3||2|I|A", with the empty namespace between two bars.
std::string Text(const tovak::calc::RuleID& id) {
  return id.Kind + "|" + id.Tier + "|" + id.Name + "|" + id.Namespace + "|" + std::to_string(id.Index) + "|" +
         static_cast<char>(id.Direction) + "|" + static_cast<char>(id.Action);
}

// Writes the namespace twice because the checker reads both places: the one in the policy body
// goes to rule matching, while the trace takes its namespace from the ID in the tier. The rules
// are inserted as raw text and must be valid protobuf text themselves.
std::string Policy(const std::string& name, const std::string& ns, const std::string& kind, const std::string& rules) {
  return "active_policy_update { id { name: \"" + name + "\" namespace: \"" + ns + "\" kind: \"" + kind +
         "\" } policy { namespace: \"" + ns + "\" " + rules + " } }";
}

std::string Profile(const std::string& name, const std::string& rules) {
  return "active_profile_update { id { name: \"" + name + "\" } profile { " + rules + " } }";
}

class EvaluateTest : public ::testing::Test {
 protected:
  EvaluateTest() {
    const std::string gnp = "GlobalNetworkPolicy";
    // The rule order carries meaning here. In "allow3" two denies that miss the default flow come
    // before the allow, so a hit must report index 2. In "log" and "badnet" a deny follows the
    // rule under test, so index 1 proves that the walk went past index 0. "empty" has an ID but no
    // policy body, and "bad" holds an action that no parser accepts.
    Feed(*store_,
         {
             R"(ipset_update { id: "np" type: IP_AND_PORT members: "10.0.0.3,tcp:8080" })",
             Policy("allow3", "", gnp,
                    R"(inbound_rules { action: "deny" protocol { name: "udp" } }
                       inbound_rules { action: "deny" src_net: "192.168.0.0/16" }
                       inbound_rules { action: "allow" })"),
             Policy("nomatch", "ns1", "NetworkPolicy",
                    R"(inbound_rules { action: "allow" protocol { name: "udp" } }
                       outbound_rules { action: "allow" protocol { name: "udp" } })"),
             Policy("nomatch2", "", gnp, R"(inbound_rules { action: "allow" protocol { number: 132 } })"),
             Policy("pass", "", gnp, R"(inbound_rules { action: "Next-Tier" })"),
             Policy("log", "", gnp, R"(inbound_rules { action: "LOG" } inbound_rules { action: "deny" })"),
             Policy("bad", "", gnp, R"(inbound_rules { action: "drop" })"),
             Policy("allow", "", gnp, R"(inbound_rules { action: "allow" } outbound_rules { action: "Allow" })"),
             Policy("staged", "ns1", "StagedNetworkPolicy", R"(inbound_rules { action: "deny" })"),
             Policy("http", "", gnp, R"(inbound_rules { action: "allow" http_match { paths { prefix: "/api" } } })"),
             Policy("get", "", gnp, R"(inbound_rules { action: "allow" http_match { methods: "GET" } })"),
             Policy("named", "", gnp, R"(inbound_rules { action: "allow" dst_named_port_ip_set_ids: "np" })"),
             Policy("badnet", "", gnp,
                    R"(inbound_rules { action: "allow" src_net: "nope" src_net: "0.0.0.0/0" }
                       inbound_rules { action: "deny" })"),
             Policy("spiffe", "", gnp,
                    R"(inbound_rules { action: "allow" src_service_account_match { names: "web" } })"),
             R"(active_policy_update { id { name: "empty" kind: "GlobalNetworkPolicy" } })",
             Profile("prof-allow", R"(inbound_rules { action: "allow" })"),
             Profile("prof-pass", R"(inbound_rules { action: "pass" })"),
             Profile("prof-nomatch", R"(inbound_rules { action: "allow" protocol { name: "udp" } })"),
         });
  }

  tests::LogCapture logs_;
  // Initialised before the constructor body runs, so Feed already has a store to fill. It is built
  // anew for each test, so what one test feeds does not reach another.
  std::unique_ptr<policystore::PolicyStore> store_ = policystore::NewPolicyStore();
};

// A tier in text form: its name, default action and the ingress and egress policies as
// "kind/namespace/name".
std::string Tier(const std::string& name, const std::string& defaultAction, std::vector<std::string> ingress,
                 std::vector<std::string> egress = {}) {
  // Splits at the first two slashes, and both must be present. For "GlobalNetworkPolicy//allow"
  // they sit at 19 and 20, so the namespace is the zero characters between them and the name is
  // "allow".
  auto ids = [](const std::string& field, const std::vector<std::string>& policies) {
    std::string out;
    for (const auto& p : policies) {
      auto a = p.find('/');
      auto b = p.find('/', a + 1);
      out += field + " { kind: \"" + p.substr(0, a) + "\" namespace: \"" + p.substr(a + 1, b - a - 1) + "\" name: \"" +
             p.substr(b + 1) + "\" } ";
    }
    return out;
  };
  return "tiers { name: \"" + name + "\" default_action: \"" + defaultAction + "\" " +
         ids("ingress_policies", ingress) + ids("egress_policies", egress) + "} ";
}

// Rows are filled by position, so a row that changes dir or includeStaged must also spell out the
// flow function, even one that does nothing. An empty want expects success with an empty trace,
// not a skipped check.
struct Case {
  std::string name;
  std::string endpoint;
  std::vector<std::string> want;  // the trace, or the one error text prefixed "error: "
  std::function<void(TestFlow&)> flow = [](TestFlow&) {};
  RuleDir dir = RuleDir::kIngress;
  bool includeStaged = true;
};

// The two nomatch policies test for a protocol the default flow does not have, so a tier holding
// only them falls to its default action.
const std::string kAllow3 = "GlobalNetworkPolicy//allow3";
const std::string kNoMatch = "NetworkPolicy/ns1/nomatch";
const std::string kNoMatch2 = "GlobalNetworkPolicy//nomatch2";
const std::string kPass = "GlobalNetworkPolicy//pass";
const std::string kAllow = "GlobalNetworkPolicy//allow";

TEST_F(EvaluateTest, TracesAndErrors) {
  // Several rows rely on a later policy that would change the result if it were reached. With
  // {kPass, kAllow} in t1, the pass must skip kAllow and leave the decision to allow3 in t2. With
  // default "next-tier" and {kNoMatch, kAllow}, the miss on the first policy parses the default
  // and fails before kAllow is tried. The protocol 0 and 256 rows use an allow rule without
  // conditions, so the -1 entry shows that the protocol alone prevented the match.
  const Case cases[] = {
      {"allow at the third rule", Tier("t1", "Deny", {kAllow3}), {"GlobalNetworkPolicy|t1|allow3||2|I|A"}},
      {"tier without policies of the direction is skipped",
       Tier("t1", "Deny", {kNoMatch}) + Tier("t2", "Deny", {}, {kAllow}),
       {"GlobalNetworkPolicy|t2|allow||0|E|A"},
       [](TestFlow&) {},
       RuleDir::kEgress},
      {"default deny names the first unmatched policy",
       Tier("t1", "Deny", {kNoMatch, kNoMatch2}),
       {"NetworkPolicy|t1|nomatch|ns1|-1|I|D"}},
      {"default Pass goes on",
       Tier("t1", "Pass", {kNoMatch}) + Tier("t2", "Deny", {kAllow}),
       {"NetworkPolicy|t1|nomatch|ns1|-1|I|P", "GlobalNetworkPolicy|t2|allow||0|I|A"}},
      {"default pass in lower case stops",
       Tier("t1", "pass", {kNoMatch}) + Tier("t2", "Deny", {kAllow}),
       {"NetworkPolicy|t1|nomatch|ns1|-1|I|P"}},
      {"next-tier in any case passes",
       Tier("t1", "Deny", {kPass, kAllow}) + Tier("t2", "Deny", {kAllow3}),
       {"GlobalNetworkPolicy|t1|pass||0|I|P", "GlobalNetworkPolicy|t2|allow3||2|I|A"}},
      {"a log rule goes on to the next rule",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//log"}),
       {"GlobalNetworkPolicy|t1|log||1|I|D"}},
      {"staged excluded",
       Tier("t1", "Deny", {"StagedNetworkPolicy/ns1/staged"}) + "profile_ids: \"prof-allow\"",
       {"Profile|__PROFILE__|prof-allow||0|I|A"},
       [](TestFlow&) {},
       RuleDir::kIngress,
       false},
      {"staged included",
       Tier("t1", "Deny", {"StagedNetworkPolicy/ns1/staged"}) + "profile_ids: \"prof-allow\"",
       {"StagedNetworkPolicy|t1|staged|ns1|0|I|D"}},
      {"missing policy after a pass",
       Tier("t1", "Deny", {kPass}) + Tier("t2", "Deny", {"GlobalNetworkPolicy//gone"}),
       {"error: INTERNAL: policy gnp/gone of tier t2 is missing from the policy store"}},
      {"policy held without its message",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//empty"}),
       {"error: INTERNAL: policy gnp/empty of tier t1 is missing from the policy store"}},
      {"no profiles",
       Tier("t1", "Deny", {kPass}),
       {"GlobalNetworkPolicy|t1|pass||0|I|P", "Profile|__PROFILE__|__PROFILE__||-1|I|D"}},
      {"no tiers, no profiles", "", {"Profile|__PROFILE__|__PROFILE__||-1|I|D"}},
      {"profile pass counts as deny",
       R"(profile_ids: "prof-nomatch" profile_ids: "gone" profile_ids: "prof-pass")",
       {"Profile|__PROFILE__|prof-pass||0|I|D"}},
      {"no profile matched", R"(profile_ids: "prof-nomatch" profile_ids: "gone")", {}},
      {"bad rule action",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//bad"}),
       {"error: INVALID_ARGUMENT: got bad action"}},
      {"bad default action before a later allow",
       Tier("t1", "next-tier", {kNoMatch, kAllow}),
       {"error: INVALID_ARGUMENT: got bad action"}},
      {"empty default action", Tier("t1", "", {kNoMatch}), {"error: INVALID_ARGUMENT: got bad action"}},
      {"protocol 0 matches no rule",
       Tier("t1", "Deny", {kAllow}),
       {"GlobalNetworkPolicy|t1|allow||-1|I|D"},
       [](TestFlow& f) { f.proto = 0; }},
      {"protocol 256 matches no rule",
       Tier("t1", "Deny", {kAllow}),
       {"GlobalNetworkPolicy|t1|allow||-1|I|D"},
       [](TestFlow& f) { f.proto = 256; }},
      {"named-port set",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//named"}),
       {"GlobalNetworkPolicy|t1|named||0|I|A"},
       [](TestFlow& f) { f.dstPort = 8080; }},
      {"named-port set, other port",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//named"}),
       {"GlobalNetworkPolicy|t1|named||-1|I|D"},
       [](TestFlow& f) { f.dstPort = 9090; }},
      {"unparsable net ends that rule's test",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//badnet"}),
       {"GlobalNetworkPolicy|t1|badnet||1|I|D"}},
      {"SPIFFE identity",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//spiffe"}),
       {"GlobalNetworkPolicy|t1|spiffe||0|I|A"},
       [](TestFlow& f) { f.srcPrincipal = "spiffe://cluster.local/ns/prod/sa/web"; }},
      {"other SPIFFE identity",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//spiffe"}),
       {"GlobalNetworkPolicy|t1|spiffe||-1|I|D"},
       [](TestFlow& f) { f.srcPrincipal = "spiffe://cluster.local/ns/prod/sa/db"; }},
      {"HTTP path",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//http"}),
       {"GlobalNetworkPolicy|t1|http||0|I|A"},
       [](TestFlow& f) { f.path = "/api/v1"; }},
      {"HTTP path without a slash",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//http"}),
       {"error: INVALID_ARGUMENT: Invalid HTTP Path \"api/v1\""},
       [](TestFlow& f) { f.path = "api/v1"; }},
      {"HTTP method case",
       Tier("t1", "Deny", {"GlobalNetworkPolicy//get"}),
       {"GlobalNetworkPolicy|t1|get||-1|I|D"},
       [](TestFlow& f) { f.method = "get"; }},
  };
  for (const Case& c : cases) {
    // Made inside the loop, so one row's changes to the flow cannot leak into the next.
    TestFlow flow("10.0.0.2", "10.0.0.3");
    c.flow(flow);
    auto ep = Parse<pb::WorkloadEndpoint>(c.endpoint);
    auto got = Evaluate(c.includeStaged, c.dir, *store_, &ep, flow);
    // The prefix "error: " is seven characters long, hence substr(7); the rest must equal the
    // whole message. The continue keeps the code below from reading a trace out of a failed
    // result.
    if (!c.want.empty() && c.want[0].starts_with("error: ")) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want[0].substr(7)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    std::vector<std::string> trace;
    for (const auto& id : *got)
      trace.push_back(Text(id));
    EXPECT_EQ(trace, c.want) << c.name;
  }
  // Checked once after all rows, since the capture spans the whole test. The first line shows the
  // action as the rule wrote it, which the returned error leaves out. The second names gone, whose
  // row comes before the one for empty; both report through the same rate-limited logger.
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Got bad action drop"));
  EXPECT_TRUE(logs_.Logged(log::Level::kError,
                           "Policy named in tier is missing from the store, failing evaluation (ordinal=0, "
                           "policy=gnp/gone, tier=t2)"));
}

// No endpoint is a success with nothing in the trace. An endpoint without tiers and profiles
// differs: it yields the "__PROFILE__" deny entry, as a row of the table above shows.
TEST_F(EvaluateTest, NoEndpointGivesAnEmptyTrace) {
  TestFlow flow("10.0.0.2", "10.0.0.3");
  auto got = Evaluate(true, RuleDir::kIngress, *store_, nullptr, flow);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(EvaluateTest, OtherFailuresPassThrough) {
  Feed(*store_, {R"(ipset_update { id: "np" type: NET members: "10.0.0.0/8" })"});
  struct ThrowingFlow : TestFlow {
    using TestFlow::TestFlow;
    // Evaluate catches only InvalidDataFromDataPlane, and std::logic_error is not derived from it,
    // so this exception must reach the caller unchanged instead of becoming an INVALID_ARGUMENT
    // error.
    int GetDestPort() const override { throw std::logic_error("flow broke"); }
  } flow("10.0.0.2", "10.0.0.3");
  auto ep = Parse<pb::WorkloadEndpoint>(Tier("t1", "Deny", {kAllow}));
  EXPECT_THROW((void)Evaluate(true, RuleDir::kIngress, *store_, &ep, flow), std::logic_error);
}

}  // namespace
}  // namespace nerova::app_policy::checker

/*
 * Runs match() on single rules written as protobuf text against made-up flows and compares each
 * verdict with the expected one. A fixture fills one policy store with IP sets, a service account
 * and a namespace; the table test then builds a default flow for each row, lets the row's function
 * change it, and evaluates the rule through a request cache made for that call. Log lines gather
 * over the whole table and are checked once after the loop, so those checks depend on particular
 * rows having run. Separate tests cover a path that ends in an exception and the parsing of SPIFFE
 * principals.
 */
#include "app-policy/checker/checker_internal.h"
#include "app-policy/checker/checker_testing.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>

namespace nerova::app_policy::checker {
namespace {

using testing::Feed;
using testing::Parse;
using testing::TestFlow;
namespace log = platform::log;

// GoogleTest builds a new fixture for each TEST_F, so tests never share a store or captured logs,
// but all rows of the table below do.
class MatchTest : public ::testing::Test {
 protected:
  MatchTest() {
    Feed(*store_,
         {
             R"(ipset_update { id: "np" type: IP_AND_PORT members: "10.0.0.1,tcp:8080" })",
             R"(ipset_update { id: "ips" type: IP members: "10.1.2.3" members: "10.0.0.1" })",
             R"(ipset_update { id: "nets" type: NET members: "10.1.0.0/16" })",
             R"(service_account_update { id { namespace: "prod" name: "web" } labels { key: "team" value: "a" } })",
             R"(namespace_update { id { name: "prod" } labels { key: "env" value: "prod" } })",
         });
  }

  bool Match(const std::string& ruleText, const TestFlow& flow, std::string_view policyNamespace = "") {
    // The request object is built anew for each call, so nothing it derives from one flow can
    // reach the next row.
    RequestCache req(*store_, flow);
    return match(policyNamespace, Parse<pb::Rule>(ruleText), req);
  }

  // Declared before the store, so the capture already exists when the store is created and fed,
  // and it outlives the store on destruction.
  tests::LogCapture logs_;
  std::unique_ptr<policystore::PolicyStore> store_ = policystore::NewPolicyStore();
};

struct MatchCase {
  std::string name;
  std::string rule;
  // Changes the default flow in place before the rule is evaluated.
  std::function<void(TestFlow&)> flow;
  bool want;
  // Rows that leave out the fifth value get the empty string, which the rows treat as a global
  // policy, one without a namespace.
  std::string policyNamespace = "";
};

// Leaves the default flow as it is, for rows that need no change. The two source port rows show
// that its source port is 40000.
void Tcp(TestFlow&) {}
// Takes a plain int so that rows can go past the valid range, as 256 does. Like the other helpers
// it captures by value, since the returned function runs long after the helper's arguments are
// gone.
auto Proto(int p) {
  return [p](TestFlow& f) { f.proto = p; };
}
auto Src(std::string ip) {
  // The parse result is dereferenced at once, so only address literals that parse may be passed.
  return [ip](TestFlow& f) { f.src = stdx::inet::ParseAddress(ip)->bytes; };
}
auto DstPort(int proto, int port) {
  return [proto, port](TestFlow& f) {
    f.dst = stdx::inet::ParseAddress("10.0.0.1")->bytes;
    f.proto = proto;
    f.dstPort = port;
  };
}
auto SrcPrincipal(std::string p) {
  return [p](TestFlow& f) { f.srcPrincipal = p; };
}
// Sets the method too, clearing it when none is given, so a path row has no method unless it names
// one.
auto Path(std::string p, std::optional<std::string> method = std::nullopt) {
  return [p, method](TestFlow& f) {
    f.path = p;
    f.method = method;
  };
}
auto Method(std::string m) {
  return [m](TestFlow& f) { f.method = m; };
}

// Names the service account and namespace fed to the store, so that label selectors have labels to
// look up.
const char* const kWeb = "spiffe://cluster.local/ns/prod/sa/web";

TEST_F(MatchTest, RuleFieldsAgainstFlows) {
  // An unparsable CIDR fails the rule even if a later one would match, while a rule path that
  // cannot be normalised is skipped and "/x" after it still matches. A flow without a principal,
  // method or path passes the criterion on it. Request paths are cleaned first, so
  // "/API/../api/items" is compared as "/api/items", and a prefix must end at a segment, so
  // "/apiitems" fails "/api". The all() rows use the delimiter x because their text contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  const MatchCase cases[] = {
      {"empty rule", "", Tcp, true},
      {"protocol 0 matches nothing", "", Proto(0), false},
      {"protocol 256 matches nothing", "", Proto(256), false},
      {"protocol 255", "", Proto(255), true},
      {"name in upper case", R"(protocol { name: "UDP" })", Proto(17), true},
      {"name of another protocol", R"(protocol { name: "udp" })", Proto(6), false},
      {"name outside the table", R"(protocol { name: "gre" })", Proto(47), false},
      {"number", R"(protocol { number: 47 })", Proto(47), true},
      {"number differs", R"(protocol { number: 6 })", Proto(17), false},
      {"not_protocol name outside the table", R"(not_protocol { name: "gre" })", Proto(47), true},
      {"not_protocol name", R"(not_protocol { name: "TCP" })", Proto(6), false},
      {"not_protocol number", R"(not_protocol { number: 17 })", Proto(6), true},
      {"port range", R"(dst_ports { first: 80 last: 80 } dst_named_port_ip_set_ids: "np")", DstPort(6, 80), true},
      {"named port", R"(dst_ports { first: 80 last: 80 } dst_named_port_ip_set_ids: "np")", DstPort(6, 8080), true},
      {"neither", R"(dst_ports { first: 80 last: 80 } dst_named_port_ip_set_ids: "np")", DstPort(6, 9090), false},
      {"named port over protocol 47", R"(dst_named_port_ip_set_ids: "np")", DstPort(47, 8080), false},
      {"range without sets", R"(dst_ports { first: 1 last: 79 })", DstPort(6, 80), false},
      {"not_dst_ports covering", R"(dst_ports { first: 80 last: 80 } not_dst_ports { first: 70 last: 90 })",
       DstPort(6, 80), false},
      {"not named port", R"(not_dst_named_port_ip_set_ids: "np")", DstPort(6, 8080), false},
      {"not named port elsewhere", R"(not_dst_named_port_ip_set_ids: "np")", DstPort(6, 8081), true},
      {"src port", R"(src_ports { first: 40000 last: 40010 })", Tcp, true},
      {"not src port", R"(not_src_ports { first: 40000 last: 40000 })", Tcp, false},
      {"missing named-port set", R"(dst_named_port_ip_set_ids: "gone")", DstPort(6, 8080), false},
      {"unparsable net ends the test", R"(src_net: "bad" src_net: "10.0.0.0/8")", Src("10.1.2.3"), false},
      {"net after a miss", R"(src_net: "192.168.0.0/16" src_net: "10.0.0.0/8")", Src("10.1.2.3"), true},
      {"not_src_net holding", R"(not_src_net: "192.168.0.0/16")", Src("192.168.1.1"), false},
      {"not_src_net outside", R"(not_src_net: "192.168.0.0/16")", Src("10.1.2.3"), true},
      {"unparsable not net", R"(not_src_net: "10.0.0.0/33")", Src("10.1.2.3"), false},
      {"IPv4 net, mapped address", R"(src_net: "10.0.0.0/8")", Src("::ffff:10.1.2.3"), true},
      {"IPv6 net, IPv4 address", R"(src_net: "::/0")", Src("10.1.2.3"), false},
      {"IPv6 net", R"(src_net: "fe80::/64")", Src("fe80::1"), true},
      {"dst net", R"(dst_net: "10.0.0.0/30" not_dst_net: "10.0.0.1/32")", DstPort(6, 80), false},
      {"missing IP set passed over", R"(src_ip_set_ids: "gone")", Src("10.9.9.9"), true},
      {"IP set holding", R"(src_ip_set_ids: "ips")", Src("10.1.2.3"), true},
      {"IP set not holding", R"(src_ip_set_ids: "ips" src_ip_set_ids: "gone")", Src("10.9.9.9"), false},
      {"every IP set must hold", R"(src_ip_set_ids: "ips" src_ip_set_ids: "nets")", Src("10.0.0.1"), false},
      {"NET set", R"(src_ip_set_ids: "nets")", Src("10.1.200.3"), true},
      {"not IP set", R"(not_src_ip_set_ids: "ips")", Src("10.1.2.3"), false},
      {"dst IP set", R"(dst_ip_set_ids: "ips" not_dst_ip_set_ids: "nets")", DstPort(6, 80), true},
      {"IP port set", R"(dst_ip_port_set_ids: "np")", DstPort(6, 8080), true},
      {"IP port set other port", R"(dst_ip_port_set_ids: "np")", DstPort(6, 80), false},
      {"no principal, any account", R"(src_service_account_match { names: "db" })", Tcp, true},
      {"SPIFFE account name", R"(src_service_account_match { names: "web" })", SrcPrincipal(kWeb), true},
      {"other account name", R"(src_service_account_match { names: "db" })", SrcPrincipal(kWeb), false},
      {"account labels from the store", R"(src_service_account_match { selector: "team == 'a'" })", SrcPrincipal(kWeb),
       true},
      {"account labels differ", R"(src_service_account_match { selector: "team == 'b'" })", SrcPrincipal(kWeb), false},
      {"unparsable selector", R"(src_service_account_match { selector: "team ==" })", SrcPrincipal(kWeb), false},
      {"principal of another form", R"(src_service_account_match { names: "db" })", SrcPrincipal("bob"), true},
      {"empty principal", R"(src_service_account_match { names: "db" })", SrcPrincipal(""), true},
      {"namespace selector", R"(original_src_namespace_selector: "env == 'prod'")", SrcPrincipal(kWeb), true},
      {"namespace selector differs", R"(original_src_namespace_selector: "env == 'dev'")", SrcPrincipal(kWeb), false},
      {"policy namespace", R"x(original_src_selector: "all()")x", SrcPrincipal(kWeb), true, "prod"},
      {"other policy namespace", R"x(original_src_selector: "all()")x", SrcPrincipal(kWeb), false, "dev"},
      {"global policy, selector", R"x(original_src_selector: "all()")x", SrcPrincipal(kWeb), true},
      {"dst identity", R"(dst_service_account_match { names: "db" })",
       [](TestFlow& f) { f.dstPrincipal = "spiffe://x/ns/prod/sa/web"; }, false},
      {"methods hold GET, flow get", R"(http_match { methods: "GET" })", Method("get"), false},
      {"methods hold GET", R"(http_match { methods: "POST" methods: "GET" })", Method("GET"), true},
      {"wildcard method", R"(http_match { methods: "*" })", Method("PATCH"), true},
      {"no method in the flow", R"(http_match { methods: "GET" })", Tcp, true},
      {"prefix with query", R"(http_match { paths { prefix: "/api" } })", Path("/api/items?x=1"), true},
      {"prefix with matrix", R"(http_match { paths { prefix: "/api" } })", Path("/api;a=1/items"), true},
      {"prefix after ..", R"(http_match { paths { prefix: "/api" } })", Path("/API/../api/items"), true},
      {"prefix is a segment", R"(http_match { paths { prefix: "/api" } })", Path("/apiitems"), false},
      {"root prefix", R"(http_match { paths { prefix: "/" } })", Path("/anything/at/all"), true},
      {"exact cleaned", R"(http_match { paths { exact: "/a/c" } })", Path("/a/./b/../c"), true},
      {"exact backslash", R"(http_match { paths { exact: "/a/c" } })", Path("/a\\b/../c"), true},
      {"exact differs", R"(http_match { paths { exact: "/a/c" } })", Path("/a/c/d"), false},
      {"encoded slash", R"(http_match { paths { prefix: "/" } })", Path("/a%252fb"), false},
      {"bad escape", R"(http_match { paths { prefix: "/" } })", Path("/%zz"), false},
      {"NUL", R"(http_match { paths { prefix: "/" } })", Path("/a%00b"), false},
      {"unnormalisable rule skipped", R"(http_match { paths { exact: "/%zz" } paths { exact: "/x" } })", Path("/x"),
       true},
      {"no path in the flow", R"(http_match { paths { exact: "/x" } })", Tcp, true},
      {"methods and paths", R"(http_match { methods: "GET" paths { exact: "/x" } })", Path("/x", "PUT"), false},
  };
  for (const MatchCase& c : cases) {
    // Built inside the loop, so a row's changes do not carry over to the next one.
    TestFlow flow("10.0.0.2", "10.0.0.3");
    c.flow(flow);
    // An expectation rather than an assertion, so one failing row does not hide the rest; the
    // row's name identifies it.
    EXPECT_EQ(Match(c.rule, flow, c.policyNamespace), c.want) << c.name;
  }
  // These messages come from the rows with src_net "bad", the set "gone" and protocol 256.
  // Removing or renaming those inputs breaks the checks here.
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "unable to parse CIDR bad"));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "IPSet not found: gone"));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Unsupported L4 protocol: 256"));
}

// A path that does not start with a slash is not just a mismatch: match() throws, where the
// malformed paths of the table, such as "/%zz", give false.
TEST_F(MatchTest, ARequestPathWithoutASlashAbandonsTheEvaluation) {
  TestFlow flow("10.0.0.2", "10.0.0.3");
  flow.path = "api/items";
  try {
    Match(R"(http_match { paths { prefix: "/api" } })", flow);
    // Reached only if match() returned; without it the test would pass when nothing is thrown.
    FAIL() << "no exception";
  } catch (const InvalidDataFromDataPlane& e) {
    EXPECT_EQ(e.Text(), "Invalid HTTP Path \"api/items\"");
    // what() carries a fixed prefix before the text that Text() returns alone.
    EXPECT_STREQ(e.what(), "Invalid data from dataplane Invalid HTTP Path \"api/items\"");
  }
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Invalid HTTP Path \"api/items\""));
}

TEST(SpiffeTest, PrincipalForms) {
  auto web = ParseSpiffeID("spiffe://cluster.local/ns/prod/sa/web");
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(web->Namespace, "prod");
  EXPECT_EQ(web->Name, "web");
  // The empty principal parses successfully to an empty name, unlike the malformed ones below.
  auto empty = ParseSpiffeID("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Name, "");
  // In turn: an extra segment after the name, an empty trust domain, another scheme, and a bare
  // name. The match table shows that a flow with principal "bob" still passes an account
  // criterion.
  for (std::string bad : {"spiffe://x/ns/prod/sa/web/extra", "spiffe:///ns/a/sa/b", "http://x/ns/a/sa/b", "bob"}) {
    auto got = ParseSpiffeID(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(), "expected match ^spiffe://[^/]+/ns/([^/]+)/sa/([^/]+)$, got " + bad);
  }
}

}  // namespace
}  // namespace nerova::app_policy::checker

#include "cmd/nerova-demo/demo.h"

#include "api/network_policy.h"
#include "lib/ipam/ipam_client.h"
#include "lib/std/json/json.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace nerova::cmd::nerova_demo {
namespace {

namespace hns = platform::hns;
using ::testing::HasSubstr;

// The expected table's lines: comments and blank lines left out, every malformed line refused
// with its number.
TEST(DemoTable, ExpectedLinesAndTheirErrors) {
  auto rows = ReadExpected("# FROM TO PORT verdict\n\nstore/web  store/api 8080 allow\nlab/a lab/b 80 deny\n");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].from, "store/web");
  EXPECT_EQ((*rows)[0].to, "store/api");
  EXPECT_EQ((*rows)[0].port, 8080);
  EXPECT_TRUE((*rows)[0].expected);
  EXPECT_FALSE((*rows)[1].expected);

  for (const std::string bad : {"a b 80", "a b 80 allow extra", "a b http allow", "a b 0 allow", "a b 65536 allow",
                                "a b 80x allow", "a b 80 Allow"}) {
    auto refused = ReadExpected("a b 80 allow\n" + bad + "\n");
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().Message(), HasSubstr("line 2:")) << bad;
  }

  EXPECT_FALSE(ReadPods({"web=10.0.0.1"}));
  EXPECT_FALSE(ReadPods({"store/web"}));
  EXPECT_FALSE(ReadPods({"store/web=10.0.0"}));
  auto twice = ReadPods({"store/web=10.0.0.1", "store/web=10.0.0.2"});
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().Message(), HasSubstr("given twice"));
}

// A flow is reachable only when the source's endpoint lets it out and the destination's lets
// it in; each side alone blocking it is a deny, and a pod without an endpoint is an error.
TEST(DemoTable, BothEndsDecide) {
  auto sim = hns::SimulatedHns::InMemory();
  hns::HnsNetwork request;
  request.name = "Nerova";
  request.type = "L2Bridge";
  request.subnets = std::vector<hns::HnsSubnet>{hns::HnsSubnet{"10.244.1.0/26", "10.244.1.1", std::nullopt}};
  auto network = sim->GetHns().CreateNetwork(request);
  ASSERT_TRUE(network) << network.error();
  std::map<std::string, std::string> ids;
  for (const auto& [name, ip] : std::vector<std::pair<std::string, std::string>>{
           {"a", "10.244.1.5"}, {"b", "10.244.1.6"}, {"c", "10.244.1.7"}}) {
    hns::HnsEndpoint e;
    e.name = name;
    e.virtualNetwork = network->id;
    e.ipAddress = ip;
    auto made = sim->GetHns().CreateEndpoint(e);
    ASSERT_TRUE(made) << made.error();
    ids[name] = made->id;
  }
  const acl::HnsAclPolicy inTo80{.type = "ACL", .protocol = acl::kProtocolTcp, .action = "Allow", .direction = "In",
                                 .localPorts = "80", .ruleType = "Switch", .priority = 1000};
  const acl::HnsAclPolicy outTo80{.type = "ACL", .protocol = acl::kProtocolTcp, .action = "Allow", .direction = "Out",
                                  .remotePorts = "80", .ruleType = "Switch", .priority = 1000};
  const acl::HnsAclPolicy outAny{.type = "ACL", .protocol = acl::kProtocolAny, .action = "Allow", .direction = "Out",
                                 .ruleType = "Switch", .priority = 1000};
  // a: out to 80 only, in from nobody; b: in on 80, out anywhere; c: no rules (allows all).
  ASSERT_TRUE(sim->GetHns().ApplyAclPolicies(ids["a"], {outTo80}));
  ASSERT_TRUE(sim->GetHns().ApplyAclPolicies(ids["b"], {inTo80, outAny}));

  auto pods = ReadPods({"ns/a=10.244.1.5", "ns/b=10.244.1.6", "ns/c=10.244.1.7"});
  ASSERT_TRUE(pods) << pods.error();
  auto endpoints = HostEndpoints(*sim, *pods);
  ASSERT_TRUE(endpoints) << endpoints.error();
  EXPECT_EQ((*endpoints)[0].rules.size(), 1u);
  auto expected = ReadExpected(
      "ns/a ns/b 80 allow\n"    // out at a, in at b
      "ns/a ns/b 81 deny\n"     // a may not send to 81
      "ns/b ns/a 80 deny\n"     // a lets nothing in
      "ns/c ns/b 80 allow\n"    // c has no rules
      "ns/c ns/b 443 deny\n"    // b lets only 80 in
      "ns/b ns/c 443 allow\n"   // b sends anywhere, c takes anything
      "ns/a ns/c 443 allow\n");  // the expected verdict is wrong: a sends only to 80
  ASSERT_TRUE(expected) << expected.error();
  auto rows = Reachability(*endpoints, *expected);
  ASSERT_TRUE(rows) << rows.error();
  std::vector<bool> host;
  for (const Row& row : *rows) host.push_back(row.host.value_or(true));
  EXPECT_EQ(host, (std::vector<bool>{true, false, false, true, false, true, false}));
  std::ostringstream table;
  EXPECT_FALSE(PrintTable(*rows, table));
  EXPECT_THAT(table.str(), HasSubstr("ns/a  ns/c    443  allow     deny   <- differs"));
  rows->pop_back();
  std::ostringstream same;
  EXPECT_TRUE(PrintTable(*rows, same));
  EXPECT_THAT(same.str(), ::testing::Not(HasSubstr("differs")));

  auto unknown = Reachability(*endpoints, {{.from = "ns/a", .to = "ns/z", .port = 80}});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), HasSubstr("ns/z"));
  auto missing = HostEndpoints(*sim, *ReadPods({"ns/d=10.244.1.9"}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("10.244.1.9 (ns/d)"));
}

// Apply creates a policy, updates it when applied again, sets the IPAM engine's configuration
// as an administrator does, and names the file and document of one it cannot write.
TEST(DemoApply, PoliciesAndTheIpamConfiguration) {
  NEROVA_REQUIRE_ETCD();
  auto etcd = tests::EtcdServer::Start();
  ASSERT_TRUE(etcd) << etcd.error();
  auto client = tests::ResourceClientOver(**etcd);
  ASSERT_TRUE(client) << client.error();
  tests::TempDir dir;
  const std::string policy =
      "apiVersion: nerova.dev/v3\nkind: NetworkPolicy\nmetadata: {name: web, namespace: store}\n"
      "spec:\n  selector: app == 'web'\n  types: [Ingress]\n  ingress:\n"
      "  - {action: Allow, protocol: TCP, destination: {ports: [PORT]}}\n";
  auto withPort = [&](const std::string& port) {
    std::string text = policy;
    text.replace(text.find("PORT"), 4, port);
    return text;
  };
  const std::string file =
      dir.Write("a.yaml", "# the demo's\n---\n" + withPort("80") +
                              "---\nkind: IPAMConfiguration\napiVersion: nerova.dev/v3\nmetadata: {name: default}\n"
                              "spec: {strictAffinity: true, autoAllocateBlocks: true}\n")
          .string();
  const Context ctx = Context::Background();
  // The default tier, as a node's start-up makes it.
  ASSERT_TRUE((*client)->EnsureInitialized(ctx, "test", "k8s"));
  std::ostringstream out;
  ASSERT_TRUE(Apply(ctx, **client, file, out));
  EXPECT_EQ(out.str(),
            "NetworkPolicy store/web created\nIPAM configuration set: strict affinity on, automatic blocks on\n");
  // A Windows host (the engine's default) may read the configuration now.
  auto config = (*client)->IPAM()->GetIPAMConfig(ctx);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->strictAffinity);

  const std::string again = dir.Write("b.yaml", withPort("8080")).string();
  out.str("");
  auto updated = Apply(ctx, **client, again, out);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(out.str(), "NetworkPolicy store/web updated\n");
  auto stored = (*client)->NetworkPolicies()->Get(ctx, "store", "web", {});
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(stored->spec.ingress);
  ASSERT_EQ(stored->spec.ingress->size(), 1u);
  EXPECT_THAT(stdx::json::Encode((*stored->spec.ingress)[0]).value_or(""), HasSubstr("8080"));

  const std::string bad = dir.Write("c.yaml", withPort("80") + "---\nkind: Pod\nmetadata: {name: p}\n").string();
  auto refused = Apply(ctx, **client, bad, out);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr(bad + ", document 2: kind Pod is not one the demo applies"));
  const std::string invalid = dir.Write("d.yaml", withPort("-3")).string();
  auto rejected = Apply(ctx, **client, invalid, out);
  ASSERT_FALSE(rejected);
  EXPECT_THAT(rejected.error().Message(), HasSubstr(invalid + ", document 1"));
}

}  // namespace
}  // namespace nerova::cmd::nerova_demo

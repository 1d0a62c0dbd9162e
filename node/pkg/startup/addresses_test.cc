// The node's addresses: each family by its variable and what is stored, the check against the
// other nodes in a real etcd, and the monitor on a fake clock.

#include "node/pkg/startup/addresses.h"

#include "api/numorstring/asnumber.h"
#include "lib/clientv3/client.h"
#include "node/pkg/startup/startup_testing.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace nerova::node::startup {
namespace {

using apis::internalapi::NodeBGPSpec;
using testing::If;
namespace log = platform::log;

class Addresses : public testing::StartupTest {
 protected:
  // A node stored with these addresses.
  Node Stored(const std::string& name, std::string v4, std::string v6 = "") {
    Node node;
    node.metadata.name = name;
    node.spec.bgp = NodeBGPSpec{.ipv4Address = std::move(v4), .ipv6Address = std::move(v6)};
    auto created = client_->Nodes()->Create(ctx_, node, {});
    EXPECT_TRUE(created) << *created.error;
    return created ? *created : node;
  }

  Node Read(const std::string& name) {
    auto got = client_->Nodes()->Get(ctx_, name, {});
    EXPECT_TRUE(got) << got.error();
    return got ? *got : Node{};
  }

  // Only these variables (and NODENAME).
  void ResetEnv(const std::map<std::string, std::string>& vars) {
    for (const std::string& entry : env_.Environ()) {
      ASSERT_TRUE(env_.Unset(entry.substr(0, entry.find('='))));
    }
    ASSERT_TRUE(env_.Set("NODENAME", "node-a"));
    SetEnv(vars);
  }

  void SetEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars) {
      ASSERT_TRUE(env_.Set(name, value));
    }
  }
};

// Each family by its variable and the stored address.
TEST_F(Addresses, FamiliesByVariableAndStoredAddress) {
  interfaces_.Set({If("Ethernet", {"10.0.0.5/24", "fd00::5/64"}), If("Wi-Fi", {"10.9.0.7/16"}),
                   If("vEthernet (Nerova_ep)", {"10.244.0.2/26"})});
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string storedV4, storedV6;
    std::string wantV4, wantV6;
    std::string warning;  // a warning the case must log ("" for none)
  };
  const std::vector<Case> cases = {
      // Unset IP keeps a stored address and never re-detects it.
      {"unset keeps", {}, "10.1.1.1/24", "", "10.1.1.1/24", "",
       "Unable to confirm IPv4 address 10.1.1.1 is assigned to this host"},
      {"unset detects", {}, "", "", "10.9.0.7/16", "", ""},
      {"autodetect replaces", {{"IP", "autodetect"}}, "10.1.1.1/24", "", "10.9.0.7/16", "", ""},
      {"method", {{"IP", "autodetect"}, {"IP_AUTODETECTION_METHOD", "interface=^Ethernet$"}}, "", "", "10.0.0.5/24", "",
       ""},
      {"none keeps", {{"IP", "none"}}, "10.0.0.5/24", "", "10.0.0.5/24", "", ""},
      {"none none", {{"IP", "none"}, {"IP6", "autodetect"}}, "", "", "", "fd00::5/64", ""},
      // An explicit address takes the prefix of the interface that holds it ...
      {"explicit on host", {{"IP", "10.0.0.5"}}, "", "", "10.0.0.5/24", "", ""},
      // ... and is a host address when none does.
      {"explicit elsewhere", {{"IP", "10.3.3.3"}}, "", "", "10.3.3.3/32", "",
       "Unable to confirm IPv4 address 10.3.3.3 is assigned to this host"},
      {"explicit cidr", {{"IP", "10.3.3.3/20"}}, "", "", "10.3.3.3/20", "", ""},
      // IPv6: unset keeps what is stored, an explicit one is taken as given.
      {"v6 unset keeps", {{"IP", "none"}}, "10.0.0.5/24", "fd00::9/64", "10.0.0.5/24", "fd00::9/64", ""},
      {"v6 explicit", {{"IP", "none"}, {"IP6", "fd00::5"}}, "10.0.0.5/24", "", "10.0.0.5/24", "fd00::5/128", ""},
      {"v6 autodetect", {{"IP", "none"}, {"IP6", "autodetect"}}, "10.0.0.5/24", "", "10.0.0.5/24", "fd00::5/64", ""},
      // A failed detection keeps what is stored.
      {"failed keeps", {{"IP", "autodetect"}, {"IP_AUTODETECTION_METHOD", "interface=nothing"}}, "10.1.1.1/24", "",
       "10.1.1.1/24", "", "Autodetection of IPv4 address failed, keeping existing value: 10.1.1.1/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetEnv(c.env);
    Node node;
    node.metadata.name = "node-a";
    node.spec.bgp = NodeBGPSpec{.ipv4Address = c.storedV4, .ipv6Address = c.storedV6};
    const size_t warningsBefore = c.warning.empty() ? 0 : logs_.Count(log::Level::kWarning, c.warning);
    auto changed = ConfigureIPsAndSubnets(node, nullptr, MakeHost());
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(node.spec.bgp->ipv4Address, c.wantV4);
    EXPECT_EQ(node.spec.bgp->ipv6Address, c.wantV6);
    EXPECT_EQ(*changed, c.wantV4 != c.storedV4 || c.wantV6 != c.storedV6 || node.spec.interfaces->size() != 0);
    if (!c.warning.empty()) {
      EXPECT_EQ(logs_.Count(log::Level::kWarning, c.warning), warningsBefore + 1);
    }
  }
  EXPECT_TRUE(ExitCodes().empty());
}

// The interface list: the versions of the variables that are set, the exclusion list applied,
// sorted by name, addresses without prefix.
TEST_F(Addresses, InterfaceList) {
  interfaces_.Set({If("Wi-Fi", {"10.9.0.7/16", "fd00::7/64"}), If("Ethernet", {"10.0.0.5/24", "fd00::5/64"}),
                   If("vEthernet (Nerova_ep)", {"10.244.0.2/26"}), If("Loopback Pseudo-Interface 1", {"127.0.0.1/8"})});
  auto listed = [&](std::map<std::string, std::string> vars) {
    ResetEnv(vars);
    Node node;
    auto changed = ConfigureIPsAndSubnets(node, nullptr, MakeHost());
    EXPECT_TRUE(changed) << changed.error();
    std::string out;
    for (const auto& iface : node.spec.interfaces.value_or(std::vector<apis::internalapi::NodeInterface>{})) {
      out += iface.name + "=";
      for (const auto& address : iface.addresses.value_or(std::vector<std::string>{})) {
        out += address + ",";
      }
      out += " ";
    }
    return out;
  };
  EXPECT_EQ(listed({}), "");
  EXPECT_EQ(listed({{"IP", "autodetect"}}), "Ethernet=10.0.0.5, Wi-Fi=10.9.0.7, ");
  // IPv4 is detected (IP unset, nothing stored) but only IPv6 interfaces are listed.
  EXPECT_EQ(listed({{"IP6", "autodetect"}}), "Ethernet=fd00::5, Wi-Fi=fd00::7, ");
  EXPECT_EQ(listed({{"IP", "10.0.0.5"}, {"IP6", "fd00::5"}}), "Ethernet=10.0.0.5,fd00::5, Wi-Fi=10.9.0.7,fd00::7, ");
  EXPECT_EQ(listed({{"IP", "none"}, {"IP6", "autodetect"}}), "Ethernet=fd00::5, Wi-Fi=fd00::7, ");
}

// Failures: no address at all, a bad explicit one, an unknown method.
TEST_F(Addresses, Failures) {
  Node node;
  node.metadata.name = "node-a";
  SetEnv({{"IP", "none"}});
  auto none = ConfigureAndCheckIPAddressSubnetsErr(ctx_, *client_, node, nullptr, MakeHost());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no IPv4 or IPv6 addresses configured or detected, required for Nerova networking");

  ResetEnv({{"IP", "autodetect"}, {"IP_AUTODETECTION_METHOD", "cidr=192.168.0.0/16"}});
  auto undetected = ConfigureAndCheckIPAddressSubnetsErr(ctx_, *client_, node, nullptr, MakeHost());
  ASSERT_FALSE(undetected);
  EXPECT_EQ(undetected.error().Message(),
            "failed to configure IP addresses and subnets: failed to autodetect an IPv4 address");
  EXPECT_TRUE(ExitCodes().empty());

  // The fatal form logs and ends the process.
  auto fatal = ConfigureAndCheckIPAddressSubnets(ctx_, *client_, node, nullptr, MakeHost());
  EXPECT_FALSE(fatal);
  EXPECT_EQ(ExitCodes(), std::vector<int>{1});
  EXPECT_EQ(logs_.Count(log::Level::kError, "Failed to configure IP addresses"), 1u);

  ResetEnv({{"IP", "none"}, {"IP6", "10.0.0.5"}});
  auto wrongFamily = ConfigureIPsAndSubnets(node, nullptr, MakeHost());
  EXPECT_FALSE(wrongFamily);
  EXPECT_EQ(ExitCodes(), (std::vector<int>{1, 1}));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Environment does not contain a valid IPv6 address: IP6=10.0.0.5"));

  ResetEnv({{"IP", "bogus"}});
  EXPECT_FALSE(ConfigureIPsAndSubnets(node, nullptr, MakeHost()));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Attempt to get the local CIDR: bogus failed, bogus is invalid"));
  EXPECT_EQ(ExitCodes().size(), 3u);
}

// Another node holding the new address: with IP "autodetect" the stored address is cleared in
// etcd, with an explicit IP nothing is cleared; both fail. DISABLE_NODE_IP_CHECK skips the
// check; a node of the same name only warns; a node without BGP data is ignored.
TEST_F(Addresses, ConflictingNodes) {
  Stored("node-b", "10.0.0.5/16");
  Node noBgp;
  noBgp.metadata.name = "node-c";
  ASSERT_TRUE(client_->Nodes()->Create(ctx_, noBgp, {}));

  struct Case {
    std::string ip;
    std::string disable;
    bool fails;
    std::string storedAfter;
  };
  const std::vector<Case> cases = {
      {"autodetect", "", true, ""},
      {"10.0.0.5", "", true, "10.1.1.1/24"},
      {"autodetect", "true", false, "10.1.1.1/24"},
      // Only "true" switches the check off.
      {"autodetect", "TRUE", true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.disable);
    ResetEnv({{"IP", c.ip}, {"DISABLE_NODE_IP_CHECK", c.disable}});
    const std::string name = "self-" + std::to_string(n++);
    Node node = Stored(name, "10.1.1.1/24");
    auto changed = ConfigureAndCheckIPAddressSubnetsErr(ctx_, *client_, node, nullptr, MakeHost());
    EXPECT_EQ(static_cast<bool>(changed), !c.fails);
    if (c.fails) {
      EXPECT_EQ(changed.error().Message(), "conflicting node detected: IPv4 address conflict");
    }
    const Node after = Read(name);
    EXPECT_EQ(after.spec.bgp ? after.spec.bgp->ipv4Address : "", c.storedAfter);
  }
  EXPECT_EQ(logs_.Count(log::Level::kWarning, "Nerova node 'node-b' is already using the IPv4 address 10.0.0.5."), 3u);

  // The same name with another address only warns.
  Node self = Stored("node-a", "10.1.1.1/24");
  self.spec.bgp = NodeBGPSpec{.ipv4Address = "10.7.7.7/24"};
  const std::string changed = "IPv4 address has changed. This could happen if there are multiple nodes with the same name.";
  const size_t before = logs_.Count(log::Level::kWarning, changed);
  Conflicts same = CheckConflictingNodes(ctx_, *client_, self);
  EXPECT_FALSE(same.error);
  EXPECT_FALSE(same.v4);
  EXPECT_EQ(logs_.Count(log::Level::kWarning, changed), before + 1);

  EXPECT_TRUE(ExitCodes().empty());
}

// Only the interface list changed: a change, and the check still runs.
TEST_F(Addresses, InterfaceChangeAloneStillChecks) {
  Stored("node-b", "10.0.0.5/24");
  SetEnv({{"IP", "10.0.0.5"}, {"DISABLE_NODE_IP_CHECK", ""}});
  Node node;
  node.metadata.name = "node-a";
  node.spec.bgp = NodeBGPSpec{.ipv4Address = "10.0.0.5/24"};
  auto changed = ConfigureAndCheckIPAddressSubnetsErr(ctx_, *client_, node, nullptr, MakeHost());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Node interfaces changed"));
  EXPECT_EQ(changed.error().Message(), "conflicting node detected: IPv4 address conflict");
}

TEST_F(Addresses, PollInterval) {
  struct Case {
    std::optional<std::string> text;
    std::chrono::nanoseconds want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::chrono::seconds(60), ""},
      {"90s", std::chrono::seconds(90), ""},
      {"1m30s", std::chrono::seconds(90), ""},
      {"soon", std::chrono::seconds(60), "error parsing node IP auto-detect polling interval soon"},
      {"0s", std::chrono::seconds(60), "node IP auto-detect polling interval 0s is not positive, using 1m0s"},
      {"-5s", std::chrono::seconds(60), "node IP auto-detect polling interval -5s is not positive, using 1m0s"},
  };
  for (const Case& c : cases) {
    platform::os::FakeEnv env;
    if (c.text) {
      ASSERT_TRUE(env.Set("AUTODETECT_POLL_INTERVAL", *c.text));
    }
    EXPECT_EQ(GetMonitorPollInterval(env), c.want);
    if (!c.error.empty()) {
      EXPECT_TRUE(logs_.Logged(log::Level::kError, c.error)) << c.error;
    }
  }
}

// The monitor sees an interface change within one tick and stores the new address; it ends
// with its context.
TEST_F(Addresses, MonitorFollowsTheHost) {
  SetEnv({{"IP", "autodetect"}, {"AUTODETECT_POLL_INTERVAL", "10s"}});
  Stored("node-a", "10.0.0.5/24");
  const Host host = MakeHost();
  auto running = stdx::context::WithCancel(ctx_);
  Result<void> ended = Ok();
  std::thread monitor([&] { ended = MonitorIPAddressSubnets(running.ctx, *client_, host); });

  clock_.WaitForTimers(1);
  interfaces_.Set({If("Ethernet", {"10.0.0.6/24"})});
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(waiter_->WaitFor("Updated node IP addresses"));
  EXPECT_EQ(Read("node-a").spec.bgp->ipv4Address, "10.0.0.6/24");

  // Nothing changed: no write on the next tick.
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(waiter_->WaitFor("Checking node IP address every 10s", 2));
  running.cancel();
  monitor.join();
  EXPECT_TRUE(ended) << ended.error();
  EXPECT_EQ(waiter_->Count("Updated node IP addresses"), 1);
}

// A conflict found by the monitor ends it with the error; a missing Kubernetes node only warns.
TEST_F(Addresses, MonitorErrorsAndMissingKubernetesNode) {
  tests::k8s_apiserver::ApiServer server;
  auto url = server.StartHttp();
  ASSERT_TRUE(url) << url.error();
  tests::TempDir dir;
  SetEnv({{"IP", "autodetect"}, {"AUTODETECT_POLL_INTERVAL", "10s"},
          {"KUBECONFIG", dir.Write("kubeconfig", tests::k8s_apiserver::KubeconfigFor(*url)).string()}});
  Stored("node-a", "10.0.0.5/24");
  Stored("node-b", "10.0.0.6/24");
  const Host host = MakeHost();
  Result<void> ended = Ok();
  std::thread monitor([&] { ended = MonitorIPAddressSubnets(ctx_, *client_, host); });

  clock_.WaitForTimers(1);
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(waiter_->WaitFor("Node not in the datastore, retrying"));

  ASSERT_TRUE(server.Seed({"", "v1", "nodes"}, tests::k8s_apiserver::Json{{"metadata", {{"name", "node-a"}}}}));
  interfaces_.Set({If("Ethernet", {"10.0.0.6/24"})});
  clock_.Advance(std::chrono::seconds(10));
  monitor.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "conflicting node detected: IPv4 address conflict");
  // The conflicting autodetected address was cleared from the stored node.
  EXPECT_EQ(Read("node-a").spec.bgp, std::nullopt);
}

// The monitor's three saves of one poll all send the node as that poll read it: a node
// changed in between makes all three conflict, and the next poll, reading afresh, saves.
TEST_F(Addresses, MonitorSavesOnePollsRevision) {
  SetEnv({{"IP", "autodetect"}, {"AUTODETECT_POLL_INTERVAL", "10s"}});
  Stored("node-a", "10.0.0.5/24");
  Host host = MakeHost();
  const autodetect::Enumeration inner = host.enumeration;
  std::atomic<bool> touch = false;
  host.enumeration = [&, inner] {
    // Another writer changes the node after this poll has read it.
    if (touch.exchange(false)) {
      Node other = Read("node-a");
      other.spec.bgp->asNumber = api::numorstring::ASNumber(65009);
      EXPECT_TRUE(client_->Nodes()->Update(ctx_, other, {}));
    }
    return inner();
  };
  auto running = stdx::context::WithCancel(ctx_);
  std::thread monitor([&] { (void)MonitorIPAddressSubnets(running.ctx, *client_, host); });

  clock_.WaitForTimers(1);
  interfaces_.Set({If("Ethernet", {"10.0.0.6/24"})});
  touch = true;
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(waiter_->WaitFor("Unable to set node resource configuration, retrying...", 3));
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(waiter_->WaitFor("Updated node IP addresses"));
  running.cancel();
  monitor.join();
  EXPECT_EQ(waiter_->Count("Unable to set node resource configuration, retrying..."), 3);
  const Node after = Read("node-a");
  EXPECT_EQ(after.spec.bgp->ipv4Address, "10.0.0.6/24");
  EXPECT_EQ(after.spec.bgp->asNumber->String(), "65009");
}

}  // namespace
}  // namespace nerova::node::startup

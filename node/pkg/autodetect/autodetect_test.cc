// Address autodetection on scripted interface lists, and on a real stack in a network
// namespace of the test's own.

#include "node/pkg/autodetect/autodetect.h"

#include "node/pkg/state/state.h"
#include "platform/k8s/core/node.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace nerova::node::autodetect {
namespace {

namespace log = platform::log;

Enumeration Scripted(std::vector<EnumeratedInterface> interfaces) {
  return [interfaces] { return Result<std::vector<EnumeratedInterface>>(interfaces); };
}

EnumeratedInterface If(std::string name, std::vector<std::string> addresses) {
  return {.name = std::move(name), .addresses = std::move(addresses), .addressError = std::nullopt};
}

std::string Text(const std::optional<net::IPNet>& cidr) { return cidr ? cidr->String() : "none"; }

// A host as Windows shows one: Ethernet and Wi-Fi uplinks, a container bridge, a NAT switch,
// the node's own host endpoint, loopback and a link-local-only adapter.
std::vector<EnumeratedInterface> WindowsHost() {
  return {
      If("Loopback Pseudo-Interface 1", {"127.0.0.1/8", "::1/128"}),
      If("Ethernet 2", {"fe80::1/64", "10.1.2.3/24", "2001:db8:1::3/64"}),
      If("vEthernet (cbr0)", {"10.244.0.1/24"}),
      If("vEthernet (nat)", {"172.20.0.1/20"}),
      If("vEthernet (Nerova_ep)", {"10.244.1.2/26"}),
      If("Wi-Fi", {"169.254.7.7/16", "10.2.0.5/24"}),
      If("Isolated", {"169.254.9.9/16", "fe80::9/64"}),
  };
}

class Autodetect : public ::testing::Test {
 protected:
  void SetUp() override {
    state::SetExitHookForTest([this](int code) { exitCode_ = code; });
  }
  void TearDown() override { state::SetExitHookForTest(nullptr); }

  std::optional<net::IPNet> Detect(std::string_view method, int version,
                                   const std::vector<EnumeratedInterface>& host = WindowsHost(),
                                   const platform::k8s::core::Node* k8sNode = nullptr) {
    const Enumeration enumeration = Scripted(host);
    return AutoDetectCIDR(method, version, k8sNode, ListerOver(enumeration), enumeration);
  }

  tests::LogCapture logs_;
  std::optional<int> exitCode_;
};

// Each method on the Windows-like host: what it picks, or the line it logs when it picks
// nothing.
TEST_F(Autodetect, MethodsPickTheirAddress) {
  struct Case {
    std::string method;
    int version;
    std::string want;
    std::string line;  // the message logged when nothing is found
  };
  const std::vector<Case> cases = {
      // The walk runs from the last interface to the first: Wi-Fi comes before Ethernet 2.
      {"", 4, "10.2.0.5/24", ""},
      {"first-found", 4, "10.2.0.5/24", ""},
      {"first-found", 6, "2001:db8:1::3/64", ""},
      {"interface=Ethernet.*, Wi-Fi", 4, "10.2.0.5/24", ""},
      // Expressions are searched anywhere: "vEthernet (Nerova_ep)" matches Ethernet.* too.
      {"interface=Ethernet.*", 4, "10.244.1.2/26", ""},
      {"interface=^Ethernet.*", 4, "10.1.2.3/24", ""},
      // An empty list is one empty expression, which matches every name: the host endpoint is
      // no longer excluded.
      {"interface=", 4, "10.2.0.5/24", ""},
      {"interface=.*Nerova.*", 4, "10.244.1.2/26", ""},
      {"interface=Isolated", 4, "none", "Unable to auto-detect an IPv4 address using interface regexes [Isolated]: "
                                        "no valid IPv4 addresses found on the host interfaces"},
      {"interface=(", 4, "none", ""},
      {"cidr=10.1.0.0/16", 4, "10.1.2.3/24", ""},
      {"cidr=192.168.0.0/16 , 10.0.0.0/8", 4, "10.2.0.5/24", ""},
      {"cidr=2001:db8::/32", 6, "2001:db8:1::3/64", ""},
      {"cidr=10.0.0.0/8,bad", 4, "none", "Invalid CIDR \"bad\" for IP autodetection method: cidr=10.0.0.0/8,bad"},
      {"cidr=", 4, "none", "Invalid CIDR \"\" for IP autodetection method: cidr="},
      {"cidr=192.168.0.0/16", 4, "none", "Unable to auto-detect an IPv4 address using interface cidr 192.168.0.0/16: "
                                         "no valid IPv4 addresses found on the host interfaces"},
      {"skip-interface=Wi-.*", 4, "10.1.2.3/24", ""},
      {"skip-interface=Wi-.*,Ether.*", 4, "none", "Unable to auto-detect an IPv4 address while excluding [Wi-.* Ether.*]: "
                                                  "no valid IPv4 addresses found on the host interfaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(Text(Detect(c.method, c.version)), c.want);
    if (!c.line.empty()) {
      EXPECT_EQ(logs_.Count(log::Level::kWarning, c.line) + logs_.Count(log::Level::kError, c.line), 1u);
    }
  }
  EXPECT_EQ(exitCode_, std::nullopt);
}

// Bridges, NAT switches, the node's own host endpoint, loopback and link-local addresses are
// never chosen by first-found.
TEST_F(Autodetect, FirstFoundSkipsExcludedAndUnusable) {
  const std::vector<EnumeratedInterface> host = {
      If("vEthernet (cbr0)", {"10.244.0.1/24"}), If("vEthernet (nat)", {"172.20.0.1/20"}),
      If("vEthernet (Nerova_ep)", {"10.244.1.2/26"}), If("docker0", {"172.17.0.1/16"}),
      If("Loopback Pseudo-Interface 1", {"127.0.0.1/8"}),
      If("Ethernet", {"127.0.0.2/8", "169.254.1.1/16", "0.0.0.0/0", "224.0.0.1/4", "255.255.255.255/32", "fe80::2/64"}),
  };
  EXPECT_EQ(Detect("first-found", 4, host), std::nullopt);
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning,
                           "Unable to auto-detect an IPv4 address: no valid IPv4 addresses found on the host interfaces"));
  EXPECT_EQ(Detect("first-found", 6, host), std::nullopt);
  EXPECT_EQ(Detect("first-found", 4, {}), std::nullopt);
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Unable to auto-detect an IPv4 address: no valid host interfaces found"));
}

// kubernetes-internal-ip takes the node object's first internal address of the version, with
// the prefix of the host interface that holds it.
TEST_F(Autodetect, KubernetesInternalIp) {
  platform::k8s::core::Node node;
  node.status.addresses = {{.type = "Hostname", .address = "10.1.2.3"},
                           {.type = "InternalIP", .address = "2001:db8:1::3"},
                           {.type = "InternalIP", .address = "10.1.2.3"}};
  EXPECT_EQ(Text(Detect("kubernetes-internal-ip", 4, WindowsHost(), &node)), "10.1.2.3/24");
  EXPECT_EQ(Text(Detect("kubernetes-internal-ip", 6, WindowsHost(), &node)), "2001:db8:1::3/64");
  // Anything after the name is ignored.
  EXPECT_EQ(Text(Detect("kubernetes-internal-ip=whatever", 4, WindowsHost(), &node)), "10.1.2.3/24");

  EXPECT_EQ(Detect("kubernetes-internal-ip", 4), std::nullopt);
  EXPECT_TRUE(logs_.Logged(log::Level::kError,
                           "Cannot use method 'kubernetes-internal-ip' when not running on a Kubernetes cluster"));

  // An internal address no interface holds stays a bare address, which is no CIDR.
  node.status.addresses = {{.type = "InternalIP", .address = "10.9.9.9"}};
  EXPECT_EQ(Detect("kubernetes-internal-ip", 4, WindowsHost(), &node), std::nullopt);
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Unable to parse CIDR 10.9.9.9 : invalid CIDR address: 10.9.9.9"));
  // No internal address of the version at all.
  EXPECT_EQ(Detect("kubernetes-internal-ip", 6, WindowsHost(), &node), std::nullopt);
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Unable to parse CIDR  : invalid CIDR address: "));
  EXPECT_EQ(exitCode_, std::nullopt);
}

// Method names are case-sensitive and first-found must be exact: anything else ends the
// process.
TEST_F(Autodetect, UnknownMethodsTerminate) {
  for (const std::string method : {"KUBERNETES-INTERNAL-IP", "first-found ", "interface", "can-reach", "magic"}) {
    SCOPED_TRACE(method);
    exitCode_.reset();
    EXPECT_EQ(Detect(method, 4), std::nullopt);
    EXPECT_EQ(exitCode_, 1);
    EXPECT_TRUE(logs_.Logged(log::Level::kError, "Invalid IP autodetection method: " + method));
  }
}

// The listing walks the enumeration backwards, keeps only addresses of the versions asked
// for, leaves out an interface whose addresses cannot be read and skips an address that is no
// CIDR; the name lists select as expressions searched anywhere.
TEST_F(Autodetect, GetInterfacesFiltersAndConverts) {
  std::vector<EnumeratedInterface> host = {
      If("eth0", {"10.0.0.5/24", "fd00::5/64"}),
      If("eth1", {"not-a-cidr", "192.168.1.9/16"}),
      {.name = "eth2", .addresses = {"10.3.0.1/24"}, .addressError = Error::New("access denied")},
      If("tap0", {}),
  };
  auto both = GetInterfaces(Scripted(host), {}, {}, {4, 6});
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->size(), 3u);
  EXPECT_EQ((*both)[0].name, "tap0");
  EXPECT_TRUE((*both)[0].cidrs.empty());
  EXPECT_EQ((*both)[1].name, "eth1");
  ASSERT_EQ((*both)[1].cidrs.size(), 1u);
  // The address itself, not the network.
  EXPECT_EQ((*both)[1].cidrs[0].String(), "192.168.1.9/16");
  EXPECT_EQ((*both)[2].name, "eth0");
  ASSERT_EQ((*both)[2].cidrs.size(), 2u);
  EXPECT_EQ((*both)[2].cidrs[1].String(), "fd00::5/64");
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Cannot get interface address(es): access denied"));
  EXPECT_EQ(logs_.Count(log::Level::kWarning, "Failed to parse CIDR", "Address=\"not-a-cidr\""), 1u);

  auto six = GetInterfaces(Scripted(host), {"eth"}, {"1$"}, {6});
  ASSERT_TRUE(six);
  ASSERT_EQ(six->size(), 1u);
  EXPECT_EQ((*six)[0].name, "eth0");
  ASSERT_EQ((*six)[0].cidrs.size(), 1u);
  EXPECT_EQ((*six)[0].cidrs[0].String(), "fd00::5/64");

  auto bad = GetInterfaces(Scripted(host), {"("}, {}, {4});
  EXPECT_FALSE(bad);
  EXPECT_EQ(logs_.Count(log::Level::kWarning, "Invalid interface regex"), 1u);

  const Enumeration failing = [] { return Result<std::vector<EnumeratedInterface>>(Error::New("no netlink")); };
  auto failed = GetInterfaces(failing, {}, {}, {4});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no netlink");
  EXPECT_EQ(logs_.Count(log::Level::kWarning, "Failed to enumerate interfaces", "no netlink"), 1u);
}

TEST_F(Autodetect, GetLocalCIDR) {
  const InterfaceLister lister = ListerOver(Scripted(WindowsHost()));
  struct Case {
    std::string text;
    int version;
    std::string want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", 4, "10.1.2.3/24", ""},
      {"10.7.7.7/16", 4, "10.7.7.7/16", ""},
      {"garbage/8", 4, "garbage/8", ""},
      {"10.9.9.9", 4, "10.9.9.9", ""},
      {"2001:db8:1::3", 6, "2001:db8:1::3/64", ""},
      {"2001:db8:1::3", 4, "2001:db8:1::3", "2001:db8:1::3 is invalid"},
      {"ten", 4, "ten", "ten is invalid"},
      // Version 6 takes an IPv4 text but looks among the IPv6 addresses only.
      {"10.1.2.3", 6, "10.1.2.3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LocalCIDR got = GetLocalCIDR(c.text, c.version, lister);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.error ? got.error->Message() : "", c.error);
  }
  const InterfaceLister failing = [](const auto&, const auto&, const auto&) {
    return Result<std::vector<Interface>>(Error::New("listing failed"));
  };
  LocalCIDR failed = GetLocalCIDR("10.1.2.3", 4, failing);
  EXPECT_EQ(failed.text, "10.1.2.3");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "listing failed");
}

TEST(SplitList, CommasWithWhiteSpaceAround) {
  EXPECT_EQ(SplitList(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitList("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(SplitList(" a , b\t,c "), (std::vector<std::string>{" a", "b", "c "}));
  EXPECT_EQ(SplitList("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
}

// A namespace with links named like the exclusion list, link-local and loopback addresses and
// one uplink; the destination of can-reach lives on the uplink's subnet inside the namespace.
class AutodetectOnRealStack : public Autodetect {
 protected:
  static std::vector<std::vector<std::string>> Links() {
    return {
        {"ip", "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink0p"},
        {"ip", "link", "add", "cbr0", "type", "veth", "peer", "name", "cbr0p"},
        {"ip", "link", "add", "Nerova_ep", "type", "veth", "peer", "name", "Nerova_epp"},
        {"ip", "tuntap", "add", "dev", "docker0", "mode", "tap"},
        {"ip", "tuntap", "add", "dev", "Loopback0", "mode", "tap"},
        {"ip", "addr", "add", "10.10.0.5/24", "dev", "uplink0"},
        {"ip", "addr", "add", "169.254.3.3/16", "dev", "uplink0"},
        {"ip", "addr", "add", "2001:db8:10::5/64", "dev", "uplink0", "nodad"},
        {"ip", "addr", "add", "10.244.0.1/24", "dev", "cbr0"},
        {"ip", "addr", "add", "10.244.1.2/26", "dev", "Nerova_ep"},
        {"ip", "addr", "add", "172.17.0.1/16", "dev", "docker0"},
        {"ip", "addr", "add", "10.30.0.1/24", "dev", "Loopback0"},
        {"ip", "addr", "add", "fd00:77::1/64", "dev", "cbr0", "nodad"},
        {"ip", "link", "set", "uplink0", "up"},
        {"ip", "link", "set", "uplink0p", "up"},
    };
  }
};

TEST_F(AutodetectOnRealStack, DetectsTheUplink) {
  NEROVA_REQUIRE_NET_NAMESPACE();
  tests::InNetNamespace(Links(), [&] {
    const InterfaceLister lister = ListerOver();
    EXPECT_EQ(Text(AutoDetectCIDR("first-found", 4, nullptr, lister)), "10.10.0.5/24");
    EXPECT_EQ(Text(AutoDetectCIDR("first-found", 6, nullptr, lister)), "2001:db8:10::5/64");
    EXPECT_EQ(Text(AutoDetectCIDR("interface=cbr.*", 6, nullptr, lister)), "fd00:77::1/64");
    EXPECT_EQ(Text(AutoDetectCIDR("skip-interface=uplink.*", 4, nullptr, lister)), "none");
    // cidr= selects by address alone: the exclusion list does not apply.
    EXPECT_EQ(Text(AutoDetectCIDR("cidr=10.30.0.0/16", 4, nullptr, lister)), "10.30.0.1/24");
    EXPECT_EQ(Text(AutoDetectCIDR("interface=Loop.*", 4, nullptr, lister)), "10.30.0.1/24");
    EXPECT_EQ(Text(AutoDetectCIDR("can-reach=10.10.0.9", 4, nullptr, lister)), "10.10.0.5/24");
    EXPECT_EQ(Text(AutoDetectCIDR("can-reach=2001:db8:10::9", 6, nullptr, lister)), "2001:db8:10::5/64");
    // The loopback address chosen to reach loopback is on "lo", which holds it.
    EXPECT_EQ(Text(AutoDetectCIDR("can-reach=127.0.0.1", 4, nullptr, lister)), "127.0.0.1/8");
    // No route leaves the namespace.
    EXPECT_EQ(AutoDetectCIDR("can-reach=192.0.2.1", 4, nullptr, lister), std::nullopt);
    EXPECT_EQ(logs_.Count(log::Level::kWarning, "Unable to auto-detect IPv4 address by connecting to 192.0.2.1: "
                                                "dial udp4 192.0.2.1:80: connect: Network is unreachable"),
              1u);

    EXPECT_EQ(GetLocalCIDR("10.10.0.5", 4, lister).text, "10.10.0.5/24");
    EXPECT_EQ(GetLocalCIDR("2001:db8:10::5", 6, lister).text, "2001:db8:10::5/64");
    auto listed = lister({}, DefaultInterfaceExclusions(), {4});
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> names;
    for (const Interface& iface : *listed) {
      names.push_back(iface.name);
    }
    // Loopback0, docker0, Nerova_ep, cbr0 and their peers are excluded; "lo" is not in the list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "uplink0", "uplink0p"}));
  });
}

}  // namespace
}  // namespace nerova::node::autodetect

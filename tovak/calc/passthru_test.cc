/*
 * Sends nodes, services, pools, BGP settings, WireGuard keys and profiles through three
 * calculation nodes and compares the text of the messages that come out. The fixture puts the
 * pass-through, the profile decoder and the encapsulation resolver on one dispatcher and lets them
 * write to one sequencer, whose flushed output a recorder collects. State carries over between the
 * sends of a test, so the steps depend on their order. The encapsulation calculator is also tested
 * alone: it is built from a list of pools and asked for its flags.
 */
#include "tovak/calc/passthru.h"

#include "api/bgp_configuration.h"
#include "api/ippool.h"
#include "api/profile.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/prefix.h"
#include "platform/log/log.h"
#include "tests/support/calc/graph.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/encapsulation.h"
#include "tovak/calc/event_sequencer.h"
#include "tovak/calc/event_testing.h"
#include "tovak/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using apis::internalapi::Node;
using apis::internalapi::NodeAddress;
using apis::internalapi::NodeBGPSpec;
using backend::api::SyncStatus;
using backend::api::Update;
using eventtesting::Canonical;
using eventtesting::Recorder;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The pass-through, the profile decoder and the encapsulation resolver on one dispatcher,
// ending in a real sequencer.
class SimpleNodes : public ::testing::Test {
 protected:
  SimpleNodes() : config_(config::New()), seq_(&config_), passthru_(&seq_), decoder_(&seq_), encap_(&config_, &seq_) {
    // Set before the first flush, so that every message leaving the sequencer lands in the
    // recorder.
    seq_.SetCallback(recorder_.Handler());
    passthru_.RegisterWith(dispatcher_);
    decoder_.RegisterWith(dispatcher_);
    encap_.RegisterWith(dispatcher_);
  }

  // Applies the whole batch and then flushes once, so the messages come back in the sequencer's
  // order and not in the order of the updates. Tests that expect an empty result rely on each call
  // returning just its own messages.
  std::vector<std::string> Send(const std::vector<Update>& updates) {
    for (const Update& u : updates) {
      EXPECT_FALSE(dispatcher_.OnUpdate(u)) << "no node consumes an update";
    }
    seq_.Flush();
    return Canonical(recorder_.Take());
  }

  // Members are built in this order. The sequencer takes a pointer to the config, and the three
  // nodes below take a pointer to the sequencer, so both must stay declared ahead of their users;
  // destruction then runs the other way, nodes first.
  config::Config config_;
  EventSequencer seq_;
  Recorder recorder_;
  dispatcher::Dispatcher dispatcher_;
  DataplanePassthru passthru_;
  ProfileDecoder decoder_;
  EncapsulationResolver encap_;
};

model::ResourceKey NodeKey(std::string name) { return model::ResourceKey{.name = std::move(name), .kind = "Node"}; }

// A missing BGP section and an empty one are different inputs. The steps below pass nullopt with
// an address list, which yields an address, and an empty section without addresses, which yields
// none.
Node MakeNode(std::optional<NodeBGPSpec> bgp, std::vector<NodeAddress> addresses = {},
              stdx::sortedmap::StringMap labels = {}) {
  Node node;
  // The metadata name stays node2 even when a step stores the node under node3, so the key is what
  // tells nodes apart here.
  node.metadata.name = "node2";
  node.metadata.labels = std::move(labels);
  node.spec.bgp = std::move(bgp);
  if (!addresses.empty()) {
    node.spec.addresses = std::move(addresses);
  }
  return node;
}

TEST_F(SimpleNodes, NodeHostMetadata) {
  tests::LogCapture logs;
  const NodeBGPSpec bgp{.asNumber = api::numorstring::ASNumber(64512), .ipv4Address = "10.0.0.5/24"};
  struct Step {
    std::string name;
    Update update;
    std::vector<std::string> flushed;
  };
  const std::vector<Step> steps = {
      {"BGPAddressKeepsItsHostPart", Put(NodeKey("node2"), MakeNode(bgp, {}, {{"zone", "a"}})),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"10.0.0.5/24\" asnumber: \"64512\" labels { key: \"zone\" "
        "value: \"a\" }"}},
      {"SameAgainSendsNothing", Put(NodeKey("node2"), MakeNode(bgp, {}, {{"zone", "a"}})), {}},
      {"NewLabelSends", Put(NodeKey("node2"), MakeNode(bgp, {}, {{"zone", "a"}, {"rack", "1"}})),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"10.0.0.5/24\" asnumber: \"64512\" labels { key: \"rack\" "
        "value: \"1\" } labels { key: \"zone\" value: \"a\" }"}},
      {"InvalidBGPAddressFallsBackToInternalIP",
       Put(NodeKey("node2"), MakeNode(NodeBGPSpec{.ipv4Address = "bogus"},
                                      {{.address = "192.0.2.9", .type = "ExternalIP"},
                                       {.address = "10.0.0.7", .type = "InternalIP"},
                                       {.address = "fd00::7", .type = "InternalIP"}})),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"10.0.0.7/32\" ipv6_addr: \"fd00::7/128\""}},
      {"NoBGPSectionUsesTheAddressList",
       Put(NodeKey("node2"), MakeNode(std::nullopt, {{.address = "192.0.2.9/24", .type = "ExternalIP"}})),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"192.0.2.9/24\""}},
      {"EmptyBGPSectionRemovesASentNode", Put(NodeKey("node2"), MakeNode(NodeBGPSpec{})),
       {"HostMetadataRemove hostname: \"node2\""}},
      {"EmptyBGPSectionOfAnUnsentNodeSendsNothing", Put(NodeKey("node3"), MakeNode(NodeBGPSpec{})), {}},
      {"BackAgain", Put(NodeKey("node2"), MakeNode(bgp)),
       {"HostMetadataUpdate hostname: \"node2\" ipv4_addr: \"10.0.0.5/24\" asnumber: \"64512\""}},
      {"Deletion", Deletion(NodeKey("node2")), {"HostMetadataRemove hostname: \"node2\""}},
      {"DeletionOfAnUnknownNode", Deletion(NodeKey("node4")), {}},
  };
  // Each step is flushed by itself and builds on those before it. SameAgainSendsNothing needs the
  // identical node sent just before, and the removal needs node2 to have been announced; a node
  // that was never announced gets no remove message.
  for (const Step& step : steps) {
    EXPECT_THAT(Send({step.update}), ElementsAreArray(step.flushed)) << step.name;
  }
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Ignoring Node BGP address: not a CIDR"));
}

TEST_F(SimpleNodes, ServicesPoolsBGPAndWireguard) {
  platform::k8s::core::Service svc;
  svc.metadata.name = "web";
  svc.metadata.namespaceName = "prod";
  svc.spec.type = "LoadBalancer";
  svc.spec.clusterIPs = {"10.96.0.10", "fd00:96::10"};
  svc.spec.externalIPs = {"203.0.113.1"};
  svc.spec.loadBalancerIP = "198.51.100.1";
  // An empty protocol and lower-case "tcp" both come out as "TCP", while SCTP and UDP keep their
  // names. The ports keep the order of the spec, and a node port of 0 is not printed.
  svc.spec.ports = {{.protocol = "SCTP", .port = 9}, {.protocol = "", .port = 80, .nodePort = 30080},
                    {.protocol = "UDP", .port = 53}, {.protocol = "tcp", .port = 1}};
  // The first ingress entry has only a host name, so it adds nothing to the message's list of
  // ingress addresses.
  svc.status.loadBalancer.ingress = {{.hostname = "lb.example"}, {.ip = "198.51.100.1"}};
  const model::ResourceKey svcKey{.name = "web", .namespaceName = "prod", .kind = "KubernetesService"};

  api::BGPConfiguration bgp;
  bgp.spec.serviceClusterIPs = std::vector<api::ServiceClusterIPBlock>{{.cidr = "10.96.0.0/12"}};
  model::IPPool pool;
  pool.cidr = net::MustParseCIDR("10.65.0.0/16");
  const model::IPPoolKey poolKey{.cidr = net::PrefixFromIPNet(pool.cidr)};
  model::Wireguard wg;
  wg.publicKey = "k4";
  wg.interfaceIPv4Addr = net::MustParseIP("10.65.0.1");

  // Six updates give four messages. The BGPConfiguration named node.x is passed over because only
  // the one named "default" feeds the global config, and the NetworkSet key is not handled by
  // these nodes. The WireGuard message comes first although its update was sent fifth. The pool's
  // id is its CIDR with a dash in place of the slash.
  EXPECT_THAT(
      Send({Put(svcKey, svc), Put(model::ResourceKey{.name = "node.x", .kind = "BGPConfiguration"}, bgp),
            Put(model::ResourceKey{.name = "default", .kind = "BGPConfiguration"}, bgp), Put(poolKey, pool),
            Put(model::WireguardKey{.nodeName = "node2"}, wg),
            Put(model::ResourceKey{.name = "x", .kind = "NetworkSet"}, api::Profile{})}),
      ElementsAre("WireguardEndpointUpdate hostname: \"node2\" public_key: \"k4\" interface_ipv4_addr: \"10.65.0.1\"",
                  "IPAMPoolUpdate id: \"10.65.0.0-16\" pool { cidr: \"10.65.0.0/16\" }",
                  "GlobalBGPConfigUpdate service_cluster_cidrs: \"10.96.0.0/12\"",
                  "ServiceUpdate name: \"web\" namespace: \"prod\" type: \"LoadBalancer\" cluster_ips: \"10.96.0.10\" "
                  "cluster_ips: \"fd00:96::10\" loadbalancer_ip: \"198.51.100.1\" external_ips: \"203.0.113.1\" ports "
                  "{ Protocol: \"SCTP\" Port: 9 } ports { Protocol: \"TCP\" Port: 80 NodePort: 30080 } ports { "
                  "Protocol: \"UDP\" Port: 53 } ports { Protocol: \"TCP\" Port: 1 } loadbalancer_ingress_ips: "
                  "\"198.51.100.1\""));
  // Forwarded again when repeated: the sequencer decides what reaches the dataplane.
  EXPECT_THAT(Send({Put(poolKey, pool)}), ElementsAre("IPAMPoolUpdate id: \"10.65.0.0-16\" pool { cidr: \"10.65.0.0/16\" }"));
  // Deleting the default BGPConfiguration sends an empty GlobalBGPConfigUpdate, since that message
  // type is cleared by an update and not by a remove. The other three deletions each send a remove
  // message.
  EXPECT_THAT(Send({Deletion(svcKey), Deletion(model::ResourceKey{.name = "default", .kind = "BGPConfiguration"}),
                    Deletion(poolKey), Deletion(model::WireguardKey{.nodeName = "node2"})}),
              ElementsAre("WireguardEndpointRemove hostname: \"node2\"", "IPAMPoolRemove id: \"10.65.0.0-16\"",
                          "GlobalBGPConfigUpdate", "ServiceRemove name: \"web\" namespace: \"prod\""));
}

api::Profile ProfileWithLabels(stdx::sortedmap::StringMap labels) {
  api::Profile p;
  p.spec.labelsToApply = std::move(labels);
  return p;
}

TEST_F(SimpleNodes, ProfileDecoderNamesNamespacesAndServiceAccounts) {
  auto key = [](std::string name) { return model::ResourceKey{.name = std::move(name), .kind = "Profile"}; };
  // A service account loses the "pnsa." prefix from its labels and a namespace loses "pnns.". Keys
  // with the other kind's prefix, or with none, pass through unchanged: the service account gets
  // team=a but keeps pnns.env=prod.
  const stdx::sortedmap::StringMap labels{{"pnsa.team", "a"}, {"pnns.env", "prod"}, {"plain", "b"}};
  // After "ksa." the text up to the next dot is the namespace and the rest is the account name,
  // dots included: ksa.ns1.sa.with.dots gives ns1 and sa.with.dots. "ksa.ns1" has no account part
  // and sends nothing, as does a name with neither prefix.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"ksa.ns1.sa.with.dots",
       {"ServiceAccountUpdate id { namespace: \"ns1\" name: \"sa.with.dots\" } labels { key: \"plain\" value: \"b\" } "
        "labels { key: \"pnns.env\" value: \"prod\" } labels { key: \"team\" value: \"a\" }"}},
      {"ksa.ns1", {}},
      {"kns.ns1",
       {"NamespaceUpdate id { name: \"ns1\" } labels { key: \"env\" value: \"prod\" } labels { key: \"plain\" value: "
        "\"b\" } labels { key: \"pnsa.team\" value: \"a\" }"}},
      {"ordinary", {}},
  };
  for (const auto& [name, flushed] : cases) {
    EXPECT_THAT(Send({Put(key(name), ProfileWithLabels(labels))}), ElementsAreArray(flushed)) << name;
  }
  // Three deletions give two removes, because kns.never-sent was not announced before.
  EXPECT_THAT(Send({Deletion(key("ksa.ns1.sa.with.dots")), Deletion(key("kns.ns1")), Deletion(key("kns.never-sent"))}),
              ElementsAre("ServiceAccountRemove id { namespace: \"ns1\" name: \"sa.with.dots\" }",
                          "NamespaceRemove id { name: \"ns1\" }"));
}

model::IPPoolKey PoolKey(std::string_view cidr) {
  return model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))};
}
// Modes in this form are lower case, as in "always", while the resource form built by ResourcePool
// writes "Always". Leaving both empty makes a pool without encapsulation.
model::IPPool ModelPool(std::string_view cidr, std::string ipip, std::string vxlan) {
  model::IPPool p;
  p.cidr = net::MustParseCIDR(cidr);
  p.ipipMode = std::move(ipip);
  p.vxlanMode = std::move(vxlan);
  return p;
}

TEST_F(SimpleNodes, EncapsulationReportedFromInSyncOn) {
  // The resolver was built with a pointer to this config, so a value set now still takes effect.
  // It lets the pool without encapsulation below switch on no_encap_enabled.
  config_.ProgramClusterRoutes = "Enabled";
  // The pass-through sends the pools themselves; only the encapsulation is looked at here.
  auto Send = [this](const std::vector<Update>& updates) {
    std::vector<std::string> encap;
    // The explicit this-> reaches the fixture's method; the bare name would mean the lambda being
    // defined.
    for (std::string& text : this->Send(updates)) {
      if (text.starts_with("Encapsulation")) {
        encap.push_back(std::move(text));
      }
    }
    return encap;
  };
  // The pool is remembered though nothing is sent: the report after the in-sync status already has
  // VXLAN enabled because of it.
  EXPECT_THAT(Send({Put(PoolKey("10.65.0.0/16"), ModelPool("10.65.0.0/16", "", "always"))}), IsEmpty())
      << "nothing before the initial sync";
  dispatcher_.OnStatusUpdated(SyncStatus::kInSync);
  // An empty batch only flushes, which shows what the status change itself produced.
  EXPECT_THAT(Send({}), ElementsAre("Encapsulation vxlan_enabled: true"));
  dispatcher_.OnStatusUpdated(SyncStatus::kInSync);
  EXPECT_THAT(Send({}), IsEmpty()) << "a later in-sync reports nothing";

  const std::pair<Update, std::string> steps[] = {
      {Put(PoolKey("fd00::/64"), ModelPool("fd00::/64", "", "always")),
       "Encapsulation vxlan_enabled: true vxlan_enabled_v6: true"},
      {Put(PoolKey("fd00::/64"), ModelPool("fd00::/64", "", "always")),
       "Encapsulation vxlan_enabled: true vxlan_enabled_v6: true"},
      {Put(PoolKey("10.66.0.0/16"), ModelPool("10.66.0.0/16", "always", "always")),
       "Encapsulation ipip_enabled: true vxlan_enabled: true vxlan_enabled_v6: true"},
      {Put(PoolKey("10.67.0.0/16"), ModelPool("10.67.0.0/16", "", "")),
       "Encapsulation ipip_enabled: true vxlan_enabled: true vxlan_enabled_v6: true no_encap_enabled: true"},
      {Deletion(PoolKey("10.65.0.0/16")),
       "Encapsulation ipip_enabled: true vxlan_enabled: true vxlan_enabled_v6: true no_encap_enabled: true"},
      {Deletion(PoolKey("10.66.0.0/16")), "Encapsulation vxlan_enabled_v6: true no_encap_enabled: true"},
  };
  for (const auto& [update, flushed] : steps) {
    EXPECT_THAT(Send({update}), ElementsAre(flushed));
  }
}

Update ResourcePool(std::string cidr, std::string ipip, std::string vxlan) {
  api::IPPool pool;
  // The name is built from cidr here, before the next line moves the string away.
  pool.metadata.name = "p-" + cidr;
  pool.spec.cidr = std::move(cidr);
  pool.spec.ipipMode = std::move(ipip);
  pool.spec.vxlanMode = std::move(vxlan);
  return Put(model::ResourceKey{.name = pool.metadata.name, .kind = "IPPool"}, pool);
}

TEST(EncapsulationCalculator, StartUpPoolsAndOverrides) {
  // Declared before the calculator, because the messages checked below are logged while the
  // calculator is being constructed.
  tests::LogCapture logs;
  config::Config config = config::New();
  std::vector<model::KVPair> pools = {ResourcePool("10.65.0.0/16", "Always", ""),
                                      ResourcePool("10.66.0.0/16", "Sometimes", "Always"),
                                      ResourcePool("10.67.0.0/16", "Never", "Bad"),
                                      ResourcePool("fd00::/64", "", "CrossSubnet"),
                                      ResourcePool("10.68.0.0/16", "Never", "Never"),
                                      Put(model::ResourceKey{.name = "x", .kind = "IPPool"}, api::Profile{})};
  EncapsulationCalculator calc(&config, pools);
  EXPECT_EQ(calc.Flags(), (config::EncapsulationFlags{.IPIPEnabled = true, .VXLANEnabledV6 = true}))
      << "pools with invalid modes are left out; no-encap routes are off by default";
  int ignored = 0;
  for (const auto& line : logs.LinesAt(log::Level::kInfo)) {
    if (line.message.find(". Ignoring.") != std::string::npos) {
      ++ignored;
    }
  }
  // The three are the pools with the modes "Sometimes" and "Bad", and the IPPool key that holds a
  // Profile.
  EXPECT_EQ(ignored, 3);
  const std::vector<tests::LogCapture::Line> lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.message.find("invalid IPIPMode \"Sometimes\" for 10.66.0.0/16") != std::string::npos;
  }));

  config.ProgramClusterRoutes = "EnabledNoEncapOnly";
  config.IpInIpEnabled = false;
  config.VXLANEnabled = true;
  EXPECT_EQ(calc.Flags(), (config::EncapsulationFlags{.VXLANEnabled = true, .VXLANEnabledV6 = true, .NoEncapNeeded = true}));
}

TEST(EncapsulationCalculatorDeathTest, InvalidVXLANPoolCIDREndsTheProcess) {
  // This style runs the test binary again for the child process instead of carrying on from a bare
  // fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::Config config = config::New();
  // A prefix of 33 is longer than an IPv4 address has bits. A bad mode merely drops its pool, but
  // a CIDR that cannot be parsed on a VXLAN pool is fatal.
  std::vector<model::KVPair> pools = {ResourcePool("10.65.0.0/33", "", "Always")};
  // The constructor runs in the child process, which must exit with status 1 and write text
  // matching "Invalid CIDR" to standard error.
  EXPECT_EXIT(EncapsulationCalculator(&config, pools), ::testing::ExitedWithCode(1), "Invalid CIDR");
}

}  // namespace
}  // namespace nerova::tovak::calc

// The pod's add and delete over a real etcd, the test Kubernetes API server over HTTP with a
// bearer token, the simulated HNS and registry under a temporary simulation root, and the
// scripted IPAM plugin.
#include "cni-plugin/internal/pkg/utils/deleted_wep.h"
#include "cni-plugin/pkg/k8s/k8s.h"
#include "cni-plugin/pkg/k8s/k8s_testing.h"
#include "lib/apiconfig/config.h"
#include "lib/backend/k8s/conversion/workload_endpoint.h"
#include "lib/errors/errors.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/gofmt/rfc3339.h"
#include "lib/std/json/json.h"
#include "platform/hns/sim_state.h"
#include "platform/hns/simulator.h"
#include "platform/os/sim_root.h"
#include "platform/windows/registry.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::cni_plugin::k8s {
namespace {

namespace cni = platform::cni;
namespace hns = platform::hns;
namespace log = platform::log;
namespace apiserver = tests::k8s_apiserver;
using apis::internalapi::WorkloadEndpoint;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the Kubernetes add and delete commands end to end and checks what they leave behind. A test
// describes its call as a Request; the fixture turns that into configuration text, CNI arguments
// and process environment, and passes them on with a datastore client and a host object carrying
// the fake clock. Results are then compared with the stored workload endpoint, the simulated HNS
// and registry, the scripted IPAM plugin's calls and the captured log. Etcd is shared by a suite
// and wiped for each test, while the other fixtures are new. Faults have to be armed right before
// the call meant to meet them, because earlier calls can use them up.
const Context kCtx = Context::Background();
const apiserver::ResourceId kPods{"", "v1", "pods"};
const apiserver::ResourceId kNamespaces{"", "v1", "namespaces"};
const apiserver::ResourceId kNodes{"", "v1", "nodes"};
constexpr std::string_view kToken = "t0ken";

// The process environment a plugin process has, set for one test and put back after.
class ScopedProcessEnv {
 public:
  // Changes a variable and remembers what it held before the first change. The fixture sets
  // CNI_COMMAND in SetUp and again in Add and Del, and the value put back is still the one from
  // before the test.
  void Set(const std::string& name, const std::string& value) {
    // Without this check a second Set of the same name would save the test's own value as the
    // original.
    if (!saved_.contains(name))
      saved_[name] = platform::os::ProcessEnv().Lookup(name);
    // A failed assertion here returns from Set alone; the caller goes on with the failure
    // recorded.
    ASSERT_OK(platform::os::ProcessEnv().Set(name, value));
  }
  // A variable that did not exist before is removed again, not left behind as an empty one. Errors
  // are dropped because a destructor has no way to return them.
  ~ScopedProcessEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        (void)platform::os::ProcessEnv().Set(name, *value);
      } else {
        (void)platform::os::ProcessEnv().Unset(name);
      }
    }
  }

 private:
  // Value before the first Set, by variable name; nullopt means that the variable was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A host-local section whose store lives in the test's folder (set per fixture).
std::string& HostLocalDataDir() {
  static std::string dir;
  return dir;
}
// Reads the folder at the moment of the call, so it has to run after SetUp has filled it in.
// AnnotationTable may use it in its case array because that array is a local of the test body, not
// a static.
std::string HostLocal() {
  return R"({"type":"host-local","subnet":"usePodCidr","dataDir":")" + HostLocalDataDir() + R"("})";
}

// One plugin call as a test sees it. The defaults describe container c1 of pod web with its own
// network namespace, and a test overrides just the members that matter to it through designated
// initializers.
struct Request {
  std::string containerID = "c1";
  // A path selects the ordinary add; "none" and "container:c1" select the docker-style handling.
  std::string netns = "/var/run/netns/c1";
  std::string pod = "web";
  std::string conf{};  // extra members of the configuration, each followed by ","
  // The whole value of the "ipam" member, pasted into the configuration as raw JSON.
  std::string ipam = R"({"type":"nerova-ipam"})";
  // Becomes policy.type. With a value other than "k8s" the add does not read the pod or its
  // namespace.
  std::string policy = "k8s";
};

// Fixture for the etcd datastore. The etcd server is static and outlives the single test; the
// temporary folder, API server, simulators, clock and log capture are members and so start fresh
// for each test.
class Pod : public ::testing::Test {
 protected:
  // Runs once for Pod and once more for PodOnKubernetes, which inherits it, so the same static
  // server is started and stopped for both suites.
  static void SetUpTestSuite() { etcd_.Start(); }
  static void TearDownTestSuite() { etcd_.Stop(); }

  // The simulation root variable and the two simulators opened here name the same temporary
  // folder. The commands are not handed sim_ or registry_, so this shared folder is how the test
  // gets to see and disturb the state they work on.
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    // The server survives the previous test, and an endpoint left in it would make the next add of
    // the same pod ask for its old address.
    ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
    NEROVA_ASSERT_OK_AND_ASSIGN(client_, tests::ResourceClientOver(*etcd_.Get()));
    // The URL is known once the server has started, and ConfText writes it into the configuration,
    // so this must come before the first Add or Del.
    NEROVA_ASSERT_OK_AND_ASSIGN(url_, api_.StartHttp());
    env_.Set(std::string(platform::os::kSimulationRootVariable), root_.Path().string());
    env_.Set("CNI_PATH", "/usr/lib/cni");
    env_.Set("CNI_COMMAND", "ADD");
    NEROVA_ASSERT_OK_AND_ASSIGN(sim_, hns::SimulatedHns::Open(root_.Path().string() + "/hns"));
    NEROVA_ASSERT_OK_AND_ASSIGN(registry_, platform::windows::SimulatedRegistry::Open(root_.Path().string()));
    ipam_ = ScriptedIpam::Install();
    // Deletion stamps and retry waits follow this clock, which stands still until a test advances
    // it.
    host_.clock = &clock_;
    HostLocalDataDir() = (root_.Path() / "host-local").string();

    ASSERT_TRUE(api_.Seed(
        kNamespaces,
        {{"metadata",
          {{"name", "ns1"}, {"labels", {{"team", "a"}}}, {"annotations", nlohmann::ordered_json::object()}}}}));
    SeedPod("web", {});
    // This range differs from the 10.244.1.x addresses of the scripted plugin, so an address shows
    // which plugin assigned it: 10.244.7.x comes from host-local.
    ASSERT_TRUE(api_.Seed(kNodes, {{"metadata", {{"name", "node1"}}},
                                   {"spec", {{"podCIDR", "10.244.7.0/24"}, {"podCIDRs", {"10.244.7.0/24"}}}}}));
  }

  // Seeding a name again replaces the pod, which is how the tests change the annotations of "web".
  // The annotations start as an explicit empty object so that an empty map is not written as null.
  void SeedPod(const std::string& name, std::map<std::string, std::string> annotations) {
    nlohmann::ordered_json notes = nlohmann::ordered_json::object();
    for (const auto& [k, v] : annotations)
      notes[k] = v;
    ASSERT_TRUE(
        api_.Seed(kPods, {{"metadata",
                           {{"name", name},
                            {"namespace", "ns1"},
                            {"generateName", "web-"},
                            {"labels", {{"app", "web"}}},
                            {"annotations", notes}}},
                          {"spec",
                           {{"nodeName", "node1"},
                            {"serviceAccountName", "sa1"},
                            {"containers",
                             {{{"name", "c"},
                               {"image", "nginx"},
                               {"ports", {{{"name", "http"}, {"containerPort", 80}, {"protocol", "TCP"}}}}}}}}}}));
  }

  // Puts a new ns1 in place of the one from SetUp. The new object carries no labels, so the "team"
  // label is gone after this call.
  void SetNamespaceAnnotations(std::map<std::string, std::string> annotations) {
    nlohmann::ordered_json notes = nlohmann::ordered_json::object();
    for (const auto& [k, v] : annotations)
      notes[k] = v;
    ASSERT_TRUE(api_.Seed(kNamespaces, {{"metadata", {{"name", "ns1"}, {"annotations", notes}}}}));
  }

  // Assembles the configuration by pasting text. r.conf lands directly in front of "ipam", so it
  // must be empty or end with a comma: "mode":"vxlan", gives
  // "mtu":1410,"mode":"vxlan","ipam":{...}. The doubled braces are fmt's escapes for literal ones.
  std::string ConfText(const Request& r) const {
    return fmt::format(R"({{"cniVersion":"1.0.0","name":"nerova","type":"nerova","mtu":1410,{}"ipam":{},)"
                       R"("policy":{{"type":"{}","k8s_auth_token":"{}"}},"kubernetes":{{"k8s_api_root":"{}"}},)"
                       R"("datastore_type":"etcdv3"}})",
                       r.conf, r.ipam, r.policy, kToken, url_);
  }

  // The namespace is fixed to ns1, so the pod name alone decides which workload the call is about,
  // and the container ID which sandbox of it.
  cni::CmdArgs Args(const Request& r) const {
    return {.containerID = r.containerID,
            .netns = r.netns,
            .ifName = "eth0",
            .args = "IgnoreUnknown=1;K8S_POD_NAMESPACE=ns1;K8S_POD_NAME=" + r.pod,
            .path = "/usr/lib/cni",
            .stdinData = ConfText(r)};
  }

  // The variables the runtime gives the plugin process, as delegated plugins read them.
  void SetCniEnv(const cni::CmdArgs& args) {
    // CNI_COMMAND is missing from this group because Add and Del share these four values and set
    // the command themselves.
    env_.Set("CNI_ARGS", args.args);
    env_.Set("CNI_CONTAINERID", args.containerID);
    env_.Set("CNI_NETNS", args.netns);
    env_.Set("CNI_IFNAME", args.ifName);
  }

  // Derives the identifiers for node1 and fills in the endpoint's name, by which Stored finds it.
  // The function returns a value, so it cannot use fatal assertions: a failure is recorded and the
  // call continues with empty identifiers.
  utils::WEPIdentifiers Ids(const cni::CmdArgs& args) {
    Result<utils::WEPIdentifiers> ids = utils::GetIdentifiers(args, "node1");
    EXPECT_TRUE(ids) << ids.error();
    utils::WEPIdentifiers out = ids.value_or(utils::WEPIdentifiers{});
    out.wepName = out.CalculateWorkloadEndpointName(false).value_or("");
    return out;
  }

  Result<cni::ResultCurrent> Add(const Request& r = {}) {
    cni::CmdArgs args = Args(r);
    SetCniEnv(args);
    env_.Set("CNI_COMMAND", "ADD");
    NEROVA_TRY(types::NetConf conf, types::ParseNetConf(args.stdinData));
    const utils::WEPIdentifiers ids = Ids(args);
    std::optional<WorkloadEndpoint> stored = Stored(ids.wepName);
    // The pointer refers to the local copy above and is valid for this call only; null tells the
    // command that the pod has no endpoint.
    return CmdAddK8s(kCtx, args, conf, ids, client_, stored ? &*stored : nullptr, host_);
  }

  // Unlike Add, it does not look up the endpoint beforehand; the command gets the client and the
  // identifiers and compares container IDs with what is stored.
  Result<void> Del(const Request& r = {}) {
    cni::CmdArgs args = Args(r);
    SetCniEnv(args);
    env_.Set("CNI_COMMAND", "DEL");
    NEROVA_TRY(types::NetConf conf, types::ParseNetConf(args.stdinData));
    return CmdDelK8s(kCtx, *client_, Ids(args), args, conf, log::WithField("test", "del"), host_);
  }

  // Uses the default container c1 whatever sandbox the test added. That works because the name
  // does not depend on the container ID: after an add of c3 the same name finds the endpoint
  // holding c3.
  std::string WepName(const std::string& pod = "web") {
    Request r;
    r.pod = pod;
    return Ids(Args(r)).wepName;
  }

  // Returns nullopt for a missing endpoint. Other read errors also give nullopt but fail the test,
  // so a broken datastore cannot pass for a deleted endpoint.
  std::optional<WorkloadEndpoint> Stored(const std::string& name) {
    Result<WorkloadEndpoint> got = client_->WorkloadEndpoints()->Get(kCtx, "ns1", name, {});
    if (!got) {
      EXPECT_TRUE(errors::IsResourceDoesNotExist(got.error())) << got.error();
      return std::nullopt;
    }
    return *got;
  }

  // Takes a fresh copy of the simulator's state at each call. If the snapshot fails the list is
  // empty, but the test has already been marked as failed.
  std::vector<hns::SimEndpoint> Endpoints() {
    auto state = sim_->Snapshot();
    EXPECT_TRUE(state) << state.error();
    return state ? state->endpoints : std::vector<hns::SimEndpoint>{};
  }

  std::vector<hns::SimEndpoint> EndpointsHolding(std::string_view ip) {
    std::vector<hns::SimEndpoint> out;
    for (const hns::SimEndpoint& e : Endpoints()) {
      if (e.endpoint.ipAddress == ip)
        out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> IpamCommands() {
    std::vector<std::string> out;
    for (const IpamCall& c : ipam_->calls)
      out.push_back(c.command + (c.requestedIP.empty() ? "" : " " + c.requestedIP));
    return out;
  }

  static tests::SuiteEtcdServer etcd_;
  // Declared before the members that work in this folder, so it is destroyed after them.
  tests::TempDir root_;
  ScopedProcessEnv env_;
  // Expects the same token that ConfText and the kubeconfig of PodOnKubernetes send.
  apiserver::ApiServer api_{{.bearerToken = std::string(kToken)}};
  std::string url_;
  // Used by Add, Del and Stored alike; PodOnKubernetes replaces it to move the whole fixture to
  // the other datastore.
  std::shared_ptr<clientv3::Interface> client_;
  std::unique_ptr<hns::SimulatedHns> sim_;
  std::unique_ptr<platform::windows::SimulatedRegistry> registry_;
  ScriptedIpam* ipam_ = nullptr;
  stdx::clock::FakeClock clock_;
  // Holds a pointer to clock_, which is declared before it and therefore outlives it. Tests
  // replace its dataplane member to intercept networking.
  PodHost host_;
  // Collects over the whole test, so a count includes the messages of earlier steps.
  tests::LogCapture logs_;
};

tests::SuiteEtcdServer Pod::etcd_;

TEST_F(Pod, AddWithEtcdGivesTheResultTheEndpointAndTheDefaultDeny) {
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent result, Add());

  // Entry 0 is the host side and entry 1 the container's eth0, which is the one the address refers
  // to through its interfaceIndex. This is fatal because the entries are indexed below.
  ASSERT_EQ(result.interfaces.size(), 2u);
  const std::vector<hns::SimEndpoint> endpoints = EndpointsHolding("10.244.1.5");
  ASSERT_EQ(endpoints.size(), 1u);
  const hns::HnsEndpoint& hnsEndpoint = endpoints[0].endpoint;
  // ConfText asks for 1.0.0, yet the command returns its result in the current version; no
  // conversion has happened at this point.
  EXPECT_EQ(result.cniVersion, "1.1.0");
  // The host side's name is computed from namespace and pod, whereas the HNS endpoint is named
  // after the container and the network, "c1_nerova". The two must not be confused when comparing.
  const std::string veth =
      backend::k8s::conversion::DefaultWorkloadEndpointConverter().VethNameForWorkload("ns1", "web");
  EXPECT_EQ(result.interfaces[0].name, veth);
  EXPECT_EQ(hnsEndpoint.name, "c1_nerova");
  EXPECT_EQ(result.interfaces[0].mac, "");
  EXPECT_EQ(result.interfaces[1].name, "eth0");
  EXPECT_EQ(result.interfaces[1].mac, hnsEndpoint.macAddress);
  EXPECT_EQ(result.interfaces[1].mtu, 1410);
  EXPECT_EQ(result.interfaces[1].sandbox, "/var/run/netns/c1");
  ASSERT_EQ(result.ips.size(), 1u);
  EXPECT_EQ(result.ips[0].address, "10.244.1.5/26");
  EXPECT_EQ(result.ips[0].interfaceIndex, 1);
  EXPECT_EQ(hnsEndpoint.ipAddress, "10.244.1.5");

  // The default-deny ACL blocks a connection into the pod.
  hns::acl::Packet packet{.direction = hns::acl::Direction::kIn,
                          .protocol = hns::acl::kProtocolTcp,
                          .localAddress = *hns::acl::Ipv4Address::Parse("10.244.1.5"),
                          .remoteAddress = *hns::acl::Ipv4Address::Parse("10.244.2.9"),
                          .localPort = 80,
                          .remotePort = 40000};
  NEROVA_ASSERT_OK_AND_ASSIGN(hns::acl::Verdict verdict, sim_->Verdict(hnsEndpoint.id, packet));
  EXPECT_EQ(verdict.decision, hns::acl::Decision::kBlock);
  // The reason is checked along with the decision, so a block that did not come from a rule would
  // not satisfy the test.
  EXPECT_EQ(verdict.reason, hns::acl::Reason::kRule);

  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->metadata.name, WepName());
  EXPECT_EQ(wep->metadata.namespaceName, "ns1");
  EXPECT_EQ(wep->metadata.generateName, "web-");
  EXPECT_EQ(wep->metadata.labels.ToStdMap().at("app"), "web");
  EXPECT_EQ(wep->spec.endpoint, "eth0");
  EXPECT_EQ(wep->spec.node, "node1");
  EXPECT_EQ(wep->spec.orchestrator, "k8s");
  EXPECT_EQ(wep->spec.pod, "web");
  ASSERT_TRUE(wep->spec.ports && wep->spec.ports->size() == 1u);
  EXPECT_EQ((*wep->spec.ports)[0].name, "http");
  EXPECT_EQ((*wep->spec.ports)[0].port, 80);
  // The result keeps the /26 of the IPAM answer, while the endpoint stores the single address as a
  // /32.
  EXPECT_THAT(wep->spec.ipNetworks.value_or(std::vector<std::string>{}), ElementsAre("10.244.1.5/32"));
  EXPECT_EQ(wep->spec.serviceAccountName, "sa1");
  // One profile for the namespace and one for the service account, the latter from the pod's
  // "sa1".
  EXPECT_THAT(wep->spec.profiles.value_or(std::vector<std::string>{}), ElementsAre("kns.ns1", "ksa.ns1.sa1"));
  std::string mac = hnsEndpoint.macAddress;  // HNS writes "00-15-5D-..."; the endpoint holds "00:15:5d:..."
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& ch : mac)
    ch = ch == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Two empty strings would also compare equal below, so the MAC has to be shown to exist first.
  EXPECT_FALSE(mac.empty());
  EXPECT_EQ(wep->spec.mac, mac);
  EXPECT_EQ(wep->spec.interfaceName, veth);
  EXPECT_EQ(wep->spec.containerID, "c1");

  // The IPAM plugin was asked once, with what the add had read on its context, and the DEL of
  // the same container undoes it all.
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));
  // The lookup members show that the pod, the namespace and the clients reached the plugin through
  // the add's context.
  EXPECT_EQ(ipam_->calls[0].lookupPod, "web");
  EXPECT_EQ(ipam_->calls[0].lookupNamespace, "ns1");
  EXPECT_TRUE(ipam_->calls[0].lookupClients);
  ipam_->calls.clear();
  ASSERT_OK(Del());
  EXPECT_FALSE(Stored(WepName()));
  EXPECT_TRUE(EndpointsHolding("10.244.1.5").empty());
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Teardown processing complete."));
}

// The stored endpoint names c1 while the DEL comes for c0. The mismatch protects the endpoint and
// c1's HNS endpoint, but the IPAM plugin is still called for the old sandbox and the delete
// succeeds.
TEST_F(Pod, DelOfAForeignContainerKeepsTheEndpointButCleansUpAndReleases) {
  ASSERT_OK(Add());
  ipam_->calls.clear();
  ASSERT_OK(Del({.containerID = "c0"}));  // an older sandbox's late DEL
  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->spec.containerID, "c1");
  EXPECT_EQ(EndpointsHolding("10.244.1.5").size(), 1u);  // c1's own HNS endpoint stays
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning,
                           "CNI_CONTAINERID does not match WorkloadEndpoint ContainerID, don't delete WEP."));
}

// There was no ADD before, so neither an endpoint nor the registry key exists yet. The delete must
// create the key, store a stamp under the container ID and carry on with the release despite the
// missing endpoint.
TEST_F(Pod, DelOfADockerSandboxRecordsTheDeletionOnAFreshHostToo) {
  ASSERT_OK(Del({.netns = "none"}));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto key, registry_->OpenKey(utils::kPodDeletedKey, platform::windows::kQueryValue));
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string stamp, key->GetStringValue("c1"));
  EXPECT_FALSE(stamp.empty());
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning,
                           "WorkloadEndpoint does not exist in the datastore, moving forward with the clean up"));
}

// The deletion stamp is written before anything is torn down. When that fails, the stored
// endpoint, the HNS endpoint and the address are all still in place, so a repeated DEL finds the
// full state.
TEST_F(Pod, ARegistryFailureStopsTheDelete) {
  ASSERT_OK(Add({.netns = "none"}));
  ipam_->calls.clear();
  // Armed after the Add, because an add with netns "none" consults the same key.
  ASSERT_OK(
      registry_->AddFault({.op = platform::windows::RegistryOp::kOpen, .keyPath = std::string(utils::kPodDeletedKey)}));
  Result<void> deleted = Del({.netns = "none"});
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Failed to register pod deletion timestamp."));
  EXPECT_TRUE(Stored(WepName()));
  EXPECT_EQ(EndpointsHolding("10.244.1.5").size(), 1u);
  EXPECT_TRUE(ipam_->calls.empty());
}

TEST_F(Pod, PolicyOtherThanK8sReadsNoPodAndNamesTheNetworkAsProfile) {
  SeedPod("web", {{"cni.nerova.dev/ipAddrs", R"(["10.244.1.40"])"}, {"cni.nerova.dev/floatingIPs", R"(["1.2.3.4"])"}});
  // Leaves just the requests made by the add for the loop below.
  api_.ClearRequests();
  ASSERT_OK(Add({.policy = "none"}));
  for (const apiserver::RequestRecord& r : api_.Requests()) {
    EXPECT_THAT(r.path, ::testing::Not(HasSubstr("/pods"))) << r.method;
    EXPECT_THAT(r.path, ::testing::Not(HasSubstr("/namespaces/ns1"))) << r.method;
  }
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));  // the annotation asked for nothing
  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  ASSERT_TRUE(wep);
  EXPECT_FALSE(wep->metadata.labels.contains("app"));
  // The profile is the "name" of the configuration, in place of the namespace and service account
  // profiles.
  EXPECT_THAT(wep->spec.profiles.value_or(std::vector<std::string>{}), ElementsAre("nerova"));
  EXPECT_FALSE(wep->spec.ipNATs);
}

// The real dataplane, with what it was asked for kept and, when set, the MAC it answers replaced.
class RecordingDataplane final : public dataplane::Dataplane {
 public:
  // Lives in the test and not in the dataplane, because the dataplane is created inside the
  // command and is gone when the test looks at the values.
  struct Seen {
    std::vector<std::string> routes;
    bool skipHostRoutes = false;
  };
  // Keeps a reference to seen, which must outlive the object, but a copy of the MAC. A later
  // change of the test's variable therefore takes effect with the next dataplane created.
  RecordingDataplane(dataplane::DataplanePtr real, Seen& seen, std::string mac)
      : real_(std::move(real)), seen_(seen), mac_(std::move(mac)) {}
  Result<dataplane::Networked> DoNetworking(const Context& ctx, clientv3::Interface& client, const cni::CmdArgs& args,
                                            cni::ResultCurrent& result, const std::string& desiredHostIfName,
                                            const std::vector<net::IPNet>& routes, const WorkloadEndpoint& endpoint,
                                            const std::map<std::string, std::string>& annotations,
                                            bool skipHostRoutes) override {
    seen_.routes.clear();
    for (const net::IPNet& r : routes)
      seen_.routes.push_back(r.String());
    seen_.skipHostRoutes = skipHostRoutes;
    // The arguments are recorded before this call, so they are available even when the real
    // dataplane fails and the error is returned from here.
    NEROVA_TRY(dataplane::Networked out, real_->DoNetworking(ctx, client, args, result, desiredHostIfName, routes,
                                                             endpoint, annotations, skipHostRoutes));
    // Replaces the MAC after the real networking has succeeded, so a bad value fails the add at a
    // stage where the HNS endpoint already exists.
    if (!mac_.empty())
      out.containerMac = mac_;
    return out;
  }
  Result<void> CleanUpNamespace(const cni::CmdArgs& args) override { return real_->CleanUpNamespace(args); }

 private:
  dataplane::DataplanePtr real_;
  Seen& seen_;
  std::string mac_;
};

TEST_F(Pod, HostLocalGetsTheNodesPodCidrsAndTheRoutesOfItsSection) {
  RecordingDataplane::Seen seen;
  std::string mac;
  // The factory runs inside the command and wraps whatever the real one returns. It captures mac
  // by reference, so it picks up the value the variable has at that moment.
  host_.dataplane = [&](const types::NetConf& conf, const log::Entry& logger) -> Result<dataplane::DataplanePtr> {
    NEROVA_TRY(dataplane::DataplanePtr real, dataplane::GetDataplane(conf, logger));
    return dataplane::DataplanePtr(std::make_unique<RecordingDataplane>(std::move(real), seen, mac));
  };
  const std::string dir = HostLocalDataDir();
  // Inserts the extra members in front of the closing brace, which is why a non-empty text must
  // start with a comma.
  auto section = [&](const std::string& routes) {
    return R"({"type":"host-local","subnet":"usePodCidr","dataDir":")" + dir + R"(")" + routes + "}";
  };
  struct Case {
    std::string name;
    std::string routes;  // members after the section's own, each led by ","
    std::string conf;
    std::vector<std::string> seen;
    std::string error;
  };
  const Case cases[] = {
      {"no routes: the defaults", "", "", {"0.0.0.0/0", "::/0"}, ""},
      // Skipped here, but the real plugin refuses it.
      {"a route without dst", R"(,"routes":[{"gw":"10.244.7.1"}])", "", {}, "routes[0].dst: invalid CIDR address"},
      {"configured routes",
       R"(,"routes":[{"dst":"10.0.0.0/8"},{"dst":"fd00::/8"}])",
       "",
       {"10.0.0.0/8", "fd00::/8"},
       ""},
      {"the defaults in front",
       R"(,"routes":[{"dst":"10.0.0.0/8"}])",
       R"("include_default_routes":true,)",
       {"0.0.0.0/0", "::/0", "10.0.0.0/8"},
       ""},
      {"null routes", R"(,"routes":null)", "", {"0.0.0.0/0", "::/0"}, ""},
      {"routes that are no list",
       R"(,"routes":"10.0.0.0/8")",
       "",
       {},
       "failed to parse host-local IPAM routes section; expecting list, not: "},
      {"a dst that is no text",
       R"(,"routes":[{"dst":5}])",
       "",
       {},
       "invalid IPAM routes section; expecting 'dst' to be a string, not: 5"},
      {"a route that is no object",
       R"(,"routes":["10.0.0.0/8"])",
       "",
       {},
       "invalid IPAM routes section; expecting each route to be an object, not: \"10.0.0.0/8\""},
      {"a dst that is no CIDR", R"(,"routes":[{"dst":"10.0.0.0"}])", "", {}, "invalid CIDR address: 10.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the pod "web", so an endpoint left by one case would be passed to the next
    // add as stored.
    ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
    seen = {};
    // The position in the array makes the container ID distinct, from "c-0" on, so the cases do
    // not meet each other's HNS endpoints or host-local leases.
    Result<cni::ResultCurrent> got =
        Add({.containerID = "c-" + std::to_string(&c - cases), .conf = c.conf, .ipam = section(c.routes)});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(seen.routes, c.seen);
    EXPECT_FALSE(seen.skipHostRoutes);
    ASSERT_EQ(got->ips.size(), 1u);
    EXPECT_THAT(got->ips[0].address, ::testing::StartsWith("10.244.7."));  // from the node's pod CIDR
  }

  // A node of both families: the real plugin assigns from each.
  ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
  // Replaces node1 by one with a range of each family. Each placeholder in "ranges" is filled with
  // the CIDR of its own family, and the result lists the addresses in the order of the ranges.
  ASSERT_TRUE(api_.Seed(
      kNodes, {{"metadata", {{"name", "node1"}}}, {"spec", {{"podCIDRs", {"10.244.7.0/24", "fd00:7::/64"}}}}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(
      cni::ResultCurrent dual,
      Add({.containerID = "c-dual",
           .ipam =
               R"({"type":"host-local","ranges":[[{"subnet":"usePodCidr"}],[{"subnet":"usePodCidrIPv6"}]],"dataDir":")" +
               dir + R"("})"}));
  ASSERT_EQ(dual.ips.size(), 2u);
  EXPECT_THAT(dual.ips[0].address, ::testing::StartsWith("10.244.7."));
  EXPECT_THAT(dual.ips[1].address, ::testing::StartsWith("fd00:7::"));

  // The node's pod CIDRs as the real plugin's configuration takes them.
  struct NodeCase {
    nlohmann::ordered_json podCIDRs;
    std::string error;
  };
  // An empty list is refused before there is anything to assign from; two IPv4 ranges are refused
  // because one range per family is the limit.
  const NodeCase nodes[] = {
      {nlohmann::ordered_json::array(), "no podCidr for node node1"},
      {{"10.244.7.0/24", "10.244.8.0/24"}, "ClusterCIDR contains two ranges of the same type"},
  };
  for (const NodeCase& n : nodes) {
    SCOPED_TRACE(n.podCIDRs.dump());
    ASSERT_TRUE(api_.Seed(kNodes, {{"metadata", {{"name", "node1"}}}, {"spec", {{"podCIDRs", n.podCIDRs}}}}));
    Result<cni::ResultCurrent> got = Add({.containerID = "c-node", .ipam = section("")});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), n.error);
  }
}

TEST_F(Pod, FailureTableReleasesOnlyWhatThisAddAssigned) {
  RecordingDataplane::Seen seen;
  std::string mac;
  host_.dataplane = [&](const types::NetConf& conf, const log::Entry& logger) -> Result<dataplane::DataplanePtr> {
    NEROVA_TRY(dataplane::DataplanePtr real, dataplane::GetDataplane(conf, logger));
    return dataplane::DataplanePtr(std::make_unique<RecordingDataplane>(std::move(real), seen, mac));
  };
  // Used twice below. FailNext arms it for the next matching operation, so it has to be armed
  // again for the second use.
  const hns::HnsFault aclFault{.operation = hns::kOpHcnApplyEndpointPolicy, .message = "ACL refused"};

  // The dataplane fails: the new address goes back, the HNS endpoint stays, no workload endpoint.
  ASSERT_OK(sim_->FailNext(aclFault));
  Result<cni::ResultCurrent> got = Add();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("ACL refused"));
  // The DEL after the ADD is the command's own undo; the test has not called Del.
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD", "DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Error setting up networking"));
  EXPECT_EQ(EndpointsHolding("10.244.1.5").size(), 1u);
  EXPECT_FALSE(Stored(WepName()));

  // An unparsable MAC: released as well.
  ipam_ = ScriptedIpam::Install();
  // The real dataplane succeeds this time and the wrapper swaps in this text, so the failure comes
  // later, when the command parses the MAC.
  mac = "not-a-mac";
  got = Add();
  ASSERT_FALSE(got);
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD", "DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Error parsing container MAC"));
  EXPECT_FALSE(Stored(WepName()));
  // Empty means no replacement, so the adds below get the real MAC again.
  mac.clear();

  // A newer sandbox of a pod whose endpoint is stored reuses its address; a dataplane failure
  // then leaves the address with the pod.
  ipam_ = ScriptedIpam::Install();
  ASSERT_OK(Add({.containerID = "c0"}));
  // Armed after c0's add, which would otherwise run into the fault and store no endpoint to reuse.
  ASSERT_OK(sim_->FailNext(aclFault));
  ipam_->calls.clear();
  got = Add({.containerID = "c2"});
  ASSERT_FALSE(got);
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD 10.244.1.5"));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Leaving reused IPAM allocation(s) in place after failure"));

  // A negative start-up delay fails the add after the write; nothing is released.
  ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
  ipam_ = ScriptedIpam::Install();
  got = Add({.containerID = "c3", .conf = R"("policy_setup_timeout_seconds":-1,)"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid pod startup delay of -1");
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));
  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  // The endpoint is written before the delay is checked. It now holds the address, which is why a
  // release at this point would be wrong.
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->spec.containerID, "c3");

  // A positive one is only warned about.
  ASSERT_OK(Add({.containerID = "c4", .conf = R"("policy_setup_timeout_seconds":5,)"}));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning,
                           "Config policy_setup_timeout_seconds is not supported on Windows. Ignoring..."));
}

TEST_F(Pod, VxlanTunnelAddressAttemptsNeverFailTheAdd) {
  // This is the node in the datastore, apart from the node1 seeded into the API server. The tunnel
  // fields are read from and written to this one.
  apis::internalapi::Node node;
  node.metadata.name = "node1";
  ASSERT_TRUE(client_->Nodes()->Create(kCtx, node, {}).ok());
  // Each attempt after a failure waits a second on the fake clock.
  auto driven = [&](Request r) {
    // The add blocks on the fake clock between attempts, so it runs on a second thread while this
    // one moves the time.
    auto done = std::async(std::launch::async, [&] { return Add(r); });
    while (done.wait_for(0s) != std::future_status::ready) {
      // Advancing while no timer is armed would add seconds that nobody waits for, and the elapsed
      // time checked below would no longer be exact.
      if (clock_.ArmedTimers() > 0) {
        clock_.Advance(1s);
      } else {
        std::this_thread::yield();
      }
    }
    return done.get();
  };

  // One network per block: the configuration's name names no HNS network, so the tunnel MAC
  // is not found three times, and the add succeeds.
  const auto start = clock_.Monotonic();
  ASSERT_OK(driven({.conf = R"("mode":"vxlan",)"}));
  EXPECT_EQ(logs_.Count(log::Level::kWarning,
                        "Failed to set node's VXLAN tunnel IP, node may not receive traffic.  May retry..."),
            3u);
  EXPECT_TRUE(logs_.Logged(log::Level::kError,
                           "Failed to set node's VXLAN tunnel IP after retries, node may not receive traffic."));
  // Three failed attempts with a wait of one second after each, the last included, make 3 seconds.
  EXPECT_EQ(clock_.Monotonic() - start, std::chrono::seconds(3));
  NEROVA_ASSERT_OK_AND_ASSIGN(apis::internalapi::Node untouched, client_->Nodes()->Get(kCtx, "node1", {}));
  EXPECT_EQ(untouched.spec.ipv4VXLANTunnelAddr, "");

  // The single network carries the configuration's name: the node's tunnel fields are written.
  ASSERT_OK(Del());
  // Removes the per-block network of the first half, so the next add creates the single network
  // from scratch.
  ASSERT_OK(sim_->Mutate([](hns::SimState& s) {
    s.endpoints.clear();
    s.networks.clear();
  }));
  ASSERT_OK(driven({.containerID = "c2", .conf = R"("mode":"vxlan","windows_use_single_network":true,)"}));
  // The log still holds the three warnings of the first add; an unchanged count means that the
  // second add caused none.
  EXPECT_EQ(logs_.Count(log::Level::kWarning,
                        "Failed to set node's VXLAN tunnel IP, node may not receive traffic.  May retry..."),
            3u);
  NEROVA_ASSERT_OK_AND_ASSIGN(apis::internalapi::Node written, client_->Nodes()->Get(kCtx, "node1", {}));
  EXPECT_EQ(written.spec.ipv4VXLANTunnelAddr, "10.244.1.1");
  EXPECT_FALSE(written.spec.vxlanTunnelMACAddr.empty());
}

// Docker-style requests: the pause container's ("none") and an application container's
// ("container:<sandbox>"), against the deleted-pod record on the fake clock.
TEST_F(Pod, DockerStyleAddsAnswerFromTheRecordAndTheStoredEndpoint) {
  // The record blocks a container ID for 5 seconds after its deletion. With the DEL at second 0,
  // the ADD at second 4 is refused and the one at second 6 goes through.
  const Request pause{.netns = "none", .conf = R"("windows_pod_deletion_timestamp_timeout":5,)"};
  ASSERT_OK(Del(pause));

  clock_.Advance(4s);
  Result<cni::ResultCurrent> refused = Add(pause);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "endpoint with same ID was recently deleted");
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));  // the DEL's own release only

  clock_.Advance(2s);
  ipam_->calls.clear();
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent added, Add(pause));
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));
  EXPECT_FALSE(registry_->LoadValueForTest(utils::kPodDeletedKey, "c1"));  // pruned
  // Baseline for the requests below, which must be answered without creating another HNS endpoint.
  const size_t endpoints = Endpoints().size();

  // The sandbox is networked: a repeated ADD is answered from the endpoint and makes nothing.
  ipam_->calls.clear();
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent lookup, Add(pause));
  ASSERT_EQ(lookup.ips.size(), 1u);
  EXPECT_EQ(lookup.ips[0].address, "10.244.1.5/32");
  EXPECT_TRUE(lookup.interfaces.empty());
  EXPECT_TRUE(ipam_->calls.empty());
  EXPECT_EQ(Endpoints().size(), endpoints);

  // An application container joins the sandbox's endpoint; a second join finds it attached.
  const Request app{.containerID = "app1", .netns = "container:c1"};
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent joined, Add(app));
  EXPECT_EQ(joined.ips.at(0).address, "10.244.1.5/32");
  ASSERT_OK(Add(app));
  // The repeated ADD of the pause container does not attach anything, otherwise the count would be
  // 4.
  EXPECT_EQ(sim_->Count(hns::kOpHotAttach), 3);  // the sandbox's own, then the two joins
  EXPECT_TRUE(ipam_->calls.empty());
  EXPECT_EQ(Endpoints().size(), endpoints);

  // Without a stored endpoint there is nothing to answer with.
  ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
  Result<cni::ResultCurrent> orphan = Add({.containerID = "app2", .netns = "container:c1"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "no workload endpoint is stored for this pod: nothing to look up");
}

TEST_F(Pod, AnUnreadableDeletionStampStaysAndFailsOnlyItsOwnContainer) {
  // Stamped an hour back on the fake clock, which is old enough for the record to be pruned by the
  // next docker-style add, whichever container that is for.
  const platform::windows::RegistryValue stale{
      .data = stdx::gofmt::FormatRFC3339Local(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now() - std::chrono::hours(1)))};
  ASSERT_OK(registry_->StoreValueForTest(utils::kPodDeletedKey, "c8", stale));
  ASSERT_OK(registry_->StoreValueForTest(utils::kPodDeletedKey, "c9", {.data = "yesterday"}));

  // The add belongs to the container with the unreadable stamp, so it cannot tell how long ago the
  // deletion was and fails before the IPAM plugin is asked.
  Result<cni::ResultCurrent> failed = Add({.containerID = "c9", .netns = "none"});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(registry_->LoadValueForTest(utils::kPodDeletedKey, "c8"));  // pruned all the same
  EXPECT_TRUE(registry_->LoadValueForTest(utils::kPodDeletedKey, "c9"));   // left in place
  EXPECT_TRUE(ipam_->calls.empty());

  ASSERT_OK(Add({.containerID = "c7", .netns = "none"}));  // another container is not held up
}

TEST_F(Pod, ANewSandboxOfAStoredPod) {
  // Its addresses are asked for again, and the endpoint moves to the new sandbox.
  ASSERT_OK(Add({.containerID = "c0"}));
  ipam_->calls.clear();
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent again, Add({.containerID = "c1"}));
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD 10.244.1.5"));
  EXPECT_EQ(again.ips.at(0).address, "10.244.1.5/26");
  EXPECT_EQ(Stored(WepName())->spec.containerID, "c1");

  // Claimed by a newer sandbox meanwhile (code 101): released and failed.
  ipam_->calls.clear();
  // Queued answers are used before the plugin's default ones, so this failure meets the next ADD.
  ipam_->adds.push_back(ScriptedIpam::Fails(101, "address claimed by a newer sandbox"));
  Result<cni::ResultCurrent> claimed = Add({.containerID = "c2"});
  ASSERT_FALSE(claimed);
  ASSERT_NE(cni::FindCniError(claimed.error()), nullptr);
  // The code must survive the wrapping of the error, because the runtime is told the code and not
  // just the text.
  EXPECT_EQ(cni::FindCniError(claimed.error())->Code(), 101u);
  // A reused address stays in place after a dataplane failure, but a failed IPAM call is followed
  // by a DEL even though the address was asked for again.
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD 10.244.1.5", "DEL"));
  EXPECT_EQ(Stored(WepName())->spec.containerID, "c1");

  // A KubeVirt launcher pod never reuses: the IPAM plugin keeps a machine's address itself.
  SeedPod("virt-launcher-vm1-abcde", {});
  // SeedPod gives this pod the same labels as "web", so the name is what sets it apart as a
  // launcher pod.
  ASSERT_OK(Add({.containerID = "v0", .pod = "virt-launcher-vm1-abcde"}));
  ipam_->calls.clear();
  ASSERT_OK(Add({.containerID = "v1", .pod = "virt-launcher-vm1-abcde"}));
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));
}

// What the annotations make of the IPAM call, and the add's answer.
TEST_F(Pod, AnnotationTable) {
  const std::string p = "cni.nerova.dev/";
  // One add with the given annotations on the pod and the namespace. A case with an error is
  // checked for that text and its IPAM calls; the addresses count for successful cases only.
  struct Case {
    std::string name;
    std::map<std::string, std::string> pod;
    std::map<std::string, std::string> ns;
    Request request;
    std::string error;                   // empty: the add succeeds
    std::vector<std::string> ipam;       // the IPAM calls, each command and requested address
    std::string ipamSection;             // the first ADD's "ipam" section; empty: not checked
    std::vector<std::string> addresses;  // of the result, on success
    std::string gives{};                 // the IPAM plugin's address; empty: its default
  };
  const Case cases[] = {
      {"the pod's pools over the namespace's, the namespace's families still applying",
       {{p + "ipv4pools", R"(["pod-pool"])"}},
       {{p + "ipv4pools", R"(["ns-pool"])"}, {p + "ipv6pools", R"(["ns-v6"])"}, {p + "ipFamilies", R"(["IPv6"])"}},
       {},
       "",
       {"ADD"},
       R"({"assign_ipv4":"false","assign_ipv6":"true","ipv4_pools":["pod-pool"],"ipv6_pools":["ns-v6"],"type":"nerova-ipam"})",
       {"10.244.1.5/26"}},
      {"both families",
       {{p + "ipFamilies", R"(["IPv4","IPv6"])"}},
       {},
       {},
       "",
       {"ADD"},
       R"({"assign_ipv4":"true","assign_ipv6":"true","type":"nerova-ipam"})",
       {"10.244.1.5/26"}},
      {"an empty family list assigns neither",
       {{p + "ipFamilies", "[]"}},
       {},
       {},
       "",
       {"ADD"},
       R"({"assign_ipv4":"false","assign_ipv6":"false","type":"nerova-ipam"})",
       {"10.244.1.5/26"}},
      {"a family in lower case",
       {{p + "ipFamilies", R"(["ipv4"])"}},
       {},
       {},
       R"(error parsing ipFamilies: ["ipv4"])",
       {},
       "",
       {}},
      {"pools that are no JSON list", {{p + "ipv6pools", "ns-v6"}}, {}, {}, "json: ", {}, "", {}},
      {"pools of another IPAM type are not applied",
       {{p + "ipv4pools", R"(["pod-pool"])"}},
       {},
       {.ipam = HostLocal()},
       "",
       {},
       "",
       {"10.244.7.3/24"}},
      {"requested addresses",
       {{p + "ipAddrs", R"(["10.244.1.40","fd00::40"])"}},
       {},
       {},
       "",
       {"ADD 10.244.1.40", "ADD fd00::40"},
       "",
       {"10.244.1.40/26", "fd00::40/122"}},
      {"requested addresses with another IPAM type",
       {{p + "ipAddrs", R"(["10.244.1.40"])"}},
       {},
       {.ipam = HostLocal()},
       "ipAddrs is not compatible with configured IPAM: host-local",
       {},
       "",
       {}},
      {"addresses without IPAM, the feature off",
       {{p + "ipAddrsNoIpam", R"(["10.244.1.41"])"}},
       {},
       {},
       "requested feature is not enabled: ip_addrs_no_ipam",
       {},
       "",
       {}},
      {"addresses without IPAM with another IPAM type, the feature on",
       {{p + "ipAddrsNoIpam", R"(["10.244.1.41"])"}},
       {},
       {.conf = R"("feature_control":{"ip_addrs_no_ipam":true},)", .ipam = HostLocal()},
       "ipAddrsNoIpam is not compatible with configured IPAM: host-local",
       {},
       "",
       {}},
      {"both address annotations",
       {{p + "ipAddrs", R"(["10.244.1.40"])"}, {p + "ipAddrsNoIpam", R"(["10.244.1.41"])"}},
       {},
       {.conf = R"("feature_control":{"ip_addrs_no_ipam":true},)"},
       "can't have both annotations: 'ipAddrs' and 'ipAddrsNoIpam' in use at the same time",
       {},
       "",
       {}},
      {"floating IPs, the feature off: this add's address is released",
       {{p + "floatingIPs", R"(["1.2.3.4"])"}},
       {},
       {},
       "requested feature is not enabled: floating_ips",
       {"ADD", "DEL"},
       "",
       {}},
      {"floating IPs onto an address that is no host prefix: kept",
       {{p + "floatingIPs", R"(["1.2.3.4"])"}},
       {},
       {.conf = R"("feature_control":{"floating_ips":true},)"},
       "PodIP 10.244.1.5/26 is not a valid IPv4: Mask size is 26, not 32",
       {"ADD"},
       "",
       {}},
      {"floating IPs onto host prefixes",
       {{p + "floatingIPs", R"(["1.2.3.4"])"}},
       {},
       {.conf = R"("feature_control":{"floating_ips":true},)"},
       "",
       {"ADD"},
       "",
       {"10.244.1.5/32"},
       "10.244.1.5/32"},
      {"a floating IP of a family the pod has no address of: released",
       {{p + "floatingIPs", R"(["fd00::99"])"}},
       {},
       {.conf = R"("feature_control":{"floating_ips":true},)"},
       "floating IP fd00::99 has no IPv6 address of the pod to map onto",
       {"ADD", "DEL"},
       "",
       {},
       "10.244.1.5/32"},
      {"floating IPs that are no JSON list: released",
       {{p + "floatingIPs", "1.2.3.4"}},
       {},
       {.conf = R"("feature_control":{"floating_ips":true},)"},
       "failed to parse '1.2.3.4' as JSON",
       {"ADD", "DEL"},
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pod and container are the same in most cases. An endpoint left from the previous one would
    // turn the plain "ADD" into a request for the old address.
    ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
    ASSERT_OK(sim_->Mutate([](hns::SimState& s) {
      s.endpoints.clear();
      s.networks.clear();
    }));
    SeedPod("web", c.pod);
    SetNamespaceAnnotations(c.ns);
    ipam_ = ScriptedIpam::Install();
    if (!c.gives.empty())
      ipam_->adds.push_back(ScriptedIpam::Gives(c.gives));
    Result<cni::ResultCurrent> got = Add(c.request);
    // Checked before the branch on the error, because failing cases also state whether the address
    // was released.
    EXPECT_EQ(IpamCommands(), c.ipam);
    if (!c.ipamSection.empty() && !ipam_->calls.empty()) {
      // nlohmann::json sorts object keys, so the expected text lists them alphabetically whatever
      // order the command wrote them in.
      EXPECT_EQ(nlohmann::json::parse(ipam_->calls[0].stdinData)["ipam"].dump(), c.ipamSection);
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> addresses;
    for (const cni::IPConfig& ip : got->ips)
      addresses.push_back(ip.address);
    EXPECT_EQ(addresses, c.addresses);
    // Reached by successful cases only. The mapping stores the pod's address without the /32 it
    // was assigned with.
    if (c.pod.contains(p + "floatingIPs")) {
      std::optional<WorkloadEndpoint> wep = Stored(WepName());
      ASSERT_TRUE(wep && wep->spec.ipNATs);
      ASSERT_EQ(wep->spec.ipNATs->size(), 1u);
      EXPECT_EQ((*wep->spec.ipNATs)[0].internalIP, "10.244.1.5");
      EXPECT_EQ((*wep->spec.ipNATs)[0].externalIP, "1.2.3.4");
    }
  }
}

// The annotation's list ends up unchanged in the endpoint's spoofing exception, without a feature
// switch in the configuration.
TEST_F(Pod, SourcePrefixesReachTheEndpoint) {
  SeedPod("web", {{"cni.nerova.dev/allowedSourcePrefixes", R"(["172.16.0.0/16"])"}});
  ASSERT_OK(Add());
  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  ASSERT_TRUE(wep);
  EXPECT_THAT(wep->spec.allowSpoofedSourcePrefixes.value_or(std::vector<std::string>{}), ElementsAre("172.16.0.0/16"));
}

// The Kubernetes datastore: endpoints are the pods' own annotations.
class PodOnKubernetes : public Pod {
 protected:
  // Runs the base set-up first because the kubeconfig needs the API server's URL, then swaps the
  // client. The configuration text still says "etcdv3"; the client handed to the commands is what
  // decides where endpoints go.
  void SetUp() override {
    Pod::SetUp();
    // A skip or fatal failure in the base returns from the base alone, so it has to be checked
    // here before its members are used.
    if (IsSkipped() || HasFatalFailure())
      return;
    const std::string kubeconfig =
        root_
            .Write("kubeconfig", fmt::format("apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                                             "    server: {}\ncontexts:\n- name: x\n  context:\n    cluster: c\n"
                                             "    user: u\nusers:\n- name: u\n  user:\n    token: {}\n"
                                             "current-context: x\n",
                                             url_, kToken))
            .string();
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = std::string(apiconfig::kKubernetes);
    config.spec.kubeConfig.kubeconfig = kubeconfig;
    NEROVA_ASSERT_OK_AND_ASSIGN(client_, clientv3::New(config));
  }
};

TEST_F(PodOnKubernetes, AddPatchesThePodAndStoresNoEndpoint) {
  api_.ClearRequests();
  ASSERT_OK(Add());
  std::vector<apiserver::RequestRecord> patches;
  for (const apiserver::RequestRecord& r : api_.Requests()) {
    if (r.method == "PATCH")
      patches.push_back(r);
  }
  // Storing the endpoint must take a single write, and that goes to the pod's status subresource.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/api/v1/namespaces/ns1/pods/web/status");
  EXPECT_EQ(patches[0].contentType, "application/strategic-merge-patch+json");
  EXPECT_EQ(patches[0].body,
            R"({"metadata":{"annotations":{"cni.nerova.dev/containerID":"c1","cni.nerova.dev/podIP":"10.244.1.5/32",)"
            R"("cni.nerova.dev/podIPs":"10.244.1.5/32"}}})");
  // SetUp emptied etcd, so a key found here could only have been written during this test.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto keys, etcd_.Get()->EtcdctlOk({"get", "", "--from-key", "--keys-only"}));
  EXPECT_EQ(keys, "");
}

TEST_F(PodOnKubernetes, DelRetriesFiveConflictsAndGivesUpOnTheSixth) {
  ASSERT_OK(Add());
  const apiserver::FaultResponse conflict{.code = 409, .reason = "Conflict", .message = "the object has been modified"};
  // Armed after the Add, which stores its endpoint with a pod patch too and would use up one of
  // the conflicts. The first try and four retries fail, and the sixth try succeeds, which gives
  // five retry messages.
  api_.FailNext({.verb = "patch", .resource = "pods"}, conflict, 5);
  ipam_->calls.clear();
  ASSERT_OK(Del());
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Endpoint was modified before it could be deleted.  Retrying..."), 5u);
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));

  ASSERT_OK(Add());
  // One conflict more fails the first try and all five retries, so the delete gives up.
  api_.FailNext({.verb = "patch", .resource = "pods"}, conflict, 6);
  ipam_->calls.clear();
  Result<void> failed = Del();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith("error deleting endpoint: endpoint was modified before it could be deleted: "));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Endpoint was modified before it could be deleted.  Giving up."));
  // Giving up comes before the clean-up, so the address and the HNS endpoint stay with the
  // endpoint that is still stored.
  EXPECT_TRUE(ipam_->calls.empty());
  EXPECT_EQ(EndpointsHolding("10.244.1.6").size(), 1u);  // the second ADD's address, not cleaned up
}

TEST_F(PodOnKubernetes, AFailedEndpointWriteReleasesTheAddress) {
  // In this datastore the endpoint write is the pod patch, so this fails the add after networking
  // is done. Nothing stored holds the address, hence the release, while the HNS endpoint stays as
  // after a dataplane failure.
  api_.FailNext({.verb = "patch", .resource = "pods"},
                {.code = 500, .reason = "InternalError", .message = "etcd down"});
  Result<cni::ResultCurrent> got = Add();
  ASSERT_FALSE(got);
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Error creating/updating endpoint in datastore."));
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD", "DEL"));
  EXPECT_EQ(EndpointsHolding("10.244.1.5").size(), 1u);
}

}  // namespace
}  // namespace nerova::cni_plugin::k8s

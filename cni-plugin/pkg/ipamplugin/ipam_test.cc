// The IPAM plugin's ADD and DEL over a real etcd, the IPAM engine and the test Kubernetes API
// server, in process and as the runtime runs the plugin.

#include "cni-plugin/pkg/ipamplugin/ipam.h"

#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "lib/backend/api/client.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/gotime.h"
#include "platform/cni/error.h"
#include "platform/os/file_lock.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::cni_plugin::ipamplugin {
namespace {

namespace cni = platform::cni;
namespace fs = std::filesystem;
using tests::k8s_apiserver::Json;
using namespace std::chrono_literals;

const tests::k8s_apiserver::ResourceId kPods{"", "v1", "pods"};
const tests::k8s_apiserver::ResourceId kNamespaces{"", "v1", "namespaces"};
const tests::k8s_apiserver::ResourceId kVMIs{"kubevirt.io", "v1", "virtualmachineinstances"};
const tests::k8s_apiserver::ResourceId kVMs{"kubevirt.io", "v1", "virtualmachines"};

// The marker lives in the test's own folder for the whole process.
const tests::TempDir& PathsDir() {
  static const tests::TempDir* dir = [] {
    auto* made = new tests::TempDir();
    utils::FixedPaths paths;
    paths.ipamUpgradedFile = (*made / "run" / "cni" / "ipam_upgraded").string();
    paths.ipamLockFile = (*made / "default-lock" / "ipam.lock").string();
    utils::SetPathsForTest(paths);
    return made;
  }();
  return *dir;
}

class IpamOps : public ::testing::Test {
 protected:
  void SetUp() override {
    PathsDir();
    NEROVA_REQUIRE_ETCD();
    auto etcd = tests::EtcdServer::Start();
    ASSERT_TRUE(etcd) << etcd.error();
    etcd_ = std::move(*etcd);
    auto client = tests::ResourceClientOver(*etcd_);
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
    auto url = api_.StartHttp();
    ASSERT_TRUE(url) << url.error();
    kubeconfig_ = utils::WriteKubeconfig(dir_, *url);
    StoreIPAMConfig(true);
    apis::internalapi::Node node;
    node.metadata.name = "node-1";
    auto created = client_->Nodes()->Create(ctx_, node, {});
    ASSERT_FALSE(created.error) << *created.error;
    AddPool("pool4", "10.65.0.0/16", 26);
    AddPool("pool6", "fd00:65::/48", 122);
    ASSERT_TRUE(api_.Seed(kNamespaces, {{"metadata", {{"name", "ns1"}, {"labels", {{"team", "a"}}}}}}));
    SeedPod("web-0");
  }
  void TearDown() override {
    if (etcd_ != nullptr && !HasFailure()) {
      EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*Backend()));
    }
  }

  backend::api::ClientSharedPtr Backend() {
    return dynamic_cast<backend::api::BackendAccessor*>(client_.get())->Backend();
  }
  // The engine's configuration record and the IPAMConfiguration resource "default".
  void StoreIPAMConfig(bool strict, std::optional<std::string> persistence = std::nullopt) {
    backend::model::IPAMConfig model;
    model.strictAffinity = strict;
    model.autoAllocateBlocks = true;
    backend::model::KVPair kv{.key = backend::model::IPAMConfigKey{}, .value = backend::model::Value::Make(model)};
    auto existingModel = Backend()->Get(ctx_, kv.key, "");
    if (existingModel) {
      backend::model::KVPair update = kv;
      update.revision = existingModel->revision;
      ASSERT_TRUE(Backend()->Update(ctx_, update));
    } else {
      ASSERT_TRUE(Backend()->Create(ctx_, kv));
    }
    api::IPAMConfiguration config;
    config.metadata.name = "default";
    config.spec.strictAffinity = strict;
    config.spec.autoAllocateBlocks = true;
    config.spec.kubeVirtVMAddressPersistence = persistence;
    auto existing = client_->IPAMConfiguration()->Get(ctx_, "default", {});
    if (existing) {
      existing->spec = config.spec;
      auto updated = client_->IPAMConfiguration()->Update(ctx_, *existing, {});
      ASSERT_FALSE(updated.error) << *updated.error;
    } else {
      auto created = client_->IPAMConfiguration()->Create(ctx_, config, {});
      ASSERT_FALSE(created.error) << *created.error;
    }
  }
  void AddPool(const std::string& name, const std::string& cidr, int64_t blockSize) {
    api::IPPool pool;
    pool.metadata.name = name;
    pool.spec.cidr = cidr;
    pool.spec.blockSize = blockSize;
    pool.spec.vxlanMode = "Never";
    pool.spec.ipipMode = "Never";
    auto created = client_->IPPools()->Create(ctx_, pool, {});
    ASSERT_FALSE(created.error) << *created.error;
  }
  void SeedPod(const std::string& name, Json owners = Json::array(), Json labels = Json::object()) {
    ASSERT_TRUE(api_.Seed(kPods, {{"metadata",
                                   {{"name", name},
                                    {"namespace", "ns1"},
                                    {"ownerReferences", owners},
                                    {"labels", labels}}},
                                  {"spec", {{"containers", Json::array()}}}}));
  }

  // The network configuration: etcd, node "node-1", the lock in the test's folder.
  std::string Conf(const std::string& ipam = R"({"type":"nerova-ipam"})", const std::string& extra = "") const {
    return R"({"cniVersion":"1.0.0","name":"net1","type":"nerova","datastore_type":"etcdv3","etcd_endpoints":")" +
           etcd_->Endpoint() + R"(","nodename":"node-1","ipam_lock_file":")" + (dir_ / "lock" / "ipam.lock").string() +
           R"(","kubernetes":{"kubeconfig":")" + kubeconfig_ + R"("},"ipam":)" + ipam + extra + "}";
  }
  static std::string PodArgs(const std::string& pod, const std::string& more = "") {
    return "IgnoreUnknown=1;K8S_POD_NAMESPACE=ns1;K8S_POD_NAME=" + pod + more;
  }
  cni::CmdArgs Args(const std::string& container, const std::string& cniArgs, std::string conf = "") const {
    return cni::CmdArgs{.containerID = container,
                        .netns = "/var/run/netns/" + container,
                        .ifName = "eth0",
                        .args = cniArgs,
                        .path = "/opt/cni/bin",
                        .stdinData = conf.empty() ? Conf() : std::move(conf)};
  }
  Result<cni::ResultCurrent> AddOk(const cni::CmdArgs& args, const Context& ctx = Context::Background()) {
    NEROVA_TRY(cni::AnyResult result, Add(ctx, args));
    EXPECT_EQ(cni::ResultVersion(result), "1.0.0") << "the configuration's version";
    return cni::ToCurrentResult(result);
  }
  std::vector<std::string> ByHandle(const std::string& handle) {
    auto ips = client_->IPAM()->IPsByHandle(ctx_, handle);
    std::vector<std::string> out;
    if (ips) {
      for (const net::IP& ip : *ips) out.push_back(ip.String());
    }
    return out;
  }
  backend::model::AllocationAttribute Attr(const std::string& address) {
    auto attr = client_->IPAM()->GetAssignmentAttributes(ctx_, net::MustParseIP(address));
    EXPECT_TRUE(attr) << address << ": " << attr.error();
    return attr.value_or(backend::model::AllocationAttribute{});
  }
  // The handles that hold addresses, the reserved one left out.
  std::set<std::string> Handles() {
    auto listed = etcd_->EtcdctlOk({"get", "--prefix", "--keys-only", "/nerova/ipam/v2/handle/"});
    std::set<std::string> out;
    EXPECT_TRUE(listed) << listed.error();
    std::istringstream lines(listed.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      constexpr std::string_view kRoot = "/nerova/ipam/v2/handle/";
      if (line.starts_with(kRoot) && line != std::string(kRoot) + "windows-reserved-ipam-handle") {
        out.insert(line.substr(kRoot.size()));
      }
    }
    return out;
  }
  std::string IpamBinary() {
    const fs::path link = dir_ / "bin" / "nerova-ipam";
    if (!fs::exists(link)) {
      fs::create_directories(link.parent_path());
      fs::create_symlink(NEROVA_WINDOWS_BINARY, link);
    }
    return link.string();
  }
  tests::ProcessResult RunIpam(const std::string& command, const std::string& container, const std::string& cniArgs,
                               const std::string& conf) {
    return utils::RunPlugin({IpamBinary()},
                            utils::CniEnv(command, {"CNI_CONTAINERID=" + container, "CNI_ARGS=" + cniArgs}), conf);
  }

  const Context ctx_ = Context::Background();
  tests::TempDir dir_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  std::shared_ptr<clientv3::Interface> client_;
  tests::k8s_apiserver::ApiServer api_;
  std::string kubeconfig_;
};

// Automatic assignment: the pod's IPv4 address from a new block whose first three and last
// addresses are reserved for the host; DEL gives it back; DEL again finds nothing.
TEST_F(IpamOps, AutomaticAssignmentReservesTheBlockEndsAndDelReleases) {
  auto result = AddOk(Args("c1", PodArgs("web-0")));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->ips.size(), 1u);
  const std::string address = result->ips[0].address;
  EXPECT_TRUE(address.starts_with("10.65.") && address.ends_with("/26")) << address;
  ASSERT_EQ(result->routes.size(), 1u);
  EXPECT_EQ(result->routes[0].dst, address);

  const std::string ip = address.substr(0, address.find('/'));
  EXPECT_EQ(ByHandle("net1.c1"), std::vector<std::string>{ip});
  const backend::model::AllocationAttribute attr = Attr(ip);
  ASSERT_TRUE(attr.activeOwnerAttrs);
  EXPECT_EQ(attr.activeOwnerAttrs->at("node"), "node-1");
  EXPECT_EQ(attr.activeOwnerAttrs->at("pod"), "web-0");
  EXPECT_EQ(attr.activeOwnerAttrs->at("namespace"), "ns1");
  EXPECT_TRUE(stdx::gofmt::ParseTimeString(attr.activeOwnerAttrs->at("timestamp")));

  // The block as etcd holds it: ordinals 0, 1, 2 and 63 under the reserved handle.
  const net::IPNet block = *net::ParseCIDR(address)->net.Network();
  const std::string base = block.ip.String();
  for (int ordinal : {0, 1, 2, 63}) {
    const std::string reserved = block.NthIP(ordinal).String();
    const backend::model::AllocationAttribute r = Attr(reserved);
    EXPECT_EQ(r.handleID.value_or(""), "windows-reserved-ipam-handle") << reserved;
    ASSERT_TRUE(r.activeOwnerAttrs) << reserved;
    EXPECT_EQ(r.activeOwnerAttrs->at("note"), "windows host rsvd");
  }
  auto stored = etcd_->EtcdctlOk({"get", "--print-value-only",
                                  "/nerova/ipam/v2/assignment/ipv4/block/" + base + "-26"});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_NE(stored->find("windows-reserved-ipam-handle"), std::string::npos) << *stored;
  EXPECT_NE(stored->find("windows host rsvd"), std::string::npos) << *stored;
  EXPECT_EQ(Handles(), (std::set<std::string>{"net1.c1"}));

  tests::LogCapture logs;
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("web-0"))));
  EXPECT_TRUE(ByHandle("net1.c1").empty());
  EXPECT_TRUE(Handles().empty());
  // Nothing left: both releases find their handle missing, and DEL still succeeds.
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("web-0"))));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Asked to release address but it doesn't exist. Ignoring"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kDebug, "Asked to release address but it doesn't exist. Ignoring"));
}

// The CNI_ARGS texts of the two families, as a table: only "false" turns IPv4 off and only
// "true" turns IPv6 on; asking for nothing succeeds with nothing.
TEST_F(IpamOps, FamilyCountsFollowTheExactTexts) {
  struct Case {
    std::string ipam;
    int v4;
    int v6;
  };
  const std::vector<Case> cases = {
      {R"({"type":"nerova-ipam"})", 1, 0},
      {R"({"type":"nerova-ipam","assign_ipv4":"false"})", 0, 0},
      {R"({"type":"nerova-ipam","assign_ipv4":"False"})", 1, 0},
      {R"({"type":"nerova-ipam","assign_ipv4":"no"})", 1, 0},
      {R"({"type":"nerova-ipam","assign_ipv6":"True"})", 1, 0},
      {R"({"type":"nerova-ipam","assign_ipv6":"true"})", 1, 1},
      {R"({"type":"nerova-ipam","assign_ipv4":"false","assign_ipv6":"true"})", 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ipam);
    const std::string container = "f" + std::to_string(n++);
    auto result = AddOk(Args(container, PodArgs("web-0"), Conf(c.ipam)));
    ASSERT_TRUE(result) << result.error();
    int v4 = 0;
    int v6 = 0;
    for (const auto& ip : result->ips) (ip.address.find(':') == std::string::npos ? v4 : v6)++;
    EXPECT_EQ(v4, c.v4);
    EXPECT_EQ(v6, c.v6);
    EXPECT_EQ(result->routes.size(), result->ips.size());
    if (c.v6 == 1) {
      EXPECT_TRUE(result->ips.back().address.ends_with("/122")) << result->ips.back().address;
    }
    ASSERT_TRUE(Del(ctx_, Args(container, PodArgs("web-0"), Conf(c.ipam))));
  }
  EXPECT_TRUE(Handles().empty());
}

// With one network, a host keeps to one block: a full block gives the engine's block-limit
// error. When both families are wanted and no IPv4 address comes (the only block of the pool is
// another host's), the IPv6 address is given back and the IPv4 shortfall returned. Strict
// affinity off: the engine refuses.
TEST_F(IpamOps, SingleNetworkStopsAtOneBlockAndOneSidedAssignmentsAreUndone) {
  AddPool("small", "10.70.0.0/24", 29);
  const std::string single = R"({"type":"nerova-ipam","ipv4_pools":["small"]})";
  const std::string extra = R"(,"windows_use_single_network":true)";
  // A /29 keeps 4 of its 8 addresses for the host.
  for (int i = 0; i < 4; ++i) {
    auto result = AddOk(Args("s" + std::to_string(i), PodArgs("web-0"), Conf(single, extra)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ips[0].address.starts_with("10.70.0.")) << result->ips[0].address;
  }
  auto full = Add(ctx_, Args("s4", PodArgs("web-0"), Conf(single, extra)));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "cannot allocate new block due to per host block limit");
  EXPECT_TRUE(ByHandle("net1.s4").empty());

  AddPool("tiny", "10.71.0.0/29", 29);
  apis::internalapi::Node other;
  other.metadata.name = "node-2";
  ASSERT_FALSE(client_->Nodes()->Create(ctx_, other, {}).error);
  ipam::AutoAssignResult taken = client_->IPAM()->AutoAssign(
      ctx_, {.num4 = 1, .handleID = std::string("other"), .hostname = "node-2",
             .ipv4Pools = {*net::ParseCIDR("10.71.0.0/29")->net.Network()},
             .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)});
  ASSERT_FALSE(taken.error) << *taken.error;
  const std::string both = R"({"type":"nerova-ipam","ipv4_pools":["tiny"],"assign_ipv6":"true"})";
  tests::LogCapture logs;
  auto oneSided = Add(ctx_, Args("s5", PodArgs("web-0"), Conf(both)));
  ASSERT_FALSE(oneSided);
  EXPECT_TRUE(oneSided.error().Message().starts_with(
      "failed to request IPv4 addresses: Assigned 0 out of 1 requested IPv4 addresses"))
      << oneSided.error();
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo,
                          "Assigned IPv6 addresses but failed to assign IPv4 addresses. Releasing 1 IPv6 addresses"));
  EXPECT_TRUE(ByHandle("net1.s5").empty()) << "the IPv6 address went back";
  EXPECT_EQ(Handles(), (std::set<std::string>{"net1.s0", "net1.s1", "net1.s2", "net1.s3", "other"}));

  StoreIPAMConfig(false);
  auto refused = Add(ctx_, Args("s6", PodArgs("web-0")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "global strict affinity should not be false for Windows node");
  StoreIPAMConfig(true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Del(ctx_, Args("s" + std::to_string(i), PodArgs("web-0"))));
  ASSERT_TRUE(client_->IPAM()->ReleaseByHandle(ctx_, "other"));
  EXPECT_TRUE(Handles().empty());
}

// When the engine fails on IPv6 after it assigned IPv4, its error is returned as it is and the
// IPv4 address stays assigned (a later DEL of the sandbox releases it).
TEST_F(IpamOps, AnEngineErrorLeavesTheOtherFamilyAssigned) {
  const std::string conf = Conf(R"({"type":"nerova-ipam","assign_ipv6":"true","ipv6_pools":["fd00:99::/64"]})");
  auto failed = Add(ctx_, Args("k1", PodArgs("web-0"), conf));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the given pool (fd00:99::/64) does not exist, or is not enabled");
  const std::vector<std::string> kept = ByHandle("net1.k1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("10.65.")) << kept[0];
  ASSERT_TRUE(Del(ctx_, Args("k1", PodArgs("web-0"), conf)));
  EXPECT_TRUE(Handles().empty());
}

// An explicit address comes back with a full-length mask, from a block that keeps nothing for
// the host.
TEST_F(IpamOps, ExplicitAddressesHaveFullMasksAndNoReservations) {
  auto v4 = AddOk(Args("e1", PodArgs("web-0", ";IP=10.65.200.9")));
  ASSERT_TRUE(v4) << v4.error();
  ASSERT_EQ(v4->ips.size(), 1u);
  EXPECT_EQ(v4->ips[0].address, "10.65.200.9/32");
  ASSERT_EQ(v4->routes.size(), 1u);
  EXPECT_EQ(v4->routes[0].dst, "10.65.200.9/32");
  EXPECT_FALSE(client_->IPAM()->GetAssignmentAttributes(ctx_, net::MustParseIP("10.65.200.0")))
      << "no reservation in a block an explicit request made";
  // The family settings and pool lists play no part.
  auto v6 = AddOk(Args("e2", PodArgs("web-1", ";IP=fd00:65::77"),
                       Conf(R"({"type":"nerova-ipam","assign_ipv4":"false","ipv4_pools":["nope"]})")));
  ASSERT_TRUE(v6) << v6.error();
  ASSERT_EQ(v6->ips.size(), 1u);
  EXPECT_EQ(v6->ips[0].address, "fd00:65::77/128");
  EXPECT_EQ(ByHandle("net1.e2"), std::vector<std::string>{"fd00:65::77"});
  EXPECT_EQ(Attr("fd00:65::77").activeOwnerAttrs->at("pod"), "web-1");
  ASSERT_TRUE(Del(ctx_, Args("e1", PodArgs("web-0"))));
  ASSERT_TRUE(Del(ctx_, Args("e2", PodArgs("web-1"))));
  EXPECT_TRUE(Handles().empty());
}

// An address an earlier sandbox of the same pod holds moves to the new sandbox with the new
// attributes; one of another pod, of a VM handle, or asked for without a pod stays where it is.
TEST_F(IpamOps, ExplicitAddressTransfersOnlyFromAnEarlierSandboxOfThePod) {
  const std::string ip = "10.65.201.4";
  ASSERT_TRUE(AddOk(Args("old", PodArgs("web-0", ";IP=" + ip))));
  const std::string before = Attr(ip).activeOwnerAttrs->at("timestamp");
  auto moved = AddOk(Args("new", PodArgs("web-0", ";IP=" + ip)));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->ips[0].address, ip + "/32");
  EXPECT_EQ(ByHandle("net1.new"), std::vector<std::string>{ip});
  EXPECT_TRUE(ByHandle("net1.old").empty());
  const backend::model::AllocationAttribute attr = Attr(ip);
  EXPECT_EQ(attr.handleID.value_or(""), "net1.new");
  EXPECT_EQ(attr.activeOwnerAttrs->at("pod"), "web-0");
  EXPECT_GE(attr.activeOwnerAttrs->at("timestamp"), before);

  // Another pod.
  auto other = Add(ctx_, Args("x1", PodArgs("web-1", ";IP=" + ip)));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with("address " + ip +
                                                  " is already allocated and cannot be transferred to this pod: "))
      << other.error();
  EXPECT_TRUE(errors::IsResourceAlreadyExists(other.error())) << "the assignment's error stays reachable";
  EXPECT_EQ(ByHandle("net1.new"), std::vector<std::string>{ip});

  // Without a pod: the assignment's error itself.
  auto noPod = Add(ctx_, Args("x2", "", Conf()));
  ASSERT_TRUE(noPod) << noPod.error();
  auto cniOrchestrated = Add(ctx_, Args("x3", "IP=" + ip));
  ASSERT_FALSE(cniOrchestrated);
  EXPECT_TRUE(errors::IsResourceAlreadyExists(cniOrchestrated.error()));
  EXPECT_EQ(cniOrchestrated.error().Message().find("cannot be transferred"), std::string::npos)
      << cniOrchestrated.error();

  // Held under a VM handle.
  const std::string vmIP = "10.65.201.20";
  ASSERT_TRUE(client_->IPAM()->AssignIP(ctx_, {.ip = net::MustParseIP(vmIP),
                                               .handleID = "net1.vmi.ns1.vm-a",
                                               .attrs = ipam::OwnerAttributes{{"namespace", "ns1"}, {"pod", "web-0"}},
                                               .hostname = "node-1"}));
  auto vm = Add(ctx_, Args("x4", PodArgs("web-0", ";IP=" + vmIP)));
  ASSERT_FALSE(vm);
  EXPECT_TRUE(vm.error().Message().starts_with("address " + vmIP +
                                               " is not held by a pod sandbox and cannot be transferred: "))
      << vm.error();
  EXPECT_EQ(ByHandle("net1.vmi.ns1.vm-a"), std::vector<std::string>{vmIP});

  ASSERT_TRUE(Del(ctx_, Args("new", PodArgs("web-0"))));
  ASSERT_TRUE(Del(ctx_, Args("x2", "")));
  ASSERT_TRUE(client_->IPAM()->ReleaseByHandle(ctx_, "net1.vmi.ns1.vm-a"));
  EXPECT_TRUE(Handles().empty());
}

// A holder whose attributes were written after the ADD began is a newer sandbox: the IPAM
// process answers code 101 with exit status 1, and the address stays with the holder.
TEST_F(IpamOps, ANewerHolderGivesCode101FromTheProcess) {
  const std::string ip = "10.65.202.8";
  ASSERT_TRUE(AddOk(Args("newer", PodArgs("web-0", ";IP=" + ip))));
  ipam::OwnerAttributes attrs = *Attr(ip).activeOwnerAttrs;
  attrs["timestamp"] = stdx::gofmt::FormatTimeString(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + 1h));
  ASSERT_TRUE(client_->IPAM()->SetOwnerAttributes(ctx_, net::MustParseIP(ip), "net1.newer",
                                                  {.activeOwnerAttrs = attrs}, std::nullopt));
  const tests::ProcessResult run = RunIpam("ADD", "stale", PodArgs("web-0", ";IP=" + ip), Conf());
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const Json answer = Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << run.out;
  EXPECT_EQ(answer.value("code", 0), 101);
  EXPECT_EQ(answer.value("msg", ""),
            "address " + ip + " was claimed by a newer sandbox of this pod after this ADD started");
  EXPECT_EQ(ByHandle("net1.newer"), std::vector<std::string>{ip});

  // In process the code is found through the chain, under the top error's own text.
  auto inProcess = Add(ctx_, Args("stale", PodArgs("web-0", ";IP=" + ip)));
  ASSERT_FALSE(inProcess);
  const cni::CniError* code = cni::FindCniError(inProcess.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code(), 101u);
  EXPECT_EQ(code->Msg(), "address " + ip + " was claimed by a newer sandbox of this pod after this ADD started");
  ASSERT_TRUE(Del(ctx_, Args("newer", PodArgs("web-0"))));
}

// The in-process executor of delegations runs this ADD and DEL with the caller's context.
TEST_F(IpamOps, TheInProcessExecutorRunsAddAndDel) {
  InProcessExec exec;
  const std::vector<std::string> env = {"CNI_CONTAINERID=x1", "CNI_IFNAME=eth0", "CNI_ARGS=" + PodArgs("web-0")};
  std::vector<std::string> add = env;
  add.push_back("CNI_COMMAND=ADD");
  auto out = exec.ExecPlugin(ctx_, "/opt/cni/bin/nerova-ipam.exe", Conf(), add);
  ASSERT_TRUE(out) << out.error();
  const Json answer = Json::parse(*out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << *out;
  EXPECT_EQ(answer.value("cniVersion", ""), "1.0.0");
  const std::string address = answer["ips"][0].value("address", "");
  EXPECT_EQ(ByHandle("net1.x1"), std::vector<std::string>{address.substr(0, address.find('/'))});
  std::vector<std::string> del = env;
  del.push_back("CNI_COMMAND=DEL");
  auto deleted = exec.ExecPlugin(ctx_, "nerova-ipam", Conf(), del);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, "");
  EXPECT_TRUE(Handles().empty());
}

// An address released into its cooldown is not taken over: the cooldown is named.
TEST_F(IpamOps, AnAddressInItsCooldownIsNotTakenOver) {
  backend::model::IPAMConfig model;
  model.strictAffinity = true;
  model.autoAllocateBlocks = true;
  model.ipCooldownSeconds = 3600;
  auto stored = Backend()->Get(ctx_, backend::model::IPAMConfigKey{}, "");
  ASSERT_TRUE(stored) << stored.error();
  stored->value = backend::model::Value::Make(model);
  ASSERT_TRUE(Backend()->Update(ctx_, *stored));
  const std::string ip = "10.65.207.5";
  ASSERT_TRUE(AddOk(Args("old", PodArgs("web-0", ";IP=" + ip))));
  ASSERT_TRUE(Del(ctx_, Args("old", PodArgs("web-0"))));
  auto cooling = Add(ctx_, Args("new", PodArgs("web-0", ";IP=" + ip)));
  ASSERT_FALSE(cooling);
  EXPECT_TRUE(cooling.error().Message().starts_with(
      "address " + ip + " is still in its IP cooldown period and cannot be reused yet: "))
      << cooling.error();
  EXPECT_TRUE(Handles().empty());
}

// ClaimedAfter reads the attribute texts back: later, equal, earlier, missing and unreadable.
TEST(ClaimedAfter, ComparesTheWrittenTimeStrictly) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto at = [](auto t) { return ipam::OwnerAttributes{{"timestamp", stdx::gofmt::FormatTimeString(t)}}; };
  EXPECT_TRUE(ClaimedAfter(at(now + 1ns), now));
  EXPECT_FALSE(ClaimedAfter(at(now), now));
  EXPECT_FALSE(ClaimedAfter(at(now - 1s), now));
  EXPECT_FALSE(ClaimedAfter(ipam::OwnerAttributes{{"pod", "a"}}, now));
  EXPECT_FALSE(ClaimedAfter(std::nullopt, now));
  EXPECT_FALSE(ClaimedAfter(ipam::OwnerAttributes{{"timestamp", "2999-01-01T00:00:00Z"}}, now));
}

// DEL releases by the sandbox handle and then by the workload ID: "<namespace>.<pod>" for a
// pod, the container ID without one; an undecodable configuration releases nothing.
TEST_F(IpamOps, DelReleasesBySandboxHandleThenWorkloadID) {
  struct Case {
    std::string name;
    std::string cniArgs;
    std::string workloadHandle;
  };
  for (const Case& c : std::vector<Case>{{"pod", PodArgs("web-0"), "ns1.web-0"}, {"cni", "", "c9"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->IPAM()->AssignIP(ctx_, {.ip = net::MustParseIP("10.65.203.1"),
                                                 .handleID = c.workloadHandle,
                                                 .hostname = "node-1"}));
    ASSERT_TRUE(client_->IPAM()->AssignIP(ctx_, {.ip = net::MustParseIP("10.65.203.2"),
                                                 .handleID = std::string("net1.c9"),
                                                 .hostname = "node-1"}));
    auto broken = Del(ctx_, Args("c9", c.cniArgs, "{not json"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().Message().starts_with("failed to load netconf: ")) << broken.error();
    EXPECT_EQ(Handles(), (std::set<std::string>{c.workloadHandle, "net1.c9"}));
    tests::LogCapture logs;
    ASSERT_TRUE(Del(ctx_, Args("c9", c.cniArgs)));
    EXPECT_TRUE(Handles().empty());
    EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Released address using handleID"));
    EXPECT_EQ(logs.Count(platform::log::Level::kInfo, "Released address using workloadID",
                         c.workloadHandle),
              1u);
  }
}

// Whether some process waits in the kernel for the lock on the file at path.
bool SomeoneWaitsOnLock(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// Polls every 2 ms for up to 60 s until done holds.
template <class F>
bool WaitUntil(F done) {
  for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(2ms);
  return done();
}

fs::perms Mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }
constexpr fs::perms k0755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

// An ADD process waits for as long as the test holds the lock file, then finishes; the folder
// it made is 0755 and the file 0600.
TEST_F(IpamOps, AnAddProcessWaitsForTheHeldLock) {
  const fs::path lockFile = dir_ / "lock" / "ipam.lock";
  fs::create_directories(lockFile.parent_path());
  auto held = platform::os::FileLock::Lock(lockFile.string());
  ASSERT_TRUE(held) << held.error();
  auto add = tests::StartedProcess::Start(
      {IpamBinary()}, {.stdinText = Conf(), .env = utils::CniEnv("ADD", {"CNI_ARGS=" + PodArgs("web-0")})});
  ASSERT_TRUE(add) << add.error();
  ASSERT_TRUE(WaitUntil([&] { return SomeoneWaitsOnLock(lockFile) || (*add)->Exited(); })) << (*add)->Err();
  EXPECT_FALSE((*add)->Exited()) << (*add)->Err();
  EXPECT_EQ((*add)->Err().find("Acquired host-wide IPAM lock."), std::string::npos);
  ASSERT_TRUE(held->Unlock());
  auto run = (*add)->Wait();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 0) << run->err;
  EXPECT_NE(run->out.find("10.65."), std::string::npos) << run->out;
  EXPECT_NE(run->err.find("Released host-wide IPAM lock."), std::string::npos) << run->err;
  EXPECT_EQ(Mode(lockFile), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("web-0"))));
  EXPECT_TRUE(Handles().empty());
}

// kill -9 of a process that holds the lock (its engine call stalled on a paused etcd) frees the
// lock for the next one. The lock's folder, made by the plugin, is 0755.
TEST_F(IpamOps, KillingTheHolderFreesTheLock) {
  const fs::path lockFile = dir_ / "lock" / "ipam.lock";
  etcd_->Pause();
  auto holder = tests::StartedProcess::Start(
      {IpamBinary()}, {.stdinText = Conf(), .env = utils::CniEnv("ADD", {"CNI_CONTAINERID=held", "CNI_ARGS=" + PodArgs("web-0")})});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(WaitUntil([&] {
    return (*holder)->Err().find("Acquired host-wide IPAM lock.") != std::string::npos || (*holder)->Exited();
  })) << (*holder)->Err();
  ASSERT_FALSE((*holder)->Exited()) << (*holder)->Err();
  EXPECT_EQ(Mode(lockFile.parent_path()), k0755) << "the folder the holder made";
  auto waiter = tests::StartedProcess::Start(
      {IpamBinary()}, {.stdinText = Conf(), .env = utils::CniEnv("ADD", {"CNI_CONTAINERID=next", "CNI_ARGS=" + PodArgs("web-0")})});
  ASSERT_TRUE(waiter) << waiter.error();
  ASSERT_TRUE(WaitUntil([&] { return SomeoneWaitsOnLock(lockFile) || (*waiter)->Exited(); })) << (*waiter)->Err();
  EXPECT_FALSE((*waiter)->Exited()) << (*waiter)->Err();
  (*holder)->Signal(SIGKILL);
  auto killed = (*holder)->Wait();
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->exitCode, 128 + SIGKILL);
  ASSERT_TRUE(WaitUntil([&] {
    return (*waiter)->Err().find("Acquired host-wide IPAM lock.") != std::string::npos || (*waiter)->Exited();
  })) << (*waiter)->Err();
  etcd_->Resume();
  auto run = (*waiter)->Wait();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  EXPECT_EQ(ByHandle("net1.held").size(), 0u) << "the killed holder assigned nothing";
  ASSERT_TRUE(Del(ctx_, Args("next", PodArgs("web-0"))));
  EXPECT_TRUE(Handles().empty());
}

// ADD processes started at once for eight sandboxes each get an address of their own.
TEST_F(IpamOps, ConcurrentAddProcessesGetDistinctAddresses) {
  std::vector<std::unique_ptr<tests::StartedProcess>> adds;
  for (int i = 0; i < 8; ++i) {
    auto add = tests::StartedProcess::Start(
        {IpamBinary()}, {.stdinText = Conf(),
                         .env = utils::CniEnv("ADD", {"CNI_CONTAINERID=p" + std::to_string(i),
                                                      "CNI_ARGS=" + PodArgs("web-" + std::to_string(i))})});
    ASSERT_TRUE(add) << add.error();
    adds.push_back(std::move(*add));
  }
  std::set<std::string> addresses;
  for (auto& add : adds) {
    auto run = add->Wait();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
    const Json answer = Json::parse(run->out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << run->out;
    addresses.insert(answer["ips"][0].value("address", ""));
  }
  EXPECT_EQ(addresses.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Del(ctx_, Args("p" + std::to_string(i), PodArgs("web-" + std::to_string(i)))));
  }
  EXPECT_TRUE(Handles().empty());
}

// A lock folder that cannot be made: two error lines, and the ADD goes on without the lock.
TEST_F(IpamOps, AnUnusableLockFolderLeavesTheAddUnlocked) {
  const fs::path blocker = dir_ / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  std::string conf = Conf();
  const std::string lockKey = R"("ipam_lock_file":")";
  const size_t at = conf.find(lockKey) + lockKey.size();
  conf.replace(at, conf.find('"', at) - at, (blocker / "sub" / "ipam.lock").string());
  tests::LogCapture logs;
  auto result = AddOk(Args("c1", PodArgs("web-0"), conf));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Failed to make directory for IPAM lock"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Failed to grab IPAM lock, may contend for datastore updates"));
  EXPECT_FALSE(logs.Logged(platform::log::Level::kInfo, "Acquired host-wide IPAM lock."));
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("web-0"), conf)));
  EXPECT_TRUE(Handles().empty());

  // No ipam_lock_file: the fixed default.
  conf.replace(conf.find(lockKey), lockKey.size() + (blocker / "sub" / "ipam.lock").string().size() + 2, "");
  const fs::path fallback = utils::Paths().ipamLockFile;
  ASSERT_TRUE(AddOk(Args("c2", PodArgs("web-0"), conf)));
  EXPECT_TRUE(fs::exists(fallback));
  EXPECT_EQ(Mode(fallback), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Del(ctx_, Args("c2", PodArgs("web-0"), conf)));
  EXPECT_TRUE(Handles().empty());
}

// The upgrade check: without the marker one upgrade, then the marker (0644, its folder 0755);
// with it no datastore call at all, even with etcd stopped; an upgrade failure names itself
// twice and leaves no marker.
TEST_F(IpamOps, TheUpgradeMarkerIsWrittenOnceAndThenSparesTheDatastore) {
  const fs::path marker = utils::Paths().ipamUpgradedFile;
  fs::remove_all(fs::path(marker).parent_path().parent_path());
  // A request whose context has ended: the upgrade's datastore read fails.
  auto [ended, end] = stdx::context::WithCancel(ctx_);
  end();
  auto failed = Add(ended, Args("u0", PodArgs("web-0", ";IP=10.65.204.1")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to upgrade IPAM database: failed to upgrade IPAM database: "))
      << failed.error();
  EXPECT_FALSE(fs::exists(marker));

  auto upgraded = AddOk(Args("u1", PodArgs("web-0", ";IP=10.65.204.1")));
  ASSERT_TRUE(upgraded) << upgraded.error();
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(Mode(marker), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  EXPECT_EQ(Mode(fs::path(marker).parent_path()), k0755);

  etcd_->Pause();
  auto [bounded, cancel] = stdx::context::WithTimeout(ctx_, 30s);
  auto engine = client_->IPAM();
  EXPECT_TRUE(MaybeUpgradeIPAM(bounded, *engine, "node-1"));
  EXPECT_FALSE(bounded.Err()) << "answered without waiting on the datastore";
  cancel();
  etcd_->Resume();
  ASSERT_TRUE(Del(ctx_, Args("u1", PodArgs("web-0"))));
  EXPECT_TRUE(Handles().empty());
}

// The real binary at its real marker path, in a private mount namespace: the first explicit
// ADD writes "/var/run/nerova/cni/ipam_upgraded".
TEST_F(IpamOps, TheProcessWritesTheMarkerAtItsFixedPath) {
  NEROVA_REQUIRE_MOUNT_NAMESPACE();
  const fs::path run = dir_ / "var-run";
  fs::create_directories(run);
  const tests::ProcessResult added = utils::RunPlugin(
      tests::InMountNamespace({{.source = run, .target = "/var/run"}}, {IpamBinary()}),
      utils::CniEnv("ADD", {"CNI_CONTAINERID=m1", "CNI_ARGS=" + PodArgs("web-0", ";IP=10.65.205.3")}), Conf());
  EXPECT_EQ(added.exitCode, 0) << added.out << added.err;
  EXPECT_TRUE(fs::exists(run / "nerova" / "cni" / "ipam_upgraded"));
  EXPECT_EQ(Mode(run / "nerova" / "cni"), k0755);
  const tests::ProcessResult deleted = utils::RunPlugin(
      tests::InMountNamespace({{.source = run, .target = "/var/run"}}, {IpamBinary()}),
      utils::CniEnv("DEL", {"CNI_CONTAINERID=m1", "CNI_ARGS=" + PodArgs("web-0")}), Conf());
  EXPECT_EQ(deleted.exitCode, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(Handles().empty());
}

Json Owner(const std::string& kind, const std::string& name, const std::string& uid,
           std::optional<bool> controller = true, const std::string& apiVersion = "kubevirt.io/v1") {
  Json ref = {{"apiVersion", apiVersion}, {"kind", kind}, {"name", name}, {"uid", uid}};
  if (controller) ref["controller"] = *controller;
  return ref;
}

// Launcher pods of the virtual machine "vm-a" (instance UID "vmi-a", machine UID "vm-uid-a").
class IpamVM : public IpamOps {
 protected:
  void SetUp() override {
    IpamOps::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedVM(false);
    ASSERT_TRUE(api_.Seed(kVMIs, {{"metadata",
                                   {{"name", "vm-a"},
                                    {"namespace", "ns1"},
                                    {"uid", "vmi-a"},
                                    {"ownerReferences", Json::array({Owner("VirtualMachine", "vm-a", "vm-uid-a")})}}},
                                  {"spec", Json::object()}}));
  }
  void SeedVM(bool deleting) {
    api_.Remove(kVMs, "ns1", "vm-a");
    Json meta = {{"name", "vm-a"}, {"namespace", "ns1"}, {"uid", "vm-uid-a"}};
    if (deleting) meta["deletionTimestamp"] = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(api_.Seed(kVMs, {{"metadata", meta}, {"spec", Json::object()}}));
  }
  void SeedLauncher(const std::string& name, const std::string& migration = "") {
    Json labels = Json::object();
    if (!migration.empty()) labels["kubevirt.io/migrationJobUID"] = migration;
    SeedPod(name, Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a")}), labels);
  }
  static constexpr std::string_view kHandle = "net1.vmi.ns1.vm-a";
};

// Only a pod whose name has the launcher prefix and whose controlling owner is an instance of
// the KubeVirt API counts; the others are ordinary, with no KubeVirt read.
TEST_F(IpamVM, DetectsOnlyControlledLauncherPods) {
  struct Case {
    std::string pod;
    Json owners;
    bool launcher;
  };
  const std::vector<Case> cases = {
      {"virt-launcher-a", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a")}), true},
      {"virt-launcher-b", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a", std::nullopt)}), false},
      {"virt-launcher-c", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a", false)}), false},
      {"virt-launcher-d", Json::array({Owner("ReplicaSet", "vm-a", "vmi-a")}), false},
      {"virt-launcher-e", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a", true, "other.io/v1")}), false},
      {"launcher-f", Json::array({Owner("VirtualMachineInstance", "vm-a", "vmi-a")}), false},
  };
  auto conf = types::ParseNetConf(Conf());
  ASSERT_TRUE(conf) << conf.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pod);
    SeedPod(c.pod, c.owners);
    api_.ClearRequests();
    utils::WEPIdentifiers ids;
    ids.orchestrator = "k8s";
    ids.pod = c.pod;
    ids.namespaceName = "ns1";
    auto info = GetVMIInfoForPod(ctx_, ids, platform::log::WithFields({}), *conf);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->has_value(), c.launcher);
    bool readKubeVirt = false;
    for (const auto& r : api_.Requests()) readKubeVirt = readKubeVirt || r.path.find("kubevirt.io") != std::string::npos;
    EXPECT_EQ(readKubeVirt, c.launcher);
    if (c.launcher) {
      EXPECT_EQ((*info)->vmi->uid, "vmi-a");
      ASSERT_TRUE((*info)->vmi->vmOwner);
      EXPECT_EQ((*info)->vmi->vmOwner->metadata.uid, "vm-uid-a");
    }
  }
  // A launcher pod that is gone: the pod-not-found value itself.
  utils::WEPIdentifiers gone;
  gone.orchestrator = "k8s";
  gone.pod = "virt-launcher-gone";
  gone.namespaceName = "ns1";
  auto missing = GetVMIInfoForPod(ctx_, gone, platform::log::WithFields({}), *conf);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(PodNotFoundError()));
  auto pod = GetPod(ctx_, gone, platform::log::WithFields({}), *conf);
  ASSERT_FALSE(pod);
  EXPECT_TRUE(pod.error().SameAs(PodNotFoundError()));
}

// The setting is off only for the stored "Disabled".
TEST_F(IpamVM, PersistenceIsOffOnlyWhenDisabled) {
  EXPECT_TRUE(GetKubeVirtVMAddressPersistence(ctx_, *client_)) << "not set";
  for (const auto& [text, on] : std::vector<std::pair<std::string, bool>>{
           {"Enabled", true}, {"disabled", true}, {"Disabled", false}, {"DISABLED", true}}) {
    SCOPED_TRACE(text);
    StoreIPAMConfig(true, text);
    EXPECT_EQ(GetKubeVirtVMAddressPersistence(ctx_, *client_), on);
  }
  ASSERT_FALSE(client_->IPAMConfiguration()->Delete(ctx_, "default", {}).error);
  EXPECT_TRUE(GetKubeVirtVMAddressPersistence(ctx_, *client_)) << "no configuration";
}

// A restart reuses the machine's addresses with routes and takes the active slot; a migration
// target gets them without routes in the alternate slot; DELs clear only their own slot, and
// the last DEL while the machine is being deleted releases the handle.
TEST_F(IpamVM, AddressesFollowTheMachineAcrossRestartAndMigration) {
  const std::string dual = R"({"type":"nerova-ipam","assign_ipv6":"true"})";
  SeedLauncher("virt-launcher-vm-a-1");
  auto first = AddOk(Args("c1", PodArgs("virt-launcher-vm-a-1"), Conf(dual)));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->ips.size(), 2u);
  const std::vector<std::string> held = ByHandle(std::string(kHandle));
  ASSERT_EQ(held.size(), 2u);
  const backend::model::AllocationAttribute a1 = Attr(held[0]);
  EXPECT_EQ(a1.activeOwnerAttrs->at("vmi-name"), "vm-a");
  EXPECT_EQ(a1.activeOwnerAttrs->at("vmi-uid"), "vmi-a");
  EXPECT_EQ(a1.activeOwnerAttrs->at("vm-uid"), "vm-uid-a");
  EXPECT_EQ(a1.activeOwnerAttrs->count("vmim-uid"), 0u);

  // Restart: a new launcher pod, the same addresses, with host routes.
  SeedLauncher("virt-launcher-vm-a-2");
  auto second = AddOk(Args("c2", PodArgs("virt-launcher-vm-a-2"), Conf(dual)));
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->ips.size(), 2u);
  std::vector<std::string> reused;
  for (const auto& ip : second->ips) reused.push_back(ip.address.substr(0, ip.address.find('/')));
  EXPECT_EQ(reused, held);
  EXPECT_TRUE(second->ips[0].address.ends_with("/32") || second->ips[0].address.ends_with("/128"));
  ASSERT_EQ(second->routes.size(), 2u);
  EXPECT_EQ(second->routes[0].dst, second->ips[0].address);
  EXPECT_EQ(Attr(held[0]).activeOwnerAttrs->at("pod"), "virt-launcher-vm-a-2");
  // The first pod's DEL owns no slot now: nothing changes.
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("virt-launcher-vm-a-1"), Conf(dual))));
  EXPECT_EQ(ByHandle(std::string(kHandle)), held);
  EXPECT_EQ(Attr(held[0]).activeOwnerAttrs->at("pod"), "virt-launcher-vm-a-2");

  // Live migration: the target pod takes the alternate slot, without routes.
  SeedLauncher("virt-launcher-vm-a-3", "mig-1");
  auto target = AddOk(Args("c3", PodArgs("virt-launcher-vm-a-3"), Conf(dual)));
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->ips.size(), 2u);
  EXPECT_TRUE(target->routes.empty());
  const backend::model::AllocationAttribute a3 = Attr(held[1]);
  ASSERT_TRUE(a3.alternateOwnerAttrs);
  EXPECT_EQ(a3.alternateOwnerAttrs->at("pod"), "virt-launcher-vm-a-3");
  EXPECT_EQ(a3.alternateOwnerAttrs->at("vmim-uid"), "mig-1");
  EXPECT_EQ(a3.activeOwnerAttrs->at("pod"), "virt-launcher-vm-a-2");
  // The source's DEL clears the active slot; the addresses stay for the target.
  ASSERT_TRUE(Del(ctx_, Args("c2", PodArgs("virt-launcher-vm-a-2"), Conf(dual))));
  EXPECT_EQ(ByHandle(std::string(kHandle)), held);
  EXPECT_FALSE(Attr(held[0]).activeOwnerAttrs && !Attr(held[0]).activeOwnerAttrs->empty());
  EXPECT_EQ(Handles(), (std::set<std::string>{std::string(kHandle)}));

  // The machine is being deleted: the target's DEL, the last owner's, releases the handle.
  SeedVM(true);
  ASSERT_TRUE(Del(ctx_, Args("c3", PodArgs("virt-launcher-vm-a-3"), Conf(dual))));
  EXPECT_TRUE(ByHandle(std::string(kHandle)).empty());
  EXPECT_TRUE(Handles().empty());
}

// A migration target with persistence off is refused; a launcher pod with it off is an
// ordinary pod. A DEL whose VM handle never existed succeeds and also releases the sandbox's
// own handle, so an ADD made while persistence was off is not stranded.
TEST_F(IpamVM, PersistenceOffAndMissingHandles) {
  StoreIPAMConfig(true, "Disabled");
  SeedLauncher("virt-launcher-vm-a-t", "mig-2");
  auto refused = Add(ctx_, Args("t1", PodArgs("virt-launcher-vm-a-t")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "live migration target pod is not allowed when KubeVirtVMAddressPersistence is disabled");
  SeedLauncher("virt-launcher-vm-a-p");
  auto plain = AddOk(Args("p1", PodArgs("virt-launcher-vm-a-p")));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(ByHandle("net1.p1").size(), 1u);
  EXPECT_EQ(Attr(ByHandle("net1.p1")[0]).activeOwnerAttrs->count("vmi-name"), 0u);

  // Persistence reads as on at DEL time: the VM handle does not exist, the DEL succeeds and
  // the sandbox handle goes too.
  StoreIPAMConfig(true);
  ASSERT_TRUE(Del(ctx_, Args("p1", PodArgs("virt-launcher-vm-a-p"))));
  EXPECT_TRUE(ByHandle("net1.p1").empty());
  ASSERT_TRUE(Del(ctx_, Args("p1", PodArgs("virt-launcher-vm-a-p")))) << "and again";
  EXPECT_TRUE(Handles().empty());

  // A launcher pod that is gone: DEL succeeds and releases nothing.
  ASSERT_TRUE(client_->IPAM()->AssignIP(ctx_, {.ip = net::MustParseIP("10.65.206.1"),
                                               .handleID = std::string("net1.g1"),
                                               .hostname = "node-1"}));
  ASSERT_TRUE(Del(ctx_, Args("g1", PodArgs("virt-launcher-vm-a-gone"))));
  EXPECT_EQ(ByHandle("net1.g1"), std::vector<std::string>{"10.65.206.1"});
  ASSERT_TRUE(client_->IPAM()->ReleaseByHandle(ctx_, "net1.g1"));
}

// With the sandbox's lookups in the request, the pod and its namespace are not read again.
TEST_F(IpamVM, SandboxLookupsSpareThePodAndNamespaceReads) {
  SeedLauncher("virt-launcher-vm-a-l");
  auto pod = std::make_shared<platform::k8s::core::Pod>();
  pod->metadata.name = "virt-launcher-vm-a-l";
  pod->metadata.namespaceName = "ns1";
  pod->metadata.ownerReferences.push_back(
      {.apiVersion = "kubevirt.io/v1", .kind = "VirtualMachineInstance", .name = "vm-a", .uid = "vmi-a",
       .controller = true});
  auto ns = std::make_shared<platform::k8s::core::Namespace>();
  ns->metadata.name = "ns1";
  const Context withLookups =
      utils::WithSandboxLookups(ctx_, {.nerovaClient = client_, .pod = pod, .namespaceObject = ns});
  api_.ClearRequests();
  auto result = AddOk(Args("l1", PodArgs("virt-launcher-vm-a-l")), withLookups);
  ASSERT_TRUE(result) << result.error();
  for (const auto& r : api_.Requests()) {
    EXPECT_EQ(r.path.find("/pods/"), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find("/namespaces/ns1"), r.path.find("/namespaces/ns1/")) << r.path;
  }
  EXPECT_EQ(ByHandle(std::string(kHandle)).size(), 1u);
  SeedVM(true);
  ASSERT_TRUE(Del(ctx_, Args("l1", PodArgs("virt-launcher-vm-a-l"))));
  EXPECT_TRUE(Handles().empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::ipamplugin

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

#include <chrono>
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

}  // namespace
}  // namespace nerova::cni_plugin::ipamplugin

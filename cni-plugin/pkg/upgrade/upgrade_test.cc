// The host-local migration against the test Kubernetes API server over HTTP (holding the IPAM
// records as custom resources), its folder seeded by real host-local ADDs: in process with the
// fixed paths replaced, and as `nerova-ipam -upgrade` at its real paths in a private mount
// namespace.

#include "cni-plugin/pkg/upgrade/upgrade.h"

#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/api/client.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/clientv3/client.h"
#include "lib/ipam/interface.h"
#include "lib/net/ip.h"
#include "platform/cni/invoke/invoke.h"
#include "platform/cni/result.h"
#include "platform/os/file_lock.h"
#include "platform/os/process.h"
#include "tests/support/file_locks.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::cni_plugin::upgrade {
namespace {

namespace fs = std::filesystem;
namespace k8s = tests::k8s_apiserver;
namespace log = platform::log;
using tests::SomeoneWaitsOnLock;
using tests::WaitUntil;
using k8s::Json;
using namespace std::chrono_literals;

constexpr const char* kHostLocal = "/usr/lib/cni/host-local";
const k8s::ResourceId kPods{"", "v1", "pods"};
const k8s::ResourceId kNodes{"", "v1", "nodes"};
const k8s::ResourceId kNamespaces{"", "v1", "namespaces"};
constexpr const char* kClusterInfoPath = "/apis/crd.nerova.dev/v1/clusterinformations/default";
constexpr const char* kNodePath = "/api/v1/nodes/node-1";

// The fixture: the API server with strict affinity on, the pool 10.22.0.0/16, a ready cluster
// information, the node "node-1" with pod CIDR 10.22.0.0/24, the namespaces ns1 and ns2 and
// both old executables; the fixed paths in the test's folder. After a test that passed, the
// IPAM invariants must hold.
class HostLocalMigration : public ::testing::Test {
 public:
  void SetUp() override {
    NEROVA_REQUIRE(fs::exists(kHostLocal), kHostLocal, "containernetworking-plugins");
    utils::FixedPaths paths;
    paths.hostLocalDataDir = DataDir().string();
    paths.hostCNIBinDir = BinDir().string();
    utils::SetPathsForTest(paths);

    auto url = api_.StartHttp();
    ASSERT_TRUE(url) << url.error();
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = std::string(apiconfig::kKubernetes);
    config.spec.kubeConfig.kubeconfig = utils::WriteKubeconfig(dir_, *url);
    auto client = clientv3::New(config);
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);

    backend::model::IPAMConfig model;
    model.strictAffinity = true;
    model.autoAllocateBlocks = true;
    backend::model::KVPair kv{.key = backend::model::IPAMConfigKey{}, .value = backend::model::Value::Make(model)};
    ASSERT_TRUE(Backend()->Create(ctx_, kv));  // the resource "default" in this datastore
    api::IPPool pool;
    pool.metadata.name = "pool4";
    pool.spec.cidr = "10.22.0.0/16";
    pool.spec.blockSize = 26;
    pool.spec.ipipMode = "Never";
    pool.spec.vxlanMode = "Never";
    ASSERT_TRUE(client_->IPPools()->Create(ctx_, pool, {}));
    SetReady(true);
    SetPodCIDR("10.22.0.0/24");
    for (const char* ns : {"ns1", "ns2"}) ASSERT_TRUE(api_.Seed(kNamespaces, {{"metadata", {{"name", ns}}}}));
    dir_.Write("host/opt/cni/bin/nerova", "old plugin");
    dir_.Write("host/opt/cni/bin/host-local", "old ipam");
  }

  void TearDown() override {
    if (client_ != nullptr && !HasFailure()) {
      EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*Backend()));
    }
    utils::SetPathsForTest({});
  }

  fs::path DataDir() const { return dir_ / "var-lib" / "cni" / "networks" / "k8s-pod-network"; }
  fs::path BinDir() const { return dir_ / "host" / "opt" / "cni" / "bin"; }
  std::shared_ptr<backend::api::Client> Backend() {
    return dynamic_cast<backend::api::BackendAccessor*>(client_.get())->Backend();
  }

  // The cluster information "default", its ready flag set (or removed).
  void SetReady(std::optional<bool> ready) {
    auto info = client_->ClusterInformation()->Get(ctx_, "default", {});
    api::ClusterInformation next = info ? *info : api::ClusterInformation{};
    next.metadata.name = "default";
    next.spec.datastoreReady = ready;
    auto written = info ? client_->ClusterInformation()->Update(ctx_, next, {})
                        : client_->ClusterInformation()->Create(ctx_, next, {});
    ASSERT_TRUE(written) << *written.error;
  }
  std::optional<bool> Ready() {
    auto info = client_->ClusterInformation()->Get(ctx_, "default", {});
    EXPECT_TRUE(info) << info.error();
    return info ? info->spec.datastoreReady : std::nullopt;
  }
  void SetPodCIDR(const std::string& cidr) {
    ASSERT_TRUE(api_.Seed(kNodes, {{"metadata", {{"name", "node-1"}}}, {"spec", {{"podCIDR", cidr}}}}));
  }
  std::string NodeTunnel() {
    auto node = client_->Nodes()->Get(ctx_, "node-1", {});
    EXPECT_TRUE(node) << node.error();
    return node && node->spec.bgp ? node->spec.bgp->ipv4IPIPTunnelAddr : "";
  }

  // A real host-local ADD of container into the data folder.
  Result<platform::cni::AnyResult> RunHostLocalAdd(const std::string& container,
                                                   const std::string& subnet = "10.22.0.0/24") {
    const std::string conf = R"({"cniVersion":"0.4.0","name":"k8s-pod-network","type":"nerova","ipam":{)"
                             R"("type":"host-local","subnet":")" +
                             subnet + R"(","dataDir":")" + DataDir().parent_path().string() + R"("}})";
    const std::vector<std::string> env = {"CNI_CONTAINERID=" + container, "CNI_NETNS=/var/run/netns/" + container,
                                          "CNI_IFNAME=eth0", "CNI_ARGS=IgnoreUnknown=1",
                                          "CNI_PATH=" + fs::path(kHostLocal).parent_path().string()};
    return platform::cni::invoke::DelegateAdd(ctx_, "host-local", conf, exec_, env);
  }
  // RunHostLocalAdd, which must succeed; the address it gave.
  std::string HostLocalAdd(const std::string& container, const std::string& subnet = "10.22.0.0/24") {
    auto added = RunHostLocalAdd(container, subnet);
    EXPECT_TRUE(added) << added.error();
    if (!added) return "";
    auto current = platform::cni::ToCurrentResult(*added);
    EXPECT_TRUE(current && current->ips.size() == 1);
    if (!current || current->ips.empty()) return "";
    const std::string& address = current->ips[0].address;
    return address.substr(0, address.find('/'));
  }
  void SeedPod(const std::string& name, const std::string& ns, const std::string& ip,
               const std::string& node = "node-1") {
    ASSERT_TRUE(api_.Seed(kPods, {{"metadata", {{"name", name}, {"namespace", ns}}},
                                  {"spec", {{"nodeName", node}, {"containers", Json::array()}}},
                                  {"status", {{"podIP", ip}}}}));
  }

  // Three real ADDs (10.22.0.2 to .4): web-a of ns1 and web-b of ns2 run here; the pod holding
  // .4 now runs on another node, so this node's ctr-c is gone.
  void SeedHostLocal() {
    ASSERT_EQ(HostLocalAdd("ctr-a"), "10.22.0.2");
    ASSERT_EQ(HostLocalAdd("ctr-b"), "10.22.0.3");
    ASSERT_EQ(HostLocalAdd("ctr-c"), "10.22.0.4");
    ASSERT_TRUE(fs::exists(DataDir() / "last_reserved_ip.0"));
    ASSERT_TRUE(fs::exists(DataDir() / "lock"));
    SeedPod("web-a", "ns1", "10.22.0.2");
    SeedPod("web-b", "ns2", "10.22.0.3");
    SeedPod("elsewhere", "ns1", "10.22.0.4", "node-2");
  }

  MigrateOptions Options() {
    return {.sleep = [this](const Context&, stdx::clock::Duration d) -> Result<void> {
              std::lock_guard lock(mu_);
              sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
              return Ok();
            },
            .afterStep = nullptr};
  }
  Result<void> Run(MigrateOptions options) { return Migrate(ctx_, *client_, "node-1", options); }
  Result<void> Run() { return Run(Options()); }

  // The handle and owner attributes of ip, or "" and nothing when it is not assigned.
  struct Owner {
    std::string handle;
    std::string node, pod, ns, type;
    bool operator==(const Owner&) const = default;
  };
  Owner OwnerOf(const std::string& ip) {
    auto attr = client_->IPAM()->GetAssignmentAttributes(ctx_, net::MustParseIP(ip));
    if (!attr) return {};
    auto get = [&](std::string_view key) {
      if (!attr->activeOwnerAttrs) return std::string();
      auto it = attr->activeOwnerAttrs->find(key);
      return it == attr->activeOwnerAttrs->end() ? std::string() : std::string(it->second);
    };
    return {attr->handleID.value_or(""), get("node"), get("pod"), get("namespace"), get("type")};
  }

  // What a finished migration of SeedHostLocal leaves.
  void ExpectPodsMigrated() {
    EXPECT_EQ(OwnerOf("10.22.0.2"), (Owner{"k8s-pod-network.ctr-a", "node-1", "web-a", "ns1", ""}));
    EXPECT_EQ(OwnerOf("10.22.0.3"), (Owner{"k8s-pod-network.ctr-b", "node-1", "web-b", "ns2", ""}));
    EXPECT_EQ(OwnerOf("10.22.0.4"), Owner{}) << "the gone pod's address is not claimed";
    EXPECT_FALSE(fs::exists(DataDir()));
    EXPECT_FALSE(fs::exists(BinDir() / "nerova"));
    EXPECT_FALSE(fs::exists(BinDir() / "host-local"));
    EXPECT_EQ(Ready(), true);
  }
  void ExpectTunnel(const std::string& ip) {
    EXPECT_EQ(OwnerOf(ip), (Owner{"ipip-tunnel-addr-node-1", "node-1", "", "", "ipipTunnelAddress"}));
    EXPECT_EQ(NodeTunnel(), ip);
  }
  void ExpectMigrated() {
    ExpectPodsMigrated();
    ExpectTunnel("10.22.0.1");
  }
  // Requests of method to path since the last ClearRequests.
  int Requests(const std::string& method, const std::string& path) {
    int n = 0;
    for (const k8s::RequestRecord& r : api_.Requests()) n += r.method == method && r.path == path;
    return n;
  }
  // Whether nobody holds the store lock.
  bool StoreLockFree() {
    auto lock = platform::os::FileLock::TryLock((DataDir() / "lock").string());
    return lock && lock->has_value();
  }

  const Context ctx_ = Context::Background();
  tests::TempDir dir_;
  k8s::ApiServer api_;
  std::shared_ptr<clientv3::Interface> client_;
  std::mutex mu_;
  std::vector<std::chrono::seconds> sleeps_;
  std::string pluginErr_;
  platform::os::SubprocessRunner runner_;
  platform::cni::invoke::DefaultExec exec_{runner_, [this](std::string_view chunk) {
                                             std::lock_guard lock(mu_);
                                             pluginErr_ += chunk;
                                           }};
};

// The whole move: the running pods' addresses in IPAM under their handles with pod and
// namespace, the gone pod's file dropped, the tunnel address from the pod CIDR, the old
// executables, files and folder gone, readiness back on; the one pause before the lock.
TEST_F(HostLocalMigration, MovesRunningPodsIntoIPAM) {
  SeedHostLocal();
  tests::LogCapture logs;
  ASSERT_TRUE(Run()) << pluginErr_;
  ExpectMigrated();
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>{5s});
  EXPECT_EQ(logs.Count(log::Level::kInfo, "pod not found for IP, deleting and continuing", R"(ip="10.22.0.4")"), 1u);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Assigned IPIP tunnel address to node", R"(ip="10.22.0.1")"), 1u);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "successfully released lock on host-local backend!"), 1u);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "releasing lock on host-local backend..."), 0u);
  EXPECT_TRUE(logs.LinesAt(log::Level::kError).empty());
  EXPECT_TRUE(logs.LinesAt(log::Level::kWarning).empty());

  // A finished migration leaves nothing to do: the next run ends at the missing folder.
  api_.ClearRequests();
  ASSERT_TRUE(Run());
  EXPECT_TRUE(api_.Requests().empty());
}

// The cases worth a row each: what the datastore and the folder hold before, what the run
// must leave.
struct EdgeCase {
  std::string name;
  std::function<void(HostLocalMigration&)> setup;
  std::function<void(HostLocalMigration&, const tests::LogCapture&)> check;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class MigrationEdgeCases : public HostLocalMigration, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(MigrationEdgeCases, Run) {
  GetParam().setup(*this);
  if (HasFatalFailure()) return;
  api_.ClearRequests();
  tests::LogCapture logs;
  Result<void> migrated = Run();
  ASSERT_TRUE(migrated) << migrated.error();
  GetParam().check(*this, logs);
}

const EdgeCase kEdgeCases[] = {
    {"NoFolder", [](HostLocalMigration&) {},
     [](HostLocalMigration& t, const tests::LogCapture&) {
       EXPECT_TRUE(t.api_.Requests().empty()) << "no datastore write and no Kubernetes call";
       EXPECT_TRUE(fs::exists(t.BinDir() / "nerova"));
     }},
    {"EmptyFolder", [](HostLocalMigration& t) { fs::create_directories(t.DataDir()); },
     [](HostLocalMigration& t, const tests::LogCapture&) {
       t.ExpectTunnel("10.22.0.1");
       EXPECT_FALSE(fs::exists(t.DataDir()));
       EXPECT_EQ(t.Requests("GET", kClusterInfoPath) + t.Requests("PUT", kClusterInfoPath), 0)
           << "readiness untouched";
       EXPECT_TRUE(fs::exists(t.BinDir() / "nerova"));
     }},
    {"NodeHasTunnelAddress",
     [](HostLocalMigration& t) {
       t.SeedHostLocal();
       auto node = t.client_->Nodes()->Get(t.ctx_, "node-1", {});
       ASSERT_TRUE(node);
       node->spec.bgp.emplace().ipv4IPIPTunnelAddr = "10.22.0.77";
       ASSERT_TRUE(t.client_->Nodes()->Update(t.ctx_, *node, {}));
     },
     [](HostLocalMigration& t, const tests::LogCapture&) {
       t.ExpectPodsMigrated();
       EXPECT_EQ(t.Requests("GET", kNodePath), 1) << "only the datastore's node read";
       EXPECT_EQ(t.Requests("PUT", kNodePath), 0);
       EXPECT_EQ(t.OwnerOf("10.22.0.1"), HostLocalMigration::Owner{});
       EXPECT_EQ(t.NodeTunnel(), "10.22.0.77");
     }},
    {"PodCIDRAddressEndsIn255", [](HostLocalMigration& t) {
       t.SetPodCIDR("10.22.1.255/24");
       fs::create_directories(t.DataDir());
     },
     [](HostLocalMigration& t, const tests::LogCapture&) { t.ExpectTunnel("10.22.1.0"); }},
    {"PodCIDRAsWrittenNotMasked", [](HostLocalMigration& t) {
       t.SetPodCIDR("10.22.2.7/24");
       fs::create_directories(t.DataDir());
     },
     [](HostLocalMigration& t, const tests::LogCapture&) { t.ExpectTunnel("10.22.2.8"); }},
    {"IPv6PodCIDR",
     [](HostLocalMigration& t) {
       t.SetPodCIDR("fd00:22::/64");
       t.SeedHostLocal();
     },
     [](HostLocalMigration& t, const tests::LogCapture& logs) {
       t.ExpectPodsMigrated();
       EXPECT_TRUE(logs.Logged(log::Level::kInfo, "IPv6 podCIDR - no need to migrate IPIP address"));
       EXPECT_EQ(t.NodeTunnel(), "");
       EXPECT_EQ(t.OwnerOf("10.22.0.1"), HostLocalMigration::Owner{});
     }},
    {"AddressAlreadyAssigned",
     [](HostLocalMigration& t) {
       t.SeedHostLocal();
       ASSERT_TRUE(t.client_->IPAM()->AssignIP(
           t.ctx_, ipam::AssignIPArgs{.ip = net::MustParseIP("10.22.0.2"),
                                      .handleID = "k8s-pod-network.ctr-a",
                                      .attrs = ipam::OwnerAttributes{{"node", "node-1"}, {"pod", "web-a"},
                                                                     {"namespace", "ns1"}},
                                      .hostname = "node-1"}));
     },
     [](HostLocalMigration& t, const tests::LogCapture& logs) {
       t.ExpectMigrated();
       EXPECT_EQ(logs.Count(log::Level::kWarning, "pod IP already assigned, skipping", R"(ip="10.22.0.2")"), 1u);
     }},
    {"IPv6Allocation",
     [](HostLocalMigration& t) {
       api::IPPool pool;
       pool.metadata.name = "pool6";
       pool.spec.cidr = "fd00:22::/64";
       pool.spec.blockSize = 122;
       ASSERT_TRUE(t.client_->IPPools()->Create(t.ctx_, pool, {}));
       t.SeedHostLocal();
       ASSERT_EQ(t.HostLocalAdd("ctr-6", "fd00:22::/64"), "fd00:22::2");
       t.SeedPod("web-6", "ns2", "fd00:22::2");
     },
     [](HostLocalMigration& t, const tests::LogCapture&) {
       t.ExpectMigrated();
       EXPECT_EQ(t.OwnerOf("fd00:22::2"),
                 (HostLocalMigration::Owner{"k8s-pod-network.ctr-6", "node-1", "web-6", "ns2", ""}));
     }},
    {"ReadinessAlreadyFalse",
     [](HostLocalMigration& t) {
       t.SeedHostLocal();
       t.SetReady(false);
     },
     [](HostLocalMigration& t, const tests::LogCapture&) {
       EXPECT_EQ(t.Requests("GET", kClusterInfoPath), 5) << "five attempts that only read";
       EXPECT_EQ(t.Requests("PUT", kClusterInfoPath), 1) << "only readiness back on";
       t.ExpectMigrated();
     }},
    {"ReadinessAbsent",
     [](HostLocalMigration& t) {
       t.SeedHostLocal();
       t.SetReady(std::nullopt);
     },
     [](HostLocalMigration& t, const tests::LogCapture&) {
       t.ExpectMigrated();
       EXPECT_EQ(t.Requests("PUT", kClusterInfoPath), 2) << "an absent flag counts as ready: off, then on";
     }},
    {"EntryNamedNoAddress",
     [](HostLocalMigration& t) {
       t.SeedHostLocal();
       t.dir_.Write("var-lib/cni/networks/k8s-pod-network/not-an-address", "ctr-x\neth0\n");
     },
     [](HostLocalMigration& t, const tests::LogCapture& logs) {
       t.ExpectMigrated();
       ASSERT_EQ(logs.Count(log::Level::kError, "host-local IPAM data dir entry is not an address, skipping",
                            R"(file="not-an-address")"),
                 1u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, MigrationEdgeCases, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return info.param.name; });

// A failed run returns its error and leaves readiness as it found it before the failure
// (never back on after it was turned off); a rerun converges.
struct FailureCase {
  std::string name;
  k8s::FaultMatch match;
  k8s::FaultResponse response;
  int times;
  std::string error;  // the start of the run's error
  std::vector<std::chrono::seconds> sleeps;
  bool readyAfter;
  bool binariesAfter;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MigrationFailures : public HostLocalMigration, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MigrationFailures, FailThenRerunConverges) {
  const FailureCase& c = GetParam();
  SeedHostLocal();
  api_.FailNext(c.match, c.response, c.times);
  Result<void> failed = Run();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(c.error)) << failed.error();
  EXPECT_EQ(sleeps_, c.sleeps);
  EXPECT_EQ(Ready(), c.readyAfter);
  EXPECT_EQ(fs::exists(BinDir() / "nerova"), c.binariesAfter);
  EXPECT_TRUE(fs::exists(DataDir() / "10.22.0.2")) << "no file removed";
  EXPECT_TRUE(StoreLockFree());

  ASSERT_TRUE(Run());
  ExpectMigrated();
}

const k8s::FaultResponse kConflict{.code = 409, .reason = "Conflict", .message = "the object has been modified"};
const FailureCase kFailures[] = {
    {"NodeUpdateConflictsFiveTimes", {.verb = "update", .resource = "nodes"}, kConflict, 5, "failed to update node: ",
     {1s, 1s, 1s, 1s}, true, true},
    {"ReadinessUpdateConflictsFiveTimes", {.verb = "update", .resource = "clusterinformations"}, kConflict, 5,
     "failed to disable cluster: ", {1s, 1s, 1s, 1s}, true, true},
    {"PodListFails", {.verb = "list", .resource = "pods"}, {.code = 500, .reason = "InternalError", .message = "down"},
     1, "failed to list pods: ", {5s}, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, MigrationFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

// Four conflicts then success: the node keeps the tunnel address and the run goes on.
TEST_F(HostLocalMigration, FourConflictsAreRetried) {
  SeedHostLocal();
  api_.FailNext({.verb = "update", .resource = "nodes"}, kConflict, 4);
  api_.FailNext({.verb = "update", .resource = "clusterinformations"}, kConflict, 4);
  ASSERT_TRUE(Run());
  ExpectMigrated();
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 5s}));
}

// A run stopped after any step, as a killed process stops, and then run again ends as one
// whole run does.
class MigrationKilled : public HostLocalMigration, public ::testing::WithParamInterface<Step> {};

TEST_P(MigrationKilled, RerunConverges) {
  const Step killedAfter = GetParam();
  SeedHostLocal();
  MigrateOptions options = Options();
  options.afterStep = [killedAfter](Step step) -> Result<void> {
    if (step == killedAfter) return Error::New("killed");
    return Ok();
  };
  Result<void> killed = Run(options);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "killed");
  const bool notReady = killedAfter >= Step::kReadinessOff && killedAfter < Step::kReadinessOn;
  EXPECT_EQ(Ready(), !notReady);
  EXPECT_TRUE(StoreLockFree());

  ASSERT_TRUE(Run());
  ExpectMigrated();
}

INSTANTIATE_TEST_SUITE_P(Steps, MigrationKilled,
                         ::testing::Values(Step::kTunnelAddress, Step::kCheckEmpty, Step::kReadinessOff,
                                           Step::kRemoveBinaries, Step::kPause, Step::kLock, Step::kMapPods,
                                           Step::kReadFiles, Step::kMigrateFiles, Step::kUnlock, Step::kReadinessOn),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

// While the migration holds the store lock, a real host-local ADD waits in the kernel for it
// and allocates nothing; it ends only after the migration has let go.
TEST_F(HostLocalMigration, HostLocalAddWaitsForTheLock) {
  SeedHostLocal();
  std::mutex eventsMu;
  std::vector<std::string> events;
  auto record = [&](std::string event) {
    std::lock_guard lock(eventsMu);
    events.push_back(std::move(event));
  };
  const fs::path lockFile = DataDir() / "lock";
  std::optional<Result<platform::cni::AnyResult>> late;
  std::jthread adder;
  MigrateOptions options = Options();
  options.afterStep = [&](Step step) -> Result<void> {
    if (step == Step::kLock) {
      adder = std::jthread([&] {
        late = RunHostLocalAdd("ctr-late");
        record("add ended");
      });
      EXPECT_TRUE(WaitUntil([&] { return SomeoneWaitsOnLock(lockFile); }));
      record("add waits");
    }
    if (step == Step::kMigrateFiles) {
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(DataDir())) left.push_back(entry.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"lock"}) << "host-local allocated under our lock";
      record("migrated");
    }
    // The add, let in by the release, ends before the folder is removed: had it written its
    // allocation while the removal ran, the folder would be left with it (which the migration
    // only logs, and its next run moves). The release comes before this step's call, so the
    // add may end before it: the last step under the lock is what the add must follow.
    if (step == Step::kUnlock) adder.join();
    return Ok();
  };
  ASSERT_TRUE(Run(options));
  EXPECT_EQ(events, (std::vector<std::string>{"add waits", "migrated", "add ended"}));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(*late) << late->error();
  ExpectMigrated();
}

// The command at its real paths, in a private mount namespace where the test's folders stand
// at /var/lib and /host: killed while it waits for the store lock, then run again with the pod
// list failing once, which fails its first attempt; its 1 s retry finishes the move.
TEST_F(HostLocalMigration, TheCommandKilledThenRetried) {
  NEROVA_REQUIRE_MOUNT_NAMESPACE();
  SeedHostLocal();
  const fs::path ipam = dir_ / "bin" / "nerova-ipam";
  fs::create_directories(ipam.parent_path());
  fs::create_symlink(NEROVA_WINDOWS_BINARY, ipam);
  // /host does not exist on this machine: the namespace gets a root of its own on tmpfs, every
  // top-level folder bound into it, and /host made there.
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  const std::vector<std::string> argv = {
      "unshare", "-m", "--propagation", "private", "sh", "-c",
      "set -e; r=$1; shift; mount -t tmpfs tmpfs \"$r\"; "
      "for e in /*; do n=${e#/}; if [ -L \"$e\" ]; then ln -s \"$(readlink \"$e\")\" \"$r/$n\"; "
      "elif [ -d \"$e\" ]; then mkdir \"$r/$n\"; mount --rbind \"$e\" \"$r/$n\"; fi; done; "
      "mount --bind \"$1\" \"$r/var/lib\"; mkdir \"$r/host\"; mount --bind \"$2\" \"$r/host\"; shift 2; "
      "exec chroot \"$r\" \"$@\"",
      "sh", root.string(), (dir_ / "var-lib").string(), (dir_ / "host").string(), ipam.string(), "-upgrade"};
  const tests::ProcessOptions env{.env = {"KUBECONFIG=" + (dir_ / "kubeconfig").string(),
                                          "KUBERNETES_NODE_NAME=node-1"}};

  // The test holds the store lock, so the first run stops there, waiting, until it is killed.
  auto held = platform::os::FileLock::Lock((DataDir() / "lock").string());
  ASSERT_TRUE(held) << held.error();
  auto first = tests::StartedProcess::Start(argv, env);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(WaitUntil([&] { return SomeoneWaitsOnLock(DataDir() / "lock") || (*first)->Exited(); }));
  (*first)->Signal(SIGKILL);
  auto killed = (*first)->Wait();
  ASSERT_TRUE(killed) << killed.error();
  ASSERT_EQ(killed->exitCode, 128 + SIGKILL) << killed->err;
  EXPECT_EQ(Ready(), false);
  EXPECT_FALSE(fs::exists(BinDir() / "nerova"));
  EXPECT_TRUE(fs::exists(DataDir() / "10.22.0.2"));
  EXPECT_NE(killed->err.find("acquiring lock on host-local IPAM"), std::string::npos) << killed->err;
  ASSERT_TRUE(held->Unlock());

  api_.FailNext({.verb = "list", .resource = "pods"}, {.code = 500, .reason = "InternalError", .message = "down"});
  auto second = tests::RunProcess(argv, env);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  EXPECT_NE(second->err.find("failed to migrate ipam, retrying..."), std::string::npos) << second->err;
  EXPECT_NE(second->err.find("migration from host-local to nerova-ipam complete"), std::string::npos) << second->err;
  ExpectMigrated();
}

}  // namespace
}  // namespace nerova::cni_plugin::upgrade

// The IPAM plugin tests' fixture: a real etcd with the IPAM engine's data, the test Kubernetes
// API server, and the plugin run in process or as its own process.

#include "cni-plugin/pkg/ipamplugin/ipam_testing.h"

#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/ipamplugin/ipam.h"
#include "lib/backend/api/client.h"
#include "lib/backend/model/ipam.h"
#include "lib/clientv3/client.h"
#include "lib/backend/model/keys.h"
#include "tests/support/cni_node.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ipam/invariants.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace nerova::cni_plugin::ipamplugin::testing {

using namespace std::chrono_literals;

// The function-local statics are built in order on the first call, so the folder exists before the
// paths that point into it are set. Later calls only return the same folder, which means every
// test in the process shares these paths.
const tests::TempDir& PathsDir() {
  // One folder for the process, removed when it ends.
  static const tests::TempDir dir;
  static const bool set = [] {
    utils::FixedPaths paths;
    // Neither path's parent folders are created here; only the temporary folder itself exists at
    // this point.
    paths.ipamUpgradedFile = (dir / "run" / "cni" / "ipam_upgraded").string();
    paths.ipamLockFile = (dir / "default-lock" / "ipam.lock").string();
    utils::SetPathsForTest(paths);
    return true;
  }();
  (void)set;
  return dir;
}

IpamOps::IpamOps() = default;
IpamOps::~IpamOps() = default;

// The order matters: the client is built over the running etcd, the kubeconfig needs the API
// server's URL, and the configuration, node and pools are written through the client.
void IpamOps::SetUp() {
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
  // The block size is a prefix length, so a larger number means smaller blocks. A /26 leaves 6 of
  // 32 bits and a /122 leaves 6 of 128, so both pools have blocks of 64 addresses.
  AddPool("pool4", "10.65.0.0/16", 26);
  AddPool("pool6", "fd00:65::/48", 122);
  // SeedPod and PodArgs both hard-code the namespace ns1.
  ASSERT_TRUE(api_.Seed(kNamespaces, {{"metadata", {{"name", "ns1"}, {"labels", {{"team", "a"}}}}}}));
  SeedPod("web-0");
}

void IpamOps::TearDown() {
  // etcd_ stays null when SetUp ends before the server starts. The HasFailure test also covers a
  // client that could not be created, since Backend() dereferences client_.
  if (etcd_ != nullptr && !HasFailure()) {
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*Backend()));
  }
}

// Needs client_ to be set and its concrete type to implement BackendAccessor, because the cast
// result is used without a null check.
std::shared_ptr<backend::api::Client> IpamOps::Backend() {
  return dynamic_cast<backend::api::BackendAccessor*>(client_.get())->Backend();
}

// The engine's configuration record and the IPAMConfiguration resource "default".
void IpamOps::StoreIPAMConfig(bool strict, std::optional<std::string> persistence) {
  // Strict affinity and block auto-allocation go into both records and must agree. The persistence
  // setting goes only into the resource.
  backend::model::IPAMConfig model;
  model.strictAffinity = strict;
  model.autoAllocateBlocks = true;
  backend::model::KVPair kv{.key = backend::model::IPAMConfigKey{}, .value = backend::model::Value::Make(model)};
  // The first call, from SetUp, finds nothing and creates; a test that calls again takes the
  // update branch.
  auto existingModel = Backend()->Get(ctx_, kv.key, "");
  if (existingModel) {
    backend::model::KVPair update = kv;
    // The update carries the revision just read, identifying the stored record it replaces.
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
    // Only the spec is replaced, so the metadata read from the store is sent back unchanged.
    // Omitting persistence on a later call therefore clears an earlier value.
    existing->spec = config.spec;
    auto updated = client_->IPAMConfiguration()->Update(ctx_, *existing, {});
    ASSERT_FALSE(updated.error) << *updated.error;
  } else {
    auto created = client_->IPAMConfiguration()->Create(ctx_, config, {});
    ASSERT_FALSE(created.error) << *created.error;
  }
}

void IpamOps::AddPool(const std::string& name, const std::string& cidr, int64_t blockSize) {
  api::IPPool pool;
  pool.metadata.name = name;
  pool.spec.cidr = cidr;
  pool.spec.blockSize = blockSize;
  pool.spec.vxlanMode = "Never";
  pool.spec.ipipMode = "Never";
  auto created = client_->IPPools()->Create(ctx_, pool, {});
  ASSERT_FALSE(created.error) << *created.error;
}

void IpamOps::SeedPod(const std::string& name, Json owners, Json labels) {
  ASSERT_TRUE(api_.Seed(kPods, {{"metadata",
                                 {{"name", name},
                                  {"namespace", "ns1"},
                                  {"ownerReferences", owners},
                                  {"labels", labels}}},
                                {"spec", {{"containers", Json::array()}}}}));
}

// The network configuration: etcd, node "node-1", the lock in the test's folder.
std::string IpamOps::Conf(const std::string& ipam, const std::string& extra) const {
  // The pieces are joined without escaping. The ipam argument must be a whole JSON value, and
  // extra must be empty or start with a comma, such as ,"mtu":1400, because it lands just before
  // the closing brace.
  return R"({"cniVersion":"1.0.0","name":"net1","type":"nerova","datastore_type":"etcdv3","etcd_endpoints":")" +
         etcd_->Endpoint() + R"(","nodename":"node-1","ipam_lock_file":")" + (dir_ / "lock" / "ipam.lock").string() +
         R"(","kubernetes":{"kubeconfig":")" + kubeconfig_ + R"("},"ipam":)" + ipam + extra + "}";
}

std::string IpamOps::PodArgs(const std::string& pod, const std::string& more) {
  // The extra arguments are appended as they are, so they must start with a semicolon: ";A=1" for
  // web-0 ends the string in K8S_POD_NAME=web-0;A=1.
  return "IgnoreUnknown=1;K8S_POD_NAMESPACE=ns1;K8S_POD_NAME=" + pod + more;
}

// An empty conf selects the default Conf(). The netns is just a path made from the container name,
// so "c1" gives /var/run/netns/c1.
cni::CmdArgs IpamOps::Args(const std::string& container, const std::string& cniArgs, std::string conf) const {
  return cni::CmdArgs{.containerID = container,
                      .netns = "/var/run/netns/" + container,
                      .ifName = "eth0",
                      .args = cniArgs,
                      .path = "/opt/cni/bin",
                      .stdinData = conf.empty() ? Conf() : std::move(conf)};
}

Result<cni::ResultCurrent> IpamOps::AddOk(const cni::CmdArgs& args, const Context& ctx) {
  // A failed add returns its error to the caller here, before the version check.
  NEROVA_TRY(cni::AnyResult result, Add(ctx, args));
  EXPECT_EQ(cni::ResultVersion(result), "1.0.0") << "the configuration's version";
  return cni::ToCurrentResult(result);
}

std::vector<std::string> IpamOps::ByHandle(const std::string& handle) { return tests::HandleAddresses(*client_, handle); }

backend::model::AllocationAttribute IpamOps::Attr(const std::string& address) {
  auto attr = client_->IPAM()->GetAssignmentAttributes(ctx_, net::MustParseIP(address));
  // A non-fatal check is used because the function returns a value; on failure the caller gets a
  // default attribute and the test is still marked failed.
  EXPECT_TRUE(attr) << address << ": " << attr.error();
  return attr.value_or(backend::model::AllocationAttribute{});
}

// The handles that hold addresses, the reserved one left out.
std::set<std::string> IpamOps::Handles() {
  auto listed = etcd_->EtcdctlOk({"get", "--prefix", "--keys-only", "/nerova/ipam/v2/handle/"});
  std::set<std::string> out;
  EXPECT_TRUE(listed) << listed.error();
  std::istringstream lines(listed.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kRoot = "/nerova/ipam/v2/handle/";
    // The prefix test also drops the blank lines in etcdctl's output. A key ending in
    // handle/net1.c1 is returned as net1.c1.
    if (line.starts_with(kRoot) && line != std::string(kRoot) + "windows-reserved-ipam-handle") {
      out.insert(line.substr(kRoot.size()));
    }
  }
  return out;
}

}  // namespace nerova::cni_plugin::ipamplugin::testing

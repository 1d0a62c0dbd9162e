// The generic-workload tests' fixture: a real etcd holding a ready cluster, the IPAM plugin in
// process behind a recording executor, the simulated HNS in the test's folder.
#include "cni-plugin/pkg/plugin/generic_testing.h"

#include "api/profile.h"
#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "lib/backend/api/client.h"
#include "lib/errors/errors.h"
#include "platform/os/sim_root.h"
#include "tests/support/cni_node.h"
#include "tests/support/etcd_resource_client.h"
#include "tests/support/ipam/invariants.h"

#include <fmt/format.h>

#include <sstream>
#include <utility>

namespace nerova::cni_plugin::plugin::testing {

// Builds the in-process world a generic-workload test runs in and gives it helpers to drive ADD
// and DEL and then inspect what they left behind. A request flows from Args and ConfText through
// Runtime, which fills env_, into CmdAdd or CmdDel with host_, whose pointers lead back to the
// fixture's environment and fake clock. IPAM calls pass through the installed recorder, which
// notes the command and applies at most one armed failure or rewrite. Checks then read etcd
// through client_ or etcdctl, and the dataplane through snapshots of sim_. SetUp replaces
// process-wide state (fixed paths, simulation root, delegation executor) that TearDown must put
// back.
RecordingIpam::RecordingIpam() : real_(std::make_unique<ipamplugin::InProcessExec>()) {}

// Ownership moves to the process-wide executor slot, and the caller keeps only a raw observer
// pointer. The constructor is private, so std::make_unique could not reach it.
RecordingIpam* RecordingIpam::Install() {
  auto owned = std::unique_ptr<RecordingIpam>(new RecordingIpam());
  RecordingIpam* raw = owned.get();
  utils::SetDelegationExec(std::move(owned));
  return raw;
}

std::vector<std::string> RecordingIpam::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

void RecordingIpam::RewriteNextAdd(Rewrite rewrite) {
  std::lock_guard<std::mutex> lock(mu_);
  addRewrite_ = std::move(rewrite);
}

void RecordingIpam::FailNextAdd(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  addFailure_ = std::move(text);
}

void RecordingIpam::FailNextDel(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  delFailure_ = std::move(text);
}

Result<cni::PluginInfo> RecordingIpam::Decode(std::string_view jsonBytes) { return real_->Decode(jsonBytes); }

Result<std::string> RecordingIpam::ExecPlugin(const Context& ctx, const std::string& pluginPath,
                                              std::string_view stdinData, const std::vector<std::string>& environ) {
  std::string command;
  for (const std::string& entry : environ) {
    if (entry.starts_with("CNI_COMMAND=")) {
      // 12 is the length of "CNI_COMMAND=", so "CNI_COMMAND=ADD" gives "ADD". If the variable
      // appears twice the last entry wins; if it is absent, an empty command is recorded.
      command = entry.substr(12);
    }
  }
  std::optional<Rewrite> rewrite;
  std::optional<std::string> failure;
  {
    // The lock covers only the recorder's own state and is dropped before the real plugin runs, so
    // a test thread can read Commands() while an ADD is in progress on another.
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(command);
    // An armed failure is consumed here and returns before the rewrite is looked at, so a rewrite
    // armed alongside it stays for the following ADD.
    if (command == "ADD" && addFailure_) {
      std::string text = *std::exchange(addFailure_, std::nullopt);
      return Error::New(std::move(text));
    }
    if (command == "ADD") {
      // Swapping with an empty optional takes the rewrite and disarms it in one step, making it
      // one-shot.
      std::swap(rewrite, addRewrite_);
    } else if (command == "DEL") {
      std::swap(failure, delFailure_);
    }
  }
  Result<std::string> real = real_->ExecPlugin(ctx, pluginPath, stdinData, environ);
  if (rewrite) {
    return (*rewrite)(std::move(real));
  }
  // The real outcome is discarded here, even when it was itself an error.
  if (failure) {
    return Error::New(*failure);
  }
  return real;
}

Result<std::string> RecordingIpam::FindInPath(std::string_view plugin, const std::vector<std::string>& paths) {
  return real_->FindInPath(plugin, paths);
}

void SeedCluster(clientv3::Interface& client) {
  ASSERT_OK(tests::SeedCniNode(client, {.node = "node1", .poolCIDR = "10.65.0.0/16"}));
}

void CniGeneric::SetUpTestSuite() { etcd_.Start(); }
void CniGeneric::TearDownTestSuite() { etcd_.Stop(); }

void CniGeneric::SetUp() {
  NEROVA_REQUIRE_ETCD();
  // The etcd server is shared by the whole suite, so an empty start key with --from-key deletes
  // every key and keeps one test's data out of the next.
  ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
  NEROVA_ASSERT_OK_AND_ASSIGN(client_, tests::ResourceClientOver(*etcd_.Get()));

  savedPaths_ = utils::Paths();
  utils::FixedPaths paths = savedPaths_;
  paths.nodenameFile = (dir_ / "nodename").string();
  paths.mtuFile = (dir_ / "mtu").string();
  paths.ipamUpgradedFile = (dir_ / "run" / "ipam_upgraded").string();
  paths.ipamLockFile = (dir_ / "lock" / "ipam.lock").string();
  paths.azureStateDir = (dir_ / "azure/networks/").string();
  utils::SetPathsForTest(paths);
  dir_.Write("nodename", "node1");

  const std::string simRoot(platform::os::kSimulationRootVariable);
  savedSimRoot_ = platform::os::ProcessEnv().Lookup(simRoot);
  ASSERT_OK(platform::os::ProcessEnv().Set(simRoot, dir_.Path().string()));
  NEROVA_ASSERT_OK_AND_ASSIGN(sim_, hns::SimulatedHns::Open((dir_ / "hns").string()));
  ipam_ = RecordingIpam::Install();
  // Both clocks are the same fake one, so a single Advance moves the pod and wait timers together,
  // and a wait on it reaches its timeout only when the test advances it.
  host_.pod.env = &env_;
  host_.pod.clock = &clock_;
  host_.wait.clock = &clock_;

  // An ASSERT inside a helper returns only from that helper; this wrapper makes its fatal failure
  // stop SetUp as well.
  ASSERT_NO_FATAL_FAILURE(SeedCluster(*client_));
}

void CniGeneric::TearDown() {
  utils::SetPathsForTest(savedPaths_);
  const std::string simRoot(platform::os::kSimulationRootVariable);
  // An empty optional means the variable was not set before the test, which differs from being set
  // to an empty string, so it is removed.
  if (savedSimRoot_) {
    (void)platform::os::ProcessEnv().Set(simRoot, *savedSimRoot_);
  } else {
    (void)platform::os::ProcessEnv().Unset(simRoot);
  }
  // Replaces the recorder, so ipam_ must not be used after this point.
  utils::SetDelegationExec(std::make_unique<cni::invoke::DefaultExec>());
  // client_ is still null when SetUp stopped before creating it. A test that already failed may
  // have stopped halfway, and its leftovers would only add noise.
  if (client_ != nullptr && !HasFailure() && !IsSkipped()) {
    auto* backend = dynamic_cast<backend::api::BackendAccessor*>(client_.get());
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend->Backend()));
  }
}

// r.conf and r.ipam are pasted in as raw JSON, so conf must be empty or end with a comma, as in
// "readiness_gates":["not a url"], while ipam must be a complete value. Doubled braces are fmt's
// escape for literal ones.
std::string CniGeneric::ConfText(const Request& r) const {
  return fmt::format(R"({{"cniVersion":"1.0.0","name":"{}","type":"nerova",{}"ipam":{},)"
                     R"("ipam_lock_file":"{}","datastore_type":"etcdv3","etcd_endpoints":"{}"}})",
                     r.name, r.conf, r.ipam, (dir_ / "lock" / "ipam.lock").string(), etcd_.Get()->Endpoint());
}

cni::CmdArgs CniGeneric::Args(const Request& r) const {
  return {.containerID = r.containerID,
          .netns = r.netns,
          .ifName = r.ifName,
          .args = r.cniArgs,
          .path = "/usr/lib/cni",
          .stdinData = ConfText(r)};
}

// Overwrites the six variables in the shared env_, so requests on one fixture should not overlap.
Result<cni::CmdArgs> CniGeneric::Runtime(const std::string& command, const Request& r) {
  cni::CmdArgs args = Args(r);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"CNI_COMMAND", command}, {"CNI_CONTAINERID", args.containerID}, {"CNI_NETNS", args.netns},
           {"CNI_IFNAME", args.ifName}, {"CNI_ARGS", args.args}, {"CNI_PATH", args.path}}) {
    NEROVA_CHECK(env_.Set(name, value));
  }
  return args;
}

Result<std::string> CniGeneric::AddPrinted(const Request& r) {
  NEROVA_TRY(cni::CmdArgs args, Runtime("ADD", r));
  std::ostringstream out;
  NEROVA_CHECK(CmdAdd(args, out, host_));
  return out.str();
}

Result<cni::ResultCurrent> CniGeneric::Add(const Request& r) {
  NEROVA_TRY(std::string printed, AddPrinted(r));
  NEROVA_TRY(cni::AnyResult decoded, cni::DecodeResultFromBytes(printed));
  return cni::ToCurrentResult(decoded);
}

Result<void> CniGeneric::Del(const Request& r) {
  NEROVA_TRY(cni::CmdArgs args, Runtime("DEL", r));
  return CmdDel(args, host_);
}

std::string CniGeneric::WepName(const Request& r) const {
  Result<utils::WEPIdentifiers> ids = utils::GetIdentifiers(Args(r), "node1");
  EXPECT_TRUE(ids) << ids.error();
  return ids ? ids->CalculateWorkloadEndpointName(false).value_or("") : "";
}

// Only "does not exist" is a quiet nullopt; other errors also return nullopt but fail the test.
std::optional<WorkloadEndpoint> CniGeneric::Stored(const std::string& name, const std::string& ns) {
  Result<WorkloadEndpoint> got = client_->WorkloadEndpoints()->Get(ctx_, ns, name, {});
  if (!got) {
    EXPECT_TRUE(errors::IsResourceDoesNotExist(got.error())) << got.error();
    return std::nullopt;
  }
  return *got;
}

std::vector<WorkloadEndpoint> CniGeneric::AllEndpoints() {
  auto listed = client_->WorkloadEndpoints()->List(ctx_, {});
  EXPECT_TRUE(listed) << listed.error();
  return listed ? listed->items.value_or(std::vector<WorkloadEndpoint>{}) : std::vector<WorkloadEndpoint>{};
}

std::optional<api::Profile> CniGeneric::StoredProfile(const std::string& name) {
  Result<api::Profile> got = client_->Profiles()->Get(ctx_, name, {});
  if (!got) {
    EXPECT_TRUE(errors::IsResourceDoesNotExist(got.error())) << got.error();
    return std::nullopt;
  }
  return *got;
}

std::set<std::string> CniGeneric::Handles() {
  constexpr std::string_view kRoot = "/nerova/ipam/v2/handle/";
  auto listed = etcd_.Get()->EtcdctlOk({"get", "--prefix", "--keys-only", std::string(kRoot)});
  EXPECT_TRUE(listed) << listed.error();
  std::set<std::string> out;
  std::istringstream lines(listed.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    // The prefix test also skips the blank lines etcdctl prints between keys.
    if (line.starts_with(kRoot) && line != std::string(kRoot) + "windows-reserved-ipam-handle") {
      out.insert(line.substr(kRoot.size()));
    }
  }
  return out;
}

std::vector<std::string> CniGeneric::AddressesOf(const std::string& handle) {
  return tests::HandleAddresses(*client_, handle);
}

std::vector<hns::SimEndpoint> CniGeneric::HnsEndpoints() {
  auto state = sim_->Snapshot();
  EXPECT_TRUE(state) << state.error();
  return state ? state->endpoints : std::vector<hns::SimEndpoint>{};
}

std::vector<std::string> CniGeneric::HnsEndpointsHolding(std::string_view ip) {
  std::vector<std::string> out;
  for (const hns::SimEndpoint& e : HnsEndpoints()) {
    // Compares text exactly, so ip must carry no prefix length; AddressOf strips one.
    if (e.endpoint.ipAddress == ip) {
      out.push_back(e.endpoint.name);
    }
  }
  return out;
}

// The sum is cumulative, so compare two readings to show that a step made no calls.
size_t CniGeneric::HnsCalls() {
  auto state = sim_->Snapshot();
  EXPECT_TRUE(state) << state.error();
  size_t total = 0;
  for (const auto& [op, count] : state.value_or(hns::SimState{}).counters) {
    total += static_cast<size_t>(count);
  }
  return total;
}

std::string AddressOf(std::string_view cidr) { return std::string(cidr.substr(0, cidr.find('/'))); }

}  // namespace nerova::cni_plugin::plugin::testing

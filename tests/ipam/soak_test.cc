// The kill-and-recover soak: worker processes assign, release and move addresses on one real
// etcd (and, in a shorter run, on the test API server) while the test kills random ones at random moments (and each
// worker may kill itself right after a random write) and restarts them. The stored data and the workers' journals must
// then agree; a fresh engine repeats every interrupted operation, each of which completes, and
// releasing everything leaves nothing but what the engine keeps by design.
//
// The test also stalls the datastore at random moments for longer than the workers' call
// deadline (etcd frozen with SIGSTOP; the API server holding updates before it serves them),
// so that writes are cut with their outcome unknown; the operations they fail are repeated
// like the interrupted ones, and only a worker killed inside an operation may leave a handle
// record counting more than its blocks hold.
//
// NEROVA_IPAM_SOAK_SECONDS sets how long the workers run (a few seconds by default).

#include "lib/apiconfig/config.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/client.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/ip.h"
#include "tests/ipam/backends.h"
#include "tests/ipam/soak_journal.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ipam/fakes.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using namespace std::chrono_literals;
using tests::ipam::SoakHistory;
using tests::ipam::SoakOp;

constexpr int kWorkers = 4;

std::chrono::milliseconds SoakDuration() {
  const char* set = std::getenv("NEROVA_IPAM_SOAK_SECONDS");
  return set != nullptr ? std::chrono::milliseconds(static_cast<int64_t>(std::atof(set) * 1000)) : 6s;
}

// The stored data, read back: blocks (not marked deleted), handle counts, affinities.
struct Stored {
  std::vector<model::AllocationBlock> blocks;
  std::map<std::string, std::map<std::string, int64_t>> handleCounts;
  // host -> (cidr, state)
  std::vector<std::tuple<std::string, std::string, std::string>> affinities;
};

Stored ReadStored(backend::api::Client& client) {
  const Context ctx = Context::Background();
  Stored out;
  Result<model::KVPairList> blocks = client.List(ctx, model::BlockListOptions{}, "");
  EXPECT_OK(blocks);
  for (const auto& kv : blocks ? blocks->kvPairs : decltype(blocks->kvPairs){}) {
    if (const auto* b = kv->value.Get<model::AllocationBlock>(); b != nullptr && !b->deleted) {
      out.blocks.push_back(*b);
    }
  }
  Result<model::KVPairList> handles = client.List(ctx, model::IPAMHandleListOptions{}, "");
  EXPECT_OK(handles);
  for (const auto& kv : handles ? handles->kvPairs : decltype(handles->kvPairs){}) {
    const auto* key = kv->key.Get<model::IPAMHandleKey>();
    const auto* h = kv->value.Get<model::IPAMHandle>();
    if (key != nullptr && h != nullptr && !h->deleted) {
      out.handleCounts[key->handleID] = h->block ? h->block->ToStdMap() : std::map<std::string, int64_t>{};
    }
  }
  Result<model::KVPairList> affinities =
      client.List(ctx, model::BlockAffinityListOptions{.affinityType = std::string(kAffinityTypeHost)}, "");
  EXPECT_OK(affinities);
  for (const auto& kv : affinities ? affinities->kvPairs : decltype(affinities->kvPairs){}) {
    const auto* key = kv->key.Get<model::BlockAffinityKey>();
    const auto* a = kv->value.Get<model::BlockAffinity>();
    if (key != nullptr && a != nullptr && !a->deleted) {
      out.affinities.emplace_back(key->host, key->cidr.String(), a->state);
    }
  }
  return out;
}

// Allocations per handle and block text, and every handle an allocation names.
std::map<std::pair<std::string, std::string>, int64_t> Allocations(const Stored& stored) {
  std::map<std::pair<std::string, std::string>, int64_t> out;
  for (const model::AllocationBlock& b : stored.blocks) {
    for (const std::optional<int64_t>& index : b.allocations.value_or(std::vector<std::optional<int64_t>>{})) {
      if (index && b.attributes && static_cast<size_t>(*index) < b.attributes->size()) {
        const auto& attribute = (*b.attributes)[static_cast<size_t>(*index)];
        if (attribute.handleID) {
          ++out[{*attribute.handleID, b.cidr}];
        }
      }
    }
  }
  return out;
}

// The checks that hold after any run, cut or not; every violation, one line each.
std::vector<std::string> CheckAgainstJournals(backend::api::Client& client, IPAMClient& engine, const SoakHistory& h) {
  std::vector<std::string> out;
  Result<std::vector<std::string>> invariants = tests::ipam::IPAMInvariantViolations(
      Context::Background(), client, {.allowHandleDriftUp = true, .allowMidProtocolAffinities = true});
  if (!invariants) {
    return {"the IPAM data could not be read: " + invariants.error().Message()};
  }
  out = *invariants;
  for (const std::string& d : h.duplicates) {
    out.push_back("two live assignments share an address: " + d);
  }
  for (const std::string& line : h.unreadable) {
    out.push_back("unreadable journal line: " + line);
  }
  for (const auto& [ip, a] : h.live) {
    Result<model::AllocationAttribute> attrs =
        engine.GetAssignmentAttributes(Context::Background(), net::MustParseIP(ip));
    if (!attrs || attrs->handleID.value_or("") != a.handle) {
      out.push_back(fmt::format("{} of {} is not stored under it: {}", ip, a.handle,
                                attrs ? attrs->handleID.value_or("no handle") : attrs.error().Message()));
    }
  }
  std::set<std::string> interruptedHosts;
  for (const SoakOp& op : h.interrupted) {
    interruptedHosts.insert(op.host);
  }
  const Stored stored = ReadStored(client);
  const auto allocations = Allocations(stored);
  for (const auto& [key, n] : allocations) {
    if (key.first != kWindowsReservedHandle && !h.handles.contains(key.first)) {
      out.push_back(fmt::format("{} addresses in {} under {}, which no journal names", n, key.second, key.first));
    }
  }
  for (const auto& [handle, counts] : stored.handleCounts) {
    for (const auto& [block, count] : counts) {
      const auto found = allocations.find({handle, block});
      const int64_t actual = found == allocations.end() ? 0 : found->second;
      // Only a worker killed between a handle write and its block write leaves a count above
      // what the block holds; a failed call never does, whatever it met.
      if (count != actual && !(count > actual && h.cutHandles.contains(handle))) {
        out.push_back(fmt::format("handle {} counts {} in {} where the block holds {}", handle, count, block, actual));
      }
    }
  }
  for (const auto& [host, cidr, state] : stored.affinities) {
    if (state != "confirmed" && !interruptedHosts.contains(host)) {
      out.push_back(fmt::format("affinity of {} on {} is {} though no claim of that host was cut", host, cidr, state));
    }
  }
  return out;
}

// Repeats an interrupted operation; an error when the repeat does not end as a repeat of a
// finished operation ends.
std::optional<std::string> Repeat(IPAMClient& engine, const SoakOp& op) {
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 60s);
  const std::string what = op.kind + " " + op.handle + " " + op.ip;
  if (op.kind == "assign") {
    AutoAssignResult got = engine.AutoAssign(ctx, {.num4 = 1,
                                                   .handleID = op.handle,
                                                   .attrs = OwnerAttributes{{"namespace", "soak"}, {"pod", op.pod}},
                                                   .hostname = op.host,
                                                   .hostReservedAttrIPv4s = WindowsHostReservedAttr(),
                                                   .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)});
    if (got.error || !got.v4 || got.v4->ips.size() != 1) {
      return what + ": " + (got.error ? got.error->Message() : "no address");
    }
    return std::nullopt;
  }
  if (op.kind == "releasehandle") {
    Result<void> done = engine.ReleaseByHandle(ctx, op.handle);
    if (done || errors::As<errors::ErrorResourceDoesNotExist>(done.error())) {
      return std::nullopt;
    }
    return what + ": " + done.error().Message();
  }
  if (op.kind == "releaseip") {
    const ReleaseOptions release{.address = op.ip, .handle = op.handle};
    ReleaseIPsResult got = engine.ReleaseIPs(ctx, {&release, 1});
    // The guard refuses when the address went to another handle meanwhile.
    if (!got.error || errors::As<errors::ErrorBadHandle>(*got.error)) {
      return std::nullopt;
    }
    return what + ": " + got.error->Message();
  }
  Result<void> done = engine.MoveIPToHandle(ctx, net::MustParseIP(op.ip),
                                            {.toHandle = op.toHandle,
                                             .attrs = OwnerAttributes{{"namespace", "soak"}, {"pod", op.pod}},
                                             .expectedOwner = AttributeOwner{"soak", op.pod}});
  if (done) {
    return std::nullopt;
  }
  return what + " to " + op.toHandle + ": " + done.error().Message();
}

class Worker {
 public:
  // datastore: the worker's flag naming the datastore ("--etcd=<url>" or "--kubeconfig=<path>").
  // deadline: the time each of the worker's operations may take (none when zero).
  Worker(int index, std::filesystem::path journal, std::string datastore, std::filesystem::path logDir,
         std::chrono::milliseconds deadline)
      : index_(index),
        journal_(std::move(journal)),
        datastore_(std::move(datastore)),
        logDir_(std::move(logDir)),
        deadline_(deadline) {}

  // (Re)starts the worker, with a self-kill after a random write half of the time.
  void Start(std::mt19937_64& random) {
    ++incarnation_;
    const int64_t killAfter = random() % 2 == 0 ? 0 : 1 + static_cast<int64_t>(random() % 40);
    std::vector<std::string> args = {NEROVA_SOAK_WORKER, datastore_, fmt::format("--worker={}", index_),
                                     "--journal=" + journal_.string(),
                                     fmt::format("--seed={}", random() % 1000000 + incarnation_ * 1000000ull),
                                     fmt::format("--kill-after-writes={}", killAfter), "--live=12"};
    if (deadline_.count() > 0) {
      args.push_back(fmt::format("--deadline-ms={}", deadline_.count()));
    }
    Result<std::unique_ptr<tests::internal::ServerProcess>> started =
        tests::internal::ServerProcess::Start(args, logDir_ / fmt::format("worker-{}-{}.log", index_, incarnation_));
    ASSERT_OK(started);
    process_ = std::move(*started);
  }
  bool Running() { return process_ != nullptr && process_->Running(); }
  void Kill() {
    if (process_ != nullptr) {
      process_->Signal(SIGKILL);
      process_->Stop(0ms);
    }
  }
  int Incarnations() const { return incarnation_; }

 private:
  int index_;
  std::filesystem::path journal_;
  std::string datastore_;
  std::filesystem::path logDir_;
  std::chrono::milliseconds deadline_;
  int incarnation_ = 0;
  std::unique_ptr<tests::internal::ServerProcess> process_;
};

// Stores what the workers need: the configuration, the pool and the nodes.
void Seed(backend::api::Client& client, const std::vector<std::string>& hosts,
          const std::function<Result<void>(const std::string&)>& addNode) {
  const Context ctx = Context::Background();
  model::IPAMConfig stored;
  stored.strictAffinity = true;
  stored.autoAllocateBlocks = true;
  model::KVPair kv{.key = model::IPAMConfigKey{}, .value = model::Value::Make(stored)};
  ASSERT_OK(client.Create(ctx, kv));
  api::IPPool pool = tests::ipam::Pool("soak", "10.8.0.0/22");
  model::KVPair poolKV{.key = model::ResourceKey{.name = "soak", .kind = "IPPool"}, .value = model::Value::Make(pool)};
  ASSERT_OK(client.Create(ctx, poolKV));
  for (const std::string& host : hosts) {
    ASSERT_OK(addNode(host));
  }
}

std::vector<std::string> SoakHosts() {
  std::vector<std::string> hosts = {"soak-shared"};
  for (int i = 0; i < kWorkers; ++i) {
    hosts.push_back(fmt::format("soak-{}", i));
  }
  return hosts;
}

// How the soak stalls its datastore: freeze and thaw it, and each operation's deadline, which
// a stall outlasts.
struct Stalls {
  std::function<void()> freeze{};
  std::function<void()> thaw{};
  std::chrono::milliseconds deadline{0};
  std::chrono::milliseconds length{0};
};

// Runs the workers over the datastore the flag names for duration, killing and restarting
// them (and stalling the datastore, when stalls can), then checks, repeats the interrupted
// operations, checks again and clears everything.
void RunSoak(const backend::api::ClientSharedPtr& client, const std::string& datastore,
             std::chrono::milliseconds duration, const Stalls& stalls = {}) {
  const Context ctx = Context::Background();
  const std::vector<std::string> hosts = SoakHosts();
  tests::TempDir dir;
  std::vector<std::filesystem::path> journals;
  std::vector<std::unique_ptr<Worker>> workers;
  std::mt19937_64 random(std::random_device{}());
  for (int i = 0; i < kWorkers; ++i) {
    journals.push_back(dir.Path() / fmt::format("journal-{}", i));
    workers.push_back(std::make_unique<Worker>(i, journals.back(), datastore, dir.Path(), stalls.deadline));
    workers.back()->Start(random);
  }
  const auto deadline = std::chrono::steady_clock::now() + duration;
  int stallsDone = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
    if (stalls.freeze && random() % 4 == 0) {
      // Mid-write for some worker, most likely: they write all the time.
      stalls.freeze();
      std::this_thread::sleep_for(stalls.length);
      stalls.thaw();
      ++stallsDone;
      continue;
    }
    Worker& victim = *workers[random() % workers.size()];
    victim.Kill();
    victim.Start(random);
    for (auto& w : workers) {
      if (!w->Running()) {
        w->Kill();
        w->Start(random);
      }
    }
  }
  for (auto& w : workers) {
    w->Kill();
  }

  const SoakHistory history = tests::ipam::ReadSoakJournals(journals);
  ASSERT_GT(history.completed, 0) << "no worker finished an operation";
  platform::os::FakeHostName hostName(std::string("soak-checker"));
  IPAMClient engine({.client = client,
                     .pools = std::make_shared<tests::ipam::BackendPoolAccessor>(client),
                     .reservations = std::make_shared<tests::ipam::BackendReservations>(client),
                     .hostNames = &hostName});
  std::vector<std::string> violations = CheckAgainstJournals(*client, engine, history);
  EXPECT_TRUE(violations.empty()) << "after the run:\n  " << absl::StrJoin(violations, "\n  ");

  for (const SoakOp& op : history.interrupted) {
    std::optional<std::string> failed = Repeat(engine, op);
    EXPECT_FALSE(failed) << "the repeat did not complete: " << *failed;
  }
  violations = CheckAgainstJournals(*client, engine, history);
  EXPECT_TRUE(violations.empty()) << "after the repeats:\n  " << absl::StrJoin(violations, "\n  ");

  // Everything released, then every host removed.
  std::set<std::string> handles = history.handles;
  for (const auto& [key, n] : Allocations(ReadStored(*client))) {
    if (key.first != kWindowsReservedHandle) {
      handles.insert(key.first);
    }
  }
  for (const std::string& handle : handles) {
    Result<void> released = engine.ReleaseByHandle(ctx, handle);
    EXPECT_TRUE(released || errors::As<errors::ErrorResourceDoesNotExist>(released.error()))
        << handle << ": " << released.error();
  }
  for (const std::string& host : hosts) {
    EXPECT_OK(engine.RemoveIPAMHost(ctx, {.affinityType = std::string(kAffinityTypeHost), .host = host}));
  }
  const std::set<std::string>& drifted = history.cutHandles;
  const Stored left = ReadStored(*client);
  std::vector<std::string> blocks;
  for (const model::AllocationBlock& b : left.blocks) {
    blocks.push_back(b.cidr);
  }
  EXPECT_TRUE(blocks.empty()) << "blocks left: " << absl::StrJoin(blocks, " ");
  for (const auto& [handle, counts] : left.handleCounts) {
    EXPECT_TRUE(drifted.contains(handle)) << "handle record left that no kill cut: " << handle;
  }
  for (const auto& [host, cidr, state] : left.affinities) {
    EXPECT_NE(state, "confirmed") << "affinity of " << host << " on " << cidr << " left";
  }
  ::testing::Test::RecordProperty("completed", history.completed);
  ::testing::Test::RecordProperty("interrupted", static_cast<int>(history.interrupted.size()));
  std::cerr << fmt::format("soak: {} operations completed, {} interrupted and repeated, {} stalls, {} worker starts\n",
                           history.completed, history.interrupted.size(), stallsDone, [&] {
                             int n = 0;
                             for (auto& w : workers)
                               n += w->Incarnations();
                             return n;
                           }());
}

TEST(IPAMSoak, EtcdWorkersKilledAndRestarted) {
  NEROVA_REQUIRE_ETCD();
  NEROVA_ASSERT_OK_AND_ASSIGN(std::unique_ptr<tests::EtcdServer> etcd, tests::EtcdServer::Start());
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = "etcdv3";
  config.spec.etcdConfig.etcdEndpoints = etcd->Endpoint();
  NEROVA_ASSERT_OK_AND_ASSIGN(backend::api::ClientPtr made, backend::NewClient(config));
  backend::api::ClientSharedPtr client(std::move(made));
  Seed(*client, SoakHosts(), [&](const std::string& host) -> Result<void> {
    apis::internalapi::Node node;
    node.metadata.name = host;
    model::KVPair kv{.key = model::ResourceKey{.name = host, .kind = "Node"}, .value = model::Value::Make(node)};
    NEROVA_TRY(model::KVPair created, client->Create(Context::Background(), kv));
    (void)created;
    return {};
  });
  RunSoak(client, "--etcd=" + etcd->Endpoint(), SoakDuration(),
          {.freeze = [&] { etcd->Pause(); }, .thaw = [&] { etcd->Resume(); }, .deadline = 1500ms, .length = 2s});
}

// A shorter run over the test API server's HTTP face; nodes are objects of the server, since
// the backend's node client refuses creation.
TEST(IPAMSoak, KubernetesWorkersKilledAndRestarted) {
  tests::k8s_apiserver::ApiServer server;
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string url, server.StartHttp());
  tests::TempDir dir;
  const std::filesystem::path kubeconfig = tests::ipam::WriteKubeconfig(dir, url);
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = "kubernetes";
  config.spec.kubeConfig.kubeconfig = kubeconfig.string();
  config.spec.kubeConfig.k8sClientQPS = 10000;
  config.spec.kubeConfig.k8sClientBurst = 10000;
  NEROVA_ASSERT_OK_AND_ASSIGN(backend::api::ClientPtr made, backend::NewClient(config));
  backend::api::ClientSharedPtr client(std::move(made));
  Seed(*client, SoakHosts(), [&](const std::string& host) -> Result<void> {
    NEROVA_TRY(tests::k8s_apiserver::Json stored,
               server.Seed({"", "v1", "nodes"}, tests::k8s_apiserver::Json{{"metadata", {{"name", host}}}}));
    (void)stored;
    return {};
  });
  // A stall here: the server holds the next updates for longer than the call deadline and
  // serves them after the caller has given up.
  RunSoak(client, "--kubeconfig=" + kubeconfig.string(), SoakDuration() / 2,
          {.freeze = [&] { server.DelayNext({.verb = "update"}, 2s, 2); }, .thaw = [] {}, .deadline = 1500ms,
           .length = 0ms});
}

}  // namespace
}  // namespace nerova::ipam

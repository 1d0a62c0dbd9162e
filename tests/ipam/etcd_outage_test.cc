// Address management through an etcd outage: the server frozen in the middle of a run, and the
// server killed and restarted on its data. Requests during the outage fail with typed datastore
// errors, no block is damaged, and the work goes on once the server is back.

#include "lib/apiconfig/config.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/client.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/std/context/context.h"
#include "tests/ipam/backends.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ipam/fakes.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using namespace std::chrono_literals;

constexpr int kTasks = 4;

// Whether err is what a request meets when the datastore does not answer: a datastore error,
// or the request's own deadline.
bool TypedOutageError(const Error& err) {
  return errors::As<errors::ErrorDatastoreError>(err) != nullptr || errors::Is(err, stdx::context::DeadlineExceeded());
}

class EtcdOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    NEROVA_ASSERT_OK_AND_ASSIGN(etcd_, tests::EtcdServer::Start());
    apiconfig::NerovaAPIConfig config;
    config.spec.datastoreType = "etcdv3";
    config.spec.etcdConfig.etcdEndpoints = etcd_->Endpoint();
    NEROVA_ASSERT_OK_AND_ASSIGN(backend::api::ClientPtr made, backend::NewClient(config));
    client_ = std::move(made);
    const Context ctx = Context::Background();
    model::IPAMConfig stored;
    stored.strictAffinity = true;
    stored.autoAllocateBlocks = true;
    model::KVPair kv{.key = model::IPAMConfigKey{}, .value = model::Value::Make(stored)};
    ASSERT_OK(client_->Create(ctx, kv));
    model::KVPair pool{.key = model::ResourceKey{.name = "outage", .kind = "IPPool"},
                       .value = model::Value::Make(tests::ipam::Pool("outage", "10.9.0.0/22"))};
    ASSERT_OK(client_->Create(ctx, pool));
    for (int i = 0; i < kTasks; ++i) {
      apis::internalapi::Node node;
      node.metadata.name = fmt::format("node-{}", i);
      model::KVPair n{.key = model::ResourceKey{.name = node.metadata.name, .kind = "Node"},
                      .value = model::Value::Make(node)};
      ASSERT_OK(client_->Create(ctx, n));
    }
  }

  std::unique_ptr<IPAMClient> NewEngine() {
    return std::make_unique<IPAMClient>(
        IPAMClientOptions{.client = client_,
                          .pools = std::make_shared<tests::ipam::BackendPoolAccessor>(client_),
                          .reservations = std::make_shared<tests::ipam::BackendReservations>(client_),
                          .hostNames = &hostName_});
  }

  // Runs kTasks tasks that assign and release, each iteration bounded by a short deadline, and
  // takes the server down with down and back with up in the middle. The server stays down
  // until an iteration begun after down has ended: that iteration never had an answer, so it
  // must have failed. Iterations already running at down prove nothing by the time the server
  // is back: an assignment cut in its block write undoes its handle count under a clean-up
  // limit longer than its own deadline, so it ends only once the server answers, and a release
  // whose block write landed forgives the failures of its later steps. The run ends once
  // kTasks iterations begun after up have succeeded. Returns the errors that were not typed.
  std::vector<std::string> RunThrough(const std::function<void()>& down, const std::function<void()>& up) {
    enum class Phase { kUp, kDown, kBack };
    std::mutex mu;
    std::condition_variable changed;
    Phase phase = Phase::kUp;     // guarded by mu
    int succeededBefore = 0;      // guarded by mu
    int endedWhileDown = 0;       // guarded by mu: begun after down, ended before up
    int succeededWhileDown = 0;   // guarded by mu
    int succeededAfter = 0;       // guarded by mu: begun after up
    int failed = 0;               // guarded by mu
    std::vector<std::string> untyped;  // guarded by mu
    std::atomic<bool> stop{false};
    const auto waitUntil = [&](std::chrono::seconds bound, auto done) {
      std::unique_lock lock(mu);
      return changed.wait_for(lock, bound, done);
    };
    {
      std::vector<std::jthread> tasks;
      for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&, t] {
          std::unique_ptr<IPAMClient> engine = NewEngine();
          for (int i = 0; !stop.load(); ++i) {
            Phase began;
            {
              std::lock_guard lock(mu);
              began = phase;
            }
            auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 1500ms);
            const std::string handle = fmt::format("task-{}-{}", t, i);
            AutoAssignResult got =
                engine->AutoAssign(ctx, {.num4 = 1,
                                         .handleID = handle,
                                         .attrs = OwnerAttributes{{"namespace", "outage"}, {"pod", handle}},
                                         .hostname = fmt::format("node-{}", t % 2),
                                         .hostReservedAttrIPv4s = WindowsHostReservedAttr(),
                                         .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)});
            Result<void> released = i % 2 == 0 ? Result<void>{} : engine->ReleaseByHandle(ctx, handle);
            std::optional<Error> err =
                got.error ? got.error : (!released ? std::optional(released.error()) : std::nullopt);
            std::lock_guard lock(mu);
            if (began == Phase::kDown && phase == Phase::kDown) {
              ++endedWhileDown;
              succeededWhileDown += err ? 0 : 1;
            }
            if (!err) {
              succeededBefore += began == Phase::kUp ? 1 : 0;
              succeededAfter += began == Phase::kBack ? 1 : 0;
            } else {
              ++failed;
              if (!TypedOutageError(*err)) {
                untyped.push_back(handle + ": " + err->Message());
              }
            }
            changed.notify_all();
          }
        });
      }
      EXPECT_TRUE(waitUntil(120s, [&] { return succeededBefore >= kTasks; })) << "no work before the outage";
      down();
      {
        std::lock_guard lock(mu);
        phase = Phase::kDown;
      }
      // An undo of a cut block write may wait out its own clean-up limit before its task
      // goes on, hence the long bound.
      EXPECT_TRUE(waitUntil(120s, [&] { return endedWhileDown > 0; })) << "no request met the outage";
      {
        // Before up: an iteration that still sees the server down at its end had no answer.
        std::lock_guard lock(mu);
        phase = Phase::kBack;
      }
      up();
      EXPECT_TRUE(waitUntil(120s, [&] { return succeededAfter >= kTasks; })) << "work did not resume";
      stop = true;
    }
    EXPECT_EQ(succeededWhileDown, 0) << "requests succeeded while the server was down";
    EXPECT_GT(failed, 0);
    return untyped;
  }

  std::unique_ptr<tests::EtcdServer> etcd_;
  backend::api::ClientSharedPtr client_;
  platform::os::FakeHostName hostName_{std::string("node-0")};
};

// The server frozen a moment after a block write of one request is sent (before the server
// has read it, or while it applies it), and thawed once the request's deadline has ended that
// call: the server may apply the write when it goes on. Whatever it did, the handle's record
// and the blocks agree afterwards, and a release by handle leaves no address held. Where the
// freeze lands is not controlled; every landing must leave the same state.
TEST_F(EtcdOutage, BlockWriteCutByAFrozenServer) {
  enum class Cut { kAssign, kRelease };
  int round = 0;
  for (const auto delay : {0us, 100us, 200us, 300us, 500us, 800us}) {
  for (const Cut cut : {Cut::kAssign, Cut::kRelease}) {
    const std::string handle = fmt::format("{}-{}", cut == Cut::kAssign ? "cut-assign" : "cut-release", ++round);
    SCOPED_TRACE(handle);
    std::atomic<bool> armed{false};
    std::jthread freezer;
    auto counting = std::make_shared<tests::ipam::CountingClient>(
        client_,
        [&](int64_t) {
          if (freezer.joinable()) {
            freezer.join();
            etcd_->Resume();
          }
        },
        [&](const model::KVPair& kv) {
          if (kv.key.Get<model::BlockKey>() != nullptr && !kv.revision.empty() && armed.exchange(false)) {
            freezer = std::jthread([&, delay] {
              std::this_thread::sleep_for(delay);
              etcd_->Pause();
            });
          }
        });
    IPAMClient engine(IPAMClientOptions{.client = counting,
                                        .pools = std::make_shared<tests::ipam::BackendPoolAccessor>(client_),
                                        .reservations = std::make_shared<tests::ipam::BackendReservations>(client_),
                                        .hostNames = &hostName_});
    const AutoAssignArgs args{.num4 = 1,
                              .handleID = handle,
                              .attrs = OwnerAttributes{{"namespace", "outage"}, {"pod", handle}},
                              .hostname = "node-0",
                              .hostReservedAttrIPv4s = WindowsHostReservedAttr(),
                              .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)};
    if (cut == Cut::kRelease) {
      auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 60s);
      AutoAssignResult got = engine.AutoAssign(ctx, args);
      ASSERT_FALSE(got.error) << *got.error;
    }
    armed = true;
    {
      auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 1500ms);
      if (cut == Cut::kAssign) {
        AutoAssignResult got = engine.AutoAssign(ctx, args);
        EXPECT_TRUE(!got.error || TypedOutageError(*got.error)) << *got.error;
      } else {
        Result<void> released = engine.ReleaseByHandle(ctx, handle);
        EXPECT_TRUE(released || TypedOutageError(released.error())) << released.error();
      }
    }
    EXPECT_FALSE(armed) << "no block write was cut";
    EXPECT_FALSE(freezer.joinable());
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*client_, {.allowHandleDriftUp = false,
                                                           .allowMidProtocolAffinities = true}));
    auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 60s);
    Result<void> released = engine.ReleaseByHandle(ctx, handle);
    EXPECT_TRUE(released || errors::IsResourceDoesNotExist(released.error())) << released.error();
    Result<model::KVPairList> blocks = client_->List(ctx, model::BlockListOptions{.ipVersion = 4}, "");
    ASSERT_OK(blocks);
    for (const auto& kv : blocks->kvPairs) {
      const auto* block = kv->value.Get<model::AllocationBlock>();
      ASSERT_NE(block, nullptr);
      for (const auto& attribute : block->attributes.value_or(std::vector<model::AllocationAttribute>{})) {
        const bool used = std::any_of(
            block->allocations->begin(), block->allocations->end(), [&](const std::optional<int64_t>& index) {
              return index && &(*block->attributes)[static_cast<size_t>(*index)] == &attribute;
            });
        EXPECT_FALSE(used && attribute.handleID == handle) << "an address of " << handle << " is still held";
      }
    }
    EXPECT_FALSE(engine.IPsByHandle(ctx, handle).ok()) << "the handle's record is left";
  }
  }
}

TEST_F(EtcdOutage, FrozenServer) {
  std::vector<std::string> untyped = RunThrough([&] { etcd_->Pause(); }, [&] { etcd_->Resume(); });
  EXPECT_TRUE(untyped.empty()) << "errors that name no datastore failure:\n  "
                               << fmt::format("{}", fmt::join(untyped, "\n  "));
  // Cut requests may leave a handle counting more than its blocks hold and a claim pending.
  EXPECT_TRUE(
      tests::ipam::IPAMInvariantsHold(*client_, {.allowHandleDriftUp = true, .allowMidProtocolAffinities = true}));
}

TEST_F(EtcdOutage, KilledAndRestartedOnItsData) {
  std::vector<std::string> untyped = RunThrough([&] { etcd_->Kill(); }, [&] { ASSERT_OK(etcd_->Restart()); });
  EXPECT_TRUE(untyped.empty()) << "errors that name no datastore failure:\n  "
                               << fmt::format("{}", fmt::join(untyped, "\n  "));
  EXPECT_TRUE(
      tests::ipam::IPAMInvariantsHold(*client_, {.allowHandleDriftUp = true, .allowMidProtocolAffinities = true}));
}

}  // namespace
}  // namespace nerova::ipam

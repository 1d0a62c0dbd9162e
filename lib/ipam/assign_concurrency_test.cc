// Assignment under concurrency and process death, on the in-memory datastore in both modes:
// many hosts and many tasks of one host assigning at once with datastore latency, and a
// request cut short after each of its writes, then repeated by a fresh engine.

#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/ipam/engine_testing.h"
#include "lib/ipam/ipam_client.h"
#include "tests/support/ipam/engine.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using namespace std::chrono_literals;

using ipamtesting::kCtx;

class AssignConcurrency : public tests::ipam::IPAMEngineTest {
 protected:
  AssignConcurrency() { Seed(); }

  void Seed() {
    StoreConfig({.strictAffinity = true, .autoAllocateBlocks = true});
    for (int i = 0; i < 8; ++i) {
      PutNode("node-" + std::to_string(i));
    }
    PutNode("node-a");
    api::IPPool pool = tests::ipam::Pool("default", "10.0.0.0/16");
    pool.spec.blockSize = 26;
    pools_->SetPools({pool});
  }
  void PutNode(const std::string& name) {
    apis::internalapi::Node node;
    node.metadata.name = name;
    backend_->Put({.key = model::ResourceKey{.name = name, .namespaceName = "", .kind = "Node"},
                   .value = model::Value::Make(node)});
  }
  static AutoAssignArgs Pod(const std::string& host, const std::string& handle) {
    return {.num4 = 1,
            .handleID = handle,
            .attrs = OwnerAttributes{{"namespace", "default"}, {"pod", handle}},
            .hostname = host,
            .hostReservedAttrIPv4s = WindowsHostReservedAttr(),
            .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)};
  }

  // Runs perThread requests on each of hosts.size() threads, each with its own engine, and
  // gives every address assigned.
  std::vector<std::string> RunPods(const std::vector<std::string>& hosts, int perThread) {
    std::mutex mu;
    std::vector<std::string> assigned;
    std::vector<std::string> failures;
    {
      std::vector<std::jthread> threads;
      for (size_t t = 0; t < hosts.size(); ++t) {
        threads.emplace_back([&, t] {
          std::unique_ptr<IPAMClient> engine = NewEngine();
          for (int i = 0; i < perThread; ++i) {
            const std::string handle = "pod-" + std::to_string(t) + "-" + std::to_string(i);
            AutoAssignResult got = engine->AutoAssign(kCtx, Pod(hosts[t], handle));
            std::lock_guard lock(mu);
            if (got.error || !got.v4 || got.v4->ips.size() != 1) {
              failures.push_back(handle + ": " + (got.error ? got.error->Message() : "no address"));
              continue;
            }
            assigned.push_back(got.v4->ips[0].ip.String());
          }
        });
      }
    }
    EXPECT_TRUE(failures.empty()) << failures.front();
    return assigned;
  }
};
INSTANTIATE_TEST_SUITE_P(Datastores, AssignConcurrency, tests::ipam::BothDatastores(),
                         tests::ipam::DatastoreName);

// Eight hosts with fifty pods each, all at once against a datastore with latency: every pod has
// its own address and the stored data is whole.
TEST_P(AssignConcurrency, EightHostsAssignAtOnce) {
  backend_->SetLatency(20us);
  std::vector<std::string> hosts;
  for (int i = 0; i < 8; ++i) {
    hosts.push_back("node-" + std::to_string(i));
  }
  const std::vector<std::string> assigned = RunPods(hosts, 50);
  EXPECT_EQ(assigned.size(), 400u);
  EXPECT_EQ(std::set<std::string>(assigned.begin(), assigned.end()).size(), assigned.size());
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// Eight tasks of one host racing for the same blocks.
TEST_P(AssignConcurrency, OneHostEightTasks) {
  backend_->SetLatency(20us);
  const std::vector<std::string> assigned = RunPods(std::vector<std::string>(8, "node-a"), 50);
  EXPECT_EQ(assigned.size(), 400u);
  EXPECT_EQ(std::set<std::string>(assigned.begin(), assigned.end()).size(), assigned.size());
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// Moves the fixture's clock on while a test runs, so that waits on it end.
class ClockTicker {
 public:
  explicit ClockTicker(stdx::clock::FakeClock& clock)
      : thread_([&clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            clock.Advance(10ms);
            std::this_thread::sleep_for(100us);
          }
        }) {}

 private:
  std::jthread thread_;
};

// A request of a capped handle (a virtual machine keeping its address) dies after each of its
// writes; a fresh engine repeats it. What is left is at most a handle count one too high, and
// that never keeps the handle from its address.
TEST_P(AssignConcurrency, RequestCutShortThenRepeated) {
  ClockTicker ticker(clock_);
  for (const bool explicitIP : {false, true}) {
    for (int writes = 0; writes <= 5; ++writes) {
      SCOPED_TRACE(testing::Message() << (explicitIP ? "AssignIP" : "AutoAssign") << " cut after " << writes
                                      << " writes");
      backend_ = std::make_shared<tests::backend::InMemoryClient>(GetParam());
      Seed();
      AutoAssignArgs args = Pod("node-a", "vm-1");
      args.maxAllocToHandlePerIPVersion = 1;
      const AssignIPArgs fixed{.ip = *net::ParseIP("10.0.0.5"), .handleID = "vm-1", .attrs = args.attrs,
                               .hostname = "node-a", .hostReservedAttr = WindowsHostReservedAttr(),
                               .intendedUse = args.intendedUse, .maxAllocToHandlePerIPVersion = 1};
      const auto run = [&] {
        std::unique_ptr<IPAMClient> engine = NewEngine();
        if (explicitIP) {
          return engine->AssignIP(kCtx, fixed) ? std::optional<std::string>("10.0.0.5") : std::nullopt;
        }
        AutoAssignResult got = engine->AutoAssign(kCtx, args);
        if (got.error || !got.v4 || got.v4->ips.size() != 1) {
          return std::optional<std::string>();
        }
        return std::optional<std::string>(got.v4->ips[0].ip.String());
      };

      backend_->CrashAfterWrites(writes);
      (void)run();
      backend_->Restart();
      EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_, {.allowHandleDriftUp = true,
                                                               .allowMidProtocolAffinities = true}));

      const std::optional<std::string> address = run();
      ASSERT_TRUE(address.has_value());
      NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<net::IP> held, NewEngine()->IPsByHandle(kCtx, "vm-1"));
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].String(), *address);
      // The count is true again. An explicit assignment takes the block as it finds it, so an
      // affinity its first run left pending stays so until the host's next block search.
      EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_, {.allowMidProtocolAffinities = explicitIP}));
    }
  }
}

}  // namespace
}  // namespace nerova::ipam

// The intern tables: identity of equal values, colliding hashes, lazy dropping of unused
// slots, and eight threads interning and dropping the same keys at once (run under the thread
// sanitizer too).

#include "lumivale/pkg/types/flow.h"
#include "lumivale/pkg/types/intern_internal.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace nerova::lumivale::types {
namespace {

// Every value hashes alike, so every value shares one bucket.
struct CollidingHash {
  uint64_t operator()(const std::string&) const { return 42; }
};

// Equal values give one copy, other values their own; a default handle is the empty value's.
TEST(InternTables, EqualValuesShareOneCopy) {
  const LabelsHandle a = LabelsHandle::Make("app=web");
  const LabelsHandle b = LabelsHandle::Make(std::string("app=") + "web");
  const LabelsHandle c = LabelsHandle::Make("app=db");
  EXPECT_EQ(a, b);
  EXPECT_EQ(&a.Value(), &b.Value());
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_NE(a, c);
  EXPECT_EQ(LabelsHandle(), LabelsHandle::Make(""));
  EXPECT_NE(&PoliciesHandle::Make("app=web").Value(), &a.Value()) << "each type and tag has its own table";
  EXPECT_EQ(SourceHandle::Make({.SourceName = "x"}), SourceHandle::Make({.SourceName = "x"}));
  EXPECT_NE(SourceHandle::Make({.SourceName = "x"}), SourceHandle::Make({.SourceNamespace = "x"}));
}

// Values whose hashes collide stay apart, and an expired one among them is dropped when the
// bucket is next visited.
TEST(InternTables, CollidingHashes) {
  internal::InternTable<std::string, CollidingHash> table;
  auto a = table.Intern("a");
  auto b = table.Intern("b");
  EXPECT_NE(a, b);
  EXPECT_EQ(*a, "a");
  EXPECT_EQ(*b, "b");
  EXPECT_EQ(table.Intern("a"), a);
  EXPECT_EQ(table.Stats().slots, 2u);
  a.reset();
  EXPECT_EQ(table.Stats().values, 1);
  EXPECT_EQ(table.Stats().slots, 2u) << "dropped lazily";
  auto c = table.Intern("c");
  EXPECT_EQ(table.Stats().slots, 2u) << "the expired slot went when the bucket was visited";
  EXPECT_EQ(table.Intern("b"), b);
  auto again = table.Intern("a");
  EXPECT_EQ(*again, "a");
  EXPECT_EQ(table.Stats().values, 3);
}

// A value goes with its last handle; its slot stays until a sweep, which comes before the
// table doubles, so a stream of distinct values never held leaves a bounded table.
TEST(InternTables, UnusedValuesAreDropped) {
  LabelsHandle::DropUnused();  // slots other tests of this process left expired
  const InternStats before = LabelsHandle::Stats();
  for (int i = 0; i < 20000; ++i) {
    const LabelsHandle h = LabelsHandle::Make("stream=" + std::to_string(i));
    EXPECT_EQ(LabelsHandle::Stats().values, before.values + 1);
  }
  const InternStats after = LabelsHandle::Stats();
  EXPECT_EQ(after.values, before.values);
  EXPECT_LE(after.slots, before.slots + 16 * 64) << "each shard sweeps by 64 slots when nothing is kept";
  LabelsHandle::DropUnused();
  EXPECT_EQ(LabelsHandle::Stats().slots, before.slots);
}

pb::FlowKey KeyMessage(int i) {
  pb::FlowKey k;
  k.set_source_name("src-" + std::to_string(i % 97));
  k.set_dest_name("dst-" + std::to_string(i % 89));
  k.set_dest_port(i % 7);
  k.set_proto(i % 2 ? "tcp" : "udp");
  k.set_action(static_cast<pb::Action>(i % 3));
  pb::PolicyHit* hit = k.mutable_policies()->add_enforced_policies();
  hit->set_name("p-" + std::to_string(i % 41));
  hit->set_policy_index(i % 5);
  return k;
}

std::vector<InternStats> AllStats() {
  return {SourceHandle::Stats(), DestinationHandle::Stats(), MetaHandle::Stats(), PoliciesHandle::Stats(),
          LabelsHandle::Stats()};
}

// Eight threads intern the same keys while churning keys they drop at once: every thread gets
// the same handles for the keys all of them hold, and the tables are empty once the last
// handle goes.
TEST(InternTables, EightThreadsAgree) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 2000;
  for (const InternStats& s : AllStats()) {
    ASSERT_EQ(s.values, 0) << "the test starts from empty tables";
  }
  std::vector<std::vector<FlowKey>> held(kThreads);
  std::vector<std::vector<LabelsHandle>> labels(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      held[t].resize(kKeys);
      labels[t].resize(kKeys);
      start.arrive_and_wait();
      for (int n = 0; n < kKeys; ++n) {
        const int i = (n * 7 + t * 131) % kKeys;  // each thread walks the keys in its own order
        const pb::FlowKey msg = KeyMessage(i);
        held[t][i] = *ProtoToFlowKey(&msg);
        std::vector<std::string> l = {"k=" + std::to_string(i % 13), "a=" + std::to_string(t % 2)};
        labels[t][i] = ToHandles(l);
        // Keys made and dropped at once by every thread: values expire and come back.
        pb::FlowKey churn = KeyMessage(kKeys + n % 50);
        churn.set_source_namespace("churn");
        const FlowKeyPtr dropped = ProtoToFlowKey(&churn);
        EXPECT_EQ(dropped->SourceNamespace(), "churn");
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  for (int t = 1; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_EQ(held[t][i], held[0][i]) << "thread " << t << " key " << i;
      ASSERT_EQ(&held[t][i].Policies().Value(), &held[0][i].Policies().Value());
      ASSERT_EQ(labels[t][i], labels[t % 2][i]);
      ASSERT_NE(labels[t][i], labels[1 - t % 2][i]);
    }
  }
  EXPECT_EQ(SourceHandle::Stats().values, 97);
  EXPECT_EQ(DestinationHandle::Stats().values, 7 * 89) << "the pairs of name and port";
  EXPECT_EQ(LabelsHandle::Stats().values, 2 * 13);

  held.clear();
  labels.clear();
  for (const InternStats& s : AllStats()) {
    EXPECT_EQ(s.values, 0);
  }
  SourceHandle::DropUnused();
  DestinationHandle::DropUnused();
  MetaHandle::DropUnused();
  PoliciesHandle::DropUnused();
  LabelsHandle::DropUnused();
  for (const InternStats& s : AllStats()) {
    EXPECT_EQ(s.slots, 0u);
  }
}

}  // namespace
}  // namespace nerova::lumivale::types

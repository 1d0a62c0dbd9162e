/*
 * Drives the manager through its public interface and checks which store readers see at each step.
 * Apply writes one message through DoWithLock, and ReadSets lists the IP set ids that a reader
 * finds. The last test runs four reader threads beside a writer and counts the views in which two
 * sets that are updated together differ.
 */
#include "app-policy/policystore/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nerova::app_policy::policystore {
namespace {

Shared<pb::ToDataplane> IPSet(const std::string& id, const std::string& member) {
  auto m = std::make_shared<pb::ToDataplane>();
  m->mutable_ipset_update()->set_id(id);
  m->mutable_ipset_update()->add_members(member);
  return m;
}

void Apply(PolicyStoreManager& manager, const Shared<pb::ToDataplane>& msg) {
  manager.DoWithLock([&](PolicyStore& s) { s.ProcessUpdate("per-host-policies", msg); });
}

// Sorted, so that comparisons do not depend on the iteration order of the map.
std::vector<std::string> ReadSets(PolicyStoreManager& manager) {
  std::vector<std::string> ids;
  manager.DoWithReadLock([&](const PolicyStore& s) {
    for (const auto& [id, set] : s.IPSetByID)
      ids.push_back(id);
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(PolicyStoreManagerTest, ReadersSeeOnlyCompleteViews) {
  auto manager = NewPolicyStoreManager();
  Apply(*manager, IPSet("a", "10.0.0.1"));
  EXPECT_TRUE(ReadSets(*manager).empty()) << "updates go to the pending store while building";
  manager->OnInSync();
  EXPECT_EQ(ReadSets(*manager), std::vector<std::string>{"a"});
  Apply(*manager, IPSet("b", "10.0.0.2"));
  EXPECT_EQ(ReadSets(*manager), (std::vector<std::string>{"a", "b"})) << "live: updates go to the current store";
  manager->OnInSync();
  EXPECT_EQ(ReadSets(*manager), (std::vector<std::string>{"a", "b"})) << "a second in-sync changes nothing";

  manager->OnReconnecting();
  // Only "c" goes into the new pending store, so "a" and "b" disappear when it is promoted.
  Apply(*manager, IPSet("c", "10.0.0.3"));
  EXPECT_EQ(ReadSets(*manager), (std::vector<std::string>{"a", "b"})) << "the old view stays until in sync";
  manager->OnInSync();
  EXPECT_EQ(ReadSets(*manager), std::vector<std::string>{"c"}) << "what was not re-sent is gone";
}

TEST(PolicyStoreManagerTest, CurrentEndpointsAreACopyOfTheMap) {
  auto manager = NewPolicyStoreManager();
  auto m = std::make_shared<pb::ToDataplane>();
  // Only the id is set. The store then keeps a null record under that id, which still counts as
  // one entry.
  m->mutable_workload_endpoint_update()->mutable_id()->set_workload_id("ns/a");
  Apply(*manager, m);
  manager->OnInSync();
  EndpointMap endpoints = manager->GetCurrentEndpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  endpoints.clear();
  EXPECT_EQ(manager->GetCurrentEndpoints().size(), 1u);
}

TEST(PolicyStoreManagerTest, AThrowingCallbackReleasesTheLock) {
  auto manager = NewPolicyStoreManager();
  EXPECT_THROW(manager->DoWithLock([](PolicyStore&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_THROW(manager->DoWithReadLock([](const PolicyStore&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // OnInSync needs the exclusive lock, so a leftover shared lock would block it as well.
  manager->OnInSync();  // would deadlock if either lock were still held
  EXPECT_TRUE(ReadSets(*manager).empty());
  Apply(*manager, IPSet("a", "10.0.0.1"));
  EXPECT_EQ(ReadSets(*manager), std::vector<std::string>{"a"});
}

TEST(PolicyStoreManagerTest, ReadersBesideAWriter) {
  auto manager = NewPolicyStoreManager();
  // Promoting first sends the updates below to the store that the readers see.
  manager->OnInSync();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        manager->DoWithReadLock([&](const PolicyStore& s) {
          // The writer keeps sets "x" and "y" equal under its lock.
          auto x = s.IPSetByID.find("x");
          auto y = s.IPSetByID.find("y");
          // The first test catches one set without the other. The second runs only if both are
          // present or both absent, so checking x is enough before y is dereferenced.
          if ((x == s.IPSetByID.end()) != (y == s.IPSetByID.end()) ||
              (x != s.IPSetByID.end() && x->second->Members() != y->second->Members())) {
            torn.fetch_add(1);
          }
        });
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Gives each round its own address: i = 300 becomes 10.0.1.44.
    std::string member = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    manager->DoWithLock([&](PolicyStore& s) {
      s.ProcessUpdate("per-host-policies", IPSet("x", member));
      s.ProcessUpdate("per-host-policies", IPSet("y", member));
    });
    // At i = 0, 500, 1000 and 1500 an empty store replaces the current one under the readers. Both
    // sets are then absent, which does not count as torn.
    if (i % 500 == 0) {
      manager->OnReconnecting();
      manager->OnInSync();
    }
  }
  // The flag must be set before clear(), which joins the threads: their loops watch only this flag
  // and would otherwise never end. After the join the count is final.
  done.store(true);
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace nerova::app_policy::policystore

// The invariant checker: a consistent datastore passes, and each kind of damage is reported
// (or admitted, where an option allows the documented leftover).

#include "tests/support/ipam/invariants.h"

#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nerova::tests::ipam {
namespace {

namespace model = nerova::backend::model;
using backend::Datastore;
using backend::InMemoryClient;

net::Prefix Prefix(std::string_view cidr) { return net::PrefixFromIPNet(net::MustParseCIDR(cidr)); }

// The key is taken from the built block's own network, so key and value agree. Putting a block of
// the same network again addresses the same key.
void PutBlock(InMemoryClient& store, const BlockBuilder& block) {
  const model::AllocationBlock b = block.Build();
  store.Put({.key = model::BlockKey{.cidr = Prefix(b.cidr)}, .value = model::Value::Make(b)});
}

// The type is fixed to "host" to match the "host:node-a" affinity of the baseline block. The
// pending rows reuse the baseline's network and host, and so address its record and not a second
// one.
void PutAffinity(InMemoryClient& store, std::string_view cidr, std::string_view host, std::string_view state) {
  store.Put({.key = model::BlockAffinityKey{.cidr = Prefix(cidr), .host = std::string(host), .affinityType = "host"},
             .value = model::Value::Make(model::BlockAffinity{.state = std::string(state)})});
}

// An empty map still sets the block field, which gives a record that is present but counts
// nothing: the case the checker calls an empty record.
void PutHandle(InMemoryClient& store, std::string_view id, std::map<std::string, int64_t> counts) {
  model::IPAMHandle handle;
  handle.block = std::move(counts);
  store.Put({.key = model::IPAMHandleKey{.handleID = std::string(id)}, .value = model::Value::Make(handle)});
}

// A host's block with two addresses of one pod, its confirmed affinity and its handle record.
void Consistent(InMemoryClient& store) {
  // The two ordinals, 3 and 4, are allocated under h1, which is why the handle record below must
  // count 2 for this block.
  PutBlock(store, BlockBuilder("10.0.0.0/26").Affinity("host:node-a").HostReserved(3, 1).Allocate({3, 4}, Attr("h1")));
  PutAffinity(store, "10.0.0.0/26", "node-a", "confirmed");
  PutHandle(store, "h1", {{"10.0.0.0/26", 2}});
}

// One case of the table: `damage` is applied to a store that already holds the consistent data,
// and `options` go to the checker unchanged.
struct Row {
  std::string_view name;
  std::function<void(InMemoryClient&)> damage;
  InvariantOptions options;
  // Empty: the invariants hold; else a text every reported violation list must contain.
  std::string_view reported;
};

// Each row starts from the consistent datastore and changes one thing.
TEST(IPAMInvariants, ReportsEachKindOfDamage) {
  const Row rows[] = {
      {"consistent", [](InMemoryClient&) {}, {}, ""},
      {"overlapping blocks", [](InMemoryClient& s) { PutBlock(s, BlockBuilder("10.0.0.32/27")); }, {}, "overlap"},
      {"free ordinal twice",
       [](InMemoryClient& s) { PutBlock(s, BlockBuilder("10.0.1.0/26").FreeList({0, 0, 1})); }, {}, "twice in the free list"},
      {"free ordinal missing",
       [](InMemoryClient& s) { PutBlock(s, BlockBuilder("10.0.1.0/26").FreeList({1})); }, {}, "missing from the free list"},
      {"handle counts too few", [](InMemoryClient& s) { PutHandle(s, "h1", {{"10.0.0.0/26", 1}}); }, {}, "counts 1"},
      {"handle counts too many", [](InMemoryClient& s) { PutHandle(s, "h1", {{"10.0.0.0/26", 3}}); }, {}, "counts 3"},
      {"handle drift upward admitted", [](InMemoryClient& s) { PutHandle(s, "h1", {{"10.0.0.0/26", 3}}); },
       {.allowHandleDriftUp = true}, ""},
      {"handle drift downward never admitted", [](InMemoryClient& s) { PutHandle(s, "h1", {{"10.0.0.0/26", 1}}); },
       {.allowHandleDriftUp = true}, "counts 1"},
      {"empty handle record", [](InMemoryClient& s) { PutHandle(s, "h2", {}); }, {}, "empty record"},
      {"affinity record missing",
       [](InMemoryClient& s) { s.Erase(model::BlockAffinityKey{.cidr = Prefix("10.0.0.0/26"), .host = "node-a", .affinityType = "host"}); },
       {}, "no affinity record"},
      {"affinity pending", [](InMemoryClient& s) { PutAffinity(s, "10.0.0.0/26", "node-a", "pending"); }, {}, "\"pending\""},
      {"affinity pending admitted mid-protocol",
       [](InMemoryClient& s) { PutAffinity(s, "10.0.0.0/26", "node-a", "pendingDeletion"); },
       {.allowMidProtocolAffinities = true}, ""},
  };
  for (Datastore datastore : {Datastore::kEtcdV3, Datastore::kKubernetes}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " on " + std::string(backend::DatastoreName(datastore)));
      // A new store per row and datastore keeps the damage of one case out of the next.
      InMemoryClient store(datastore);
      Consistent(store);
      // Must follow Consistent, because several rows overwrite or erase a baseline record.
      row.damage(store);
      NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<std::string> violations,
                                  IPAMInvariantViolations(Context::Background(), store, row.options));
      // Rows without expected text require an empty list, so an unrelated violation fails them
      // too.
      if (row.reported.empty()) {
        EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
        continue;
      }
      // A failure here ends the whole test, so the remaining rows do not run.
      ASSERT_FALSE(violations.empty());
      bool found = false;
      for (const std::string& v : violations) {
        // One matching line is enough, since a single change may break more than one invariant.
        found = found || v.find(row.reported) != std::string::npos;
      }
      EXPECT_TRUE(found) << ::testing::PrintToString(violations);
    }
  }
}

}  // namespace
}  // namespace nerova::tests::ipam

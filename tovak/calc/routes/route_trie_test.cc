/*
 * Drives RouteTrie through its public calls and checks three outcomes: the records stored, the
 * CIDRs marked dirty and the warnings logged. Most behaviour sits in one table of cases, where a
 * setup step builds a state, the marks it left are taken away, and an act step makes the changes
 * under test. The helpers at the top build expected records with a single part filled in and turn
 * both tries into text maps, so a mismatch prints readable addresses. Separate tests cover lookups
 * by value, draining the dirty set, the liveness callback and the panic on an unmatched reference
 * removal.
 */
#include "tovak/calc/routes/route_trie.h"

#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace log = platform::log;
using ::testing::UnorderedElementsAreArray;

// Accepts a prefix or a bare address; the tests here spell the length out, /32 or /128 for single
// hosts, so the text matches what String() gives back in Stored and Texts.
ip::CIDR C(std::string_view text) { return ip::MustParseCIDROrIP(text); }

// The count comes first. It is part of the equality check, so an expected record has to state how
// often a reference was added, not just that it exists.
Ref R(int64_t count, RefType type, std::string node) {
  return Ref{.RefCount = count, .RefType = type, .NodeName = std::move(node)};
}

// Records holding one kind of thing each.
RouteInfo PoolInfo(Pool pool) {
  RouteInfo ri;
  ri.Pools = {pool};
  return ri;
}
// The record holds exactly one block, which is how the move from one node to another shows up as a
// replacement and not as a second entry.
RouteInfo BlockInfo(std::string node) {
  RouteInfo ri;
  ri.Blocks = {Block{.NodeName = std::move(node)}};
  return ri;
}
// Order matters: the names are compared as a vector, so expected lists must be given in the sorted
// order the trie keeps.
RouteInfo HostInfo(std::vector<std::string> nodes) {
  RouteInfo ri;
  ri.Host.NodeNames = std::move(nodes);
  return ri;
}
RouteInfo RefsInfo(std::vector<Ref> refs) {
  RouteInfo ri;
  ri.Refs = std::move(refs);
  return ri;
}
// The state left when the last content of a sent CIDR goes away: nothing but the flag, which alone
// is enough to keep the record stored.
RouteInfo SentOnly() {
  RouteInfo ri;
  ri.WasSent = true;
  return ri;
}

// The set's iteration order carries no meaning, so callers compare the result with an unordered
// matcher.
std::vector<std::string> Texts(const RouteTrie::DirtySet& set) {
  std::vector<std::string> out;
  for (const ip::CIDR& c : set) {
    out.push_back(c.String());
  }
  return out;
}

// Every stored CIDR of both families, as text, with its record.
std::map<std::string, RouteInfo> Stored(const RouteTrie& trie) {
  // One map can hold both families because IPv4 and IPv6 texts never coincide.
  std::map<std::string, RouteInfo> out;
  for (const auto* t : {&trie.V4Trie(), &trie.V6Trie()}) {
    // Returning true keeps the walk going; cases with several records depend on it reaching the
    // last one.
    t->Visit([&](const ip::CIDR& c, const RouteInfo& ri) {
      out[c.String()] = ri;
      return true;
    });
  }
  return out;
}

// One table row. The stored map is a complete expectation, so a record left behind by mistake
// fails the case just as a missing one does. Rows that leave out warnings assert that none were
// logged.
struct TrieCase {
  std::string name;
  // Brings the trie to the state the case starts from; its dirty marks are then cleared.
  std::function<void(RouteTrie&)> setup;
  // The changes under test.
  std::function<void(RouteTrie&)> act;
  // Every record stored afterwards.
  std::map<std::string, RouteInfo> stored;
  // The CIDRs the changes marked dirty.
  std::vector<std::string> dirty;
  // The warning lines the changes logged.
  std::vector<std::string> warnings = {};
};

TEST(RouteTrie, ChangesStoreMergedRecordsAndMarkOnlyRealChanges) {
  // Equals the record made by UpdatePool with the arguments VXLAN, true, false; the third field is
  // the cross-subnet flag, which the next case flips.
  const Pool vxlanNAT{.Type = pb::VXLAN, .NATOutgoing = true, .CrossSubnet = false};
  const std::vector<TrieCase> cases = {
      {.name = "pool settings applied twice mark nothing the second time",
       .setup =
           [](RouteTrie& t) {
             t.UpdatePool(C("10.0.0.0/16"), pb::VXLAN, true, false);
             // Lies inside the pool, so it would show up as dirty if repeating identical settings
             // rescanned the pool's contents as changed.
             t.UpdateBlockRoute(C("10.0.1.0/26"), "node1");
           },
       .act = [](RouteTrie& t) { t.UpdatePool(C("10.0.0.0/16"), pb::VXLAN, true, false); },
       .stored = {{"10.0.0.0/16", PoolInfo(vxlanNAT)},
                  {"10.0.1.0/26", BlockInfo("node1")}},
       .dirty = {}},
      {.name = "a changed pool setting marks the pool and every entry inside it, and nothing outside",
       .setup =
           [](RouteTrie& t) {
             // The act repeats this call with only the last flag changed from false to true, so a
             // single differing field must be enough to count as a change.
             t.UpdatePool(C("10.0.0.0/16"), pb::VXLAN, true, false);
             t.UpdateBlockRoute(C("10.0.1.0/26"), "node1");
             t.AddRef(C("10.0.1.5/32"), "node1", RefType::kWorkload);
             t.AddHost(C("192.168.0.1/32"), "node1");
           },
       .act = [](RouteTrie& t) { t.UpdatePool(C("10.0.0.0/16"), pb::VXLAN, true, true); },
       .stored = {{"10.0.0.0/16", PoolInfo(Pool{pb::VXLAN, true, true})},
                  {"10.0.1.0/26", BlockInfo("node1")},
                  {"10.0.1.5/32", RefsInfo({R(1, RefType::kWorkload, "node1")})},
                  {"192.168.0.1/32", HostInfo({"node1"})}},
       .dirty = {"10.0.0.0/16", "10.0.1.0/26", "10.0.1.5/32"}},
      {.name = "removing a pool marks the entries that were inside it",
       .setup =
           [](RouteTrie& t) {
             t.UpdatePool(C("fd00::/48"), pb::NO_ENCAP, false, false);
             // Covers fd00:: to fd00::3f, so the host fd00::1 below is nested in it as well as in
             // the /48.
             t.UpdateBlockRoute(C("fd00::/122"), "node2");
             t.AddHost(C("fd00::1/128"), "node2");
             // Differs from the pool within the first 16 bits and so stays unmarked. The pool's
             // own CIDR is marked although its record is gone.
             t.AddHost(C("fd01::1/128"), "node2");
           },
       .act = [](RouteTrie& t) { t.RemovePool(C("fd00::/48")); },
       .stored = {{"fd00::/122", BlockInfo("node2")},
                  {"fd00::1/128", HostInfo({"node2"})},
                  {"fd01::1/128", HostInfo({"node2"})}},
       .dirty = {"fd00::/48", "fd00::/122", "fd00::1/128"}},
      {.name = "removing a pool that is not there marks nothing",
       .setup = [](RouteTrie& t) { t.UpdateBlockRoute(C("10.0.1.0/26"), "node1"); },
       .act = [](RouteTrie& t) { t.RemovePool(C("10.0.0.0/16")); },
       .stored = {{"10.0.1.0/26", BlockInfo("node1")}},
       .dirty = {}},
      {.name = "a reference added and removed on a CIDR never sent leaves no record",
       .setup = [](RouteTrie&) {},
       .act =
           [](RouteTrie& t) {
             // The add creates the record and the dirty mark; the removal erases the record but
             // not the mark. Whoever drains the set must therefore expect CIDRs without a record.
             t.AddRef(C("10.0.1.5/32"), "node1", RefType::kWorkload);
             t.RemoveRef(C("10.0.1.5/32"), "node1", RefType::kWorkload);
           },
       .stored = {},
       .dirty = {"10.0.1.5/32"}},
      {.name = "a reference removed from a sent CIDR keeps the record until the route is withdrawn",
       .setup =
           [](RouteTrie& t) {
             t.AddRef(C("10.0.1.5/32"), "node1", RefType::kWorkload);
             // This flag is the sole difference from the case before: with it set, the same
             // removal leaves a record behind.
             t.SetRouteSent(C("10.0.1.5/32"), true);
           },
       .act = [](RouteTrie& t) { t.RemoveRef(C("10.0.1.5/32"), "node1", RefType::kWorkload); },
       .stored = {{"10.0.1.5/32", SentOnly()}},
       .dirty = {"10.0.1.5/32"}},
      {.name = "clearing the sent flag of an empty record drops it",
       .setup =
           [](RouteTrie& t) {
             // Rebuilds the end state of the previous case: the flag is set while the reference
             // exists, so the removal leaves a flag-only record for the act to clear.
             t.AddRef(C("10.0.1.5/32"), "node1", RefType::kWorkload);
             t.SetRouteSent(C("10.0.1.5/32"), true);
             t.RemoveRef(C("10.0.1.5/32"), "node1", RefType::kWorkload);
           },
       .act = [](RouteTrie& t) { t.SetRouteSent(C("10.0.1.5/32"), false); },
       .stored = {},
       .dirty = {"10.0.1.5/32"}},
      {.name = "the same reference twice is counted, and one removal leaves one",
       .setup = [](RouteTrie&) {},
       .act =
           [](RouteTrie& t) {
             // The count goes 1, 2, 1. Equal node and kind share one entry, so the list stays one
             // element long throughout.
             t.AddRef(C("10.0.1.5/32"), "node1", RefType::kVXLAN);
             t.AddRef(C("10.0.1.5/32"), "node1", RefType::kVXLAN);
             t.RemoveRef(C("10.0.1.5/32"), "node1", RefType::kVXLAN);
           },
       .stored = {{"10.0.1.5/32", RefsInfo({R(1, RefType::kVXLAN, "node1")})}},
       .dirty = {"10.0.1.5/32"}},
      {.name = "references sort by node, then by kind, whatever the order they came in",
       .setup = [](RouteTrie&) {},
       .act =
           [](RouteTrie& t) {
             // Added first, yet expected last, because the node name outranks the kind. Within
             // node1 the kinds arrive as VXLAN, Wireguard, workload and end up in the reverse
             // order.
             t.AddRef(C("10.0.1.5/32"), "node2", RefType::kWorkload);
             t.AddRef(C("10.0.1.5/32"), "node1", RefType::kVXLAN);
             t.AddRef(C("10.0.1.5/32"), "node1", RefType::kWireguard);
             t.AddRef(C("10.0.1.5/32"), "node1", RefType::kWorkload);
           },
       .stored = {{"10.0.1.5/32", RefsInfo({R(1, RefType::kWorkload, "node1"),
                                                     R(1, RefType::kWireguard, "node1"),
                                                     R(1, RefType::kVXLAN, "node1"),
                                                     R(1, RefType::kWorkload, "node2")})}},
       .dirty = {"10.0.1.5/32"}},
      {.name = "nodes sharing a host address are sorted by name and warned about",
       .setup = [](RouteTrie&) {},
       .act =
           [](RouteTrie& t) {
             // Added ahead of node-a so that insertion order and sorted order differ. One name is
             // no conflict; the single expected warning belongs to the second call.
             t.AddHost(C("192.168.0.1/32"), "node-b");
             t.AddHost(C("192.168.0.1/32"), "node-a");
           },
       .stored = {{"192.168.0.1/32", HostInfo({"node-a", "node-b"})}},
       .dirty = {"192.168.0.1/32"},
       .warnings = {"Some nodes share IP address, route calculation may choose wrong node."}},
      {.name = "removing a host name that is not listed marks nothing",
       .setup = [](RouteTrie& t) { t.AddHost(C("192.168.0.1/32"), "node1"); },
       .act = [](RouteTrie& t) { t.RemoveHost(C("192.168.0.1/32"), "node2"); },
       .stored = {{"192.168.0.1/32", HostInfo({"node1"})}},
       .dirty = {}},
      {.name = "a block route moved to another node is one change",
       .setup = [](RouteTrie& t) { t.UpdateBlockRoute(C("10.0.1.0/26"), "node1"); },
       .act =
           [](RouteTrie& t) {
             // Repeats the stored node and changes nothing; the next call replaces node1 with
             // node2 in the same record.
             t.UpdateBlockRoute(C("10.0.1.0/26"), "node1");
             t.UpdateBlockRoute(C("10.0.1.0/26"), "node2");
           },
       .stored = {{"10.0.1.0/26", BlockInfo("node2")}},
       .dirty = {"10.0.1.0/26"}},
      {.name = "an absent CIDR changes nothing",
       .setup = [](RouteTrie&) {},
       .act =
           [](RouteTrie& t) {
             // Absent CIDRs must be accepted quietly by pool, reference and host calls alike,
             // leaving both tries and the dirty set empty.
             t.UpdatePool(std::nullopt, pb::IPIP, false, false);
             t.AddRef(std::nullopt, "node1", RefType::kWorkload);
             t.AddHost(std::nullopt, "node1");
           },
       .stored = {},
       .dirty = {}},
  };
  for (const TrieCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    RouteTrie trie;
    tc.setup(trie);
    // Drops the marks made by setup, so the later check sees those of the act alone.
    trie.TakeDirtyCIDRs();
    // Capture starts after setup for the same reason: warnings raised while building the state do
    // not count.
    tests::LogCapture logs;
    tc.act(trie);
    EXPECT_EQ(Stored(trie), tc.stored);
    EXPECT_THAT(Texts(trie.DirtyCIDRs()), UnorderedElementsAreArray(tc.dirty));
    std::vector<std::string> warnings;
    for (const tests::LogCapture::Line& line : logs.LinesAt(log::Level::kWarning)) {
      warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, tc.warnings);
    // An empty text means the structure holds together. Both families are checked in each case,
    // even if it touched just one.
    EXPECT_EQ(trie.V4Trie().CheckInvariantsForTest(), "");
    EXPECT_EQ(trie.V6Trie().CheckInvariantsForTest(), "");
  }
}

TEST(RouteTrie, GetReturnsACopyOfExactlyThatCIDR) {
  RouteTrie trie;
  trie.UpdatePool(C("10.0.0.0/16"), pb::IPIP, false, false);
  EXPECT_EQ(trie.Get(C("10.0.0.0/16")).Pools, (std::vector<Pool>{{pb::IPIP, false, false}}));
  // A CIDR inside a stored one has no record of its own.
  EXPECT_EQ(trie.Get(C("10.0.1.0/24")), RouteInfo{});
  // Looks in the IPv6 trie, which is empty here, and gets the same default record as a miss in a
  // filled trie.
  EXPECT_EQ(trie.Get(C("fd00::/64")), RouteInfo{});
  // Clearing this record and reading again shows that callers cannot alter the trie through what
  // Get returns.
  RouteInfo copy = trie.Get(C("10.0.0.0/16"));
  copy.Pools.clear();
  EXPECT_FALSE(trie.Get(C("10.0.0.0/16")).Pools.empty());
}

TEST(RouteTrie, TakingTheDirtySetEmptiesIt) {
  RouteTrie trie;
  trie.AddHost(C("192.168.0.1/32"), "node1");
  // Marks a CIDR that has no record, so the dirty set is not limited to stored entries.
  trie.MarkCIDRDirty(C("10.9.9.9/32"));
  EXPECT_THAT(Texts(trie.TakeDirtyCIDRs()), UnorderedElementsAreArray({"192.168.0.1/32", "10.9.9.9/32"}));
  EXPECT_TRUE(trie.DirtyCIDRs().empty());
}

TEST(RouteTrie, PoolScanReportsLivenessForEveryEntryOfItsFamily) {
  RouteTrie trie;
  int calls = 0;
  trie.SetOnAlive([&calls] { ++calls; });
  trie.UpdateBlockRoute(C("10.0.1.0/26"), "node1");
  trie.UpdateBlockRoute(C("10.1.1.0/26"), "node1");
  trie.UpdateBlockRoute(C("fd00::/122"), "node1");
  // Block updates do not report liveness; the calls counted next come from the pool update alone.
  EXPECT_EQ(calls, 0);
  trie.UpdatePool(C("10.0.0.0/16"), pb::VXLAN, false, false);
  EXPECT_EQ(calls, 3);  // both blocks and the pool itself; the IPv6 trie is not scanned
}

TEST(RouteTrie, RemovingAReferenceNeverAddedIsABookkeepingFault) {
  tests::LogCapture logs;
  RouteTrie trie;
  // The trie is still empty here, and it must stay usable after the throw, since the add below
  // works on the same object.
  EXPECT_THROW(trie.RemoveRef(C("10.0.1.5/32"), "node1", RefType::kWorkload), Panic);
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "BUG: Asked to decref a workload that doesn't exist."));
  trie.AddRef(C("10.0.1.5/32"), "node1", RefType::kWorkload);
  // Another node's or another kind's reference does not match.
  EXPECT_THROW(trie.RemoveRef(C("10.0.1.5/32"), "node2", RefType::kWorkload), Panic);
  // Node matches, kind does not. A reference is found by both together, and the final check shows
  // that neither failed removal lowered the count from 1.
  EXPECT_THROW(trie.RemoveRef(C("10.0.1.5/32"), "node1", RefType::kIPIP), Panic);
  EXPECT_EQ(trie.Get(C("10.0.1.5/32")).Refs, (std::vector<Ref>{R(1, RefType::kWorkload, "node1")}));
}

}  // namespace
}  // namespace nerova::tovak::calc

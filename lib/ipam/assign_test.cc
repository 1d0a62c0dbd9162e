// Assignment on the in-memory datastore in both modes: the pools a request may use, the
// preparation of a host's blocks, the block search, automatic assignment with its limits,
// messages and races, the assignment of a given address and the host block guarantee.

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_acquire.h"
#include "lib/ipam/block_search.h"
#include "lib/ipam/engine_testing.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/prefix.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/ipam/engine.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
namespace core = platform::k8s::core;
using tests::backend::CallMatch;
using tests::backend::KeyTypeOf;
using tests::backend::Op;
using tests::ipam::Attr;
using tests::ipam::BlockBuilder;
using namespace std::chrono_literals;

using ipamtesting::kCtx;
using ipamtesting::kNodeA;
using ipamtesting::Outcome;
using ipamtesting::Texts;
// The use given to Pod() requests. AutoAssign refuses a request whose use is empty, so a helper
// that left this out would test that refusal instead of the assignment.
const std::string kWorkload(api::kIPPoolAllowedUseWorkload);

// The default block size of 26 leaves 6 host bits, so a block has 64 addresses with ordinals 0 to
// 63. Expectations such as ordinal 63 being the last address or Range(0, 64) being a full block
// rest on it. An IPv6 pool needs 122 for the same 64 addresses.
api::IPPool PoolOf(std::string_view name, std::string_view cidr, int64_t blockSize = 26) {
  api::IPPool pool = tests::ipam::Pool(name, cidr);
  pool.spec.blockSize = blockSize;
  return pool;
}

// Keeps the order of the pools, since several tests check the order of a selection and not just
// its members.
std::vector<std::string> Names(const std::vector<api::IPPool>& pools) {
  std::vector<std::string> out;
  for (const api::IPPool& pool : pools) {
    out.push_back(pool.metadata.name);
  }
  return out;
}

// The key holds affinity type and host as two fields, while a block stores them joined in one
// string, such as "host:node-a" or "virtual:load-balancer". A test that sets up both records must
// keep the two forms in step itself.
model::BlockAffinityKey AffinityKey(std::string_view cidr, std::string_view host = "node-a",
                                    std::string_view type = "host") {
  return {.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr)), .host = std::string(host),
          .affinityType = std::string(type)};
}
// No host is part of this key: there is one block record per CIDR, though two hosts can hold
// affinity records for that same CIDR. The stale affinity case of the block search is built on
// this difference.
model::BlockKey BlockKey(std::string_view cidr) { return {.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))}; }

// Half open, so Range(0, 64) covers a whole /26 and Range(0, 63) leaves just ordinal 63 free. When
// to is not above from, the result is empty.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) {
    out.push_back(i);
  }
  return out;
}

// The attribute of ordinal's allocation, or null when it is free.
const model::AllocationAttribute* AttrAt(const model::AllocationBlock& block, int64_t ordinal) {
  // The cast turns a negative ordinal into a very large number, so this one comparison catches
  // ordinals on both sides of the range.
  if (!block.allocations || static_cast<size_t>(ordinal) >= block.allocations->size()) {
    return nullptr;
  }
  // The lookup has two steps: the slot of an ordinal holds an index into attributes, not the
  // attribute itself, and an empty slot means a free address.
  const std::optional<int64_t>& index = (*block.allocations)[static_cast<size_t>(ordinal)];
  if (!index || !block.attributes) {
    return nullptr;
  }
  // The pointer leads into block, so it must not outlive it. Callers that keep the result first
  // store the block in a local, because StoredBlock returns a copy that would be gone at the end
  // of the statement.
  return &block.attributes->at(static_cast<size_t>(*index));
}

// How many addresses of block are allocated under handle.
int HeldBy(const model::AllocationBlock& block, std::string_view handle) {
  int n = 0;
  // The test of allocations sits in the loop condition, so a block without an allocation list
  // counts as 0 rather than being dereferenced.
  for (size_t o = 0; block.allocations && o < block.allocations->size(); ++o) {
    const model::AllocationAttribute* attr = AttrAt(block, static_cast<int64_t>(o));
    // handleID is optional, and an unset one compares unequal to any handle, so allocations
    // without a handle are never counted. The comparison adds 1 or 0 to the sum.
    n += attr != nullptr && attr->handleID == handle;
  }
  return n;
}

// Fixture of the assignment tests. A test starts with node-a and one pool whose /16 offers 1024
// blocks of /26, so running out of blocks takes a smaller pool. Helpers write and read the backend
// directly, beside the engine, which lets a test build states that a finished request would not
// leave.
class IPAMAssign : public tests::ipam::IPAMEngineTest {
 protected:
  IPAMAssign() {
    // The label is what the node selectors in the tests are matched against: a pool selecting zone
    // == 'east' takes this host, one selecting 'west' does not.
    PutNode("node-a", {{"zone", "east"}});
    pools_->SetPools({PoolOf("default", "10.0.0.0/16")});
  }

  // A host needs this record for workload requests: without it the preparation of its blocks fails
  // before the pools are read. Tests that replace backend_ must therefore put the node again.
  void PutNode(std::string_view name, std::map<std::string, std::string> labels = {}) {
    apis::internalapi::Node node;
    node.metadata.name = std::string(name);
    for (auto& [k, v] : labels) {
      node.metadata.labels[k] = v;
    }
    backend_->Put({.key = model::ResourceKey{.name = std::string(name), .namespaceName = "", .kind = "Node"},
                   .value = model::Value::Make(node)});
  }
  // A block with its affinity record in state.
  void PutAffineBlock(const BlockBuilder& block, std::string_view host = "node-a", std::string_view state = "confirmed",
                      std::string_view type = "host") {
    // Built first because both keys below are derived from the CIDR in the finished block.
    const model::AllocationBlock built = block.Build();
    // The host here comes from the argument and the block's own affinity from the builder, and
    // nothing compares them. Pass the same host in both places, unless the test wants a record
    // that disagrees with its block. Calling the helper again for a CIDR replaces what was stored,
    // which tests use to fill a block.
    backend_->Put({.key = AffinityKey(built.cidr, host, type), .value = model::Value::Make(model::BlockAffinity{.state = std::string(state)})});
    backend_->Put({.key = BlockKey(built.cidr), .value = model::Value::Make(built)});
  }
  // A missing block is recorded as a test failure but does not stop the test; the caller then goes
  // on with an empty block. The result is a copy, so later writes to the backend do not show in
  // it.
  model::AllocationBlock StoredBlock(std::string_view cidr) {
    std::optional<model::KVPair> kv = backend_->Peek(BlockKey(cidr));
    EXPECT_TRUE(kv.has_value()) << cidr;
    return kv ? *kv->value.Get<model::AllocationBlock>() : model::AllocationBlock();
  }
  // Looks only at affinities of type "host", as that is the default of AffinityKey. A virtual
  // affinity on the same CIDR is not seen.
  std::optional<std::string> AffinityState(std::string_view cidr, std::string_view host = "node-a") {
    std::optional<model::KVPair> kv = backend_->Peek(AffinityKey(cidr, host));
    if (!kv) {
      return std::nullopt;
    }
    const auto* affinity = kv->value.Get<model::BlockAffinity>();
    // A record marked deleted counts as no affinity, the same as a missing one. An empty state is
    // different: it comes back as a value holding an empty string.
    if (affinity == nullptr || affinity->deleted) {
      return std::nullopt;
    }
    return affinity->state;
  }
  // Gives the handle's count per block CIDR. An empty map stands for a missing record as well as
  // for a record without blocks, so an empty result shows that nothing is counted, not that the
  // record is gone.
  std::map<std::string, int64_t> HandleCounts(std::string_view handle) {
    std::optional<model::KVPair> kv = backend_->Peek(model::IPAMHandleKey{.handleID = std::string(handle)});
    if (!kv) {
      return {};
    }
    const auto* record = kv->value.Get<model::IPAMHandle>();
    std::map<std::string, int64_t> out;
    if (record->block) {
      for (const auto& [cidr, n] : *record->block) {
        out[cidr] = n;
      }
    }
    return out;
  }
  // Counts recorded writes by the type of their key. Blocks stored through Put are not among them:
  // the limit test puts up to 20 blocks, does not reset the counters and still expects 0 here.
  int BlockWrites() {
    int n = 0;
    for (const tests::backend::WriteRecord& w : backend_->Writes()) {
      n += w.key.Get<model::BlockKey>() != nullptr;
    }
    return n;
  }
  static AutoAssignArgs Pod(std::string handle, int64_t num4 = 1) {
    return {.num4 = num4,
            .handleID = std::move(handle),
            .attrs = OwnerAttributes{{"namespace", "default"}, {"pod", "web-0"}},
            .hostname = "node-a",
            .intendedUse = kWorkload};
  }
};
// Runs the tests once per datastore mode. A test that makes a new backend must pass GetParam() on,
// or it would leave the mode it was started for.
INSTANTIATE_TEST_SUITE_P(Datastores, IPAMAssign, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);

// The road of one request on a host without a block: a new /26 with the Windows host's
// reservation, the pod's allocation, its handle record and the confirmed affinity.
TEST_P(IPAMAssign, RoadOfOneRequestClaimsABlockWithTheHostReservation) {
  AutoAssignArgs args = Pod("k8s-pod-network.abc");
  // Only this first request carries the reservation. It is written while the block is being
  // created, and the second request below finds it in place.
  args.hostReservedAttrIPv4s = WindowsHostReservedAttr();
  AutoAssignResult got = NewEngine()->AutoAssign(kCtx, args);
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_TRUE(got.v4.has_value());
  EXPECT_FALSE(got.v6.has_value());
  EXPECT_FALSE(got.v4->PartialFulfillmentError());
  ASSERT_EQ(got.v4->ips.size(), 1u);
  const net::IPNet ip = got.v4->ips[0];
  // A newly assigned address carries the mask of its block, /26, unlike one handed back to a
  // capped handle, which comes as a /32.
  EXPECT_EQ(ip.mask.PrefixSize().first, 26);

  // The test does not fix which block of the /16 is claimed, so its CIDR is worked out by masking
  // the assigned address with the block mask.
  const std::string cidr = net::IPNet(ip.ip.Mask(ip.mask), ip.mask).String();
  const model::AllocationBlock block = StoredBlock(cidr);
  EXPECT_EQ(block.affinity.value_or(""), "host:node-a");
  ASSERT_EQ(block.allocations->size(), 64u);
  // The reservation takes three addresses at the start and one at the end of the block, which
  // leaves 60 of the 64 for pods.
  for (int64_t ordinal : {0, 1, 2, 63}) {
    const model::AllocationAttribute* reserved = AttrAt(block, ordinal);
    ASSERT_NE(reserved, nullptr) << ordinal;
    EXPECT_EQ(reserved->handleID.value_or(""), "windows-reserved-ipam-handle");
    EXPECT_EQ(reserved->activeOwnerAttrs->at("note"), "windows host rsvd");
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(int64_t ordinal, block.IPToOrdinal(ip.ip));
  EXPECT_EQ(ordinal, 3) << "the first address after the reservation";
  const model::AllocationAttribute* podAttr = AttrAt(block, 3);
  ASSERT_NE(podAttr, nullptr);
  EXPECT_EQ(podAttr->handleID.value_or(""), "k8s-pod-network.abc");
  EXPECT_EQ(podAttr->activeOwnerAttrs->at("pod"), "web-0");
  // An allocation keeps the sequence number the block had when the address was taken, and the
  // block's number then goes up by one. If the allocation holds n, the stored block must show n +
  // 1.
  EXPECT_EQ(block.GetSequenceNumberForOrdinal(3) + 1, block.sequenceNumber);
  EXPECT_EQ(HandleCounts("k8s-pod-network.abc"), (std::map<std::string, int64_t>{{cidr, 1}}));
  EXPECT_EQ(AffinityState(cidr), "confirmed");
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));

  // A second request uses the same block and writes only its handle and the block.
  backend_->ResetCounters();
  // This request has no reservation attribute of its own, yet it must land in the block that was
  // claimed with one.
  AutoAssignResult second = NewEngine()->AutoAssign(kCtx, Pod("k8s-pod-network.def"));
  ASSERT_FALSE(second.error);
  ASSERT_EQ(second.v4->ips.size(), 1u);
  EXPECT_TRUE(cidr == net::IPNet(second.v4->ips[0].ip.Mask(ip.mask), ip.mask).String());
  // The affinity is already confirmed, so it is not written again. A third write here would mean
  // extra datastore load for an ordinary pod start.
  EXPECT_EQ(backend_->Writes().size(), 2u);
}

// Stage one and two of the pool choice, case by case.
TEST_P(IPAMAssign, DeterminePoolsAndTheNarrowingByUse) {
  apis::internalapi::Node node;
  node.metadata.name = "node-a";
  node.metadata.labels["zone"] = "east";
  core::Namespace labelled;
  labelled.metadata.name = "team";
  labelled.metadata.labels["team"] = "blue";

  api::IPPool a = PoolOf("a", "10.65.0.0/16");
  // A /30 block has 4 addresses. The rows that set the maximum prefix length to 29, which asks for
  // at least 8 addresses, must drop this pool, and the rows with 32 must keep it.
  api::IPPool b = PoolOf("b", "10.66.0.0/16", 30);
  api::IPPool manual = PoolOf("manual", "10.67.0.0/16");
  // A manual pool is left out of the automatic choice but may still be requested by its CIDR, and
  // the rows check both.
  manual.spec.assignmentMode = std::string(api::kAssignmentModeManual);
  api::IPPool west = PoolOf("west", "10.68.0.0/16");
  // Does not match the node's label, so the automatic choice skips it. A request naming the pool
  // still gets it: the selector is not applied to requested pools.
  west.spec.nodeSelector = "zone == 'west'";
  api::IPPool blue = PoolOf("blue", "10.69.0.0/16");
  // Without a namespace in the request this pool is not selected, even though its node selector is
  // unset. It takes the labelled namespace to bring it in.
  blue.spec.namespaceSelector = "team == 'blue'";
  api::IPPool z = PoolOf("z", "10.70.0.0/16");

  // One call of DeterminePools. The single want field serves both outcomes: the loop compares it
  // with the printed names on success and with the error's message on failure.
  struct Row {
    std::string name;
    std::vector<api::IPPool> pools;
    std::vector<std::string> requested;
    std::optional<core::Namespace> ns;
    int maxPrefixLen;
    std::string want;  // the selected pools' names, or the error
  };
  const std::vector<Row> rows = {
      {"automatic, accessor order", {z, a, manual, west, blue}, {}, std::nullopt, 32, "[z a]"},
      {"namespace selector matches", {z, blue}, {}, labelled, 32, "[z blue]"},
      {"block size over the maximum skipped", {a, b}, {}, std::nullopt, 29, "[a]"},
      {"no reservation skips nothing", {a, b}, {}, std::nullopt, 32, "[a b]"},
      {"requested, masked, in request order", {a, manual, west}, {"10.68.0.0/16", "10.65.3.0/16", "10.67.0.0/16"},
       std::nullopt, 32, "[west a manual]"},
      {"requested pool skipped for its block size", {a, b}, {"10.66.0.0/16"}, std::nullopt, 29,
       "the given pool (10.66.0.0/16) does not exist, or is not enabled"},
      {"requested pool not enabled", {a}, {"10.99.0.0/16"}, std::nullopt, 32,
       "the given pool (10.99.0.0/16) does not exist, or is not enabled"},
      {"no enabled pool", {}, {}, std::nullopt, 32, "cannot find a qualified ippool"},
      {"every pool too fine", {b}, {}, std::nullopt, 29, "cannot find a qualified ippool"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pools_->SetPools(row.pools);
    std::vector<net::IPNet> requested;
    for (const std::string& r : row.requested) {
      requested.push_back(net::IPNet(net::MustParseCIDR(r).ip, net::MustParseCIDR(r).mask));
    }
    if (row.name == "requested, masked, in request order") {
      // An address inside the pool with the pool's prefix length names the pool.
      requested[1] = net::IPNet(*net::ParseIP("10.65.3.0"), *net::IPMask::CIDRMask(16, 32));
    }
    Result<DeterminedPools> got = NewEngine()->DeterminePools(kCtx, requested, 4, node, row.ns, row.maxPrefixLen);
    if (got) {
      EXPECT_EQ(stdx::gofmt::Sprintf("%v", Names(got->selected)), row.want);
      // The enabled list keeps the pools that the selection dropped. In the first row five pools
      // are enabled and two selected. The two lists must stay apart, because a block's pool can be
      // enabled without being selected for this request.
      EXPECT_EQ(got->enabled.size(), row.pools.size());
    } else {
      EXPECT_EQ(got.error().Message(), row.want);
      // Callers recognise this case by the error's identity, not by its text, so both are checked.
      if (row.want == "cannot find a qualified ippool") {
        EXPECT_TRUE(errors::Is(got.error(), ErrNoQualifiedPool()));
      }
    }
  }

  // Stage two keeps the order and wraps the fixed error when nothing allows the use.
  api::IPPool lb = PoolOf("lb", "10.71.0.0/16");
  lb.spec.allowedUses = std::vector<std::string>{"LoadBalancer"};
  // With no pool at all the message names the node. That differs from the case further down, where
  // pools exist but none allows the use, and the message names the use.
  pools_->SetPools({});
  std::vector<api::IPPool> selected = *pools_->GetEnabledPools(kCtx, 4);
  EXPECT_EQ(Outcome(internal::PoolsForUse(selected, kWorkload, "node-a")), "no configured Nerova pools for node node-a");
  pools_->SetPools({z, lb, a});
  selected = *pools_->GetEnabledPools(kCtx, 4);
  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<api::IPPool> workload, internal::PoolsForUse(selected, kWorkload, "node-a"));
  // The pool for load balancers stood in the middle. It is removed and the other two keep their
  // order, z before a, which is not alphabetical and so shows that nothing sorts them.
  EXPECT_EQ(Names(workload), (std::vector<std::string>{"z", "a"}));
  pools_->SetPools({z});
  selected = *pools_->GetEnabledPools(kCtx, 4);
  Result<std::vector<api::IPPool>> none = internal::PoolsForUse(selected, "LoadBalancer", "node-a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "cannot find a qualified ippool, no pools match the required use (LoadBalancer)");
  EXPECT_TRUE(errors::Is(none.error(), ErrNoQualifiedPool()));
}

// The host's node decides the pools; the affine blocks of pools that no longer select the
// host give their affinity up when empty.
TEST_P(IPAMAssign, PrepareAffinityBlocksForHost) {
  const IPAMConfig config{.strictAffinity = true, .autoAllocateBlocks = true};
  api::IPPool east = PoolOf("east", "10.1.0.0/16");
  east.spec.nodeSelector = "zone == 'east'";
  api::IPPool west = PoolOf("west", "10.2.0.0/16");
  west.spec.nodeSelector = "zone == 'west'";
  api::IPPool manual = PoolOf("manual", "10.3.0.0/16");
  manual.spec.assignmentMode = std::string(api::kAssignmentModeManual);
  api::IPPool disabled = PoolOf("disabled", "10.4.0.0/16");
  disabled.spec.disabled = true;
  pools_->SetPools({east, west, manual, disabled});
  // These five blocks belong to node-a alike and differ in their pool and in whether they hold an
  // allocation. Together they separate the outcomes: offered to the request, released, or left
  // alone without being offered.
  PutAffineBlock(BlockBuilder("10.1.0.0/26").Affinity("host:node-a"));
  PutAffineBlock(BlockBuilder("10.2.0.0/26").Affinity("host:node-a"));                          // stray, empty
  PutAffineBlock(BlockBuilder("10.2.0.64/26").Affinity("host:node-a").Allocate({5}, Attr("h")));  // stray, in use
  PutAffineBlock(BlockBuilder("10.3.0.0/26").Affinity("host:node-a").Allocate({5}, Attr("h")));   // still selects
  PutAffineBlock(BlockBuilder("10.4.0.0/26").Affinity("host:node-a"));                          // pool disabled

  NEROVA_ASSERT_OK_AND_ASSIGN(HostAffinityBlocks got, NewEngine()->PrepareAffinityBlocksForHost(
                                                          kCtx, config, {}, 4, "node-a", std::nullopt, kWorkload,
                                                          std::nullopt));
  // The manual pool still selects the node but is not offered for automatic assignment, so only
  // east remains.
  EXPECT_EQ(Names(got.pools), (std::vector<std::string>{"east"}));
  EXPECT_EQ(Texts(got.affineBlocks), (std::vector<std::string>{"10.1.0.0/26"}));
  EXPECT_FALSE(AffinityState("10.2.0.0/26")) << "released";
  EXPECT_FALSE(backend_->Peek(BlockKey("10.2.0.0/26"))) << "empty, so deleted";
  EXPECT_EQ(AffinityState("10.2.0.64/26"), "confirmed") << "not empty";
  EXPECT_EQ(AffinityState("10.3.0.0/26"), "confirmed") << "its pool still selects the node";
  EXPECT_EQ(AffinityState("10.4.0.0/26"), "confirmed") << "no enabled pool holds it";
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));

  // The load-balancer use reads no node and works on "virtual" affinities.
  PutAffineBlock(BlockBuilder("10.1.1.0/26").Affinity("virtual:load-balancer"), "load-balancer", "confirmed", "virtual");
  api::IPPool lb = PoolOf("lb", "10.1.0.0/16");
  lb.spec.allowedUses = std::vector<std::string>{"LoadBalancer"};
  pools_->SetPools({lb});
  backend_->ResetCounters();
  NEROVA_ASSERT_OK_AND_ASSIGN(HostAffinityBlocks virt, NewEngine()->PrepareAffinityBlocksForHost(
                                                           kCtx, config, {}, 4, "load-balancer", std::nullopt,
                                                           "LoadBalancer", std::nullopt));
  EXPECT_EQ(Texts(virt.affineBlocks), (std::vector<std::string>{"10.1.1.0/26"}));
  // Nodes are stored under resource keys, so zero reads of that type means no node lookup. One
  // would fail here, as no node called load-balancer exists.
  EXPECT_EQ(backend_->Calls({.op = Op::kGet, .keyType = KeyTypeOf<model::ResourceKey>()}), 0);

  // A host without a node record fails before any pool is read.
  const int poolCalls = pools_->EnabledPoolsCalls();
  Result<HostAffinityBlocks> missing = NewEngine()->PrepareAffinityBlocksForHost(
      kCtx, config, {}, 4, "node-x", std::nullopt, kWorkload, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(missing.error()), nullptr);
  // The unchanged counter proves the order: the node is looked up first, and its absence ends the
  // call before the pool accessor is used.
  EXPECT_EQ(pools_->EnabledPoolsCalls(), poolCalls);
}

// A request that ends while a stray block's affinity is being released stops at once with its
// own error instead of spending its attempts.
TEST_P(IPAMAssign, PrepareStopsReleasingOnAnEndedRequest) {
  api::IPPool west = PoolOf("west", "10.2.0.0/16");
  west.spec.nodeSelector = "zone == 'west'";
  // The default pool still selects the host, so without the cancellation the preparation would
  // have a pool to return. The error can then only come from releasing the stray block.
  pools_->SetPools({PoolOf("default", "10.0.0.0/16"), west});
  PutAffineBlock(BlockBuilder("10.2.0.0/26").Affinity("host:node-a"));
  auto [ctx, cancel] = stdx::context::WithCancel(kCtx);
  // Cancels just before the first read of a single affinity record, which belongs to the release
  // of the stray block. The earlier steps have run with a live context by then.
  backend_->Before({.op = Op::kGet, .keyType = KeyTypeOf<model::BlockAffinityKey>()}, [cancel = cancel] { cancel(); });
  Result<HostAffinityBlocks> got = NewEngine()->PrepareAffinityBlocksForHost(
      ctx, {.strictAffinity = true, .autoAllocateBlocks = true}, {}, 4, "node-a", std::nullopt, kWorkload, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), stdx::context::Canceled()));
  // A release that tried again after the cancellation would read the affinity a second time, so
  // the count of 1 is what shows that it stopped.
  EXPECT_EQ(backend_->Calls({.op = Op::kGet, .keyType = KeyTypeOf<model::BlockAffinityKey>()}), 1);
}

// The block search over the host's affinities in each state they may be found in.
TEST_P(IPAMAssign, FindOrClaimBlockTakesUpEveryAffinityState) {
  // Used by the last case only. The default argument of the lambda below cannot name a local
  // variable, so it spells the same settings out again; change both together.
  const IPAMConfig config{.strictAffinity = true, .autoAllocateBlocks = true};
  std::unique_ptr<IPAMClient> engine = NewEngine();
  const auto search = [&](std::vector<std::string> affine, int64_t minFree, bool newClaims = true,
                          const IPAMConfig& cfg = {.strictAffinity = true, .autoAllocateBlocks = true}) {
    BlockAssignState state{.engine = engine.get(), .ipVersion = 4, .affinity = kNodeA,
                           .pools = *pools_->GetEnabledPools(kCtx, 4), .remainingAffineBlocks = {},
                           .hostReservedAttr = std::nullopt, .allowNewClaim = newClaims,
                           .reservedIPs = std::make_shared<NilAddrFilter>()};
    for (const std::string& cidr : affine) {
      state.remainingAffineBlocks.push_back(net::MustParseCIDR(cidr));
    }
    return state.FindOrClaimBlock(kCtx, cfg, minFree);
  };

  {
    SCOPED_TRACE("missing block recreated");
    // An affinity without a block, as a claim leaves it when it ends after its first write.
    backend_->Put({.key = AffinityKey("10.0.1.0/26"), .value = model::Value::Make(model::BlockAffinity{.state = "pending"})});
    NEROVA_ASSERT_OK_AND_ASSIGN(FoundBlock found, search({"10.0.1.0/26"}, 1));
    // The host already held the affinity, so recreating the block finishes an old claim and is not
    // reported as a new one.
    EXPECT_FALSE(found.newlyClaimed);
    EXPECT_EQ(StoredBlock("10.0.1.0/26").affinity.value_or(""), "host:node-a");
    EXPECT_EQ(AffinityState("10.0.1.0/26"), "confirmed");
  }
  {
    SCOPED_TRACE("pending deletion confirmed, sequence number raised");
    PutAffineBlock(BlockBuilder("10.0.2.0/26").Affinity("host:node-a").SequenceNumber(7), "node-a", "pendingDeletion");
    NEROVA_ASSERT_OK_AND_ASSIGN(FoundBlock found, search({"10.0.2.0/26"}, 1));
    EXPECT_EQ(AffinityState("10.0.2.0/26"), "confirmed");
    // Taking back an affinity marked for deletion also writes the block itself, which raises its
    // sequence number from 7 to 8, even though no address in it changed.
    EXPECT_EQ(StoredBlock("10.0.2.0/26").sequenceNumber, 8u);
  }
  {
    SCOPED_TRACE("empty state used without a write");
    PutAffineBlock(BlockBuilder("10.0.3.0/26").Affinity("host:node-a"), "node-a", "");
    backend_->ResetCounters();
    NEROVA_ASSERT_OK_AND_ASSIGN(FoundBlock found, search({"10.0.3.0/26"}, 1));
    EXPECT_EQ(found.block.key.String(), model::Key(BlockKey("10.0.3.0/26")).String());
    // The empty state is accepted as it is and not turned into "confirmed", so finding the block
    // costs reads only.
    EXPECT_TRUE(backend_->Writes().empty());
  }
  {
    SCOPED_TRACE("stale affinity deleted, the next block taken; a full block passed over");
    PutAffineBlock(BlockBuilder("10.0.4.0/26").Affinity("host:node-b"));  // node-a's affinity, node-b's block
    // The call above stored node-a's affinity for a block that names node-b. Its real owner gets a
    // matching record here, so that once the stale one is deleted the data agrees again for the
    // check at the end of the test.
    backend_->Put({.key = AffinityKey("10.0.4.0/26", "node-b"),
                   .value = model::Value::Make(model::BlockAffinity{.state = "confirmed"})});
    PutAffineBlock(BlockBuilder("10.0.5.0/26").Affinity("host:node-a").Allocate(Range(0, 64), Attr("h")));
    // The order of the list makes the search meet the stale affinity first and the full block
    // second, before it reaches a block with free addresses.
    NEROVA_ASSERT_OK_AND_ASSIGN(FoundBlock found, search({"10.0.4.0/26", "10.0.5.0/26", "10.0.3.0/26"}, 1));
    EXPECT_EQ(found.block.key.String(), model::Key(BlockKey("10.0.3.0/26")).String());
    EXPECT_FALSE(AffinityState("10.0.4.0/26"));
    // Being full is no reason to give a block up: the affinity stays, unlike the stale one.
    EXPECT_EQ(AffinityState("10.0.5.0/26"), "confirmed");
  }
  {
    SCOPED_TRACE("minimum 0 takes a full block");
    // A full block has 0 free addresses, which is not fewer than the 0 required. This lets a
    // caller ask for a block of the host without needing an address from it.
    NEROVA_ASSERT_OK_AND_ASSIGN(FoundBlock found, search({"10.0.5.0/26"}, 0));
    EXPECT_EQ(found.block.key.String(), model::Key(BlockKey("10.0.5.0/26")).String());
  }
  {
    SCOPED_TRACE("new claims off: the limit error, nothing written");
    backend_->ResetCounters();
    Result<FoundBlock> got = search({"10.0.5.0/26"}, 1, false);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrBlockLimit()));
    EXPECT_EQ(got.error().Message(), "cannot allocate new block due to per host block limit");
    EXPECT_TRUE(backend_->Writes().empty());
  }
  {
    SCOPED_TRACE("automatic allocation off");
    // The state allows a new claim here but the configuration does not. The error is the general
    // one, not the block limit error, so a caller can tell the two refusals apart.
    EXPECT_EQ(Outcome(search({"10.0.5.0/26"}, 1, true, {.strictAffinity = true, .autoAllocateBlocks = false})),
              "failed to find or claim a block");
  }
  {
    SCOPED_TRACE("a claimed block with too few addresses ends the search");
    // The empty list forces a new claim, and a fresh /26 offers 64 addresses, short of the 100
    // asked for. The blocks of a pool are of one size, so going on would claim block after block
    // without meeting the need.
    Result<FoundBlock> got = search({}, 100);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().ends_with("has 64 free ips which is less than 100 ips required."))
        << got.error().Message();
  }
  {
    SCOPED_TRACE("an entirely reserved affine block is not read");
    reservations_->SetReservations({tests::ipam::Reservation("r", {"10.0.9.0/26"})});
    backend_->ResetCounters();
    BlockAssignState state{.engine = engine.get(), .ipVersion = 4, .affinity = kNodeA,
                           .pools = *pools_->GetEnabledPools(kCtx, 4),
                           .remainingAffineBlocks = {net::MustParseCIDR("10.0.9.0/26")},
                           .hostReservedAttr = std::nullopt, .allowNewClaim = false,
                           .reservedIPs = std::make_shared<CIDRSliceFilter>(std::vector{net::MustParseCIDR("10.0.9.0/26")})};
    // The filter covers the whole block, so the CIDR alone decides. No affinity or block is read
    // for it, and with new claims off the search ends without a result.
    EXPECT_FALSE(state.FindOrClaimBlock(kCtx, config, 1));
    EXPECT_EQ(backend_->Calls({.op = Op::kGet}), 0);
  }
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// The block limit from the request (R) and the configuration (C): a host holding that many
// full blocks is refused with the limit's message; one block fewer still claims.
TEST_P(IPAMAssign, BlockLimitFromRequestAndConfiguration) {
  struct Row {
    int64_t request;
    int64_t configured;
    int64_t limit;
  };
  // The smaller of the two settings applies, and 0 means not set: 5 and 3 give 3, 2 and 3 give 2,
  // 0 and 3 give 3, and when neither is set the limit is 20.
  for (const Row& row : {Row{5, 3, 3}, Row{2, 3, 2}, Row{0, 0, 20}, Row{0, 3, 3}}) {
    // Tests both sides of the edge. With a limit of 3, a host holding 2 blocks may claim its
    // third, and one holding 3 may not claim a fourth.
    for (const int64_t held : {row.limit - 1, row.limit}) {
      SCOPED_TRACE(testing::Message() << "R=" << row.request << " C=" << row.configured << " held=" << held);
      // A new datastore for each round, since blocks left from the round before would count
      // towards the limit. The node stored by the constructor goes with the old one, so
      // configuration and node are written again.
      backend_ = std::make_shared<tests::backend::InMemoryClient>(GetParam());
      StoreConfig({.strictAffinity = true, .autoAllocateBlocks = true, .maxBlocksPerHost = row.configured});
      PutNode("node-a", {{"zone", "east"}});
      for (int64_t i = 0; i < held; ++i) {
        // All 64 addresses are taken, so the request cannot be met from a held block and has to
        // ask for a new one, which is the point where the limit applies.
        PutAffineBlock(BlockBuilder(fmt::format("10.0.{}.0/26", i)).Affinity("host:node-a").Allocate(Range(0, 64), Attr("x")));
      }
      AutoAssignArgs args = Pod("h");
      args.maxBlocksPerHost = row.request;
      AutoAssignResult got = NewEngine()->AutoAssign(kCtx, args);
      if (held < row.limit) {
        EXPECT_FALSE(got.error);
        EXPECT_EQ(got.v4->ips.size(), 1u);
        continue;
      }
      ASSERT_TRUE(got.error);
      EXPECT_TRUE(errors::Is(*got.error, ErrBlockLimit()));
      // The error does not replace the result: v4 is present, without addresses, and carries the
      // message that names the limit in force.
      ASSERT_TRUE(got.v4);
      EXPECT_TRUE(got.v4->ips.empty());
      EXPECT_EQ(got.v4->msgs, (std::vector<std::string>{fmt::format(
                                  "Need to allocate an IPAM block but could not - limit of {} blocks reached for this node",
                                  row.limit)}));
      // The limit is checked before a claim begins, so a refused request leaves no block behind.
      EXPECT_EQ(BlockWrites(), 0);
    }
  }
}

// Exhausted pools under strict affinity are no error; the shortfall reads as the
// partial-fulfilment text with the reservation's handle.
TEST_P(IPAMAssign, ExhaustedPoolGivesThePartialFulfilmentText) {
  // A /26 pool with /26 blocks has exactly one block.
  pools_->SetPools({PoolOf("tiny", "10.0.0.0/26")});
  // The pool's only block belongs to node-b and has 63 free addresses. Strict affinity keeps
  // node-a from using them, so the pool is exhausted for this host although it is not full.
  PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-b").Allocate({9}, Attr("x")), "node-b");
  AutoAssignArgs args = Pod("h");
  args.hostReservedAttrIPv4s = WindowsHostReservedAttr();
  AutoAssignResult got = NewEngine()->AutoAssign(kCtx, args);
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_TRUE(got.v4->ips.empty());
  // The request has already added this message. Adding it again must leave one copy, because the
  // messages are joined into the text checked below.
  got.v4->AddMsg("No more free affine blocks and strict affinity enabled");
  EXPECT_EQ(got.v4->msgs, (std::vector<std::string>{"No more free affine blocks and strict affinity enabled"}));
  std::optional<Error> partial = got.v4->PartialFulfillmentError();
  ASSERT_TRUE(partial);
  // The text joins the count, the messages and the reservation's handle with semicolons. The
  // handle appears because the request carried a reservation, which helps to explain a shortfall
  // in small blocks.
  EXPECT_EQ(partial->Message(),
            "Assigned 0 out of 1 requested IPv4 addresses; No more free affine blocks and strict affinity enabled; "
            "HostReservedAttr: windows-reserved-ipam-handle");
}

// Another request of the same host claims the pool's last block after this request listed
// the host's affinities, and fills it between this request's search and its claim: the
// search moves on, finds nothing, and the request ends short with its message, not an error.
TEST_P(IPAMAssign, BlockFilledByTheHostsOtherRequestGivesAShortResult) {
  pools_->SetPools({PoolOf("tiny", "10.77.0.0/25")});
  PutAffineBlock(BlockBuilder("10.77.0.0/26").Affinity("host:node-a").Allocate(Range(0, 64), Attr("full")));
  // Kept const as a template: both hooks copy it before calling Allocate, so the allocations of
  // one do not pile up on those of the other.
  const BlockBuilder claimed = BlockBuilder("10.77.0.64/26").Affinity("host:node-a");
  // When the blocks are listed, the other request has claimed the second block and left one
  // address free, ordinal 63. The block therefore still looks worth trying.
  backend_->Before({.op = Op::kList, .keyType = KeyTypeOf<model::BlockKey>()},
                   [&] { PutAffineBlock(BlockBuilder(claimed).Allocate(Range(0, 63), Attr("other"))); });
  // Just before the block itself is read, the last address goes as well: Range(0, 64) in place of
  // Range(0, 63). The search must trust this read and not the earlier listing.
  backend_->Before({.op = Op::kGet, .key = model::Key(BlockKey("10.77.0.64/26"))},
                   [&] { PutAffineBlock(BlockBuilder(claimed).Allocate(Range(0, 64), Attr("other"))); });
  AutoAssignResult got = NewEngine()->AutoAssign(kCtx, Pod("late"));
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_TRUE(got.v4);
  EXPECT_TRUE(got.v4->ips.empty());
  EXPECT_EQ(got.v4->msgs, (std::vector<std::string>{"No more free affine blocks and strict affinity enabled"}));
  // The request found no address, so nothing may stay counted under its handle.
  EXPECT_TRUE(HandleCounts("late").empty());
}

// A block write whose answer is lost (its deadline, or the server unavailable, after it was
// sent) is settled before the handle's count is touched: applied or made once more, the
// address is the request's, counted once, and a release by handle frees it and the record.
TEST_P(IPAMAssign, BlockWriteOfUnknownOutcomeIsSettled) {
  // The error tells the engine nothing about whether the write was stored. Both rows return this
  // same error, so the engine can only find out from the datastore.
  const Error lost = Error::Make<errors::ErrorDatastoreError>(stdx::context::DeadlineExceeded(), "block");
  struct Row {
    std::string_view name;
    bool applied;
  };
  const Row rows[] = {{"applied, answer lost", true}, {"not applied yet", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend_->Restart();
    PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
    const CallMatch blockWrite{.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()};
    if (row.applied) {
      // The write is carried out and only then answered with the error. The Fail in the other
      // branch returns the error without storing anything.
      backend_->FailAfterServing(blockWrite, lost);
    } else {
      backend_->Fail(blockWrite, lost);
    }
    // A handle of its own for each row, so a count left by the first row could not be taken for
    // the result of the second.
    const std::string handle = row.applied ? "applied" : "pending";
    auto engine = NewEngine();
    AutoAssignResult got = engine->AutoAssign(kCtx, Pod(handle));
    ASSERT_FALSE(got.error) << got.error->Message();
    ASSERT_EQ(got.v4->ips.size(), 1u);
    // A retry that treated the stored write as failed and counted again would show 2 here, or a
    // second address in the block.
    EXPECT_EQ(HandleCounts(handle), (std::map<std::string, int64_t>{{"10.0.0.0/26", 1}}));
    const model::AllocationBlock stored = StoredBlock("10.0.0.0/26");
    NEROVA_ASSERT_OK_AND_ASSIGN(int64_t ordinal, stored.IPToOrdinal(got.v4->ips[0].ip));
    ASSERT_NE(AttrAt(stored, ordinal), nullptr);
    EXPECT_EQ(AttrAt(stored, ordinal)->handleID, handle);

    ASSERT_OK(engine->ReleaseByHandle(kCtx, handle));
    EXPECT_TRUE(HandleCounts(handle).empty());
    // Checks the block as well as the record: an allocation that the count had missed would remain
    // in the block after the release and leak the address.
    EXPECT_TRUE(HeldBy(StoredBlock("10.0.0.0/26"), handle) == 0);
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
  }
}

// The same for an explicit assignment, and for a request whose own deadline has passed when
// the answer is lost: the address stays its, counted once.
TEST_P(IPAMAssign, AssignIPBlockWriteOfUnknownOutcomeIsSettled) {
  const Error lost = Error::Make<errors::ErrorDatastoreError>(stdx::context::DeadlineExceeded(), "block");
  PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
  auto [ctx, cancel] = stdx::context::WithCancel(kCtx);
  // Together with the hook below the order is: the context is cancelled, the block is written, the
  // answer is lost. The engine then has to settle the outcome although the request's own context
  // has ended, and still report success.
  backend_->FailAfterServing({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()}, lost);
  backend_->Before({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()}, [cancel = cancel] { cancel(); });
  auto engine = NewEngine();
  ASSERT_OK(engine->AssignIP(ctx, {.ip = net::MustParseIP("10.0.0.9"), .handleID = "given",
                                   .hostname = "node-a", .intendedUse = kWorkload}));
  EXPECT_EQ(HandleCounts("given"), (std::map<std::string, int64_t>{{"10.0.0.0/26", 1}}));
  // Uses the fixture's context, since ctx is cancelled by now.
  ASSERT_OK(engine->ReleaseByHandle(kCtx, "given"));
  EXPECT_TRUE(HandleCounts("given").empty());
  EXPECT_TRUE(HeldBy(StoredBlock("10.0.0.0/26"), "given") == 0);
}

// Arguments refused before anything is read or assigned.
TEST_P(IPAMAssign, AutoAssignArgumentChecks) {
  AutoAssignArgs none = Pod("h", 0);
  backend_->ResetCounters();
  AutoAssignResult got = NewEngine()->AutoAssign(kCtx, none);
  // Asking for no addresses is not an error: error, v4 and v6 are all unset, and the datastore is
  // not touched even to read the configuration.
  EXPECT_FALSE(got.error || got.v4 || got.v6);
  EXPECT_EQ(backend_->Calls(), 0);

  AutoAssignArgs noUse = Pod("h");
  noUse.intendedUse.clear();
  got = NewEngine()->AutoAssign(kCtx, noUse);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(errors::Is(*got.error, ErrMissingIntendedUse()));
  EXPECT_EQ(backend_->Calls(), 0);

  AutoAssignArgs v6in4 = Pod("h");
  v6in4.ipv4Pools = {net::MustParseCIDR("fd00::/64")};
  EXPECT_EQ(NewEngine()->AutoAssign(kCtx, v6in4).error->Message(),
            "provided IPv4 IPPools list contains one or more IPv6 IPPools");

  // An IPv4 list in the IPv6 request after a good IPv4 assignment: the IPv4 address stays.
  AutoAssignArgs both = Pod("h");
  both.num6 = 1;
  both.ipv6Pools = {net::MustParseCIDR("10.0.0.0/16")};
  got = NewEngine()->AutoAssign(kCtx, both);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "provided IPv6 IPPools list contains one or more IPv4 IPPools");
  ASSERT_TRUE(got.v4);
  // IPv4 is assigned before the IPv6 list is checked, so the address comes back beside the error
  // and stays counted under the handle. A caller that gives up on such an error still has an
  // address to release.
  EXPECT_EQ(got.v4->ips.size(), 1u);
  EXPECT_EQ(HandleCounts("h").size(), 1u);
}

// Two addresses, the first block holding one: one from each block, counted per block.
TEST_P(IPAMAssign, TwoAddressesAcrossTwoBlocks) {
  PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate(Range(0, 63), Attr("x")));
  AutoAssignResult got = NewEngine()->AutoAssign(kCtx, Pod("h", 2));
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.v4->ips.size(), 2u);
  EXPECT_EQ(got.v4->ips[0].ip.String(), "10.0.0.63");
  const std::map<std::string, int64_t> counts = HandleCounts("h");
  // The second block is a new claim whose CIDR the test does not fix, so only the number of
  // entries and the count of the known block are compared.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at("10.0.0.0/26"), 1);
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// Lost races on the block write: re-read and retried with the handle count restored; 100 in
// a row abandon the block for the next.
TEST_P(IPAMAssign, ConflictingBlockWritesAreRetriedThenAbandoned) {
  PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
  PutAffineBlock(BlockBuilder("10.0.0.64/26").Affinity("host:node-a"));
  // The handle is counted before the block is written, so the lost write leaves a count that must
  // be taken back before the retry counts again.
  backend_->Conflict({.op = Op::kUpdate, .key = model::Key(BlockKey("10.0.0.0/26")), .times = 1});
  AutoAssignResult got = NewEngine()->AutoAssign(kCtx, Pod("once"));
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.v4->ips[0].ip.String(), "10.0.0.0");
  EXPECT_EQ(HandleCounts("once"), (std::map<std::string, int64_t>{{"10.0.0.0/26", 1}}));
  // Confirms that the planned conflict took place; without it the test would pass on an
  // undisturbed write.
  EXPECT_EQ(backend_->Conflicts({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()}), 1);

  backend_->Conflict({.op = Op::kUpdate, .key = model::Key(BlockKey("10.0.0.0/26")), .times = 100});
  got = NewEngine()->AutoAssign(kCtx, Pod("abandon"));
  ASSERT_FALSE(got.error);
  // After 100 lost writes the engine gives up on the first block but not on the request, and takes
  // ordinal 0 of the second block.
  EXPECT_EQ(got.v4->ips[0].ip.String(), "10.0.0.64");
  EXPECT_EQ(HandleCounts("abandon"), (std::map<std::string, int64_t>{{"10.0.0.64/26", 1}}));
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// At the handle's cap, addresses the handle already holds are handed back: once, as host
// networks, never beyond the count asked for.
TEST_P(IPAMAssign, CappedHandleReusesWhatItHolds) {
  PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
  AutoAssignArgs args = Pod("vm");
  args.maxAllocToHandlePerIPVersion = 1;
  AutoAssignResult first = NewEngine()->AutoAssign(kCtx, args);
  ASSERT_FALSE(first.error);
  backend_->ResetCounters();
  AutoAssignResult again = NewEngine()->AutoAssign(kCtx, args);
  ASSERT_FALSE(again.error);
  ASSERT_EQ(again.v4->ips.size(), 1u);
  EXPECT_EQ(again.v4->ips[0].String(), first.v4->ips[0].ip.String() + "/32");
  // Handing back a held address changes neither the handle record nor the block, so a request can
  // be repeated without effect on the datastore.
  EXPECT_TRUE(backend_->Writes().empty());

  NEROVA_ASSERT_OK_AND_ASSIGN(std::vector<net::IPNet> one, NewEngine()->HandleMaxAllocReached(kCtx, "vm", 1, 4, nullptr));
  EXPECT_EQ(Texts(one), (std::vector<std::string>{"10.0.0.0/32"}));
  // The handle holds one address, so a cap of 2 is not reached. That comes back as a typed error
  // carrying both numbers, 1 held and 2 required, which tells a caller that there is still room.
  Result<std::vector<net::IPNet>> two = NewEngine()->HandleMaxAllocReached(kCtx, "vm", 2, 4, nullptr);
  ASSERT_FALSE(two);
  const auto* insufficient = errors::As<ErrInsufficientIPsByHandle>(two.error());
  ASSERT_NE(insufficient, nullptr);
  EXPECT_EQ(insufficient->ExistingCount(), 1);
  EXPECT_EQ(insufficient->RequiredCount(), 2);

}

// Two wanted under a cap of 2 while the handle holds one address already: the block with one
// free address gives a second, the next block hits the cap, and the reuse adds nothing twice.
TEST_P(IPAMAssign, ReuseAtTheCapAddsNoAddressTwice) {
  // Ordinals 0 to 61 belong to others and 63 to vm, so ordinal 62 is the only free address in this
  // block.
  PutAffineBlock(BlockBuilder("10.0.1.0/26").Affinity("host:node-a").Allocate(Range(0, 62), Attr("x")).Allocate({63}, Attr("vm")));
  PutAffineBlock(BlockBuilder("10.0.1.64/26").Affinity("host:node-a"));
  // PutAffineBlock stores no handle record, so the count for ordinal 63 is written by hand.
  // Without it the handle would seem to hold nothing and the cap would be met one address too
  // late.
  model::IPAMHandle record;
  record.handleID = "vm";
  record.block.emplace();
  (*record.block)["10.0.1.0/26"] = 1;
  backend_->Put({.key = model::IPAMHandleKey{.handleID = "vm"}, .value = model::Value::Make(record)});
  AutoAssignArgs args = Pod("vm", 2);
  args.maxAllocToHandlePerIPVersion = 2;
  AutoAssignResult got = NewEngine()->AutoAssign(kCtx, args);
  ASSERT_FALSE(got.error) << got.error->Message();
  // Ordinal 62 is newly assigned, with the block's /26, and brings the count to 2. The cap then
  // stops the next block, and the handle's addresses 62 and 63 are looked up. As 62 is already in
  // the result, only 63 is added, as a /32.
  EXPECT_EQ(Texts(got.v4->ips), (std::vector<std::string>{"10.0.1.62/26", "10.0.1.63/32"}));
  EXPECT_EQ(HandleCounts("vm"), (std::map<std::string, int64_t>{{"10.0.1.0/26", 2}}));
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// A capped handle whose other request has counted but not yet written its block: the request
// waits on the engine's clock, then hands back the address that request wrote.
TEST_P(IPAMAssign, CappedHandleWaitsForItsOtherRequest) {
  PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
  // A count of 1 with no allocation in the block is the state between a request's two writes,
  // because the handle is counted first.
  model::IPAMHandle record;
  record.handleID = "vm";
  record.block.emplace();
  (*record.block)["10.0.0.0/26"] = 1;
  backend_->Put({.key = model::IPAMHandleKey{.handleID = "vm"}, .value = model::Value::Make(record)});
  AutoAssignArgs args = Pod("vm");
  args.maxAllocToHandlePerIPVersion = 1;
  // Declared before the thread that fills it, so it still exists if a failed assertion leaves the
  // test early and the thread is joined on the way out.
  std::optional<AutoAssignResult> got;
  std::jthread request([&] { got = NewEngine()->AutoAssign(kCtx, args); });
  // Holds the test until the request is waiting on the clock. If the block were written earlier,
  // the request might find the address on its first look and the waiting would go untested.
  clock_.WaitForTimers(1);
  // The other request's block write lands while this one waits.
  PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({7}, Attr("vm")));
  clock_.Advance(10ms);
  // The result is written by the other thread, so it may be read only after the join.
  request.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->error) << got->error->Message();
  EXPECT_EQ(Texts(got->v4->ips), (std::vector<std::string>{"10.0.0.7/32"}));
  EXPECT_EQ(HandleCounts("vm"), (std::map<std::string, int64_t>{{"10.0.0.0/26", 1}}));
}

// A handle that cannot be counted fails the request at once: no other block cures it.
TEST_P(IPAMAssign, RefusedHandleWritesEndTheRequest) {
  PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
  const Error refused = Error::Make<errors::ErrorDatastoreError>(Error::New("refused"), errors::AnyValue("handle"));
  backend_->Fail({.op = Op::kCreate, .keyType = KeyTypeOf<model::IPAMHandleKey>(), .times = 0}, refused);
  AutoAssignResult got = NewEngine()->AutoAssign(kCtx, Pod("h"));
  ASSERT_TRUE(got.error);
  ASSERT_TRUE(got.v4);
  EXPECT_TRUE(got.v4->ips.empty());
  // Neither a new block nor a change to the existing one: the failure concerns the handle, so
  // trying further blocks would repeat it and could leave claims behind.
  EXPECT_EQ(backend_->Calls({.op = Op::kCreate, .keyType = KeyTypeOf<model::BlockKey>()}), 0);
  EXPECT_EQ(BlockWrites(), 0);
}

// An ended request returns at once with its own error.
TEST_P(IPAMAssign, EndedContextReturnsItsError) {
  auto [ctx, cancel] = stdx::context::WithCancel(kCtx);
  PutAffineBlock(BlockBuilder("10.0.0.0/26").Affinity("host:node-a"));
  // The context ends after a block was found and before the handle is counted, so the block write
  // that would follow must not happen.
  backend_->Before({.op = Op::kCreate, .keyType = KeyTypeOf<model::IPAMHandleKey>()}, [cancel = cancel] { cancel(); });
  AutoAssignResult got = NewEngine()->AutoAssign(ctx, Pod("h"));
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(errors::Is(*got.error, stdx::context::Canceled()));
  EXPECT_EQ(BlockWrites(), 0);
}

// Borrowing, only where strict affinity may be off: other hosts' blocks in the host's walk
// order, a block gone since the listing passed over.
TEST_P(IPAMAssign, BorrowsFromOtherHostsBlocksInWalkOrder) {
  StoreConfig({.strictAffinity = false, .autoAllocateBlocks = true});
  // A /24 holds four /26 blocks. The loop below gives them all to node-b, so node-a has nothing
  // left to claim and can only borrow.
  const api::IPPool pool = PoolOf("small", "10.0.0.0/24");
  pools_->SetPools({pool});
  // Uses the engine's own generator with the same pool, host and clock, so the test learns the
  // order in which the engine will visit the blocks.
  RandomBlockWalk walk = RandomBlockGenerator(*pools_->GetEnabledPools(kCtx, 4)->begin(), "node-a", clock_);
  std::vector<std::string> order;
  while (std::optional<net::IPNet> block = walk.Next()) {
    order.push_back(block->String());
    PutAffineBlock(BlockBuilder(block->String()).Affinity("host:node-b").Allocate({0}, Attr("b")), "node-b");
  }
  ASSERT_EQ(order.size(), 4u);
  // The block still appears in listings, but reading it says that it does not exist, as when it is
  // deleted between the two steps.
  backend_->Fail({.op = Op::kGet, .key = model::Key(BlockKey(order[0])), .times = 0},
                 Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, errors::AnyValue(order[0])));

  // Marks the host as linux, since borrowing is meant only for hosts on which strict affinity may
  // be off.
  const Context linux = stdx::context::WithValue(kCtx, kWindowsHostKey, std::string("linux"));
  AutoAssignResult got = NewEngine()->AutoAssign(linux, Pod("h"));
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(got.v4->ips.size(), 1u);
  // The walk's first block cannot be read, so the address must come from the second. The check is
  // on the block and not on one ordinal.
  EXPECT_TRUE(net::MustParseCIDR(order[1]).Contains(got.v4->ips[0].ip)) << got.v4->ips[0].String();
  EXPECT_TRUE(got.v4->msgs.empty());
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));

  // Every block full: the pool is reported exhausted.
  for (const std::string& cidr : order) {
    PutAffineBlock(BlockBuilder(cidr).Affinity("host:node-b").Allocate(Range(0, 64), Attr("b")), "node-b");
  }
  got = NewEngine()->AutoAssign(linux, Pod("h2"));
  ASSERT_FALSE(got.error);
  // With borrowing allowed, the message names the pools searched, in place of the strict affinity
  // text that the other tests expect.
  EXPECT_EQ(got.v4->msgs, (std::vector<std::string>{"No IPs available in pools: [10.0.0.0/24]"}));
}

// The assignment of a given address, case by case.
TEST_P(IPAMAssign, AssignIP) {
  api::IPPool disabled = PoolOf("off", "10.9.0.0/16");
  disabled.spec.disabled = true;
  api::IPPool lb = PoolOf("lb", "10.8.0.0/16");
  lb.spec.allowedUses = std::vector<std::string>{"LoadBalancer"};
  // Four pools for the four answers needed: usable, IPv6, disabled and limited to another use. The
  // IPv6 block size of 122 gives 64 addresses, which leaves room for the reservation.
  pools_->SetPools({PoolOf("default", "10.0.0.0/16"), PoolOf("v6", "fd00::/64", 122), disabled, lb});
  std::unique_ptr<IPAMClient> engine = NewEngine();
  // Turns an assignment into one string, "ok" or the error's message. The cap defaults to 0, which
  // means that no cap applies.
  const auto assign = [&](std::string_view ip, std::optional<std::string> handle, int64_t cap = 0,
                          std::string use = kWorkload) {
    return Outcome(engine->AssignIP(kCtx, {.ip = *net::ParseIP(ip), .handleID = std::move(handle), .attrs = std::nullopt,
                                           .hostname = "node-a", .hostReservedAttr = WindowsHostReservedAttr(),
                                           .intendedUse = std::move(use), .maxAllocToHandlePerIPVersion = cap}));
  };

  // A disabled pool is treated as if it were not there: the answer is the same as for an address
  // outside the pools, down to the newline at its end.
  EXPECT_EQ(assign("10.9.0.5", "h"), "The provided IP address is not in a configured pool\n");
  EXPECT_EQ(assign("192.168.0.5", "h"), "The provided IP address is not in a configured pool\n");
  EXPECT_EQ(assign("10.8.0.5", "h"),
            "IP address 10.8.0.5 is in IP pool \"lb\", which is not allowed for use \"Workload\" (allowedUses: [LoadBalancer])");

  // A missing block is claimed for the host, with the reservation.
  EXPECT_EQ(assign("10.0.0.10", "h", 1), "ok");
  model::AllocationBlock block = StoredBlock("10.0.0.0/26");
  EXPECT_EQ(block.affinity.value_or(""), "host:node-a");
  EXPECT_TRUE(AttrAt(block, 0) != nullptr && AttrAt(block, 63) != nullptr);
  EXPECT_EQ(HandleCounts("h"), (std::map<std::string, int64_t>{{"10.0.0.0/26", 1}}));

  // Taken: refused, except for the same handle under a cap, which writes nothing.
  backend_->ResetCounters();
  // Repeating a request that succeeded is accepted because the handle already holds this very
  // address and is capped. The two lines below drop one condition each, the cap and the matching
  // handle, and both are refused.
  EXPECT_EQ(assign("10.0.0.10", "h", 1), "ok");
  EXPECT_TRUE(backend_->Writes().empty());
  EXPECT_TRUE(assign("10.0.0.10", "h", 0).starts_with("resource already exists"));
  EXPECT_TRUE(assign("10.0.0.10", "other", 1).starts_with("resource already exists"));

  // Under a cap of 1 a second IPv4 address is refused; an IPv6 one is accepted.
  EXPECT_EQ(assign("10.0.0.11", "h", 1),
            "handle h already has IP(s) allocated, cannot assign additional IP 10.0.0.11 (maxAllocPerIPVersion=1)");
  EXPECT_EQ(assign("fd00::10", "h", 1), "ok");

  // The load-balancer use claims under the "virtual" affinity type.
  EXPECT_EQ(assign("10.8.0.5", "lb-h", 0, "LoadBalancer"), "ok");
  // The use decides the affinity type and the request decides the host, which gives
  // "virtual:node-a" here.
  EXPECT_EQ(StoredBlock("10.8.0.0/26").affinity.value_or(""), "virtual:node-a");

  // A released address cools down before it can be had again.
  StoreConfig({.strictAffinity = true, .autoAllocateBlocks = true, .ipCooldownSeconds = 60});
  // Ordinal 5 was released at the current fake time. It is not allocated, yet it must be refused
  // until 60 seconds have passed.
  PutAffineBlock(BlockBuilder("10.0.1.0/26").Affinity("host:node-a").Cooling({5}, platform::k8s::meta::Time::Now(clock_)));
  EXPECT_TRUE(assign("10.0.1.5", "c").starts_with("resource already exists"));
  // One second more than the cooldown of 60, so the result does not depend on how the exact
  // boundary is treated.
  clock_.Advance(61s);
  EXPECT_EQ(assign("10.0.1.5", "c"), "ok");

  // A write that loses once: one allocation, a count of exactly one.
  backend_->Conflict({.op = Op::kUpdate, .key = model::Key(BlockKey("10.0.1.0/26")), .times = 1});
  EXPECT_EQ(assign("10.0.1.6", "once"), "ok");
  EXPECT_EQ(HandleCounts("once"), (std::map<std::string, int64_t>{{"10.0.1.0/26", 1}}));
  backend_->Conflict({.op = Op::kUpdate, .key = model::Key(BlockKey("10.0.1.0/26")), .times = 100});
  // A given address exists in one block only, so after 100 lost writes there is no other block to
  // turn to, as AutoAssign has, and the request fails.
  EXPECT_EQ(assign("10.0.1.7", "lost"), "Max retries hit - excessive concurrent IPAM requests");
  // The count made before the lost writes has been taken back; left in place, it would stand for
  // an address the handle never got.
  EXPECT_TRUE(HandleCounts("lost").empty());
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// A reservation that does not fit a block of 1 or 2 addresses is refused before anything is
// claimed.
TEST_P(IPAMAssign, AssignIPRefusesAReservationLargerThanTheBlock) {
  // A /31 has 2 addresses and a /32 has 1, while the reservation needs 4: three at the start and
  // one at the end of the block.
  for (const int64_t blockSize : {31, 32}) {
    SCOPED_TRACE(blockSize);
    pools_->SetPools({PoolOf("fine", "10.0.0.0/24", blockSize)});
    backend_->ResetCounters();
    Result<void> got = NewEngine()->AssignIP(kCtx, {.ip = *net::ParseIP("10.0.0.4"), .handleID = "h",
                                                    .hostname = "node-a", .hostReservedAttr = WindowsHostReservedAttr(),
                                                    .intendedUse = kWorkload});
    EXPECT_EQ(Outcome(got), "HostReservedAttr has wrong parameters");
    // A claim made before the check would leave the host an affinity to a block in which the
    // reservation can never fit.
    EXPECT_TRUE(backend_->Writes().empty());
  }
}

// The host block guarantee: nothing without a reservation; a new block with the reservation;
// the same block again without a write, full or not.
TEST_P(IPAMAssign, EnsureBlock) {
  std::unique_ptr<IPAMClient> engine = NewEngine();
  backend_->ResetCounters();
  // The reservation is what asks for the guarantee. Without one for either IP version, the call
  // returns an empty result and does not even read the configuration.
  NEROVA_ASSERT_OK_AND_ASSIGN(EnsureBlockResult nothing, engine->EnsureBlock(kCtx, BlockArgs{.hostname = "node-a"}));
  EXPECT_FALSE(nothing.v4 || nothing.v6);
  EXPECT_EQ(backend_->Calls(), 0);

  const BlockArgs args{.hostname = "node-a", .hostReservedAttrIPv4s = WindowsHostReservedAttr()};
  NEROVA_ASSERT_OK_AND_ASSIGN(EnsureBlockResult first, engine->EnsureBlock(kCtx, args));
  ASSERT_TRUE(first.v4);
  EXPECT_EQ(first.v4->mask.PrefixSize().first, 26);
  // The result is the block's own CIDR and not an address in it, so it can be used as the key of
  // the stored block.
  const model::AllocationBlock block = StoredBlock(first.v4->String());
  ASSERT_NE(AttrAt(block, 63), nullptr);
  EXPECT_EQ(AttrAt(block, 63)->handleID.value_or(""), "windows-reserved-ipam-handle");

  // Fill it: the guarantee still gives it back and writes nothing.
  PutAffineBlock(BlockBuilder(first.v4->String()).Affinity("host:node-a").Allocate(Range(0, 64), Attr("x")));
  backend_->ResetCounters();
  NEROVA_ASSERT_OK_AND_ASSIGN(EnsureBlockResult again, engine->EnsureBlock(kCtx, args));
  EXPECT_EQ(again.v4->String(), first.v4->String());
  EXPECT_TRUE(backend_->Writes().empty());

  BlockArgs wrong = args;
  wrong.ipv4Pools = {net::MustParseCIDR("fd00::/64")};
  EXPECT_EQ(Outcome(engine->EnsureBlock(kCtx, wrong)), "provided IPv4 IPPools list contains one or more IPv6 IPPools");
  StoreConfig({.strictAffinity = true, .autoAllocateBlocks = false});
  // Both steps are needed. While the affinity exists the block would be handed back without a
  // claim, so it is removed; with automatic allocation off, no replacement may then be claimed.
  backend_->Erase(AffinityKey(first.v4->String()));
  EXPECT_EQ(Outcome(engine->EnsureBlock(kCtx, args)), "failed to find or claim a block");
}

}  // namespace
}  // namespace nerova::ipam

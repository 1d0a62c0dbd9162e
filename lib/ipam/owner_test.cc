// Moves between handles, owner attributes and the host upgrade on the in-memory datastore in
// both modes: refusals before any datastore call, the write order of a move and its leftovers
// after a crash, a writer changing the owner between read and write, and the upgrade's
// labelling and back-off on the fake clock.

#include "api/ipam.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/engine_testing.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/prefix.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/ipam/engine.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using tests::backend::KeyTypeOf;
using tests::backend::Op;
using tests::ipam::Attr;
using tests::ipam::BlockBuilder;
using namespace std::chrono_literals;

using ipamtesting::kCtx;
using Counted = std::map<std::string, int64_t>;
const net::IP kAddress = net::MustParseIP("10.0.0.5");
const model::BlockKey kBlock{.cidr = net::PrefixFromIPNet(net::MustParseCIDR("10.0.0.0/26"))};

OwnerAttributes Owner(std::string_view pod, std::string_view ns = "ns") {
  return {{"namespace", std::string(ns)}, {"pod", std::string(pod)}};
}

class IPAMOwner : public tests::ipam::IPAMEngineTest {
 protected:
  IPAMOwner() {
    pools_->SetPools({tests::ipam::Pool("pool-v4", "10.0.0.0/24")});
    backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({5}, Attr("old", Owner("web-0"))).Pair());
    StoreAffinity("10.0.0.0/26", "node-a");
    StoreHandle("old", {{"10.0.0.0/26", 1}});
  }
  MoveOptions Move(std::string toHandle) {
    return {.toHandle = std::move(toHandle), .attrs = Owner("web-0"),
            .expectedOwner = AttributeOwner{.namespaceName = "ns", .name = "web-0"}};
  }
  model::AllocationAttribute Stored() {
    Result<model::AllocationAttribute> got = NewEngine()->GetAssignmentAttributes(kCtx, kAddress);
    EXPECT_OK(got);
    return got.ok() ? *got : model::AllocationAttribute{};
  }
};

INSTANTIATE_TEST_SUITE_P(Datastores, IPAMOwner, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);

// Incomplete options and attributes naming another owner are refused before any call.
TEST_P(IPAMOwner, RefusalsBeforeAnyCall) {
  auto engine = NewEngine();
  backend_->ResetCounters();
  struct MoveRow {
    MoveOptions options;
    std::string_view message;
  };
  MoveOptions otherPod = Move("new");
  otherPod.attrs = Owner("web-1");
  MoveOptions otherNamespace = Move("new");
  otherNamespace.attrs = Owner("web-0", "other");
  MoveOptions halfOwner = Move("new");
  halfOwner.expectedOwner->namespaceName = "";
  MoveOptions noOwner = Move("new");
  noOwner.expectedOwner.reset();
  const MoveRow moves[] = {
      {Move(""), "no target handle specified in options"},
      {noOwner, "no expected owner specified in options; moving an address requires verifying who owns it"},
      {halfOwner, "expected owner must name both a namespace and a pod"},
      {otherPod, "new attributes for 10.0.0.5 do not match the expected owner pod=web-0 namespace=ns; a move cannot "
                 "change who owns an address"},
      {otherNamespace, "new attributes for 10.0.0.5 do not match the expected owner pod=web-0 namespace=ns; a move "
                       "cannot change who owns an address"},
  };
  for (const MoveRow& row : moves) {
    Result<void> r = engine->MoveIPToHandle(kCtx, kAddress, row.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), row.message);
  }

  struct OwnerRow {
    OwnerAttributeUpdates updates;
    std::optional<OwnerAttributePreconditions> preconditions;
    std::string_view message;
  };
  const AttributeOwner someone{.namespaceName = "ns", .name = "web-0"};
  const OwnerRow owners[] = {
      {{.activeOwnerAttrs = OwnerAttributes{}, .clearActiveOwner = true}, std::nullopt,
       "cannot set both ClearActiveOwner=true and ActiveOwnerAttrs: these are mutually exclusive"},
      {{.alternateOwnerAttrs = Owner("x"), .clearAlternateOwner = true}, std::nullopt,
       "cannot set both ClearAlternateOwner=true and AlternateOwnerAttrs: these are mutually exclusive"},
      {{}, OwnerAttributePreconditions{.expectedActiveOwner = someone, .verifyActiveOwnerEmpty = true},
       "cannot set both ExpectedActiveOwner and VerifyActiveOwnerEmpty: these are mutually exclusive"},
      {{}, OwnerAttributePreconditions{.expectedAlternateOwner = someone, .verifyAlternateOwnerEmpty = true},
       "cannot set both ExpectedAlternateOwner and VerifyAlternateOwnerEmpty: these are mutually exclusive"},
  };
  for (const OwnerRow& row : owners) {
    Result<void> r = engine->SetOwnerAttributes(kCtx, kAddress, "old", row.updates, row.preconditions);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), row.message);
  }
  EXPECT_EQ(backend_->Calls(), 0);
  EXPECT_EQ(pools_->EnabledPoolsCalls(), 0);
}

// A move counts the address under the target first (its ID cut at the carriage return), writes
// the block, then counts it off the previous handle; a move to the handle the address has
// writes nothing, even with attributes that differ beyond pod and namespace.
TEST_P(IPAMOwner, Moves) {
  auto engine = NewEngine();
  MoveOptions same = Move("old\rsandbox");
  same.attrs->insert_or_assign("note", "changed");
  const size_t writes = backend_->Writes().size();
  ASSERT_OK(engine->MoveIPToHandle(kCtx, kAddress, same));
  EXPECT_EQ(backend_->Writes().size(), writes);
  EXPECT_FALSE(Stored().activeOwnerAttrs->contains("note"));

  backend_->Conflict({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()});
  MoveOptions guarded = Move("new\rsandbox-2");
  guarded.expectedHandle = "old\rsandbox-1";
  ASSERT_OK(engine->MoveIPToHandle(kCtx, kAddress, guarded));
  EXPECT_EQ(HandleCounts("new"), (Counted{{"10.0.0.0/26", 1}})) << "a lost write's count was undone";
  EXPECT_FALSE(HandleCounts("old").has_value());
  EXPECT_EQ(Stored().handleID, "new");
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));

  // The block refuses a wrong expected handle, with no retry.
  MoveOptions wrong = Move("third");
  wrong.expectedHandle = "old";
  Result<void> refused = engine->MoveIPToHandle(kCtx, kAddress, wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(refused.error()), nullptr) << refused.error();
  EXPECT_FALSE(HandleCounts("third").has_value());
}

// A process that dies between the target's count and the block write leaves only the target's
// A move whose block write applied but whose answer was lost is a move: the address is the
// target's, counted on it only, and the previous handle's record is gone.
TEST_P(IPAMOwner, BlockWriteOfUnknownOutcomeIsSettled) {
  backend_->FailAfterServing({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()},
                             Error::Make<errors::ErrorDatastoreError>(stdx::context::DeadlineExceeded(), "block"));
  ASSERT_OK(NewEngine()->MoveIPToHandle(kCtx, kAddress, Move("new")));
  EXPECT_EQ(Stored().handleID, "new");
  EXPECT_EQ(HandleCounts("new"), (std::map<std::string, int64_t>{{"10.0.0.0/26", 1}}));
  EXPECT_FALSE(HandleCounts("old").has_value());
}

// count one high; the address stays with its handle.
TEST_P(IPAMOwner, CrashAfterTargetIncrement) {
  auto engine = NewEngine();
  backend_->CrashAfterWrites(1);
  EXPECT_FALSE(engine->MoveIPToHandle(kCtx, kAddress, Move("new")).ok());
  backend_->Restart();
  EXPECT_EQ(HandleCounts("new"), (Counted{{"10.0.0.0/26", 1}}));
  EXPECT_EQ(HandleCounts("old"), (Counted{{"10.0.0.0/26", 1}}));
  EXPECT_EQ(Stored().handleID, "old");
  EXPECT_FALSE(tests::ipam::IPAMInvariantsHold(*backend_));
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_, {.allowHandleDriftUp = true}));
}

// Owner changes: a writer that changes the owner between this read and this write makes the
// write conflict; the re-read finds the precondition broken and nothing is written.
TEST_P(IPAMOwner, OwnerChangeLosesToForeignWriter) {
  auto engine = NewEngine();
  const OwnerAttributePreconditions expectWeb0{.expectedActiveOwner = AttributeOwner{.namespaceName = "ns", .name = "web-0"}};
  ASSERT_OK(engine->SetOwnerAttributes(kCtx, kAddress, "old", {.alternateOwnerAttrs = Owner("web-0-target")}, expectWeb0));
  EXPECT_EQ(Stored().alternateOwnerAttrs, Owner("web-0-target"));

  backend_->Before({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()}, [&] {
    backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Allocate({5}, Attr("old", Owner("intruder"))).Pair());
  });
  Result<void> lost = engine->SetOwnerAttributes(kCtx, kAddress, "old", {.activeOwnerAttrs = Owner("web-0-target")},
                                                 expectWeb0);
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(lost.error()), nullptr) << lost.error();
  EXPECT_EQ(Stored().activeOwnerAttrs, Owner("intruder"));
  EXPECT_EQ(backend_->Conflicts({.op = Op::kUpdate}), 1);

  Result<void> notOurs = engine->SetOwnerAttributes(kCtx, kAddress, "other", {.clearAlternateOwner = true}, std::nullopt);
  EXPECT_FALSE(notOurs.ok());
}

// Every attempt losing its block write: the operations on one address give up with their own
// text, which begins with a small letter.
TEST_P(IPAMOwner, ExhaustedRetries) {
  auto engine = NewEngine();
  backend_->Conflict({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>(), .times = 0});
  const Result<void> moved = engine->MoveIPToHandle(kCtx, kAddress, Move("new"));
  const Result<void> owned = engine->SetOwnerAttributes(kCtx, kAddress, "old", {.alternateOwnerAttrs = Owner("b")},
                                                        std::nullopt);
  for (const Result<void>* r : {&moved, &owned}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().Message(), "max retries hit - excessive concurrent IPAM requests");
  }
  EXPECT_EQ(backend_->Conflicts({.op = Op::kUpdate, .keyType = KeyTypeOf<model::BlockKey>()}), 2 * kMaxRetries);
  EXPECT_FALSE(HandleCounts("new").has_value()) << "each lost write's count was undone";
}

// Attributes of an address in no pool, or whose block is missing, are does-not-exist errors.
TEST_P(IPAMOwner, AssignmentAttributesErrors) {
  auto engine = NewEngine();
  Result<model::AllocationAttribute> outside = engine->GetAssignmentAttributes(kCtx, net::MustParseIP("10.1.0.1"));
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(outside.error()), nullptr);
  EXPECT_NE(outside.error().Message().find("No valid IPPool"), std::string::npos) << outside.error();
  Result<model::AllocationAttribute> noBlock = engine->GetAssignmentAttributes(kCtx, net::MustParseIP("10.0.0.70"));
  ASSERT_FALSE(noBlock.ok());
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(noBlock.error()), nullptr);
  EXPECT_EQ(Stored().activeOwnerAttrs, Owner("web-0"));
}

model::KVPair OlderAffinity(std::string_view name, std::string_view node, std::string_view cidr) {
  api::BlockAffinity affinity;
  affinity.typeMeta.kind = "BlockAffinity";
  affinity.metadata.name = std::string(name);
  affinity.spec = {.state = "confirmed", .node = std::string(node), .type = "host", .cidr = std::string(cidr)};
  return {.key = model::ResourceKey{.name = std::string(name), .namespaceName = "", .kind = "BlockAffinity"},
          .value = model::Value::Make(affinity)};
}

// The upgrade labels only the named node's older affinities, whichever form the datastore
// serves them in (served form on etcd, internal form on Kubernetes), and then finds nothing to do.
TEST_P(IPAMOwner, UpgradeHostLabelsOnlyTheNode) {
  backend_->Put(OlderAffinity("a-1", "node-a", "10.0.0.0-26"));
  backend_->Put(OlderAffinity("a-2", "node-a", "fd00::-122"));
  backend_->Put(OlderAffinity("b-1", "node-b", "10.0.0.64-26"));
  auto engine = NewEngine();
  ASSERT_OK(engine->UpgradeHost(kCtx, "node-a"));

  auto labels = [&](std::string_view name) {
    std::optional<model::KVPair> kv =
        backend_->Peek(model::ResourceKey{.name = std::string(name), .namespaceName = "", .kind = "BlockAffinity"});
    return kv->value.Metadata()->labels.ToStdMap();
  };
  EXPECT_EQ(labels("a-1").at(std::string(model::kLabelAffinityType)), "host");
  EXPECT_EQ(labels("a-2").at(std::string(model::kLabelIPVersion)), "6");
  EXPECT_EQ(labels("a-1").at(std::string(model::kLabelHostnameHash)), model::HashHostnameForLabel("node-a"));
  EXPECT_TRUE(labels("b-1").empty());

  backend_->ResetCounters();
  ASSERT_OK(engine->UpgradeHost(kCtx, "node-a"));
  EXPECT_EQ(backend_->Calls({.op = Op::kUpdate}), 0);
}

// A datastore that fails every listing: attempts at 0, 0.1, 0.3 and 0.7 seconds of the clock,
// then the deadline at 1 second ends the retries with the last attempt's error. The back-off
// saturates instead of overflowing.
TEST_P(IPAMOwner, UpgradeHostBacksOffUntilTheDeadline) {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> attempts;
  const auto start = clock_.Monotonic();
  backend_->Fail({.op = Op::kList, .times = 0}, Error::New("listing refused"));
  backend_->Before({.op = Op::kList, .times = 0}, [&] {
    std::lock_guard lock(mu);
    attempts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start));
  });
  auto engine = NewEngine();
  auto deadline = clock_.WithTimeout(kCtx, 1s);
  Result<void> result;
  std::thread upgrade([&] { result = engine->UpgradeHost(deadline.ctx, "node-a"); });
  for (int step = 0; step < 10; ++step) {
    clock_.WaitForTimers(2);  // the deadline and the wait
    clock_.Advance(100ms);
  }
  upgrade.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "listing refused");
  EXPECT_EQ(attempts, (std::vector<std::chrono::milliseconds>{0ms, 100ms, 300ms, 700ms}));

  EXPECT_EQ(internal::DoubledBackoff(100ms), 200ms);
  EXPECT_EQ(internal::DoubledBackoff(std::chrono::nanoseconds::max() / 2 + std::chrono::nanoseconds(1)),
            std::chrono::nanoseconds::max());
  EXPECT_EQ(internal::DoubledBackoff(std::chrono::nanoseconds::max()), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace nerova::ipam

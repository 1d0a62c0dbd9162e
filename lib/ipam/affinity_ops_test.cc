// Affinity operations on the in-memory datastore in both modes: claims and releases over a
// CIDR, the release of one block, of a host's and of a pool's affinities of every type, and
// the removal of a host's IPAM data.

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/engine_testing.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/prefix.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/ipam/engine.h"
#include "tests/support/ipam/invariants.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using tests::backend::Datastore;
using tests::backend::KeyTypeOf;
using tests::backend::Op;
using tests::ipam::Attr;
using tests::ipam::BlockBuilder;

using ipamtesting::kCtx;
using ipamtesting::Texts;

class AffinityOps : public tests::ipam::IPAMEngineTest {
 protected:
  AffinityOps() {
    pools_->SetPools({tests::ipam::Pool("pool-v4", "10.0.0.0/24"), tests::ipam::Pool("pool-v6", "fd00::/120")});
  }
  bool HasAffinity(std::string_view cidr, std::string_view host, std::string_view type = "host") {
    return backend_
        ->Peek(model::BlockAffinityKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr)),
                                       .host = std::string(host),
                                       .affinityType = std::string(type)})
        .has_value();
  }
  std::optional<model::AllocationBlock> Block(std::string_view cidr) {
    std::optional<model::KVPair> kv = backend_->Peek(model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))});
    if (!kv) {
      return std::nullopt;
    }
    return *kv->value.Get<model::AllocationBlock>();
  }
  // A block of type:host with its affinity record in state.
  void StoreOwned(std::string_view cidr, std::string_view host, std::string_view type = "host",
                  std::string_view state = "confirmed", bool withAddress = false) {
    BlockBuilder block(cidr);
    block.Affinity(std::string(type) + ":" + std::string(host));
    if (withAddress) {
      block.Allocate({4}, Attr(std::nullopt));
    }
    backend_->Put(block.Pair());
    StoreAffinity(cidr, host, type, state);
  }
};

INSTANTIATE_TEST_SUITE_P(Datastores, AffinityOps, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);

// A claim over four blocks of which another host holds one claims three and reports that one,
// whose pending affinity is gone; a repeated claim lists the held blocks as claimed. A release
// that needs empty blocks stops at the first one holding addresses, the blocks before it
// released and those after it untouched. Requests outside the pools or narrower than a block
// are refused.
TEST_P(AffinityOps, ClaimAndReleaseOverACIDR) {
  StoreOwned("10.0.0.64/26", "node-b");
  auto engine = NewEngine();
  const net::IPNet all = net::MustParseCIDR("10.0.0.0/24");

  ClaimAffinityResult claimed = engine->ClaimAffinity(kCtx, all, {.affinityType = "host", .host = ""});
  ASSERT_FALSE(claimed.error.has_value()) << *claimed.error;
  EXPECT_EQ(Texts(claimed.claimed), (std::vector<std::string>{"10.0.0.0/26", "10.0.0.128/26", "10.0.0.192/26"}));
  EXPECT_EQ(Texts(claimed.failed), std::vector<std::string>{"10.0.0.64/26"});
  EXPECT_FALSE(HasAffinity("10.0.0.64/26", "node-a"));
  ClaimAffinityResult again = engine->ClaimAffinity(kCtx, all, {.affinityType = "host", .host = "node-a"});
  EXPECT_EQ(again.claimed.size(), 3u);
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));

  backend_->Put(BlockBuilder("10.0.0.128/26").Affinity("host:node-a").Allocate({9}, Attr(std::nullopt)).Pair());
  Result<void> released = engine->ReleaseAffinity(kCtx, all, "node-a", true);
  ASSERT_FALSE(released.ok());
  EXPECT_NE(errors::As<ErrBlockNotEmpty>(released.error()), nullptr) << released.error();
  EXPECT_FALSE(HasAffinity("10.0.0.0/26", "node-a"));
  EXPECT_FALSE(Block("10.0.0.0/26").has_value()) << "an empty block goes with its affinity";
  EXPECT_TRUE(HasAffinity("10.0.0.64/26", "node-b"));
  EXPECT_TRUE(HasAffinity("10.0.0.128/26", "node-a"));
  EXPECT_TRUE(HasAffinity("10.0.0.192/26", "node-a"));
  ASSERT_OK(engine->ReleaseAffinity(kCtx, all, "node-a", false));
  EXPECT_FALSE(HasAffinity("10.0.0.128/26", "node-a"));
  EXPECT_EQ(Block("10.0.0.128/26")->affinity.value_or(""), "") << "a block holding addresses keeps them";

  Result<void> outside = engine->ReleaseAffinity(kCtx, net::MustParseCIDR("10.1.0.0/24"), "node-a", false);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "The requested CIDR (10.1.0.0/24) is not within any configured pools.");
  ClaimAffinityResult narrow = engine->ClaimAffinity(kCtx, net::MustParseCIDR("10.0.0.0/27"), {.affinityType = "host", .host = ""});
  ASSERT_TRUE(narrow.error.has_value());
  EXPECT_NE(errors::As<InvalidSizeError>(*narrow.error), nullptr);
  EXPECT_EQ(narrow.error->Message(), "The requested CIDR (10.0.0.0/27) is smaller than the minimum.");

  // A block without affinity text is released without any datastore call.
  backend_->ResetCounters();
  EXPECT_OK(engine->ReleaseBlockAffinity(kCtx, BlockBuilder("10.0.0.0/26").Build(), true));
  EXPECT_EQ(backend_->Calls(), 0);
}

// A host's affinities are released in every state whose block exists; one whose block is
// missing stays. A request without a type reaches the host's affinities of every type, and a
// pool's release reaches every host and type: on both datastores, though an untyped listing
// on etcd sees host affinities only.
TEST_P(AffinityOps, HostAndPoolReleasesReachEveryType) {
  StoreOwned("10.0.0.0/26", "node-a");
  StoreOwned("fd00::/122", "node-a", "host", "pending", true);
  StoreOwned("10.0.0.128/26", "node-a", "host", "pendingDeletion");
  StoreAffinity("10.0.0.192/26", "node-a");
  StoreOwned("10.0.0.64/26", "load-balancer", "virtual");
  auto engine = NewEngine();

  ASSERT_OK(engine->ReleaseHostAffinities(kCtx, {.affinityType = "host", .host = "node-a"}, false));
  EXPECT_FALSE(HasAffinity("10.0.0.0/26", "node-a"));
  EXPECT_FALSE(HasAffinity("fd00::/122", "node-a"));
  EXPECT_FALSE(HasAffinity("10.0.0.128/26", "node-a"));
  EXPECT_TRUE(HasAffinity("10.0.0.192/26", "node-a")) << "its release stops where its block is missing";
  EXPECT_TRUE(Block("fd00::/122").has_value());
  EXPECT_TRUE(HasAffinity("10.0.0.64/26", "load-balancer", "virtual")) << "a typed request keeps to its type";

  // An untyped host release: a node holding a host and a virtual affinity loses both.
  StoreOwned("10.0.0.0/26", "node-x");
  StoreOwned("fd00::40/122", "node-x", "virtual");
  ASSERT_OK(engine->ReleaseHostAffinities(kCtx, {.affinityType = "", .host = "node-x"}, false));
  EXPECT_FALSE(HasAffinity("10.0.0.0/26", "node-x"));
  EXPECT_FALSE(HasAffinity("fd00::40/122", "node-x", "virtual"));

  // The pool's release: the load balancer's empty block goes with its affinity; a block holding
  // addresses stays without affinity.
  StoreOwned("10.0.0.128/26", "node-c", "host", "confirmed", true);
  ASSERT_OK(engine->ReleasePoolAffinities(kCtx, net::MustParseCIDR("10.0.0.0/24")));
  EXPECT_FALSE(HasAffinity("10.0.0.64/26", "load-balancer", "virtual"));
  EXPECT_FALSE(Block("10.0.0.64/26").has_value());
  EXPECT_FALSE(HasAffinity("10.0.0.128/26", "node-c"));
  EXPECT_EQ(Block("10.0.0.128/26")->affinity.value_or(""), "");
  EXPECT_TRUE(HasAffinity("10.0.0.192/26", "node-a")) << "passed over: its block is missing";
  EXPECT_OK(engine->ReleasePoolAffinities(kCtx, net::MustParseCIDR("fd00::/120")));
  EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
}

// A pool's release whose every pass meets a block held under another owner's text than the
// listed affinity's (a writer claiming it again each time) gives up after its passes.
TEST_P(AffinityOps, PoolReleaseGivesUpAfterItsPasses) {
  backend_->Put(BlockBuilder("10.0.0.0/26").Affinity("host:node-b").Pair());
  backend_->Before({.op = Op::kList, .keyType = KeyTypeOf<model::BlockAffinityKey>(), .times = 0},
                   [&] { StoreAffinity("10.0.0.0/26", "node-a"); });
  Result<void> exhausted = NewEngine()->ReleasePoolAffinities(kCtx, net::MustParseCIDR("10.0.0.0/24"));
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().Message(), "Max retries hit - excessive concurrent IPAM requests");
  EXPECT_EQ(Block("10.0.0.0/26")->affinity, "host:node-b");
}

// Removing a host releases its affinities and deletes its host record where the datastore has
// one; the Kubernetes datastore has none, and its refusal counts as success. An empty name is
// this machine's host. A record whose delete conflicts every time ends with "Max retries hit".
TEST_P(AffinityOps, RemoveIPAMHost) {
  const bool etcd = GetParam() == Datastore::kEtcdV3;
  StoreOwned("10.0.0.0/26", "node-a");
  if (etcd) {
    backend_->Put({.key = model::IPAMHostKey{.host = "node-a"}, .value = model::Value::Make(model::IPAMHost{})});
  }
  auto engine = NewEngine();
  ASSERT_OK(engine->RemoveIPAMHost(kCtx, {.affinityType = "host", .host = ""}));
  EXPECT_FALSE(HasAffinity("10.0.0.0/26", "node-a"));
  EXPECT_FALSE(backend_->Peek(model::IPAMHostKey{.host = "node-a"}).has_value());
  EXPECT_OK(engine->RemoveIPAMHost(kCtx, {.affinityType = "host", .host = "node-a"})) << "nothing left is no error";

  if (etcd) {
    backend_->Put({.key = model::IPAMHostKey{.host = "node-b"}, .value = model::Value::Make(model::IPAMHost{})});
    backend_->Conflict({.op = Op::kDelete, .keyType = KeyTypeOf<model::IPAMHostKey>(), .times = 0});
    Result<void> exhausted = engine->RemoveIPAMHost(kCtx, {.affinityType = "host", .host = "node-b"});
    ASSERT_FALSE(exhausted.ok());
    EXPECT_EQ(exhausted.error().Message(), "Max retries hit");
    EXPECT_EQ(backend_->Conflicts({.op = Op::kDelete}), kMaxRetries);
  }
}

}  // namespace
}  // namespace nerova::ipam

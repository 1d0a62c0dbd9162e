// The settling of a block write whose answer was lost, over the etcd backend on a scripted etcd
// client: the entry as etcd then stores it decides, and a write that has not landed is made
// once more at the revision it was made from.

#include "lib/backend/etcdv3/client.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/serialize.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block_internal.h"
#include "lib/net/prefix.h"
#include "lib/std/clock/clock.h"
#include "platform/etcd/client.h"
#include "platform/etcd/scripted_client_testing.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

namespace etcd = platform::etcd;
namespace model = backend::model;
using tests::ipam::Attr;
using tests::ipam::BlockBuilder;

// Each row scripts the answers etcd gives, hands BlockWriteLanded the block as read at revision 5
// together with the intended block, and checks both the verdict and how many transactions were
// sent. The helpers turn builder blocks into pairs at a chosen revision and then into raw entries,
// so what the code under test reads back has been through the real serializer. A closing case
// passes an update conflict instead of a lost answer.
const std::string kBlockPath = "/nerova/ipam/v2/assignment/ipv4/block/10.0.0.0-26";

model::KVPair BlockPair(const BlockBuilder& block, std::string revision) {
  model::KVPair kv = block.Pair();
  kv.revision = std::move(revision);
  return kv;
}

// The entry etcd holds for pair, at modification revision mod.
etcd::KeyValue Entry(const model::KVPair& pair, int64_t mod) {
  // A failed serialization marks the test as failed but still yields an entry with an empty value,
  // since EXPECT_OK does not leave the helper.
  Result<std::string> bytes = model::SerializeValue(pair);
  EXPECT_OK(bytes);
  return {.key = kBlockPath, .value = bytes ? *bytes : "", .createRevision = 2, .modRevision = mod, .version = 1};
}

// Without a pair the answer carries no entries, which is how etcd reports an absent key; mod then
// only sets the store revision.
etcd::RangeResponse Holding(const std::optional<model::KVPair>& pair, int64_t mod) {
  etcd::RangeResponse out{.revision = mod};
  if (pair) {
    out.kvs.push_back(Entry(*pair, mod));
    out.count = 1;
  }
  return out;
}

TEST(SettleBlockWrite, StoredEntryDecidesAndAPendingWriteIsMadeAgain) {
  // A deadline leaves the outcome open: etcd may have committed the transaction before the client
  // stopped waiting.
  const Error lost = Error::Wrap(Error::Make<etcd::StatusError>(etcd::StatusCode::kDeadlineExceeded, "deadline"),
                                 "etcd Txn");
  const BlockBuilder empty = BlockBuilder("10.0.0.0/26").Affinity("host:node-a");
  const model::KVPair read = BlockPair(empty, "5");
  model::KVPair intended = internal::WithChangedBlock(
      read, *BlockPair(BlockBuilder(empty).Allocate({3}, Attr("mine")), "5").value.Get<model::AllocationBlock>());
  intended.revision = "5";
  // The same slot 3 is taken here, but under another attribute, so an occupied slot alone must not
  // count as proof that the write landed.
  const model::KVPair other = BlockPair(BlockBuilder(empty).Allocate({3}, Attr("other")), "6");
  // This entry differs from the intended block by the later allocation in slot 4, yet the write
  // did land; requiring equal blocks would give the wrong verdict.
  const model::KVPair mineThenMore = BlockPair(BlockBuilder(empty).Allocate({3}, Attr("mine")).Allocate({4}, Attr("x")), "7");

  struct Row {
    std::string_view name;
    std::vector<Result<etcd::RangeResponse>> reads;
    std::vector<Result<etcd::TxnResponse>> writes;
    std::optional<bool> landed;  // none: the outcome stays unknown
    size_t txns;
  };
  // In the row with two reads, the first shows revision 5, so the write is repeated; that
  // transaction fails because the revision has moved to 6, and the second read finds the intended
  // block there, giving true after one transaction.
  const Row rows[] = {
      {"applied, answer lost", {Holding(intended, 6)}, {}, true, 0},
      {"applied, then another allocation", {Holding(mineThenMore, 7)}, {}, true, 0},
      {"another write won the revision", {Holding(other, 6)}, {}, false, 0},
      {"block deleted since", {Holding(std::nullopt, 6)}, {}, false, 0},
      {"not applied yet: made once more", {Holding(read, 5)},
       {etcd::TxnResponse{.succeeded = true, .revision = 6, .responses = {etcd::PutResponse{}}}}, true, 1},
      {"the first write lands before the second",
       {Holding(read, 5), Holding(intended, 6)},
       {etcd::TxnResponse{.succeeded = false, .revision = 6, .responses = {etcd::RangeResponse{}}}}, true, 1},
      {"etcd still away", {Result<etcd::RangeResponse>(lost)}, {}, std::nullopt, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto scripted = std::make_unique<etcd::testing::ScriptedClient>();
    // The client takes ownership of the scripted one, so this raw pointer is kept for queueing and
    // inspection and is valid only while client lives.
    etcd::testing::ScriptedClient* script = scripted.get();
    backend::etcdv3::EtcdV3Client client(std::move(scripted));
    for (const auto& r : row.reads) {
      script->QueueRange(r);
    }
    for (const auto& w : row.writes) {
      script->QueueTxn(w);
    }
    Result<bool> landed = internal::BlockWriteLanded(client, stdx::clock::RealClock(), Context::Background(), read,
                                                     &intended, Error::Make<errors::ErrorDatastoreError>(lost, "block"));
    if (row.landed) {
      ASSERT_OK(landed);
      EXPECT_EQ(*landed, *row.landed);
    } else {
      // An unknown outcome has to surface as an error, because false would claim that the write
      // did not happen.
      EXPECT_FALSE(landed.ok());
    }
    EXPECT_EQ(script->TxnRequests().size(), row.txns);
  }
  // A refusal is an answer: nothing is read.
  auto scripted = std::make_unique<etcd::testing::ScriptedClient>();
  etcd::testing::ScriptedClient* script = scripted.get();
  backend::etcdv3::EtcdV3Client client(std::move(scripted));
  Result<bool> refused = internal::BlockWriteLanded(
      client, stdx::clock::RealClock(), Context::Background(), read, &intended,
      Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, "block"));
  ASSERT_OK(refused);
  EXPECT_FALSE(*refused);
  EXPECT_TRUE(script->RangeRequests().empty());
}

}  // namespace
}  // namespace nerova::ipam

// The pool fake selects the usable pools of a version as the resource client does, and both
// fakes count their calls and fail on demand.

#include "tests/support/ipam/fakes.h"

#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tests::ipam {
namespace {

namespace meta = platform::k8s::meta;

// Adds one Allocatable condition per status, in the order given, so a test can build contradictory
// marks such as True followed by False. Any status the pool had is replaced.
api::IPPool WithAllocatable(api::IPPool pool, std::vector<std::string> statuses) {
  pool.status.emplace();
  pool.status->conditions.emplace();
  for (std::string& status : statuses) {
    pool.status->conditions->push_back({.type = std::string(api::kIPPoolConditionAllocatable), .status = status});
  }
  return pool;
}

api::IPPool Disabled(api::IPPool pool) {
  pool.spec.disabled = true;
  return pool;
}

api::IPPool Deleting(api::IPPool pool) {
  // A non-zero time is needed, since the selection ignores a zero deletion timestamp.
  pool.metadata.deletionTimestamp = meta::Time::FromUnix(1704067200);
  return pool;
}

// Keeps the order of the pools, so comparing names also checks the order in which they were handed
// out.
std::vector<std::string> Names(const std::vector<api::IPPool>& pools) {
  std::vector<std::string> out;
  for (const api::IPPool& pool : pools) {
    out.push_back(pool.metadata.name);
  }
  return out;
}

// One row of the selection table: the stored pools, the IP version asked for and the names
// expected back, in order.
struct SelectionCase {
  std::string name;
  std::vector<api::IPPool> pools;
  int version;
  std::vector<std::string> selected;
};

// Which pools GetEnabledPools hands out, by the rules of the resource client's selection.
TEST(FakePoolAccessor, SelectsUsablePoolsOfTheVersion) {
  const std::vector<SelectionCase> cases = {
      {"other version only", {Pool("v4", "10.0.0.0/16")}, 6, {}},
      {"both marked allocatable and overlapping",
       {WithAllocatable(Pool("a", "10.0.0.0/16"), {"True"}), WithAllocatable(Pool("b", "10.0.0.0/24"), {"True"})},
       4,
       {"a", "b"}},
      {"unmarked pool overlapping a marked one",
       {Pool("new", "10.0.0.0/24"), WithAllocatable(Pool("old", "10.0.0.0/16"), {"True"}), Pool("apart", "10.1.0.0/16")},
       4,
       {"old", "apart"}},
      {"unmarked pool overlapping one being deleted",
       {Deleting(Pool("going", "10.0.0.0/16")), Pool("new", "10.0.0.0/24")},
       4,
       {}},
      {"disabled pool is never selected and shadows nothing",
       {Disabled(WithAllocatable(Pool("off", "10.0.0.0/16"), {"True"})), Pool("new", "10.0.0.0/24")},
       4,
       {"new"}},
      {"a status neither True nor False is not a mark",
       {WithAllocatable(Pool("odd", "10.0.0.0/24"), {"Unknown"}), WithAllocatable(Pool("old", "10.0.0.0/16"), {"True"})},
       4,
       {"old"}},
      {"a later False rules out, the first True still shadows",
       {WithAllocatable(Pool("mixed", "10.0.0.0/16"), {"True", "False"}), Pool("new", "10.0.0.0/24")},
       4,
       {}},
      {"unparsable cidr is passed over", {Pool("bad", "10.0.0.0/99"), Pool("v6", "fd00::/48")}, 6, {"v6"}},
  };
  for (const SelectionCase& c : cases) {
    // The rows share the assertions below, so the trace adds the row's name to a failure message.
    SCOPED_TRACE(c.name);
    // A fresh fake per row keeps pools from one case out of the next.
    FakePoolAccessor pools(c.pools);
    Result<std::vector<api::IPPool>> got = pools.GetEnabledPools(Context::Background(), c.version);
    ASSERT_OK(got);
    EXPECT_EQ(Names(*got), c.selected);
  }
}

// Pools come with the client's defaults, from the selection, the literal list and GetAllPools.
TEST(FakePoolAccessor, FillsDefaultsAndServesLiteralLists) {
  // The only stored IPv4 pool is disabled, so selection alone would return nothing for version 4;
  // a pool in that answer has to come from the literal list.
  FakePoolAccessor pools({Pool("v6", "fd00::/48"), Disabled(Pool("off", "10.1.0.0/16"))});
  pools.SetEnabledPools(4, {Pool("literal", "10.0.0.0/16")});
  const Context ctx = Context::Background();

  Result<std::vector<api::IPPool>> v4 = pools.GetEnabledPools(ctx, 4);
  ASSERT_OK(v4);
  ASSERT_EQ(Names(*v4), std::vector<std::string>{"literal"});
  // The test pool leaves the block size unset, so 26 shows that defaults reach literal pools too.
  EXPECT_EQ((*v4)[0].spec.blockSize, 26);
  EXPECT_EQ((*v4)[0].spec.nodeSelector, "all()");
  EXPECT_EQ((*v4)[0].spec.assignmentMode, "Automatic");
  EXPECT_EQ((*v4)[0].spec.allowedUses, (std::vector<std::string>{"Workload", "Tunnel"}));

  // The literal list was set for version 4 only, so this call goes through the selection over the
  // stored pools.
  Result<std::vector<api::IPPool>> v6 = pools.GetEnabledPools(ctx, 6);
  ASSERT_OK(v6);
  ASSERT_EQ(v6->size(), 1u);
  // The IPv6 default of 122 leaves 128 - 122 = 6 bits, the same 64 addresses per block as an IPv4
  // /26.
  EXPECT_EQ((*v6)[0].spec.blockSize, 122);

  Result<std::vector<api::IPPool>> all = pools.GetAllPools(ctx);
  ASSERT_OK(all);
  // GetAllPools ignores both the disabled flag and the literal list, and returns the stored pools
  // of both versions in order.
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"v6", "off"}));
  EXPECT_EQ(pools.EnabledPoolsCalls(), 2);
  EXPECT_EQ(pools.AllPoolsCalls(), 1);
}

// A failure set on either fake is what every later call returns, until it is cleared.
TEST(FakeSources, FailOnDemandAndCountCalls) {
  const Context ctx = Context::Background();
  FakePoolAccessor pools({Pool("a", "10.0.0.0/16")});
  FakeReservations reservations({Reservation("r", {"10.0.0.1"})});
  const Error down = Error::New("datastore down");
  pools.FailListing(down);
  reservations.FailListing(down);
  Result<std::vector<api::IPPool>> all = pools.GetAllPools(ctx);
  Result<std::vector<api::IPPool>> enabled = pools.GetEnabledPools(ctx, 4);
  Result<api::IPReservationList> listed = reservations.List(ctx);
  ASSERT_FALSE(all);
  ASSERT_FALSE(enabled);
  ASSERT_FALSE(listed);
  // SameAs checks that the caller gets the very error the test set, not merely some failure.
  EXPECT_TRUE(all.error().SameAs(down));
  EXPECT_TRUE(listed.error().SameAs(down));

  // Clearing the failure brings back the stored reservation, which shows that failing does not
  // discard the data. The pool fake has its own failure and is not affected.
  reservations.FailListing(std::nullopt);
  listed = reservations.List(ctx);
  ASSERT_OK(listed);
  ASSERT_TRUE(listed->items);
  EXPECT_EQ(listed->items->size(), 1u);
  // One failed and one successful List make two calls, so failures are counted as well.
  EXPECT_EQ(reservations.ListCalls(), 2);
  EXPECT_EQ(pools.AllPoolsCalls(), 1);
  EXPECT_EQ(pools.EnabledPoolsCalls(), 1);
}

}  // namespace
}  // namespace nerova::tests::ipam

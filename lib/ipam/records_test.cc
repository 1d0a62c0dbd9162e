// The engine's error texts, the owner match, the handle part and the release address.

#include "lib/ipam/errors.h"
#include "lib/ipam/records.h"

#include "lib/std/errors/errors.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

// One error and the exact text it must print; name only labels a failure.
struct TextCase {
  std::string name;
  Error error;
  std::string text;
};

// Each error kind prints its fixed text and is found by its type through a wrap.
TEST(EngineErrors, PrintFixedTextsAndAreFoundByType) {
  // The two blocks differ only in affinity, which decides whether the claim conflict text ends in
  // "by host:node-a".
  const auto held = tests::ipam::BlockBuilder("10.0.0.0/26").Affinity("host:node-a").Build();
  const auto unheld = tests::ipam::BlockBuilder("10.0.0.0/26").Build();
  // The checks after the loop pick entries 3, 6 and 7 by position, so a new case belongs at the
  // end or those indexes must move with it.
  const std::vector<TextCase> cases = {
      {"invalid size", Error::Make<InvalidSizeError>("The requested CIDR (10.0.0.0/28) is smaller than the minimum."),
       "The requested CIDR (10.0.0.0/28) is smaller than the minimum."},
      {"no free blocks", Error::Make<NoFreeBlocksError>("No Free Blocks"), "No Free Blocks"},
      {"stale affinity", Error::Make<ErrStaleAffinity>("Affinity is stale: {State:pending}"),
       "Affinity is stale: {State:pending}"},
      {"claim conflict with affinity", Error::Make<ErrBlockClaimConflict>(held),
       "10.0.0.0/26 already claimed by host:node-a"},
      {"claim conflict without affinity", Error::Make<ErrBlockClaimConflict>(unheld), "10.0.0.0/26 already claimed"},
      {"not empty", Error::Make<ErrBlockNotEmpty>(held), "block '10.0.0.0/26' is not empty"},
      {"insufficient", Error::Make<ErrInsufficientIPsByHandle>("h1", 1, 2),
       "handle h1 has 1 IPs allocated but requires 2 (concurrent operation in progress)"},
      {"max alloc", Error::Make<ErrMaxAllocReached>("h1", 1, 1),
       "handle h1 already has 1 allocation(s), cannot allocate more (maxAlloc=1)"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Message(), c.text);
  }
  // The conflict now sits one level down, so the lookup has to go through the wrap and still give
  // back the block it was made with.
  const Error wrapped = Error::Wrap(cases[3].error, "claiming");
  const auto* conflict = stdx::errors::As<ErrBlockClaimConflict>(wrapped);
  // ASSERT rather than EXPECT, because the next line reads through the pointer.
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->Block(), held);
  const auto* full = stdx::errors::As<ErrMaxAllocReached>(Error::Wrap(cases[7].error, "assigning"));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->HandleID(), "h1");
  EXPECT_EQ(full->CurrentCount(), 1);
  EXPECT_EQ(full->MaxAlloc(), 1);
  // Entry 6 also reports a handle's count but is another type, so the lookup must give null and
  // not settle for a similar error.
  EXPECT_EQ(stdx::errors::As<ErrMaxAllocReached>(cases[6].error), nullptr);
}

// One owner and attribute map with the expected answer. attrs is optional so that an absent map
// and an empty one can be told apart.
struct MatchCase {
  std::string name;
  AttributeOwner owner;
  std::optional<OwnerAttributes> attrs;
  bool matches;
};

// An owner matches the "pod" and "namespace" entries; the empty owner only no entries at all.
TEST(AttributeOwner, MatchesPodAndNamespaceEntries) {
  const AttributeOwner pod1{.namespaceName = "ns1", .name = "pod1"};
  // The last two cases mark the border of the empty owner. Keys with empty values still make a map
  // that is not empty, so the empty owner is refused; an owner with only a name is not empty, so
  // its namespace "" is compared as an ordinary value and matches.
  const std::vector<MatchCase> cases = {
      {"both entries and more", pod1, OwnerAttributes{{"pod", "pod1"}, {"namespace", "ns1"}, {"node", "node-a"}}, true},
      {"pod alone", pod1, OwnerAttributes{{"pod", "pod1"}}, false},
      {"namespace alone", pod1, OwnerAttributes{{"namespace", "ns1"}}, false},
      {"other pod", pod1, OwnerAttributes{{"pod", "pod2"}, {"namespace", "ns1"}}, false},
      {"other namespace", pod1, OwnerAttributes{{"pod", "pod1"}, {"namespace", "ns2"}}, false},
      {"absent map", pod1, std::nullopt, false},
      {"empty map", pod1, OwnerAttributes{}, false},
      {"empty owner, absent map", {}, std::nullopt, true},
      {"empty owner, empty map", {}, OwnerAttributes{}, true},
      {"empty owner, empty values", {}, OwnerAttributes{{"pod", ""}, {"namespace", ""}}, false},
      {"name without namespace", {.name = "pod1"}, OwnerAttributes{{"pod", "pod1"}, {"namespace", ""}}, true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttributeOwner::Matches(&c.owner, c.attrs), c.matches);
  }
}

// Asking without an owner is a programming error: a panic that ends the process when nothing
// catches it.
void MatchWithoutOwner() noexcept { (void)AttributeOwner::Matches(nullptr, OwnerAttributes{{"pod", "a"}}); }

// GoogleTest does not count a statement left by an exception as a death. The noexcept helper turns
// an escaping exception into std::terminate, so the child process does die, and the message is
// then looked for in its stderr.
TEST(AttributeOwnerDeathTest, NullOwnerPanics) {
  EXPECT_DEATH(MatchWithoutOwner(), "Matches called on nil AttributeOwner");
}

// The handle is the text before the first carriage return; the address parses or is named.
TEST(Records, HandlePartAndReleaseAddress) {
  // Two carriage returns show that the cut falls at the first one; a leading one leaves an empty
  // handle.
  EXPECT_EQ(HandlePart("net1.abc\rrest\rmore"), "net1.abc");
  EXPECT_EQ(HandlePart("net1.abc"), "net1.abc");
  EXPECT_EQ(HandlePart("\rall"), "");
  EXPECT_EQ(HandlePart(""), "");

  Result<net::IP> v6 = ReleaseOptions{.address = "fd00::1"}.AsNetIP();
  ASSERT_OK(v6);
  EXPECT_EQ(v6->String(), "fd00::1");
  // An IPv4 octet ends at 255, so 300 makes the whole text invalid, and the error repeats it in
  // full because it is short.
  Result<net::IP> bad = ReleaseOptions{.address = "10.0.0.300"}.AsNetIP();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to parse IP: 10.0.0.300");
  // A huge text shows only its start.
  Result<net::IP> huge = ReleaseOptions{.address = std::string(100000, '1')}.AsNetIP();
  ASSERT_FALSE(huge);
  // The bound of 200 proves that the 100000 characters were cut, and the ending still tells the
  // full length.
  EXPECT_LT(huge.error().Message().size(), 200u);
  EXPECT_TRUE(huge.error().Message().ends_with("... (100000 bytes)")) << huge.error();
}

}  // namespace
}  // namespace nerova::ipam

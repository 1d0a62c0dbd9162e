// Random sequences of block operations on /26 and /122 blocks, against a small model of what
// each ordinal holds. After every step the block keeps its invariants, holds what the model
// says (the free list's order included), and reads back from its stored JSON unchanged; the
// next step works on the block read back.

#include "lib/ipam/block.h"

#include "lib/errors/errors.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/json/json.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using stdx::clock::FakeClock;

// What one allocated ordinal holds.
struct HeldOrdinal {
  // Stored as passed at allocation, so it can be longer than its HandlePart; comparisons by handle
  // go through HandlePart. Cooling ordinals have none.
  std::optional<std::string> handle{};
  std::optional<OwnerAttributes> active{};
  std::optional<OwnerAttributes> alternate{};
  std::optional<int64_t> releasedAt{};  // seconds since the epoch, while cooling

  // Compares all four fields; Check and Move rely on this to notice a change in just one of them.
  friend bool operator==(const HeldOrdinal&, const HeldOrdinal&) = default;
};

// The model: per ordinal nothing (free) or what it holds; the free list; the sequence numbers.
struct Model {
  // Indexed by ordinal and sized once, in Walk's constructor.
  std::vector<std::optional<HeldOrdinal>> ordinals;
  // Order matters: automatic assignment takes from the front and Collect appends at the back.
  std::vector<int64_t> freeList;
  // Holds an entry only while the ordinal is held or cooling; Collect erases it when the ordinal
  // becomes free.
  std::map<int64_t, uint64_t> seq;
  uint64_t sequenceNumber = 0;

  // Cooling ordinals never match, since releasing one drops its handle. ReleaseByHandle uses this
  // to tell a call that does nothing from one that goes on to collect.
  bool AnyHandlePart(std::string_view part) const {
    return std::any_of(ordinals.begin(), ordinals.end(), [&](const std::optional<HeldOrdinal>& h) {
      return h && h->handle && HandlePart(*h->handle) == part;
    });
  }

  // The model's counterpart of GarbageCollect. A negative cooldown frees every cooling ordinal;
  // otherwise the comparison is strict. With releasedAt 10 and a cooldown of 2, the ordinal stays
  // at 12.0 s (10 < 10 is false) and is freed at 12.5 s (10 < 10.5).
  void Collect(int64_t cooldown, stdx::clock::WallTime now) {
    const __int128 nowNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    for (size_t i = 0; i < ordinals.size(); ++i) {
      std::optional<HeldOrdinal>& held = ordinals[i];
      if (held && held->releasedAt &&
          (cooldown < 0 || __int128{*held->releasedAt} * 1'000'000'000 < nowNanos - __int128{cooldown} * 1'000'000'000)) {
        held.reset();
        // Ordinals are visited in ascending order, so those freed together join the back of the
        // list in ascending order, as the block's own pass does.
        freeList.push_back(static_cast<int64_t>(i));
        seq.erase(static_cast<int64_t>(i));
      }
    }
  }
};

// Rounds down rather than towards zero: half a second before the epoch gives -1, where a plain
// cast would give 0.
int64_t Seconds(stdx::clock::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Applies each random operation to a real block and to the model. Step changes both; Check
// compares them and then swaps the block for the copy read back from JSON, so a later step also
// tests what storage kept.
class Walk {
 public:
  Walk(std::string cidr, uint32_t seed) : rng_(seed) {
    block_.emplace(*AllocationBlock::Wrap(*NewBlock(net::MustParseCIDR(cidr), std::nullopt, clock_), clock_));
    // Matches the affinity type and host that AutoAssign and Assign pass below.
    block_->Block().affinity = "host:node-a";
    const int64_t n = block_->NumAddresses();
    model_.ordinals.resize(static_cast<size_t>(n));
    // The free list starts in ascending order, 0 .. n-1.
    for (int64_t i = 0; i < n; ++i) {
      model_.freeList.push_back(i);
    }
    // Taken from the block, so the model assumes nothing about the number a new block starts with.
    model_.sequenceNumber = block_->Block().sequenceNumber;
    // A reservation over ordinals 4 .. 7, which automatic assignment must pass over.
    reserved_.emplace(std::vector<net::IPNet>{
        net::IPNet(block_->OrdinalToIP(4), *net::IPMask::CIDRMask(block_->CIDR().mask.PrefixSize().second - 2,
                                                                  block_->CIDR().mask.PrefixSize().second))});
  }

  // Out of nine equally likely draws, automatic assignment and release by address get two each,
  // the other operations one each.
  void Step() {
    switch (Below(9)) {
      case 0:
      case 1:
        AutoAssign();
        break;
      case 2:
        Assign();
        break;
      case 3:
      case 4:
        Release();
        break;
      case 5:
        ReleaseByHandle();
        break;
      case 6:
        Move();
        break;
      case 7: {
        const int64_t cooldown = Cooldown();
        // The result is not looked at here; Check finds any difference between what the block and
        // the model collected.
        block_->GarbageCollect(cooldown);
        model_.Collect(cooldown, clock_.Now());
        break;
      }
      default: {
        // The half second puts the clock between whole seconds, where release times are rounded
        // but the current time is not; three seconds outlast the longest cooldown, 2, in one step.
        static constexpr std::chrono::milliseconds kSteps[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                                                               std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)};
        clock_.Advance(kSteps[Below(4)]);
        ++block_->Block().sequenceNumber;  // as the writer does before each write
        ++model_.sequenceNumber;
        break;
      }
    }
  }

  // The invariants, the model and the stored round trip; continues with the block read back.
  void Check(const std::string& where) {
    SCOPED_TRACE(where);
    const model::AllocationBlock& b = block_->Block();
    const size_t n = model_.ordinals.size();
    ASSERT_TRUE(b.allocations);
    ASSERT_EQ(b.allocations->size(), n);
    // An absent list and an empty one mean the same here: no free ordinals.
    const std::vector<int64_t> freeList = b.unallocated.value_or(std::vector<int64_t>{});
    std::vector<int> listed(n, 0);
    for (int64_t ordinal : freeList) {
      ASSERT_GE(ordinal, 0);
      ASSERT_LT(ordinal, static_cast<int64_t>(n));
      ++listed[static_cast<size_t>(ordinal)];
    }
    for (size_t i = 0; i < n; ++i) {
      const std::optional<int64_t>& entry = (*b.allocations)[i];
      // A free ordinal must be listed exactly once and an allocated one not at all, so a duplicate
      // in the free list fails as surely as a missing entry.
      ASSERT_EQ(listed[i], entry ? 0 : 1) << "ordinal " << i;
      if (entry) {
        // These bounds must hold before HeldAt follows the entry into the attribute table without
        // checking.
        ASSERT_TRUE(b.attributes);
        ASSERT_GE(*entry, 0);
        ASSERT_LT(static_cast<size_t>(*entry), b.attributes->size());
      }
      ASSERT_EQ(HeldAt(i), model_.ordinals[i]) << "ordinal " << i;
    }
    EXPECT_EQ(freeList, model_.freeList);
    std::map<int64_t, uint64_t> seq;
    // The stored map is keyed by the ordinal as decimal text; it is turned into numbers to compare
    // with the model.
    for (const auto& [ordinal, number] : b.sequenceNumberForAllocation.value_or(std::map<std::string, uint64_t>{})) {
      seq[std::stoll(ordinal)] = number;
    }
    EXPECT_EQ(seq, model_.seq);
    EXPECT_EQ(b.sequenceNumber, model_.sequenceNumber);

    Result<std::string> text = stdx::json::Encode(b);
    ASSERT_OK(text);
    Result<model::AllocationBlock> back = stdx::json::Decode<model::AllocationBlock>(*text);
    ASSERT_OK(back);
    // Compared before the move below empties back.
    ASSERT_EQ(*back, b) << *text;
    Result<AllocationBlock> rewrapped = AllocationBlock::Wrap(std::move(*back), clock_);
    ASSERT_OK(rewrapped);
    // Ends the life of the block that b refers to, so nothing after this may use b.
    block_.emplace(std::move(*rewrapped));
  }

 private:
  // n must be above zero. The engine's output is fixed by the C++ standard, so a seed replays the
  // same walk everywhere.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  int64_t Ordinal() { return Below(static_cast<int>(model_.ordinals.size())); }
  // Zero is drawn half the time. It is not the same as -1: an address released exactly on a whole
  // second stays cooling under 0 until the clock moves on.
  int64_t Cooldown() {
    static constexpr int64_t kCooldowns[] = {-1, 0, 0, 2};
    return kCooldowns[Below(4)];
  }
  std::optional<std::string> Handle() {
    // The value with a carriage return is the one whose stored text and HandlePart can differ.
    static const char* kHandles[] = {"h0", "h1", "h2\rtail"};
    return std::string(kHandles[Below(3)]);
  }
  // Absent, or naming one of two pods. (An empty map differs from an absent one only in
  // memory: the stored form leaves empty maps out; the block scenarios cover that case.)
  std::optional<OwnerAttributes> Attrs() {
    if (Below(3) == 0) {
      return std::nullopt;
    }
    return OwnerAttributes{{"namespace", "ns"}, {"pod", "p" + std::to_string(Below(2))}};
  }

  // Needs allocations to be present and the entry to lie within the attribute table; Check asserts
  // both first.
  std::optional<HeldOrdinal> HeldAt(size_t ordinal) const {
    const model::AllocationBlock& b = block_->Block();
    const std::optional<int64_t>& entry = (*b.allocations)[ordinal];
    if (!entry) {
      return std::nullopt;
    }
    const model::AllocationAttribute& a = (*b.attributes)[static_cast<size_t>(*entry)];
    return HeldOrdinal{a.handleID, a.activeOwnerAttrs, a.alternateOwnerAttrs,
                a.releasedAt ? std::optional<int64_t>(a.releasedAt->Unix()) : std::nullopt};
  }

  void AutoAssign() {
    // From 0 to 5 addresses, so asking for none is covered too.
    const int64_t num = Below(6);
    const std::optional<std::string> handle = Handle();
    const std::optional<OwnerAttributes> attrs = Attrs();
    const bool filtered = Below(2) == 1;
    const NilAddrFilter none;
    // The cast gives both arms of the conditional the common base type; the two filter classes
    // have no conversion to each other.
    Result<std::vector<net::IPNet>> got =
        block_->AutoAssign(num, handle, {.affinityType = "host", .host = "node-a"}, attrs, true,
                           filtered ? static_cast<const AddrFilter&>(*reserved_) : none);
    ASSERT_OK(got);
    std::vector<int64_t> kept;
    std::vector<net::IPNet> want;
    for (int64_t ordinal : model_.freeList) {
      // Ordinals passed over keep their place in the list. With 2, 3, 4, 5, 8 free, num 3 and the
      // filter on, 2, 3 and 8 are taken and 4, 5 remain. When the list runs out first, fewer than
      // num are expected.
      if (static_cast<int64_t>(want.size()) == num || (filtered && ordinal >= 4 && ordinal < 8)) {
        kept.push_back(ordinal);
        continue;
      }
      model_.ordinals[static_cast<size_t>(ordinal)] = HeldOrdinal{handle, attrs, std::nullopt, std::nullopt};
      model_.seq[ordinal] = model_.sequenceNumber;
      // Each address is expected with the block's mask, not a single-address one, and in free-list
      // order.
      want.emplace_back(block_->OrdinalToIP(ordinal), block_->CIDR().mask);
    }
    model_.freeList = kept;
    EXPECT_EQ(*got, want);
  }

  void Assign() {
    const int64_t ordinal = Ordinal();
    const std::optional<std::string> handle = Handle();
    const std::optional<OwnerAttributes> attrs = Attrs();
    Result<void> got =
        block_->Assign(true, block_->OrdinalToIP(ordinal), handle, attrs, {.affinityType = "host", .host = "node-a"});
    // Held and cooling ordinals are refused alike, and the model stays as it was. The reservation
    // plays no part here: ordinals 4 .. 7 can be assigned by address.
    if (model_.ordinals[static_cast<size_t>(ordinal)]) {
      ASSERT_FALSE(got);
      EXPECT_NE(stdx::errors::As<nerova::errors::ErrorResourceAlreadyExists>(got.error()), nullptr);
      return;
    }
    ASSERT_OK(got);
    model_.ordinals[static_cast<size_t>(ordinal)] = HeldOrdinal{handle, attrs, std::nullopt, std::nullopt};
    model_.seq[ordinal] = model_.sequenceNumber;
    // The ordinal may sit anywhere in the list; the others keep their order.
    std::erase(model_.freeList, ordinal);
  }

  // Builds one to three options, works out from the model alone whether the call must fail, and
  // only then calls the block.
  void Release() {
    const int64_t cooldown = Cooldown();
    std::vector<ReleaseOptions> options;
    std::map<int64_t, ReleaseOptions> last;
    for (int i = Below(3) + 1; i > 0; --i) {
      const int64_t ordinal = Ordinal();
      ReleaseOptions option{.address = block_->OrdinalToIP(ordinal).String()};
      const std::optional<HeldOrdinal>& held = model_.ordinals[static_cast<size_t>(ordinal)];
      const int handleChoice = Below(6);
      // One draw in six gives a handle that no allocation has; two in six give the right one if
      // there is one; the rest leave it empty, which asks for no handle check.
      if (handleChoice == 0) {
        option.handle = "wrong";
      } else if (handleChoice < 3 && held && held->handle) {
        option.handle = std::string(HandlePart(*held->handle));
      }
      const int seqChoice = Below(6);
      // An ordinal without a record counts as 0, so a request for a free ordinal passes the
      // sequence check only with 0 or with no number.
      const uint64_t recorded = model_.seq.contains(ordinal) ? model_.seq.at(ordinal) : 0;
      if (seqChoice == 0) {
        option.sequenceNumber = recorded + 1;
      } else if (seqChoice < 3) {
        option.sequenceNumber = recorded;
      }
      options.push_back(option);
      // A later option for the same ordinal replaces the earlier one, whose mismatches then no
      // longer matter.
      last[ordinal] = option;
    }
    bool fails = false;
    std::vector<int64_t> released;
    for (const auto& [ordinal, option] : last) {
      const std::optional<HeldOrdinal>& held = model_.ordinals[static_cast<size_t>(ordinal)];
      const uint64_t recorded = model_.seq.contains(ordinal) ? model_.seq.at(ordinal) : 0;
      // The sequence number is checked even for free and cooling ordinals, the handle only for
      // held ones.
      if (option.sequenceNumber && *option.sequenceNumber != recorded) {
        fails = true;
      } else if (held && !held->releasedAt) {
        fails = fails || (!option.handle.empty() && option.handle != HandlePart(held->handle.value_or("")));
        released.push_back(ordinal);
      }
    }
    Result<ReleaseResult> got = block_->Release(IPAMConfig{.ipCooldownSeconds = cooldown}, options);
    // One bad option fails the whole call. The model is left untouched, so Check also proves that
    // the block released none of the others.
    if (fails) {
      ASSERT_FALSE(got);
      EXPECT_NE(stdx::errors::As<nerova::errors::ErrorResourceUpdateConflict>(got.error()), nullptr);
      return;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->unallocated.size(), last.size() - released.size());
    for (int64_t ordinal : released) {
      // The handle and both owner sets are dropped; only the release time remains.
      model_.ordinals[static_cast<size_t>(ordinal)] = HeldOrdinal{.releasedAt = Seconds(clock_.Now())};
      model_.seq[ordinal] = model_.sequenceNumber;
    }
    // A call that releases nothing collects nothing either, even if some cooldowns have run out.
    if (!released.empty()) {
      model_.Collect(cooldown, clock_.Now());
    }
  }

  void ReleaseByHandle() {
    const int64_t cooldown = Cooldown();
    // Copied into a string, since the handle it is cut from lasts only to the end of this
    // statement.
    const std::string part(HandlePart(*Handle()));
    std::optional<uint64_t> sequence;
    if (Below(3) == 0) {
      // Either the current number or the one before it, so that some of the handle's ordinals can
      // match and others not.
      sequence = model_.sequenceNumber - static_cast<uint64_t>(Below(2));
    }
    const int64_t got = block_->ReleaseByHandle(IPAMConfig{.ipCooldownSeconds = cooldown},
                                                {.handle = part, .sequenceNumber = sequence});
    // With no holder of the handle the block returns before collecting, so the model must not
    // collect either.
    if (!model_.AnyHandlePart(part)) {
      EXPECT_EQ(got, 0);
      return;
    }
    int64_t count = 0;
    for (size_t i = 0; i < model_.ordinals.size(); ++i) {
      std::optional<HeldOrdinal>& held = model_.ordinals[i];
      const int64_t ordinal = static_cast<int64_t>(i);
      const uint64_t recorded = model_.seq.contains(ordinal) ? model_.seq.at(ordinal) : 0;
      if (held && held->handle && HandlePart(*held->handle) == part && (!sequence || *sequence == recorded)) {
        // seq keeps the number recorded earlier, unlike in Release.
        held = HeldOrdinal{.releasedAt = Seconds(clock_.Now())};
        ++count;
      }
    }
    EXPECT_EQ(got, count);
    // Runs even when count is 0 because the sequence number ruled out every ordinal.
    model_.Collect(cooldown, clock_.Now());
  }

  void Move() {
    const int64_t ordinal = Ordinal();
    const std::string toHandle = *Handle();
    const std::optional<OwnerAttributes> attrs = Attrs();
    const int64_t cooldown = Cooldown();
    Result<std::string> got = block_->MoveIPToHandle(IPAMConfig{.ipCooldownSeconds = cooldown},
                                                     block_->OrdinalToIP(ordinal), {.toHandle = toHandle, .attrs = attrs});
    // Three outcomes: a free ordinal does not exist, a cooling one conflicts, a held one moves.
    // The two refusals change nothing.
    std::optional<HeldOrdinal>& held = model_.ordinals[static_cast<size_t>(ordinal)];
    if (!held) {
      ASSERT_FALSE(got);
      EXPECT_NE(stdx::errors::As<nerova::errors::ErrorResourceDoesNotExist>(got.error()), nullptr);
      return;
    }
    if (held->releasedAt) {
      ASSERT_FALSE(got);
      EXPECT_NE(stdx::errors::As<nerova::errors::ErrorResourceUpdateConflict>(got.error()), nullptr);
      return;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, HandlePart(held->handle.value_or("")));
    // The new handle is stored as its HandlePart and the alternate owner is carried over. A stored
    // handle longer than its part therefore changes even when moved to the same handle.
    const HeldOrdinal moved{std::string(HandlePart(toHandle)), attrs, held->alternate, std::nullopt};
    // A move that changes nothing must neither record a sequence number nor collect.
    if (moved != *held) {
      held = moved;
      model_.seq[ordinal] = model_.sequenceNumber;
      model_.Collect(cooldown, clock_.Now());
    }
  }

  std::mt19937 rng_;
  // Declared before block_, which is built with it, so that it is destroyed after it.
  FakeClock clock_;
  // Optional so that Check can replace the block in place with emplace.
  std::optional<AllocationBlock> block_;
  std::optional<CIDRSliceFilter> reserved_;
  Model model_;
};

// Many seeded walks per block shape; a failure names the block, the seed and the step.
TEST(AllocationBlockProperty, RandomOperationsKeepInvariantsModelAndStoredForm) {
  // Both shapes have 64 ordinals, from 32 - 26 and 128 - 122, six bits each.
  for (const char* cidr : {"10.0.0.0/26", "fd00::/122"}) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      Walk walk(cidr, seed);
      for (int step = 0; step < 80; ++step) {
        walk.Step();
        walk.Check(std::string(cidr) + " seed " + std::to_string(seed) + " step " + std::to_string(step));
        // A failed ASSERT only leaves the function it stands in. Without this stop the walk would
        // go on with a block and a model that no longer agree.
        if (testing::Test::HasFatalFailure() || testing::Test::HasNonfatalFailure()) {
          return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nerova::ipam

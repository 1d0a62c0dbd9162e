// Block scenarios: each row starts from a stored block, runs operations of the working copy on
// a fake clock, and checks what they said and the whole block they left.

#include "lib/ipam/block.h"

#include "lib/errors/errors.h"
#include "lib/ipam/engine_testing.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/json/json.h"
#include "tests/support/ipam/block_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <absl/strings/str_join.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
namespace meta = platform::k8s::meta;
using stdx::clock::FakeClock;
using tests::ipam::Attr;
using tests::ipam::BlockBuilder;
using namespace std::chrono_literals;

// The fake clock starts at 2024-01-01T00:00:00Z.
constexpr int64_t kT0 = 1704067200;
// The unsigned 64-bit first factor keeps the product in 64 bits: 1704067200 seconds become
// 1704067200000000000 nanoseconds. Rows that build a block with NewBlock expect this as its
// sequence number, so it has to stay in step with the start of the fake clock.
constexpr uint64_t kT0Nanos = uint64_t{1704067200} * 1'000'000'000;
const meta::Time kReleasedAtT0 = meta::Time::FromUnix(kT0);

using ipamtesting::kNodeA;
// The three owners share a namespace and differ in the pod alone. Held() stores pod a, so pod b
// stands for a new or mismatching active owner and pod z for an alternate one.
const OwnerAttributes kPodA{{"namespace", "ns"}, {"pod", "a"}};
const OwnerAttributes kPodB{{"namespace", "ns"}, {"pod", "b"}};
const OwnerAttributes kPodZ{{"namespace", "ns"}, {"pod", "z"}};

// Affinity is strict in every config made here, so rows differ in the cooldown alone. A negative
// number of seconds is passed on unchanged.
IPAMConfig Cooldown(int64_t seconds) { return {.strictAffinity = true, .ipCooldownSeconds = seconds}; }

net::IP IP(std::string_view text) { return net::MustParseIP(text); }

// Ordinals first .. last, ascending, then more.
std::vector<int64_t> Ordinals(int64_t first, int64_t last, std::vector<int64_t> more = {}) {
  // Both ends are included, so Ordinals(0, 0) holds one element. last must be at least first - 1,
  // which gives an empty range; anything lower would turn the negative length into a huge size_t.
  std::vector<int64_t> out(static_cast<size_t>(last - first + 1));
  std::iota(out.begin(), out.end(), first);
  // The tail is appended as given, not sorted, because the order of a free list is part of what
  // the rows compare. Ordinals(0, 2, Ordinals(6, 63, {3, 5})) reads 0, 1, 2, 6 to 63, 3, 5: the
  // list after ordinals 3 and 5 have come back at its end.
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// An error with the causes its text does not already show.
std::string Describe(const Error& err) {
  std::string out = err.Message();
  // Follows the first cause at each level down to an error without causes. Siblings of that first
  // cause are not shown.
  for (std::span<const Error> causes = err.Unwrap(); !causes.empty(); causes = causes.front().Unwrap()) {
    const std::string cause = causes.front().Message();
    // The search runs over the text gathered so far, not just the outermost message, so a cause
    // quoted at any earlier level is left out. A cause with an empty message is found in any text
    // and adds nothing.
    if (out.find(cause) == std::string::npos) {
      out += " <- " + cause;
    }
  }
  return out;
}

// Callers name T explicitly. A lambda is not a std::function, so T could not be deduced from the
// second argument, whereas with T given the lambda simply converts.
template <class T>
std::string BlockOutcome(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  return r ? show(*r) : Describe(r.error());
}
// A void result has no value to show, so success becomes the fixed word that the rows expect.
std::string BlockOutcome(const Result<void>& r) { return r ? "ok" : Describe(r.error()); }

std::string Show(const std::vector<net::IPNet>& ips) {
  return "[" + absl::StrJoin(ips, " ", [](std::string* out, const net::IPNet& n) { out->append(n.String()); }) + "]";
}
std::string Show(const std::vector<net::IP>& ips) {
  return "[" + absl::StrJoin(ips, " ", [](std::string* out, const net::IP& ip) { out->append(ip.String()); }) + "]";
}
// Counts are printed as handle=number pairs joined by commas, so two addresses of handle h read
// "released=h=2". With nothing released, the text ends right after "released=".
std::string Show(const ReleaseResult& r) {
  return "unreleased=" + Show(r.unallocated) + " released=" + absl::StrJoin(r.releasedByHandle, ",", absl::PairFormatter("="));
}

// Handle h1 and host node-a are fixed, so a row varies the count, the owner, the affinity check
// and the reservations. A null owner map and an empty one are passed through as different values.
std::string AutoAssigned(AllocationBlock& b, int64_t num, const std::optional<OwnerAttributes>& attrs,
                         bool check = true, const AddrFilter& reserved = NilAddrFilter()) {
  return BlockOutcome<std::vector<net::IPNet>>(b.AutoAssign(num, "h1", kNodeA, attrs, check, reserved),
                                          [](const auto& ips) { return Show(ips); });
}

std::string Released(AllocationBlock& b, const IPAMConfig& config, std::vector<ReleaseOptions> options) {
  return BlockOutcome<ReleaseResult>(b.Release(config, options), [](const ReleaseResult& r) { return Show(r); });
}

// On success the text shows the handle held before the move. The call carries cooldown 0 whatever
// cooldown the row used for its releases, and this shows in the message for a cooling address.
std::string Moved(AllocationBlock& b, std::string_view ip, const MoveOptions& move) {
  return BlockOutcome<std::string>(b.MoveIPToHandle(Cooldown(0), IP(ip), move),
                              [](const std::string& previous) { return "previous=" + previous; });
}

// Both results are dereferenced without a test, so this is for rows in which NewBlock succeeds.
// Rows that expect a refusal read the error of NewBlock directly.
AllocationBlock Fresh(const Result<model::AllocationBlock>& made, const FakeClock& clock) {
  return *AllocationBlock::Wrap(*made, clock);
}

// One table row. initial is built and wrapped, act works on that wrapped copy by reference and
// returns a text, and then the text is compared with outcome and the block with expected. Rows
// about new blocks assign over the copy, so their initial block is discarded. Where an operation
// must fail without effect, expected repeats initial.
struct Scenario {
  std::string name;
  BlockBuilder initial;
  std::function<std::string(AllocationBlock&, FakeClock&)> act;
  std::string outcome;
  BlockBuilder expected;
};

// Falls back to a marker when encoding fails, so that a mismatch still prints its message. The
// comparison itself does not go through JSON.
std::string Json(const model::AllocationBlock& block) { return stdx::json::Encode(block).value_or("<unencodable>"); }

// A block of node-a with sequence number 7: ordinals 3 and 5 held by handle h for pod a,
// ordinal 4 by handle "other" without owner, each recorded at sequence number 7.
BlockBuilder Held() {
  // With 3, 4 and 5 taken, the free list runs 0 to 2 and then 6 to 63. An ordinal freed later is
  // therefore expected behind 63, not back in its numeric place.
  return BlockBuilder("10.0.0.0/26")
      .Affinity("host:node-a")
      .SequenceNumber(7)
      .Allocate({3, 5}, Attr("h", kPodA), 7)
      .Allocate({4}, Attr("other"), 7);
}

// The starting point for assignments by node-a: the affinity passes the check, and new allocations
// are expected to be recorded at sequence number 7.
BlockBuilder Node(std::string_view cidr = "10.0.0.0/26") {
  return BlockBuilder(cidr).Affinity("host:node-a").SequenceNumber(7);
}

std::vector<Scenario> Scenarios() {
  const BlockBuilder plain = BlockBuilder("10.0.0.0/26");
  return {
      // New blocks and host-reserved addresses.
      {"a new /26 reserves its first three and last address",
       plain,
       [](AllocationBlock& b, FakeClock& clock) {
         // The block counts as empty although four addresses are allocated: allocations under the
         // reserved handle are ignored by Empty() but still listed by InUseIPs(). Three at the
         // start and one at the end of 64 addresses are ordinals 0, 1, 2 and 63.
         b = Fresh(NewBlock(net::MustParseCIDR("10.0.0.0/26"), WindowsHostReservedAttr(), clock), clock);
         return "empty=" + std::to_string(b.Empty()) + " inUse=" + absl::StrJoin(b.InUseIPs(), ",");
       },
       "empty=1 inUse=10.0.0.0,10.0.0.1,10.0.0.2,10.0.0.63",
       BlockBuilder("10.0.0.0/26").HostReserved(3, 1).SequenceNumber(kT0Nanos)},
      {"the reserved handle counts in any letter case",
       plain,
       [](AllocationBlock& b, FakeClock& clock) {
         // Only the comparison ignores letter case. The expected block keeps the handle spelled
         // exactly as given here.
         const HostReservedAttr upper{.startOfBlock = 3, .endOfBlock = 1, .handle = "Windows-Reserved-IPAM-Handle", .note = "n"};
         b = Fresh(NewBlock(net::MustParseCIDR("10.0.0.0/26"), upper, clock), clock);
         return "empty=" + std::to_string(b.Empty());
       },
       "empty=1",
       BlockBuilder("10.0.0.0/26").HostReserved(3, 1, "Windows-Reserved-IPAM-Handle", "n").SequenceNumber(kT0Nanos)},
      {"a new block without reservation is all free",
       plain,
       [](AllocationBlock& b, FakeClock& clock) {
         // A /122 leaves 6 host bits, so this IPv6 block has 64 addresses, as many as an IPv4 /26.
         // Without a reservation no attribute is stored either.
         b = Fresh(NewBlock(net::MustParseCIDR("fd00::/122"), std::nullopt, clock), clock);
         return "empty=" + std::to_string(b.Empty());
       },
       "empty=1",
       BlockBuilder("fd00::/122").SequenceNumber(kT0Nanos)},
      {"a reservation of nothing still records its attribute",
       plain,
       [](AllocationBlock& b, FakeClock& clock) {
         // Both counts are left at their default of 0. The attribute is stored even though no
         // allocation refers to it, so the expected block differs from one made without a
         // reservation.
         b = Fresh(NewBlock(net::MustParseCIDR("10.0.0.0/26"), HostReservedAttr{.handle = "h", .note = "n"}, clock),
                   clock);
         return std::string("ok");
       },
       "ok",
       BlockBuilder("10.0.0.0/26").HostReserved(0, 0, "h", "n").SequenceNumber(kT0Nanos)},
      {"a reservation filling the block leaves nothing to assign",
       plain,
       [](AllocationBlock& b, FakeClock& clock) {
         // Three plus one reserved addresses take exactly the four of a /30. A reservation as
         // large as the block is still accepted; one beyond it is refused, as the /31 row shows.
         b = Fresh(NewBlock(net::MustParseCIDR("10.0.0.0/30"), WindowsHostReservedAttr(), clock), clock);
         // The affinity check is off because a new block carries no affinity. The empty list then
         // shows that running out of addresses is a success with no result, not an error.
         return AutoAssigned(b, 1, kPodA, false);
       },
       "[]",
       BlockBuilder("10.0.0.0/30").HostReserved(3, 1).SequenceNumber(kT0Nanos)},
      {"a negative reserved count is refused",
       plain,
       [](AllocationBlock&, FakeClock& clock) {
         // The counts add up to 1, which would fit into 64 addresses, so the refusal has to come
         // from the negative count itself and not from the total.
         return NewBlock(net::MustParseCIDR("10.0.0.0/26"), HostReservedAttr{.startOfBlock = -1, .endOfBlock = 2}, clock)
             .error()
             .Message();
       },
       "HostReservedAttr has wrong parameters",
       plain},
      {"more reserved addresses than the block has are refused",
       plain,
       [](AllocationBlock&, FakeClock& clock) {
         // A /31 has 2 addresses and the reservation asks for 4.
         return NewBlock(net::MustParseCIDR("10.0.0.0/31"), WindowsHostReservedAttr(), clock).error().Message();
       },
       "HostReservedAttr has wrong parameters",
       plain},
      {"a block of more than 65536 addresses is refused",
       plain,
       [](AllocationBlock&, FakeClock& clock) {
         // A /64 has 2 to the power of 64 addresses, one more than a uint64_t can hold. The exact
         // number in the message therefore cannot come from plain 64-bit arithmetic, where it
         // would wrap to 0 and slip under the limit.
         return NewBlock(net::MustParseCIDR("fd00::/64"), std::nullopt, clock).error().Message();
       },
       "block fd00::/64 has 18446744073709551616 addresses, more than the 65536 a block may hold",
       plain},

      // Automatic assignment.
      {"asking for no address changes nothing", Node(),
       [](AllocationBlock& b, FakeClock&) { return AutoAssigned(b, 0, kPodA); }, "[]", Node()},
      {"reserved addresses at the front are skipped and keep their places",
       Node(),
       [](AllocationBlock& b, FakeClock&) {
         // The /31 covers ordinals 0 and 1 and the /32 covers 2, so the first usable ones are 3
         // and 4. Skipped ordinals must remain at the front of the free list, which then reads 0,
         // 1, 2, 5 and onwards.
         const CIDRSliceFilter reserved({net::MustParseCIDR("10.0.0.0/31"), net::MustParseCIDR("10.0.0.2/32")});
         return AutoAssigned(b, 2, kPodA, true, reserved);
       },
       "[10.0.0.3/26 10.0.0.4/26]",
       Node().Allocate({3, 4}, Attr("h1", kPodA), 7)},
      {"equal requests share an attribute; an empty owner map is not an absent one",
       Node(),
       [](AllocationBlock& b, FakeClock&) {
         // The third request must find the attribute of the first again, although the second has
         // added another in between. Two attributes result: one shared by ordinals 0 and 2 with an
         // empty owner map, and one for ordinal 1 with none.
         std::string said = AutoAssigned(b, 1, OwnerAttributes{});
         said += AutoAssigned(b, 1, std::nullopt);
         return said + AutoAssigned(b, 1, OwnerAttributes{});
       },
       "[10.0.0.0/26][10.0.0.1/26][10.0.0.2/26]",
       Node().Allocate({0, 2}, Attr("h1", OwnerAttributes{}), 7).Allocate({1}, Attr("h1"), 7)},
      {"asking for more than is free gives what is free",
       Node("10.0.0.0/30").Allocate({0, 1}, Attr("x")),
       [](AllocationBlock& b, FakeClock&) { return AutoAssigned(b, 10, kPodA); },
       "[10.0.0.2/30 10.0.0.3/30]",
       Node("10.0.0.0/30").Allocate({0, 1}, Attr("x")).Allocate({2, 3}, Attr("h1", kPodA), 7)},
      {"without affinity and without the check, assignment goes ahead after a warning",
       BlockBuilder("10.0.0.0/26").SequenceNumber(7),
       [](AllocationBlock& b, FakeClock&) {
         // The capture is in place before the call and is asked after it, so the result waits in
         // got until the log has been looked at.
         tests::LogCapture logs;
         const std::string got = AutoAssigned(b, 1, kPodA, false);
         return got + (logs.Logged(platform::log::Level::kWarning,
                                   "Attempting to assign IPs from block with no affinity: 10.0.0.0/26")
                           ? " warned"
                           : "");
       },
       "[10.0.0.0/26] warned",
       BlockBuilder("10.0.0.0/26").SequenceNumber(7).Allocate({0}, Attr("h1", kPodA), 7)},
      {"without affinity, the check refuses",
       BlockBuilder("10.0.0.0/26").SequenceNumber(7),
       [](AllocationBlock& b, FakeClock&) { return AutoAssigned(b, 1, kPodA, true); },
       "Attempt to assign from block 10.0.0.0/26 with no affinity",
       BlockBuilder("10.0.0.0/26").SequenceNumber(7)},
      {"an allocated ordinal listed as free in a damaged block is never handed out",
       Node().Allocate({0}, Attr("x")).FreeList(Ordinals(0, 63)),
       [](AllocationBlock& b, FakeClock&) { return AutoAssigned(b, 2, kPodA); },
       "[10.0.0.1/26 10.0.0.2/26]",
       Node().Allocate({0}, Attr("x")).Allocate({1, 2}, Attr("h1", kPodA), 7).FreeList(Ordinals(0, 0, Ordinals(3, 63)))},
      {"another host's block is refused under the check",
       BlockBuilder("10.0.0.0/26").Affinity("host:node-b"),
       [](AllocationBlock& b, FakeClock&) { return AutoAssigned(b, 1, kPodA, true); },
       "Block affinity (host:node-b) does not match provided (host:node-a)",
       BlockBuilder("10.0.0.0/26").Affinity("host:node-b")},

      // Explicit assignment.
      {"a free ordinal missing from the free list is assigned, the list left alone",
       Node().FreeList({0, 1, 2}),
       [](AllocationBlock& b, FakeClock&) { return BlockOutcome(b.Assign(true, IP("10.0.0.9"), "h1", kPodA, kNodeA)); },
       "ok",
       Node().FreeList({0, 1, 2}).Allocate({9}, Attr("h1", kPodA), 7)},
      {"a host-reserved address is already assigned",
       Node().HostReserved(3, 1),
       [](AllocationBlock& b, FakeClock&) { return BlockOutcome(b.Assign(true, IP("10.0.0.1"), "h1", kPodA, kNodeA)); },
       "resource already exists: 10.0.0.1 with error: Address already assigned in block",
       Node().HostReserved(3, 1)},
      {"an address outside the block",
       Node(),
       [](AllocationBlock& b, FakeClock&) { return BlockOutcome(b.Assign(true, IP("10.0.1.1"), "h1", kPodA, kNodeA)); },
       "IP 10.0.1.1 not in block 10.0.0.0/26",
       Node()},
      {"another host's block is refused for one address",
       BlockBuilder("10.0.0.0/26").Affinity("host:node-b"),
       [](AllocationBlock& b, FakeClock&) { return BlockOutcome(b.Assign(true, IP("10.0.0.1"), "h1", kPodA, kNodeA)); },
       "Block host affinity does not match",
       BlockBuilder("10.0.0.0/26").Affinity("host:node-b")},

      // Counting under reservations.
      {"free and reserved counts under reservations",
       Node().Allocate({0}, Attr("h1")),
       [](AllocationBlock& b, FakeClock&) {
         // The filter covers ordinals 0, 1 and 3. Ordinal 0 is allocated as well and must be taken
         // off the free count once: 64 - 1 allocated - 2 reserved but unallocated = 61. The
         // reserved count does not look at allocations and gives 3.
         const CIDRSliceFilter partly({net::MustParseCIDR("10.0.0.0/31"), net::MustParseCIDR("10.0.0.3/32")});
         // A /25 is twice the size of the block, yet the reserved count stays within the block:
         // 64, not 128.
         const CIDRSliceFilter wholly({net::MustParseCIDR("10.0.0.0/25")});
         return "free=" + std::to_string(b.NumFreeAddresses(partly)) + "," + std::to_string(b.NumFreeAddresses(wholly)) +
                " reserved=" + std::to_string(b.NumReservedAddresses(partly)) + "," +
                std::to_string(b.NumReservedAddresses(wholly));
       },
       "free=61,0 reserved=3,64",
       Node().Allocate({0}, Attr("h1"))},

      // Release and cooldown.
      {"two addresses of one handle, cooldown 0, once the clock has moved on",
       Held(),
       [](AllocationBlock& b, FakeClock& clock) {
         // A cooldown of 0 is over only when the release time lies before the clock. The release
         // time is kept in whole seconds, so a release half a second after T0 is recorded as T0
         // and its address is free within the same call. The next row leaves the clock at T0 and
         // sees the address stay in cooldown.
         clock.Advance(500ms);
         // Ordinal 5 is asked for before 3, but the expected free list ends in 3, 5: the order of
         // the request does not decide the order in the list. The second option names no handle,
         // so none is checked for it.
         return Released(b, Cooldown(0), {{.address = "10.0.0.5", .handle = "h"}, {.address = "10.0.0.3"}});
       },
       "unreleased=[] released=h=2",
       Node().Allocate({4}, Attr("other"), 7).FreeList(Ordinals(0, 2, Ordinals(6, 63, {3, 5})))},
      {"cooldown 0 at the very instant of release leaves the address cooling",
       Held(),
       [](AllocationBlock& b, FakeClock&) { return Released(b, Cooldown(0), {{.address = "10.0.0.4"}}); },
       "unreleased=[] released=other=1",
       Node().Allocate({3, 5}, Attr("h", kPodA), 7).Cooling({4}, kReleasedAtT0).SequenceNumberFor(4, 7)},
      {"a release time equal to the cut-off is not yet over",
       Held().Cooling({10}, meta::Time::FromUnix(kT0 - 300)),
       [](AllocationBlock& b, FakeClock& clock) {
         // The cut-off is the clock minus the cooldown, here T0 - 300, which equals the release
         // time of ordinal 10, and only earlier times are over. One second later the cut-off is T0
         // - 299 and ordinal 10 moves to the end of the free list.
         const bool atCutOff = b.GarbageCollect(300);
         clock.Advance(1s);
         return "atCutOff=" + std::to_string(atCutOff) + " after=" + std::to_string(b.GarbageCollect(300));
       },
       "atCutOff=0 after=1",
       Held().FreeList(Ordinals(0, 2, Ordinals(6, 9, Ordinals(11, 63, {10}))))},
      {"cooldown 300 keeps released addresses out of every use until it is over",
       Held(),
       [](AllocationBlock& b, FakeClock& clock) {
         const IPAMConfig config = Cooldown(300);
         // Braced initialisers are evaluated from left to right, so the first release has run
         // before the other calls meet its cooling addresses. Releasing one again reports it as
         // unreleased and is no error. The move names T0 itself as the end of the cooldown, since
         // the helper passes a cooldown of 0 and the end is worked out from the config of the
         // call, not from the 300 seconds of the release.
         std::vector<std::string> said = {
             Released(b, config, {{.address = "10.0.0.3"}, {.address = "10.0.0.5"}}),
             Released(b, config, {{.address = "10.0.0.3"}}),
             BlockOutcome(b.Assign(true, IP("10.0.0.3"), "h", kPodA, kNodeA)),
             Moved(b, "10.0.0.3", {.toHandle = "h2"}),
             BlockOutcome(b.SetOwnerAttributes(config, IP("10.0.0.3"), "h", {.clearActiveOwner = true}, std::nullopt)),
             BlockOutcome<model::AllocationAttribute>(b.AllocationAttributesForIP(IP("10.0.0.3")),
                                                 [](const auto&) { return std::string("attributes"); })};
         // The cut-off is now exactly T0, the release time, so nothing is over yet. It takes one
         // more second for ordinals 3 and 5 to go back to the free list.
         clock.Advance(300s);
         said.push_back("at300=" + std::to_string(b.GarbageCollect(300)));
         clock.Advance(1s);
         said.push_back("at301=" + std::to_string(b.GarbageCollect(300)));
         return absl::StrJoin(said, "\n");
       },
       "unreleased=[] released=h=2\n"
       "unreleased=[10.0.0.3] released=\n"
       "resource already exists: 10.0.0.3 with error: Address already assigned in block\n"
       "update conflict: 10.0.0.3 <- address is in cooldown until 2024-01-01T00:00:00Z\n"
       "IP 10.0.0.3 is not assigned to handle h\n"
       "address 10.0.0.3 is in cooldown\n"
       "at300=0\n"
       "at301=1",
       Node().Allocate({4}, Attr("other"), 7).FreeList(Ordinals(0, 2, Ordinals(6, 63, {3, 5})))},
      {"a negative cooldown frees every cooling address, whatever its release time",
       Held().Cooling({10}, meta::Time::FromUnix(kT0 + 1000)),
       [](AllocationBlock& b, FakeClock&) { return "changed=" + std::to_string(b.GarbageCollect(-1)); },
       "changed=1",
       Held().FreeList(Ordinals(0, 2, Ordinals(6, 9, Ordinals(11, 63, {10}))))},
      {"a free address with a sequence number conflicts, expecting 0",
       Held(),
       [](AllocationBlock& b, FakeClock&) {
         return Released(b, Cooldown(0), {{.address = "10.0.0.4"}, {.address = "10.0.0.9", .sequenceNumber = 5}});
       },
       "update conflict: 10.0.0.9 <- the given sequence number (5) does not match (0) when attempting to release IP",
       Held()},
      {"a free address without a sequence number is reported unreleased",
       Held(),
       [](AllocationBlock& b, FakeClock&) { return Released(b, Cooldown(0), {{.address = "10.0.0.9"}}); },
       "unreleased=[10.0.0.9] released=",
       Held()},
      {"the same address twice, even written another way, is released once",
       Held(),
       [](AllocationBlock& b, FakeClock& clock) {
         // Moves past T0 so that cooldown 0 puts the address straight back on the free list.
         clock.Advance(500ms);
         // The second text is the IPv4-mapped IPv6 form of the first. Duplicates are recognised by
         // the address and not by its spelling, so the count is 1 and the repeat is not reported
         // as unreleased.
         return Released(b, Cooldown(0), {{.address = "10.0.0.4"}, {.address = "::ffff:10.0.0.4"}});
       },
       "unreleased=[] released=other=1",
       Node().Allocate({3, 5}, Attr("h", kPodA), 7).FreeList(Ordinals(0, 2, Ordinals(6, 63, {4})))},
      {"one address with a wrong handle fails the whole call",
       Held(),
       [](AllocationBlock& b, FakeClock&) {
         return Released(b, Cooldown(0), {{.address = "10.0.0.4"}, {.address = "10.0.0.3", .handle = "x"}});
       },
       "update conflict: 10.0.0.3 <- the given handle (x) does not match (h) when attempting to release IP",
       Held()},
      {"an address that does not parse fails the whole call",
       Held(),
       [](AllocationBlock& b, FakeClock&) {
         return Released(b, Cooldown(0), {{.address = "10.0.0.4"}, {.address = "nonsense"}});
       },
       "failed to parse IP: nonsense",
       Held()},
      {"release by handle with a sequence number takes only the allocations recorded at it",
       Held().SequenceNumberFor(5, 9),
       [](AllocationBlock& b, FakeClock& clock) {
         clock.Advance(500ms);
         // Handle h holds ordinal 3 recorded at 7 and ordinal 5 recorded at 9, so asking for 7
         // takes ordinal 3 alone. The attribute of h has to survive, as ordinal 5 still refers to
         // it.
         return "released=" +
                std::to_string(b.ReleaseByHandle(Cooldown(0), {.handle = "h", .sequenceNumber = uint64_t{7}}));
       },
       "released=1",
       Node()
           .Allocate({5}, Attr("h", kPodA), 9)
           .Allocate({4}, Attr("other"), 7)
           .FreeList(Ordinals(0, 2, Ordinals(6, 63, {3})))},
      {"release by a handle no attribute has collects nothing",
       Held().Cooling({10}, meta::Time::FromUnix(kT0 - 10)),
       [](AllocationBlock& b, FakeClock&) {
         // Ordinal 10 was released ten seconds before T0 and is overdue under cooldown 0, yet it
         // stays in cooldown: with no attribute for the handle, the call ends before it collects
         // anything.
         return "released=" + std::to_string(b.ReleaseByHandle(Cooldown(0), {.handle = "nobody"}));
       },
       "released=0",
       Held().Cooling({10}, meta::Time::FromUnix(kT0 - 10))},
      {"release by handle collects even when no sequence number matches",
       Held().Cooling({10}, meta::Time::FromUnix(kT0 - 10)),
       [](AllocationBlock& b, FakeClock&) {
         // Here the handle exists, so collection runs although no allocation is recorded at 99.
         // The return value counts released allocations only: it is 0 even though ordinal 10 goes
         // back to the free list.
         return "released=" +
                std::to_string(b.ReleaseByHandle(Cooldown(0), {.handle = "h", .sequenceNumber = uint64_t{99}}));
       },
       "released=0",
       Held().FreeList(Ordinals(0, 2, Ordinals(6, 9, Ordinals(11, 63, {10}))))},
      {"collection drops unreferenced attributes and renumbers the rest",
       BlockBuilder("10.0.0.0/26").Unreferenced(Attr("A")).Allocate({5}, Attr("B")).Allocate({7}, Attr("C")),
       [](AllocationBlock& b, FakeClock&) { return "changed=" + std::to_string(b.GarbageCollect(0)); },
       "changed=1",
       BlockBuilder("10.0.0.0/26").Allocate({5}, Attr("B")).Allocate({7}, Attr("C"))},

      // Handles and owners.
      {"a stored handle with a carriage return answers to its part, and a move keeps the part alone",
       Node().Allocate({3}, Attr("net1.abc\rextra", kPodA), 7),
       [](AllocationBlock& b, FakeClock&) {
         // Reading the handle in a statement of its own puts it ahead of the move below, since the
         // operands of + have no fixed order of evaluation. It thus shows that the lookup already
         // cuts the stored text at the carriage return.
         const std::string handle =
             BlockOutcome<model::AllocationAttribute>(b.AllocationAttributesForIP(IP("10.0.0.3")),
                                                 [](const auto& a) { return a.handleID.value_or("<none>"); });
         // The address answers to net1.abc both before and after the move, so the list is the same
         // whichever operand runs first. The move to the same handle and owner is still a change
         // here: the stored text loses its "\rextra".
         return Show(b.IPsByHandle("net1.abc")) + " " + handle + " " +
                Moved(b, "10.0.0.3", {.toHandle = "net1.abc", .attrs = kPodA, .expectedHandle = "net1.abc"});
       },
       "[10.0.0.3] net1.abc previous=net1.abc",
       Node().Allocate({3}, Attr("net1.abc", kPodA), 7)},
      {"a move to the handle and owner it already has changes nothing",
       Held(),
       [](AllocationBlock& b, FakeClock&) { return Moved(b, "10.0.0.3", {.toHandle = "h", .attrs = kPodA}); },
       "previous=h",
       Held()},
      {"a move to another handle and owner, as expected",
       Held(),
       [](AllocationBlock& b, FakeClock&) {
         // Both expectations are held against the state before the move, handle h and pod a, and
         // the returned handle is that earlier one. The new handle is stored only up to its
         // carriage return. Ordinal 5 shared the old attribute and must keep it.
         return Moved(b, "10.0.0.3",
                      {.toHandle = "new\rtail",
                       .attrs = kPodB,
                       .expectedOwner = AttributeOwner{.namespaceName = "ns", .name = "a"},
                       .expectedHandle = "h"});
       },
       "previous=h",
       Held().Allocate({3}, Attr("new", kPodB), 7)},
      {"a move expecting another handle",
       Held(),
       [](AllocationBlock& b, FakeClock&) { return Moved(b, "10.0.0.3", {.toHandle = "new", .expectedHandle = "x"}); },
       "update conflict: 10.0.0.3 <- the given handle (x) does not match (h) when attempting to release IP",
       Held()},
      {"a move expecting another owner",
       Held(),
       [](AllocationBlock& b, FakeClock&) {
         // The expected owner equals the new one, pod b, but the comparison is with the stored
         // active owner, pod a, so the move is refused.
         return Moved(b, "10.0.0.3",
                      {.toHandle = "new", .attrs = kPodB, .expectedOwner = AttributeOwner{.namespaceName = "ns", .name = "b"}});
       },
       "update conflict: 10.0.0.3 <- cannot set ActiveOwnerAttrs: expected pod=b namespace=ns but found pod=a namespace=ns",
       Held()},
      {"a move of a free address",
       Held(),
       [](AllocationBlock& b, FakeClock&) { return Moved(b, "10.0.0.9", {.toHandle = "new"}); },
       "resource does not exist: 10.0.0.9 with error: address is not allocated",
       Held()},
      {"expecting no active owner where there is one",
       Held(),
       [](AllocationBlock& b, FakeClock&) {
         // An expectation of no owner appears in the message as an empty pod and namespace. The
         // refusal leaves the block as it was.
         return BlockOutcome(b.SetOwnerAttributes(Cooldown(0), IP("10.0.0.3"), "h", {.activeOwnerAttrs = kPodB},
                                             OwnerAttributePreconditions{.verifyActiveOwnerEmpty = true}));
       },
       "update conflict: 10.0.0.3 <- cannot set ActiveOwnerAttrs: expected pod= namespace= but found pod=a namespace=ns",
       Held()},
      {"a precondition on the active owner is not applied when the active owner stays",
       Held(),
       [](AllocationBlock& b, FakeClock&) {
         // This update names the alternate owner only. The demand for an empty active owner would
         // fail against pod a, but it is skipped because that owner is not being changed; the
         // demand on the alternate owner applies and holds. Ordinal 5 shares the attribute of
         // ordinal 3 and must not gain pod z.
         return BlockOutcome(b.SetOwnerAttributes(Cooldown(0), IP("10.0.0.3"), "h", {.alternateOwnerAttrs = kPodZ},
                                             OwnerAttributePreconditions{.verifyActiveOwnerEmpty = true,
                                                                         .verifyAlternateOwnerEmpty = true}));
       },
       "ok",
       Held().Allocate({3}, Attr("h", kPodA, kPodZ), 7)},
      {"clearing the active owner keeps the alternate one",
       Node().Allocate({3}, Attr("h\rx", kPodA, kPodZ), 7),
       [](AllocationBlock& b, FakeClock&) {
         // Clearing is a separate flag, because leaving activeOwnerAttrs unset means keeping the
         // owner. The stored handle "h\rx" matches the given h, and the rewritten attribute holds
         // just h.
         return BlockOutcome(b.SetOwnerAttributes(Cooldown(0), IP("10.0.0.3"), "h", {.clearActiveOwner = true}, std::nullopt));
       },
       "ok",
       Node().Allocate({3}, Attr("h", std::nullopt, kPodZ), 7)},
      {"owner attributes under another handle",
       Held(),
       [](AllocationBlock& b, FakeClock&) {
         // A wrong handle gives a plain message, not the update conflict that release and move
         // report. An address in cooldown gets the same wording.
         return BlockOutcome(b.SetOwnerAttributes(Cooldown(0), IP("10.0.0.3"), "x", {.clearActiveOwner = true}, std::nullopt));
       },
       "IP 10.0.0.3 is not assigned to handle x",
       Held()},
      {"the attributes of a free address",
       Held(),
       [](AllocationBlock& b, FakeClock&) {
         // A free address is reported as not existing, whereas one in cooldown gets a message of
         // its own, so the two can be told apart.
         return BlockOutcome<model::AllocationAttribute>(b.AllocationAttributesForIP(IP("10.0.0.9")),
                                                    [](const auto&) { return std::string("attributes"); });
       },
       "resource does not exist: 10.0.0.9 with error: IP is unassigned",
       Held()},
  };
}

// One way to spoil a stored block. damage edits the plain model before it is wrapped, and error is
// the full message expected, not a part of it.
struct DamageCase {
  std::string name;
  std::function<void(model::AllocationBlock&)> damage;
  std::string error;
};

// A stored block that would lead an operation outside it is refused when wrapped, naming the
// block; so are blocks too large to hold.
TEST(AllocationBlock, WrapRefusesDamagedStoredBlocks) {
  // Each case starts from a /30 with four allocation entries, ordinal 0 taken and one attribute.
  // Free ordinal 4 is thus the first one past the end, and attribute index 3 points beyond the
  // single attribute.
  const std::vector<DamageCase> cases = {
      {"an allocation list shorter than the block",
       [](model::AllocationBlock& b) { b.allocations->pop_back(); },
       "block 10.0.0.0/30 has 3 allocation entries for its 4 addresses"},
      {"no allocation list", [](model::AllocationBlock& b) { b.allocations.reset(); },
       "block 10.0.0.0/30 has 0 allocation entries for its 4 addresses"},
      {"a free ordinal past the end", [](model::AllocationBlock& b) { b.unallocated->push_back(4); },
       "block 10.0.0.0/30 lists free ordinal 4, outside its 4 addresses"},
      {"a negative free ordinal", [](model::AllocationBlock& b) { b.unallocated->push_back(-1); },
       "block 10.0.0.0/30 lists free ordinal -1, outside its 4 addresses"},
      {"an allocation naming no attribute", [](model::AllocationBlock& b) { (*b.allocations)[1] = 3; },
       "block 10.0.0.0/30: allocation at ordinal 1 refers to attribute 3, but the block has 1 attributes"},
      {"a network that does not parse", [](model::AllocationBlock& b) { b.cidr = "10.0.0.0/33"; },
       "block \"10.0.0.0/33\": the network does not parse"},
      {"a block of more than 65536 addresses",
       [](model::AllocationBlock& b) {
         b.cidr = "10.0.0.0/15";
         // The list is stretched to the 2 to the power of 17 addresses of a /15 so that its length
         // agrees with the network. Size is then the only thing left to refuse.
         b.allocations->resize(131072);
       },
       "block 10.0.0.0/15 has 131072 addresses, more than the 65536 a block may hold"},
  };
  FakeClock clock;
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that the damage of one does not carry over into the next.
    model::AllocationBlock block = BlockBuilder("10.0.0.0/30").Allocate({0}, Attr("h")).Build();
    c.damage(block);
    Result<AllocationBlock> wrapped = AllocationBlock::Wrap(block, clock);
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().Message(), c.error);
  }
  // The value of the pair holds a string and not a block, and must be turned down with an error.
  const model::KVPair notABlock{.value = model::Value::Make(std::string("text"))};
  EXPECT_FALSE(AllocationBlock::FromPair(notABlock, clock));
  // A /112 leaves 16 host bits, which is 65536 addresses: the limit itself is still allowed.
  Result<AllocationBlock> largest = AllocationBlock::Wrap(BlockBuilder("fd00::/112").Build(), clock);
  ASSERT_OK(largest);
  EXPECT_EQ(largest->NumAddresses(), 65536);
}

// The copy taken out of a pair is the caller's own: changing it leaves the shared value alone,
// and so does changing a clone.
TEST(AllocationBlock, CopiesOutOfThePairAndClonesDeeply) {
  FakeClock clock;
  const model::KVPair pair = Node().Pair("5");
  Result<AllocationBlock> block = AllocationBlock::FromPair(pair, clock);
  ASSERT_OK(block);
  // Taken before the assignment, so a clone that shared any list with its source would show the
  // change made next.
  AllocationBlock clone = block->Clone();
  // Assigning one address changes the allocations, the free list and the attributes together, so
  // the comparisons below would notice sharing in any of the three.
  ASSERT_TRUE(block->AutoAssign(1, "h1", kNodeA, kPodA, true, NilAddrFilter()));
  EXPECT_EQ(*pair.value.Get<model::AllocationBlock>(), Node().Build());
  EXPECT_EQ(clone.Block(), Node().Build());
  EXPECT_EQ(block->Block(), Node().Allocate({0}, Attr("h1", kPodA), 7).Build());
}

// One lookup: the block of the given size that holds the address. A refused size is written in the
// same table, with the message in place of the network.
struct GeometryCase {
  std::string address;
  int64_t blockSize;
  std::string block;  // or the error
};

// The block of a pool that holds an address, and the affinity texts a block may carry.
TEST(BlockGeometry, BlockOfAnAddressAndAffinityOwner) {
  // A /26 clears the low 6 bits: 77 is 64 + 13, so the block starts at 64. A /122 does the same in
  // IPv6, where 5fff becomes 5fc0. The IPv4-mapped address is treated as IPv4, so 26 counts
  // against 32 bits; for the same reason 40 does not fit an IPv4 address.
  const std::vector<GeometryCase> cases = {
      {"10.1.2.77", 26, "10.1.2.64/26"},
      {"fd00::1:2:3:4:5fff", 122, "fd00::1:2:3:4:5fc0/122"},
      {"::ffff:10.1.2.77", 26, "10.1.2.64/26"},
      {"10.1.2.77", 32, "10.1.2.77/32"},
      {"10.1.2.77", 40, "block size 40 of pool p does not fit address 10.1.2.77"},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.address);
    api::IPPool pool;
    pool.metadata.name = "p";
    pool.spec.blockSize = c.blockSize;
    Result<net::IPNet> got = GetBlockCIDRForAddress(IP(c.address), pool);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.block);
  }
  api::IPPool pool;
  pool.spec.blockSize = 26;
  // Larger means more addresses, hence a shorter prefix: /24 passes against a block size of 26,
  // /27 does not, and an equal size counts as enough.
  EXPECT_TRUE(LargerThanOrEqualToBlock(net::MustParseCIDR("10.0.0.0/26"), pool));
  EXPECT_TRUE(LargerThanOrEqualToBlock(net::MustParseCIDR("10.0.0.0/24"), pool));
  EXPECT_FALSE(LargerThanOrEqualToBlock(net::MustParseCIDR("10.0.0.0/27"), pool));

  model::AllocationBlock block;
  block.affinity = "virtual:lb-1";
  Result<AffinityConfig> virt = GetAffinityConfig(block);
  ASSERT_OK(virt);
  EXPECT_EQ(*virt, (AffinityConfig{.affinityType = "virtual", .host = "lb-1"}));
  block.affinity = "host:node-a";
  // A failure would fall back to an empty config and show up as a mismatch with node-a, so no
  // separate test of the result is needed.
  EXPECT_EQ(GetAffinityConfig(block).value_or(AffinityConfig{}), kNodeA);
  // The prefix before the colon must be a known one: "node:a" has the right shape and is still
  // refused, with the same message as a block that carries no affinity at all.
  for (const std::optional<std::string>& text : {std::optional<std::string>("node:a"), std::optional<std::string>()}) {
    block.affinity = text;
    Result<AffinityConfig> bad = GetAffinityConfig(block);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "could not parse affinity config");
  }
}

// Every scenario, with the whole block compared (its JSON shown when it differs).
TEST(AllocationBlockScenarios, LeaveTheExpectedBlock) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    // A new clock for each row starts at T0 again, so one row's advances do not shift the times
    // another expects.
    FakeClock clock;
    Result<AllocationBlock> block = AllocationBlock::Wrap(s.initial.Build(), clock);
    ASSERT_OK(block);
    // A differing text does not end the row, so the block is still compared and both mismatches
    // are reported together.
    EXPECT_EQ(s.act(*block, clock), s.outcome);
    const model::AllocationBlock want = s.expected.Build();
    // Equality covers the order of the free list, the attributes and the sequence numbers, not
    // just which addresses are taken. For rows that expect a refusal this is what proves that
    // nothing was changed halfway.
    EXPECT_EQ(block->Block(), want) << "got  " << Json(block->Block()) << "\nwant " << Json(want);
  }
}

}  // namespace
}  // namespace nerova::ipam

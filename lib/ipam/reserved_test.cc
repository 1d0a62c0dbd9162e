// The block-size bound of a host reservation, and the prefixes IP reservations withhold.

#include "lib/ipam/reserved.h"

#include "lib/ipam/engine_testing.h"
#include "tests/support/ipam/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nerova::ipam {
namespace {

namespace log = platform::log;

struct BoundCase {
  std::string name;
  int version;
  std::optional<HostReservedAttr> reserved;
  int want;  // 0: "HostReservedAttr has wrong parameters"
};

HostReservedAttr Counts(int64_t start, int64_t end) { return {.startOfBlock = start, .endOfBlock = end}; }

// The bound leaves at least one address of the block unreserved.
TEST(GetMaxPrefixLen, BoundsTheBlockByTheReservedCount) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<BoundCase> cases = {
      {"IPv4 without a record", 4, std::nullopt, 32},
      {"IPv6 without a record", 6, std::nullopt, 128},
      {"3 + 1 in IPv4", 4, WindowsHostReservedAttr(), 29},
      {"3 + 1 in IPv6", 6, WindowsHostReservedAttr(), 125},
      {"1 + 0 in IPv4", 4, Counts(1, 0), 31},
      {"4 + 0 in IPv4 needs three bits", 4, Counts(4, 0), 29},
      {"0 + 0", 4, Counts(0, 0), 0},
      {"a negative sum", 4, Counts(-3, 1), 0},
      {"as many as IPv4 has", 4, Counts(int64_t{1} << 31, 0), 0},
      {"just fits IPv4", 4, Counts((int64_t{1} << 30) + 1, 0), 1},
      {"the widest counts in IPv6", 6, Counts(kMax, kMax), 64},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int> got = GetMaxPrefixLen(c.version, c.reserved);
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "HostReservedAttr has wrong parameters");
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

using ipamtesting::Texts;

// Entries are trimmed, single addresses become host networks, empty entries are skipped, and a
// malformed one is logged once and skipped, in reservation and entry order.
TEST(ReservedCIDRs, ReadsEntriesInOrderAndSkipsMalformedOnes) {
  const std::vector<api::IPReservation> reservations = {
      tests::ipam::Reservation("first", {" 10.0.0.5 ", "10.1.0.0/16", "", "bad"}),
      tests::ipam::Reservation("second", {"fd00::1", "10.2.3.4/24"}),
      api::IPReservation{},
  };
  tests::LogCapture logs;
  EXPECT_EQ(Texts(ReservedCIDRs(reservations)),
            (std::vector<std::string>{"10.0.0.5/32", "10.1.0.0/16", "fd00::1/128", "10.2.3.0/24"}));
  const auto errors = logs.LinesAt(log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Ignoring malformed CIDR in IPReservation.");
  EXPECT_NE(errors[0].fields.find("cidr=\"bad\""), std::string::npos) << errors[0].fields;
  EXPECT_NE(errors[0].fields.find("reservation=\"first\""), std::string::npos) << errors[0].fields;
  EXPECT_NE(errors[0].fields.find("error=invalid CIDR address: bad"), std::string::npos) << errors[0].fields;
}

// The filter is built afresh from every listing: none when nothing is reserved; the listing's
// error is returned unchanged.
TEST(GetReservedIPs, ListsAfreshAndPassesListingErrors) {
  const Context ctx = Context::Background();
  tests::ipam::FakeReservations reservations;
  Result<AddrFilterPtr> none = GetReservedIPs(ctx, reservations);
  ASSERT_OK(none);
  EXPECT_NE(dynamic_cast<const NilAddrFilter*>(none->get()), nullptr);
  EXPECT_FALSE((*none)->MatchesIP(net::MustParseIP("10.0.0.5")));

  reservations.SetReservations({tests::ipam::Reservation("gw", {"10.0.0.5"})});
  Result<AddrFilterPtr> some = GetReservedIPs(ctx, reservations);
  ASSERT_OK(some);
  EXPECT_TRUE((*some)->MatchesIP(net::MustParseIP("10.0.0.5")));
  EXPECT_FALSE((*some)->MatchesIP(net::MustParseIP("10.0.0.6")));

  const Error down = Error::New("listing failed");
  reservations.FailListing(down);
  Result<AddrFilterPtr> failed = GetReservedIPs(ctx, reservations);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(down));
  EXPECT_EQ(reservations.ListCalls(), 3);
}

}  // namespace
}  // namespace nerova::ipam

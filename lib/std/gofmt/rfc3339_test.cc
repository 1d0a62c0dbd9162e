#include "lib/std/gofmt/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/std/gofmt/gotime_testing.h"
#include "tests/support/reference_lines.h"
#include "tests/support/go_reference.h"

namespace nerova::stdx::gofmt {
namespace {

using tests::Hex;

using gotimetesting::At;

// Both layouts write UTC; the short one drops the fraction, the long one trims it.
TEST(GofmtRfc3339, FormatsInUtc) {
  const TimeNs t = At(1709296205'250000000);
  EXPECT_EQ(FormatRFC3339(t), "2024-03-01T12:30:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-01T12:30:05.25Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1709296205'000000000)), "2024-03-01T12:30:05Z");
  EXPECT_EQ(FormatRFC3339(At(-1)), "1969-12-31T23:59:59Z") << "times before the epoch round down";
  EXPECT_EQ(FormatRFC3339Nano(At(-1)), "1969-12-31T23:59:59.999999999Z");
}

// Offsets are converted to UTC, fractions kept to the nanosecond; failures name the input.
TEST(GofmtRfc3339, ParsesOffsetsAndFractions) {
  auto t = ParseRFC3339("2024-03-01T14:30:05.25+02:00");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-03-01T12:30:05.25Z");
  auto precise = ParseRFC3339("1970-01-01T00:00:00.1234567899Z");
  ASSERT_TRUE(precise) << precise.error();
  EXPECT_EQ(precise->time_since_epoch().count(), 123456789) << "digits past nanoseconds are dropped";
  for (std::string_view bad : {"2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z",
                               "2024-01-01T00:00:00", "2024-01-01t00:00:00Z", "2024-01-01T00:00:00.Z",
                               "1500-01-01T00:00:00Z", "2024-01-01T00:00:00+0200"}) {
    auto parsed = ParseRFC3339(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().Message().find(bad), std::string::npos) << parsed.error();
  }
}

// Both layouts agree with Go on random instants; parsing agrees on acceptance and on the
// instant for generated valid texts and single-character mutations of them. Go 1.19 also
// takes some texts outside RFC 3339 (offsets past 23:59, signs inside the offset, a
// fraction in place of the seconds); a mutation of a non-digit or of the offset that we
// reject may therefore be one that Go accepts.
TEST(GofmtRfc3339, MatchesGoOnCorpus) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  std::vector<bool> strictOnly;
  std::mt19937_64 rng(3339);
  // The ends of the range, the first and last day and second of it included.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> instants = {kMin, kMin + 1, kMin + 854775807, kMin + 854775808, kMin + 86'400'000'000'000,
                                   kMax, kMax - 1, kMax - 854775807, kMax - 86'400'000'000'000, -1'000'000'000};
  for (int i = 0; i < 2000; ++i) {
    int64_t ns = static_cast<int64_t>(rng());
    if (i % 3 == 0) {
      ns -= ns % 1000000;  // trailing zeros to trim
    }
    instants.push_back(ns);
  }
  for (const int64_t ns : instants) {
    inputs.push_back("f " + std::to_string(ns));
    ours.push_back(FormatRFC3339(At(ns)) + " " + FormatRFC3339Nano(At(ns)));
    strictOnly.push_back(false);
  }
  constexpr std::string_view kMutations = "0123456789-:TZ+.tz x";
  for (int i = 0; i < 3000; ++i) {
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", 1700 + rng() % 500, 1 + rng() % 12,
                                   1 + rng() % 31, rng() % 24, rng() % 60, rng() % 60);
    if (rng() % 2 == 0) {
      text += '.';
      const size_t digits = 1 + rng() % 12;
      for (size_t k = 0; k < digits; ++k) {
        text += static_cast<char>('0' + rng() % 10);
      }
    }
    const size_t offsetAt = text.size();
    text += rng() % 3 == 0 ? std::string("Z")
                           : fmt::format("{}{:02}:{:02}", rng() % 2 ? '+' : '-', rng() % 24, rng() % 60);
    bool lenient = false;
    if (rng() % 3 == 0) {
      // The first two digits of the year stay, so that the instant stays within TimeNs.
      const size_t at = 2 + rng() % (text.size() - 2);
      const char c = kMutations[rng() % kMutations.size()];
      lenient = at >= offsetAt || c < '0' || c > '9';
      text[at] = c;
    }
    inputs.push_back("p " + Hex(text));
    strictOnly.push_back(lenient);
    auto parsed = ParseRFC3339(text);
    if (!parsed) {
      ours.push_back("err");
      continue;
    }
    const int64_t count = parsed->time_since_epoch().count();
    const int64_t seconds = std::chrono::floor<std::chrono::seconds>(parsed->time_since_epoch()).count();
    ours.push_back(fmt::format("ok {} {}", seconds, count - seconds * 1000000000));
  }
  auto goOut = tests::RunGoReferenceFile("lib/std/gofmt/testdata/rfc3339.go", tests::JoinLines(inputs));
  ASSERT_TRUE(goOut) << goOut.error();
  const std::vector<std::string> theirs = tests::SplitLines(*goOut);
  ASSERT_EQ(theirs.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (strictOnly[i] && ours[i] == "err") {
      ours[i] = theirs[i];
    }
  }
  EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
}

// In the host's zone, as TZ sets it: offsets of both signs, half hours, summer time and its
// changes, and "Z" for a zero offset, as Go writes them.
TEST(GofmtRfc3339, LocalTimesMatchGo) {
  NEROVA_REQUIRE_GO();
  const char* saved = std::getenv("TZ");
  const std::string restore = saved != nullptr ? saved : "";
  std::vector<int64_t> instants;
  std::mt19937_64 rng(3340);
  for (int i = 0; i < 200; ++i) {
    instants.push_back(static_cast<int64_t>(rng() % 4'000'000'000ULL) * 1'000'000'000LL);
  }
  // Around the 2024 changes of summer time in New York and London.
  for (const int64_t at : {1710054000LL, 1710057600LL, 1711846800LL, 1730613600LL, 1730617200LL, 1729990800LL}) {
    for (int64_t delta : {-1LL, 0LL, 1LL}) instants.push_back((at + delta) * 1'000'000'000LL);
  }
  for (const char* zone : {"America/New_York", "Europe/London", "Asia/Kolkata", "Australia/Lord_Howe", "UTC"}) {
    SCOPED_TRACE(zone);
    ASSERT_EQ(::setenv("TZ", zone, 1), 0);
    std::vector<std::string> inputs;
    std::vector<std::string> ours;
    for (const int64_t ns : instants) {
      inputs.push_back("l " + std::to_string(ns));
      const Zone local = LocalZone(At(ns));
      ours.push_back(fmt::format("{} {} {}", FormatRFC3339Local(At(ns)), local.offset.count(), local.abbreviation));
    }
    auto goOut = tests::RunGoReferenceFile("lib/std/gofmt/testdata/rfc3339.go", tests::JoinLines(inputs));
    ASSERT_TRUE(goOut) << goOut.error();
    EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
  }
  if (saved != nullptr) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace nerova::stdx::gofmt

/*
 * Compares FormatTimeString and ParseTimeString with a Go program that gets the same inputs. The
 * tests fill two lists in step, request lines and local results, then run the program once per
 * list and compare line by line. A request starting with "s" carries an instant to print, one
 * starting with "p" a text to parse. Printing depends on the process's TZ, so a ScopedZone must be
 * in place before the first call and stay until the Go run is over.
 */
#include "lib/std/gofmt/gotime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/std/gofmt/gotime_testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/reference_lines.h"

namespace nerova::stdx::gofmt {
namespace {

using tests::Hex;

using gotimetesting::At;

// Sets TZ for the test's lifetime and puts back what was there.
class ScopedZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. An unset
  // TZ is remembered apart from an empty one, because the two can mean different zones.
  explicit ScopedZone(const char* zone) {
    const char* saved = std::getenv("TZ");
    had_ = saved != nullptr;
    saved_ = had_ ? saved : "";
    ::setenv("TZ", zone, 1);
  }
  ~ScopedZone() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// In zones with offsets of both signs, half hours, summer time and its changes, the text is
// Go's time.Time.String(), and every text reads back as the instant it was written for.
TEST(GofmtTimeString, WritesGosTextAndReadsItBack) {
  NEROVA_REQUIRE_GO();
  std::vector<int64_t> instants{0, 1, 1'500'000'000, -1};
  std::mt19937_64 rng(9206);
  for (int i = 0; i < 200; ++i) {
    const auto ns = static_cast<int64_t>(rng() % 4'000'000'000'000'000'000ULL);
    // Two of three instants are cut to whole milliseconds, so the trimming of trailing zeros is
    // tried along with full nine-digit fractions.
    instants.push_back(i % 3 == 0 ? ns : ns - ns % 1'000'000);
  }
  for (const int64_t at : {1710054000LL, 1711846800LL, 1730613600LL, 1729990800LL}) {
    // For each second this gives instants 0.88 s before it, 0.12 s after it and 1.12 s after it,
    // so both sides of a change are printed.
    for (int64_t delta : {-1LL, 0LL, 1LL}) instants.push_back((at + delta) * 1'000'000'000LL + 120'000'000);
  }
  for (const char* zone : {"America/New_York", "Europe/Berlin", "Asia/Kolkata", "America/Sao_Paulo", "UTC"}) {
    SCOPED_TRACE(zone);
    ScopedZone scoped(zone);
    std::vector<std::string> inputs;
    std::vector<std::string> ours;
    for (const int64_t ns : instants) {
      inputs.push_back("s " + std::to_string(ns));
      ours.push_back(FormatTimeString(At(ns)));
      auto back = ParseTimeString(ours.back());
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->time_since_epoch().count(), ns) << ours.back();
    }
    auto goOut = tests::RunGoReferenceFile("lib/std/gofmt/testdata/gotime.go", tests::JoinLines(inputs));
    ASSERT_TRUE(goOut) << goOut.error();
    EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
  }
  {
    ScopedZone berlin("Europe/Berlin");
    // The fraction 250000000 is trimmed to .25, and an offset of 120 minutes prints as +0200. The
    // next case has no fraction and so no point.
    EXPECT_EQ(FormatTimeString(At(1719831045'250000000)), "2024-07-01 12:50:45.25 +0200 CEST");
    EXPECT_EQ(FormatTimeString(At(1704107445'000000000)), "2024-01-01 12:10:45 +0100 CET");
  }
}

// Parsing accepts and rejects what Go accepts and rejects, and agrees on the instant.
TEST(GofmtTimeString, ParsesLikeGo) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> texts = {
      "2024-07-01 12:50:45.25 +0200 CEST", "2024-07-01 12:50:45 +0200 CEST", "2024-07-01 12:50:45.123456789 -0330 NST",
      "2024-07-01 12:50:45 +0000 UTC",     "2024-07-01 12:50:45 -0300 -03",  "2024-07-01 12:50:45 +0530 IST",
      "2024-07-01 12:50:45 +0800 WITA",    "2024-07-01 12:50:45 +1000 ChST", "2024-07-01 12:50:45 +0000 GMT",
      "2024-07-01 12:50:45 +0200",         "2024-07-01 12:50:45 +0200 CE",   "2024-07-01 12:50:45 +0200 cest",
      "2024-07-01T12:50:45 +0200 CEST",    "2024-07-01 12:50:45. +0200 CEST", "2024-13-01 12:50:45 +0200 CEST",
      "2024-07-01 12:50:45 +02:00 CEST",   "",                               "2024-07-01 12:50:45 +0200 CESTX",
      "2024-07-01 12:50:45 +0200 ABCD",    "2024-07-01 25:50:45 +0200 CEST",
  };
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  for (const std::string& text : texts) {
    inputs.push_back("p " + Hex(text));
    auto parsed = ParseTimeString(text);
    if (!parsed) {
      // Errors are reduced to one word, so only acceptance is compared and not the wording.
      ours.push_back("err");
      continue;
    }
    const int64_t ns = parsed->time_since_epoch().count();
    int64_t secs = ns / 1'000'000'000;
    int64_t nanos = ns % 1'000'000'000;
    // Division truncates towards zero, so an instant before the epoch needs a borrow: -1 ns
    // becomes second -1 and 999999999 ns.
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --secs;
    }
    ours.push_back(fmt::format("ok {} {}", secs, nanos));
  }
  auto goOut = tests::RunGoReferenceFile("lib/std/gofmt/testdata/gotime.go", tests::JoinLines(inputs));
  ASSERT_TRUE(goOut) << goOut.error();
  EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
  // At nine characters this fails the first length check, and the error must still quote the
  // input.
  auto bad = ParseTimeString("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("\"yesterday\""), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace nerova::stdx::gofmt

#include "tovak/idalloc/id_allocator.h"

#include "lib/std/errors/panic.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"

#include <absl/strings/escaping.h>
#include <absl/strings/str_split.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::idalloc {
namespace {

// The trial hash equals an independent computation with Python's hashlib, and a short string
// after a long one hashes as on a fresh allocator (the scratch buffer leaves nothing behind).
TEST(IDAllocator, TrialHashMatchesHashlib) {
  const std::string python = tests::PythonWith({"hashlib"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  struct Trial {
    std::string s;
    uint64_t n;
  };
  const std::vector<Trial> trials = {
      {"", 0}, {"a", 0}, {"API0|gnp/allow-dns", 0}, {"API0|gnp/allow-dns", 1},
      {std::string(300, 'x'), 7}, {"b", 0x0102030405060708ull}, {"\xff\x00z", 18446744073709551614ull},
  };
  std::string input;
  for (const Trial& t : trials) {
    input += std::to_string(t.n) + " " + absl::CHexEscape(t.s) + "\n";
  }
  // Each line: the trial number and the string as a C-escaped text, read back with codecs.
  const char* script = R"(
import sys, hashlib, codecs
for line in sys.stdin.read().splitlines():
    n, s = line.split(' ', 1)
    data = int(n).to_bytes(8, 'little') + codecs.escape_decode(s.encode())[0]
    print(int.from_bytes(hashlib.sha256(data).digest()[:8], 'little'))
)";
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult run,
                              tests::RunProcess({python, "-c", script}, {.stdinText = input}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> want = absl::StrSplit(run.out, '\n', absl::SkipEmpty());
  ASSERT_EQ(want.size(), trials.size());

  IDAllocator ids;
  for (size_t i = 0; i < trials.size(); ++i) {
    SCOPED_TRACE(trials[i].s.substr(0, 20));
    EXPECT_EQ(std::to_string(ids.TrialHash(trials[i].s, trials[i].n)), want[i]);
    EXPECT_EQ(ids.TrialHash(trials[i].s, trials[i].n), IDAllocator().TrialHash(trials[i].s, trials[i].n));
  }
}

// A string keeps its ID while held; released, it gets its first free candidate again.
TEST(IDAllocator, AllocReleaseAndReverse) {
  IDAllocator ids;
  const uint64_t a = ids.GetOrAlloc("a");
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a, ids.TrialHash("a", 0));
  EXPECT_EQ(ids.GetOrAlloc("a"), a);
  EXPECT_EQ(ids.GetNoAlloc("a"), a);
  EXPECT_EQ(ids.GetNoAlloc("b"), 0u);
  EXPECT_EQ(ids.GetReverse(a), "a");
  EXPECT_EQ(ids.GetReverse(a + 1), std::nullopt);
  EXPECT_EQ(ids.Len(), 1u) << "look-ups allocate nothing";

  EXPECT_EQ(ids.GetAndRelease("a"), a);
  EXPECT_EQ(ids.Len(), 0u);
  EXPECT_EQ(ids.GetOrAlloc("a"), a);

  ASSERT_TRUE(ids.ReleaseUintID(a));
  EXPECT_EQ(ids.GetNoAlloc("a"), 0u);
  auto unknown = ids.ReleaseUintID(a);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "release of unknown ID");

  tests::LogCapture logs;
  EXPECT_EQ(ids.GetAndRelease("never"), 0u);
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Asked to release unknown ID"));
}

// A candidate held by another string is skipped for the next trial's.
TEST(IDAllocator, CollisionTakesNextTrial) {
  IDAllocator ids;
  ids.ReserveWellKnownID("squatter", ids.TrialHash("s", 0));
  EXPECT_EQ(ids.GetOrAlloc("s"), ids.TrialHash("s", 1));
  ids.ReserveWellKnownID("squatter2", ids.TrialHash("t", 0));
  ids.ReserveWellKnownID("squatter3", ids.TrialHash("t", 1));
  EXPECT_EQ(ids.GetOrAlloc("t"), ids.TrialHash("t", 2));
  EXPECT_EQ(ids.GetReverse(ids.TrialHash("s", 0)), "squatter");

  EXPECT_THROW(ids.ReserveWellKnownID("other", ids.TrialHash("s", 1)), Panic) << "ID already held";
  EXPECT_THROW(ids.ReserveWellKnownID("s", 12345), Panic) << "string already holds an ID";
  EXPECT_EQ(ids.GetReverse(12345), std::nullopt);
}

}  // namespace
}  // namespace nerova::tovak::idalloc

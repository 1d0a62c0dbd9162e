#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace nerova::tests {
namespace {

// A reference program sees its standard input and its output comes back whole.
TEST(GoReference, RunsProgramWithInput) {
  NEROVA_REQUIRE_GO();
  constexpr std::string_view kEcho = R"(package main

import (
	"bufio"
	"fmt"
	"os"
	"strconv"
)

func main() {
	s := bufio.NewScanner(os.Stdin)
	for s.Scan() {
		fmt.Println(strconv.Quote(s.Text()))
	}
}
)";
  auto out = RunGoReference(kEcho, "a\"b\nc\td\n");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "\"a\\\"b\"\n\"c\\td\"\n");
  auto broken = RunGoReference("package main\nfunc main() { undefined() }\n", "");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("go build failed"), std::string::npos);
}

// The messages of the failures run reports, caught instead of failing the calling test.
std::vector<std::string> CapturedFailures(const std::function<void()>& run) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    run();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    std::string message = results.GetTestPartResult(i).message();
    constexpr std::string_view kPrefix = "Failed\n";  // what ADD_FAILURE() puts first
    if (message.starts_with(kPrefix)) {
      message.erase(0, kPrefix.size());
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

constexpr std::string_view kJsonLines = "tests/support/testdata/json_lines.go";

// Go's lines are matched case by case: typed and bare lines and expected bytes of our own pass;
// a differing, missing or extra line fails naming the case, as does a program that cannot run.
TEST(GoCompare, ReportsEachCaseThatDiffers) {
  NEROVA_REQUIRE_GO();
  const std::vector<GoJsonCase> agreeing = {
      {"Object", R"({"a":1,"b":[true,null]})"},
      {"", R"("bare")"},
      {"Object", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
  };
  EXPECT_EQ(CapturedFailures([&] { ExpectGoWritesSameJson({kJsonLines}, agreeing); }), std::vector<std::string>{});

  const std::vector<GoJsonCase> differing = {
      {"Object", R"({"b":1,"a":2})"},
      {"Object", "[1]"},
      {"Object", R"({"z":0,"y":0})", std::nullopt, "named"},
      {"Silent", "{}"},
  };
  const std::vector<std::string> failures =
      CapturedFailures([&] { ExpectGoWritesSameJson({kJsonLines}, differing); });
  ASSERT_EQ(failures.size(), 3u) << ::testing::PrintToString(failures);
  EXPECT_EQ(failures[0],
            "case 1 (Object): Go writes other bytes (first difference at byte 2)\n"
            "  Go:   {\"a\":2,\"b\":1}\n  ours: {\"b\":1,\"a\":2}");
  EXPECT_EQ(failures[1].rfind("named: Go writes other bytes", 0), 0u) << failures[1];
  EXPECT_EQ(failures[2], "case 4 (Silent): Go wrote no line for it; ours:\n  {}");

  const std::vector<std::string> split =
      CapturedFailures([&] { ExpectGoWritesSameJson({kJsonLines}, {{"", "1\n2"}}); });
  ASSERT_EQ(split.size(), 3u) << ::testing::PrintToString(split);
  EXPECT_EQ(split[0], "case 1: a case must fit on one line");
  EXPECT_EQ(split[2], "Go wrote a line beyond the 1 cases: 2");

  const std::vector<std::string> missing =
      CapturedFailures([&] { ExpectGoWritesSameJson({"tests/support/testdata/missing.go"}, {{"", "1"}}); });
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("did not run"), std::string::npos) << missing[0];
}

Result<int> Parsed(bool ok) {
  if (!ok) {
    return Error::New("no number here");
  }
  return 7;
}

// The Result assertions print the expression and the error it held, and a failed assign ends
// the function before anything after it runs.
TEST(ResultAssertions, NameTheExpressionAndTheError) {
  EXPECT_EQ(CapturedFailures([] { EXPECT_OK(Parsed(true)); }), std::vector<std::string>{});
  EXPECT_EQ(CapturedFailures([] { EXPECT_OK(Parsed(false)); }),
            std::vector<std::string>{"Parsed(false) failed: no number here"});
  EXPECT_EQ(CapturedFailures([] { ASSERT_OK(Result<void>(Error::New("gone"))); }),
            std::vector<std::string>{"Result<void>(Error::New(\"gone\")) failed: gone"});

  int bound = 0;
  EXPECT_EQ(CapturedFailures([&] { NEROVA_ASSERT_OK_AND_ASSIGN(bound, Parsed(true)); }), std::vector<std::string>{});
  EXPECT_EQ(bound, 7);
  bool reachedEnd = false;
  const std::vector<std::string> failed = CapturedFailures([&] {
    NEROVA_ASSERT_OK_AND_ASSIGN(const int value, Parsed(false));
    reachedEnd = value > 0;
  });
  EXPECT_EQ(failed, std::vector<std::string>{"Parsed(false) failed: no number here"});
  EXPECT_FALSE(reachedEnd);
}

// A missing tool skips the test, or fails it when CI=true; a present one lets it go on.
TEST(Require, SkipsOrFailsUnderCI) {
  using Outcome = std::pair<bool, std::string>;  // skipped, message
  const auto outcomes = [](const std::function<void()>& run) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      run();
    }
    std::vector<Outcome> out;
    for (int i = 0; i < results.size(); ++i) {
      out.push_back({results.GetTestPartResult(i).skipped(), results.GetTestPartResult(i).message()});
    }
    return out;
  };
  const char* saved = std::getenv("CI");
  const std::string restore = saved == nullptr ? "" : saved;
  const auto missing = [] { NEROVA_REQUIRE(false, "frobctl", "frob-tools"); };
  setenv("CI", "false", 1);
  EXPECT_EQ(outcomes(missing), (std::vector<Outcome>{{true, "frobctl is not installed (frob-tools)"}}));
  setenv("CI", "true", 1);
  EXPECT_EQ(outcomes(missing), (std::vector<Outcome>{
                                   {false, "Failed\nfrobctl is required under CI (scripts/setup installs frob-tools)"}}));
  bool wentOn = false;
  EXPECT_EQ(outcomes([&] {
              NEROVA_REQUIRE(true, "sh", "dash");
              wentOn = true;
            }),
            std::vector<Outcome>{});
  EXPECT_TRUE(wentOn);
  if (saved == nullptr) {
    unsetenv("CI");
  } else {
    setenv("CI", restore.c_str(), 1);
  }
}

// Exit codes, standard error and the environment reach the caller.
TEST(Process, CapturesOutputsAndExitCode) {
  auto r = RunProcess({"sh", "-c", "echo out; echo \"$X\" >&2; cat; exit 3"}, {.stdinText = "in", .env = {"X=from-env"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "out\nin");
  EXPECT_EQ(r->err, "from-env\n");
  EXPECT_FALSE(RunProcess({"/nonexistent/program"}));
  auto slow = RunProcess({"sleep", "30"}, {.timeout = std::chrono::seconds(1)});
  EXPECT_FALSE(slow) << "a program past its timeout is killed and reported";
}

// Temporary folders vanish with their contents, and a file that cannot be written whole (a
// full disk, here /dev/full) ends the test binary instead of leaving a short file behind;
// ports are distinct and bindable.
TEST(TempDir, RemovedWithContents) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.Path();
    auto file = dir.Write("a/b/c.txt", "hello");
    EXPECT_EQ(ReadFileOrEmpty(file), "hello");
    EXPECT_DEATH(dir.Write("/dev/full", "text"), "cannot write 4 bytes to /dev/full");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_NE(FreeLoopbackPort(), 0);
}

// A missing golden file is a failure that says how to create it.
TEST(Golden, MissingFileFails) {
  auto r = MatchesGolden("tests/support/testdata/does-not-exist.golden", "x");
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("NEROVA_UPDATE_GOLDEN"), std::string::npos);
}

}  // namespace
}  // namespace nerova::tests

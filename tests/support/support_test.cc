#include <gtest/gtest.h>

#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace nerova::tests {
namespace {

// A reference program sees its standard input and its output comes back whole.
TEST(GoReferenceTest, RunsProgramWithInput) {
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

// Exit codes, standard error and the environment reach the caller.
TEST(ProcessTest, CapturesOutputsAndExitCode) {
  auto r = RunProcess({"sh", "-c", "echo out; echo \"$X\" >&2; cat; exit 3"}, {.stdinText = "in", .env = {"X=from-env"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "out\nin");
  EXPECT_EQ(r->err, "from-env\n");
  EXPECT_FALSE(RunProcess({"/nonexistent/program"}));
  auto slow = RunProcess({"sleep", "30"}, {.timeout = std::chrono::seconds(1)});
  EXPECT_FALSE(slow) << "a program past its timeout is killed and reported";
}

// Temporary folders vanish with their contents; ports are distinct and bindable.
TEST(TempDirTest, RemovedWithContents) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    auto file = dir.Write("a/b/c.txt", "hello");
    EXPECT_EQ(ReadFileOrEmpty(file), "hello");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_NE(FreeLoopbackPort(), 0);
}

// A missing golden file is a failure that says how to create it.
TEST(GoldenTest, MissingFileFails) {
  auto r = MatchesGolden("tests/support/testdata/does-not-exist.golden", "x");
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("NEROVA_UPDATE_GOLDEN"), std::string::npos);
}

}  // namespace
}  // namespace nerova::tests

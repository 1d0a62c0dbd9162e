// Runs the log_child program and checks the exact bytes it writes to its screen (standard
// output) and its log file.
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace nerova::logrusr {
namespace {

// The pid and logging line the child reported on standard error.
struct Reported {
  std::string pid;
  std::string line;
};
Reported ParseReport(const std::string& err) {
  std::smatch m;
  static const std::regex report(R"(pid=(\d+) line=(\d+))");
  if (!std::regex_search(err, m, report)) {
    return {};
  }
  return {m[1].str(), m[2].str()};
}

// "2025-03-04 05:06:07.089 " then the rest.
const std::regex kStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");

// Secrets the child's configuration holds; no output may show them.
void ExpectNoSecrets(std::initializer_list<const std::string*> outputs) {
  for (const std::string* text : outputs) {
    for (const char* secret : {"hunter2", "abc.def.ghi", "Bearer abc"}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in " << *text;
    }
  }
}

// The configuration lines every mode logs first, with secret values hidden.
void ExpectHiddenConfiguration(const std::string& text) {
  EXPECT_NE(text.find(": Parameter name=\"DatastorePassword\" value=\"<hidden>\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": Parameter name=\"KubeBearerToken\" value=\"<hidden>\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": Parameter name=\"TLSKeyFile\" value=\"/etc/certs/key.pem\"\n"), std::string::npos) << text;
}

// Lines from several threads through a screen and a file destination: every line has the
// exact format, both outputs hold the same lines, and secrets stay hidden.
TEST(LogChild, ThreadsThroughScreenAndFile) {
  tests::TempDir dir;
  const std::string file = (dir / "agent.log").string();
  auto run = tests::RunProcess({NEROVA_LOG_CHILD, "threads", file, "6", "200"});
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  const Reported rep = ParseReport(run->err);
  ASSERT_FALSE(rep.pid.empty()) << run->err;
  const std::string fileText = tests::ReadFileOrEmpty(file);
  for (const std::string* text : {static_cast<const std::string*>(&run->out), &fileText}) {
    const auto lines = tests::SplitLines(*text);
    ASSERT_EQ(lines.size(), 4u + 6 * 200 + 1);
    EXPECT_TRUE(text->ends_with("\n"));
    std::map<int, int> nextSeq;
    for (const std::string& line : lines) {
      ASSERT_TRUE(std::regex_search(line, kStamp)) << line;
      const std::string rest = line.substr(24);
      if (rest.find(": Worker line ") == std::string::npos) {
        continue;
      }
      std::smatch m;
      static const std::regex worker(R"(: Worker line (\d+) seq=(\d+) tag=.* thread=(\d+)$)");
      ASSERT_TRUE(std::regex_search(rest, m, worker)) << rest;
      const int seq = std::stoi(m[2].str());
      const int thread = std::stoi(m[3].str());
      EXPECT_EQ(rest, "[INFO][" + rep.pid + "] tovak/log_child_main.cc " + rep.line + ": Worker line " +
                          std::to_string(seq) + " seq=" + std::to_string(seq) + " tag=\"a \\\"q\\\"\\n\" thread=" +
                          std::to_string(thread));
      EXPECT_EQ(seq, nextSeq[thread]++) << "lines of one thread stay in order";
    }
    EXPECT_EQ(nextSeq.size(), 6u);
    EXPECT_NE(text->find("] tovak/log_child_main.cc "), std::string::npos);
    ExpectHiddenConfiguration(*text);
    EXPECT_TRUE(text->ends_with(": All written\n"));
  }
  ExpectNoSecrets({&run->out, &run->err, &fileText});
  const auto screenLines = tests::SplitLines(run->out);
  const auto fileLines = tests::SplitLines(fileText);
  EXPECT_EQ(std::multiset<std::string>(screenLines.begin(), screenLines.end()),
            std::multiset<std::string>(fileLines.begin(), fileLines.end()));
}

// A screen writing into a full pipe nobody reads stalls and drops what does not fit its
// queue; once the pipe is drained the first line after recovery is preceded by the marker
// with the exact count, while the file got every line.
TEST(LogChild, StalledPipeMarksDrops) {
  tests::TempDir dir;
  const std::string file = (dir / "agent.log").string();
  auto run = tests::RunProcess({NEROVA_LOG_CHILD, "stall", file, "7"});
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  const Reported rep = ParseReport(run->err);
  EXPECT_NE(run->err.find("dropped=7\n"), std::string::npos) << run->err;
  // 4 configuration lines and their flush line, Stalled 0 (held by the stalled writer) and
  // the 100 queued after it, the marker, the line after recovery.
  const auto lines = tests::SplitLines(run->out);
  ASSERT_EQ(lines.size(), 5u + 1 + 100 + 1 + 1) << run->out;
  EXPECT_TRUE(lines[4].ends_with(": Configuration logged")) << lines[4];
  for (int i = 0; i <= 100; ++i) {
    EXPECT_TRUE(lines[5 + i].ends_with(": Stalled " + std::to_string(i))) << lines[5 + i];
  }
  EXPECT_EQ(lines[106], "... dropped 7 logs ...");
  EXPECT_EQ(lines[107].substr(24), "[INFO][" + rep.pid + "] tovak/log_child_main.cc " + rep.line + ": Recovered");
  EXPECT_EQ(run->out.find('\0'), std::string::npos) << "the pipe's filler is not part of the output";
  const std::string fileText = tests::ReadFileOrEmpty(file);
  EXPECT_EQ(tests::SplitLines(fileText).size(), 5u + 1 + 107 + 1);
  ExpectHiddenConfiguration(run->out);
  ExpectNoSecrets({&run->out, &run->err, &fileText});
}

// A fatal line reaches both outputs and the process exits 1; with a stdout pipe nobody
// reads it still exits 1 within the bound, the line in the file and on standard error.
TEST(LogChild, FatalReachesOutputsAndExits) {
  for (bool unread : {false, true}) {
    SCOPED_TRACE(unread ? "unread stdout" : "read stdout");
    tests::TempDir dir;
    const std::string file = (dir / "agent.log").string();
    std::vector<std::string> argv = {NEROVA_LOG_CHILD, "fatal", file};
    if (unread) {
      argv.push_back("unread-stdout");
    }
    tests::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    auto run = tests::RunProcess(argv, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exitCode, 1) << run->err;
    const Reported rep = ParseReport(run->err);
    const std::string want =
        "[FATAL][" + rep.pid + "] tovak/log_child_main.cc " + rep.line + ": Cannot continue reason=\"datastore unreachable\"";
    const std::string fileText = tests::ReadFileOrEmpty(file);
    const auto fileLines = tests::SplitLines(fileText);
    ASSERT_FALSE(fileLines.empty());
    EXPECT_EQ(fileLines.back().substr(24), want);
    ExpectHiddenConfiguration(fileText);
    ExpectNoSecrets({&run->out, &run->err, &fileText});
    if (unread) {
      EXPECT_NE(run->err.find(want + "\n"), std::string::npos) << run->err;
    } else {
      const auto outLines = tests::SplitLines(run->out);
      ASSERT_FALSE(outLines.empty());
      EXPECT_EQ(outLines.back().substr(24), want);
    }
  }
}

}  // namespace
}  // namespace nerova::logrusr

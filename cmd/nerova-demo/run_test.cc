// scripts/run as a newcomer runs it: a clean environment with its own home and temporary
// folders, the set-up and build steps skipped onto the build under test. Root only (the run
// makes its private mount and network namespace).

#include "tests/support/etcd_server.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace nerova::cmd::nerova_demo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// FROM, TO, PORT and the verdict.
using Row = std::tuple<std::string, std::string, int, std::string>;

const std::vector<std::string> kFixedFolders = {"/var/lib/nerova", "/var/run/nerova", "/var/log/nerova", "/etc/nerova"};

// The rows of the expected table, read here on their own (not through the demo's reader).
std::vector<Row> ExpectedRows() {
  std::ifstream in(std::string(NEROVA_SOURCE_DIR) + "/cmd/nerova-demo/demo/expected.txt");
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Row row;
    words >> std::get<0>(row) >> std::get<1>(row) >> std::get<2>(row) >> std::get<3>(row);
    rows.push_back(row);
  }
  return rows;
}

// The rows of the table the run printed, with the host's verdict, and the number of rows marked
// as differing.
std::pair<std::vector<Row>, int> PrintedRows(const std::string& out) {
  std::vector<Row> rows;
  int differing = 0;
  bool inTable = false;
  for (const std::string& line : tests::SplitLines(out)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() == 5 && w[0] == "FROM" && w[4] == "HOST") {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (w.size() < 5 || w[0].find('/') == std::string::npos) {
      inTable = false;
      continue;
    }
    rows.emplace_back(w[0], w[1], std::stoi(w[2]), w[4]);
    differing += line.find("<- differs") != std::string::npos;
  }
  return {rows, differing};
}

// What the host holds at each fixed folder: absent, or every entry below it with its size.
std::map<std::string, std::string> FixedFolders() {
  std::map<std::string, std::string> held;
  for (const std::string& folder : kFixedFolders) {
    std::error_code error;
    if (!fs::exists(folder, error)) {
      held[folder] = "absent";
      continue;
    }
    std::string entries;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      std::error_code sizeError;
      entries += it->path().string() + " " +
                 (it->is_regular_file() ? std::to_string(it->file_size(sizeError)) : std::string("folder")) + "\n";
    }
    held[folder] = entries;
  }
  return held;
}

// The names at the top of the source tree but the build folders: the run's working folder is
// its own, so nothing it runs leaves a file here.
std::vector<std::string> SourceTreeTop() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(NEROVA_SOURCE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("build")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The processes whose environment holds marker (the run's TMPDIR entry, which everything it
// starts inherits), as "pid: command line".
std::vector<std::string> ProcessesWith(const std::string& marker) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = tests::ReadFileOrEmpty(entry.path() / "environ");
    if (environ.find(marker + '\0') == std::string::npos && !environ.ends_with(marker)) continue;
    std::string command = tests::ReadFileOrEmpty(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.push_back(pid + ": " + command);
  }
  return found;
}

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_MOUNT_NAMESPACE();
    NEROVA_REQUIRE_ETCD();
    fs::create_directories(home_.Path());
    fixedBefore_ = FixedFolders();
    sourceBefore_ = SourceTreeTop();
  }

  // A run that failed may leave processes (each server runs in a session of its own): those of
  // this test carry its marker.
  void TearDown() override {
    for (const std::string& process : ProcessesWith(Marker())) ::kill(std::stoi(process), SIGKILL);
  }

  // scripts/run with args as a newcomer types it, in a clean environment (and extra).
  std::vector<std::string> Command(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {"env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     "HOME=" + home_.Path().string(), "LANG=C.UTF-8", Marker(),
                                     std::string("NEROVA_RUN_BUILD=") + NEROVA_BUILD_DIR};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string(NEROVA_SOURCE_DIR) + "/scripts/run");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string Marker() const { return "TMPDIR=" + tmp_.Path().string(); }

  // Nothing the run started is left, nor any folder of it, and the host's fixed folders are as
  // they were.
  void ExpectNothingLeft() {
    EXPECT_THAT(ProcessesWith(Marker()), ::testing::IsEmpty());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp_.Path())) left.push_back(entry.path().string());
    EXPECT_THAT(left, ::testing::IsEmpty());
    EXPECT_EQ(FixedFolders(), fixedBefore_);
    EXPECT_EQ(SourceTreeTop(), sourceBefore_);
  }

  // A whole run that ends well: exit 0, every row of the expected table printed with the host
  // giving the same verdict, nothing left behind.
  void ExpectCompleteRun(const std::vector<std::string>& args) {
    auto run = tests::RunProcess(Command(args), {.timeout = std::chrono::seconds(240)});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
    const auto [rows, differing] = PrintedRows(run->out);
    EXPECT_THAT(rows, ::testing::UnorderedElementsAreArray(ExpectedRows())) << run->out;
    EXPECT_EQ(differing, 0) << run->out;
    // What start-up gave the node, its VXLAN tunnel address among it, is what the node holds
    // once its services have run.
    std::vector<std::string> node;
    for (const std::string& line : tests::SplitLines(run->out)) {
      if (const size_t at = line.find("node win-node-1: "); at != std::string::npos) node.push_back(line.substr(at));
    }
    ASSERT_EQ(node.size(), 2u) << run->out;
    EXPECT_THAT(node[0], HasSubstr("VXLAN tunnel address 10.244."));
    EXPECT_EQ(node[1], node[0]);
    EXPECT_THAT(run->out, HasSubstr("[10/10] each pod's CNI DEL")) << run->out;
    for (const std::string pod : {"store/web", "store/api", "lab/web", "lab/api"}) {
      EXPECT_THAT(run->out, HasSubstr("    " + pod + " deleted")) << run->out;
    }
    ExpectNothingLeft();
  }

  tests::TempDir home_;
  tests::TempDir tmp_;
  std::map<std::string, std::string> fixedBefore_;
  std::vector<std::string> sourceBefore_;
};

// Over etcd, twice in a row: the second run finds nothing of the first.
TEST_F(Run, OnEtcdTwiceInARow) {
  ExpectCompleteRun({});
  ExpectCompleteRun({});
}

TEST_F(Run, OnTheKubernetesDatastore) { ExpectCompleteRun({"--datastore", "kubernetes"}); }

// A datastore other than the two, or one not given, is refused before anything starts.
TEST_F(Run, RefusesAnUnknownDatastore) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--datastore", "etcd"}, {"--datastore"}, {"--datastore=kubernetes", "extra"}}) {
    auto run = tests::RunProcess(Command(args));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exitCode, 2) << args[0];
    EXPECT_THAT(run->err, HasSubstr("usage: scripts/run [--datastore etcdv3|kubernetes]"));
    EXPECT_EQ(run->out, "");
  }
  ExpectNothingLeft();
}

// A program that ends before the run is through fails it with the program's last lines, and the
// clean-up still leaves nothing: here the agent, which an environment's KUBE_NETWORK that is not
// a regular expression stops at its start.
TEST_F(Run, AProgramEndingEarlyFailsTheRun) {
  auto run = tests::RunProcess(Command({}, {"KUBE_NETWORK=("}), {.timeout = std::chrono::seconds(240)});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 1) << run->out << run->err;
  EXPECT_THAT(run->err, HasSubstr("scripts/run: tovak ended early; the last lines of ")) << run->err;
  EXPECT_THAT(run->err, HasSubstr("for KUBE_NETWORK environment variable not a valid regular expression")) << run->err;
  EXPECT_THAT(run->out, ::testing::Not(HasSubstr("FROM"))) << run->out;
  ExpectNothingLeft();
}

// Ctrl-C while the run waits for the agent: the pods are still deleted (the datastore's servers
// do not get the terminal's signal), every process is stopped and the temporary folder removed,
// and the run ends with 130.
TEST_F(Run, InterruptedWhileWaiting) {
  auto run = tests::StartedProcess::Start(Command({}), {.timeout = std::chrono::seconds(240)});
  ASSERT_TRUE(run) << run.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while ((*run)->Out().find("[9/10] waiting") == std::string::npos && !(*run)->Exited() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_THAT((*run)->Out(), HasSubstr("[9/10] waiting")) << (*run)->Err();
  // As a terminal sends Ctrl-C: to the whole process group of the run.
  ASSERT_EQ(::kill(-(*run)->Pid(), SIGINT), 0);
  auto ended = (*run)->Wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->exitCode, 130) << ended->out << ended->err;
  EXPECT_THAT(ended->out, HasSubstr("interrupted")) << ended->out;
  EXPECT_THAT(ended->out, HasSubstr("    lab/api deleted")) << ended->out;
  EXPECT_THAT(ended->out, ::testing::Not(HasSubstr("FROM"))) << ended->out;
  ExpectNothingLeft();
}

}  // namespace
}  // namespace nerova::cmd::nerova_demo

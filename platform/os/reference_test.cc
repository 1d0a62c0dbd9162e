// Differential tests: file and look-up errors worded as Go's standard library words them
// (platform/os/testdata/reference.go answers the same requests).

#include "platform/os/file.h"
#include "platform/os/process.h"
#include "tests/support/go_reference.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace nerova::platform::os {
namespace {

// ReadFile's errors and LookPath's answers over absolute PATH entries match Go's.
TEST(OsReference, ErrorsAndLookupsMatchGo) {
  NEROVA_REQUIRE_GO();
  tests::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  const std::string tool = dir.Write("bin/tool", "#!/bin/sh\n").string();
  ::chmod(tool.c_str(), 0755);
  // Without an execute bit, this name exists in PATH but cannot be run.
  const std::string plain = dir.Write("bin/plain", "x").string();
  ::chmod(plain.c_str(), 0644);
  const std::string bin = (dir / "bin").string();

  // line is the tab-separated request sent to Go; ours is this library's answer, compared with
  // Go's at the same index.
  struct Request {
    std::string line;
    std::string ours;
  };
  std::vector<Request> requests;
  // A missing file, a folder and a readable file. Success is recorded as "ok", since the file's
  // own newline would break the one answer per line.
  for (const std::string& path : {(dir / "missing").string(), dir.Path().string(), tool}) {
    auto read = ReadFile(path);
    requests.push_back({"read\t" + path, read ? "ok" : read.error().Message()});
  }
  // The second case must pass over a folder that does not exist; the last looks up an absolute
  // path, not a bare name.
  for (const auto& [pathList, name] : std::vector<std::pair<std::string, std::string>>{
           {bin, "tool"}, {"/nonexistent:" + bin, "tool"}, {bin, "plain"}, {bin, "absent"}, {"", "absent"}, {bin, tool}}) {
    FakeEnv env{{"PATH", pathList}};
    auto found = LookPath(env, name);
    requests.push_back({"lookpath\t" + pathList + "\t" + name, found ? *found : found.error().Message()});
  }
  std::string input;
  for (const Request& r : requests) {
    input += r.line + "\n";
  }
  auto goOut = tests::RunGoReferenceFile("platform/os/testdata/reference.go", input);
  ASSERT_TRUE(goOut) << goOut.error();
  std::vector<std::string> goLines;
  size_t start = 0;
  // Only text ended by a newline counts: "ok\nx" yields one line, so a cut-off last answer fails
  // the count below.
  for (size_t end; (end = goOut->find('\n', start)) != std::string::npos; start = end + 1) {
    goLines.push_back(goOut->substr(start, end - start));
  }
  // Nine requests need nine answers; stopping here keeps goLines[i] in range.
  ASSERT_EQ(goLines.size(), requests.size()) << *goOut;
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].ours, goLines[i]) << requests[i].line;
  }
}

}  // namespace
}  // namespace nerova::platform::os

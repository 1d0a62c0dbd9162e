#pragma once
// lumivale/pkg/server/peer_testing.h: the Python flow peer (testdata/flow_peer.py) of the flow
// transport's tests, run to its end or as a process beside the test.
//
//   NEROVA_ASSERT_OK_AND_ASSIGN(PythonPeer peer, PythonPeer::Prepare(dir.Path()));  // skips without grpc
//   std::string out = peer.Run({"client", "unix:" + socket});
//   auto server = peer.Start({"tls-server", port, cert, key, ca}, dir.Path() / "peer.log");
//   ASSERT_TRUE(WaitForLines(**server, "listening", 1));

#include "lib/std/errors/errors.h"
#include "tests/support/etcd_server.h"
#include "tests/support/process.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nerova::lumivale::server::testing {

class PythonPeer {
 public:
  /// The interpreter with grpc and the generated messages in dir; an empty python when the
  /// modules are missing (the caller skips, see NEROVA_REQUIRE).
  static Result<PythonPeer> Prepare(const std::filesystem::path& dir) {
    PythonPeer peer;
    peer.python_ = tests::PythonWith({"google.protobuf", "grpc"});
    peer.dir_ = dir;
    if (!peer.python_.empty()) {
      NEROVA_CHECK(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_LUMIVALE_PROTO_DIR, "api.proto", dir));
    }
    return peer;
  }

  bool Available() const { return !python_.empty(); }

  /// Runs the peer with args to its end; what it printed (a test failure when it fails).
  std::string Run(const std::vector<std::string>& args) const {
    auto run = tests::RunProcess(Argv(args), {.timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().Message());
    return run ? run->out : "";
  }

  /// Starts the peer with args beside the test, its output going to logFile.
  Result<std::unique_ptr<tests::internal::ServerProcess>> Start(const std::vector<std::string>& args,
                                                                const std::filesystem::path& logFile) const {
    std::vector<std::string> argv = Argv(args);
    argv.insert(argv.begin() + 1, "-u");
    return tests::internal::ServerProcess::Start(argv, logFile);
  }

 private:
  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {python_, std::string(NEROVA_LUMIVALE_SERVER_TESTDATA) + "/flow_peer.py",
                                     dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string python_;
  std::filesystem::path dir_;
};

/// How many lines of the process's log begin with prefix.
inline size_t CountLines(const tests::internal::ServerProcess& process, const std::string& prefix) {
  std::ifstream in(process.LogFile());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

/// Waits up to a minute for count lines beginning with prefix; false (with the log's tail as a
/// test failure) when they do not come or the process ends first.
inline bool WaitForLines(tests::internal::ServerProcess& process, const std::string& prefix, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountLines(process, prefix) >= count) {
      return true;
    }
    if (!process.Running()) {
      break;
    }
    // The peer is another process: its log is read again after a short pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no " << count << " lines \"" << prefix << "\" from the peer: " << process.LogTail();
  return false;
}

}  // namespace nerova::lumivale::server::testing

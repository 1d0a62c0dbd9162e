#pragma once
// vunda/pkg/syncclient/peer_testing.h: the scripted fan-out cache server of the client's tests
// (testdata/peer.go, built with the go command), run as a child process on loopback.
//
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto peer, GoPeer::Start(script));
//   ... a client dials peer->Addr() ...
//   auto hello = peer->WaitFor(0, "hello");       // what the client sent on connection 0
//
// The script is {"connections": [[step, ...], ...]}; see testdata/peer.go for the steps.
//
// ChildProcess runs any other peer (openssl s_server) the same way: killed when destroyed.

#include "lib/std/errors/errors.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::vunda::syncclient::testing {

/// A child process whose standard output is handed over line by line; killed when destroyed.
class ChildProcess {
 public:
  /// Starts argv[0] (a path, or a name looked up on PATH). onLine, when set, gets each line of
  /// the child's standard output on a reader thread; onEnd when the output ends.
  static Result<std::unique_ptr<ChildProcess>> Start(std::vector<std::string> argv,
                                                     std::function<void(std::string_view)> onLine = {},
                                                     std::function<void()> onEnd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  std::thread reader_;
};

/// Server certificate and key, and optionally the CA that client certificates must chain to.
struct PeerTls {
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;
};

class GoPeer {
 public:
  /// Builds (cached) and starts the peer; it is listening when this returns.
  static Result<std::unique_ptr<GoPeer>> Start(const nlohmann::json& script, const std::optional<PeerTls>& tls = {});
  /// Kills the peer.
  ~GoPeer();
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;

  uint16_t Port() const { return port_; }
  /// The peer's process, for a test that kills it.
  pid_t Pid() const { return child_->Pid(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  /// The first event of this name on connection conn (waiting for it), or nothing on timeout.
  std::optional<nlohmann::json> WaitFor(int conn, const std::string& event,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// Every event so far.
  std::vector<nlohmann::json> Events() const;
  /// Events of one name so far.
  std::vector<nlohmann::json> EventsNamed(const std::string& event) const;

 private:
  GoPeer() = default;
  void OnLine(std::string_view line);
  void OnEnd();

  tests::TempDir dir_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool ended_ = false;
  std::string startError_;
  // Last, so that the child is killed and its reader joined before the state above goes.
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace nerova::vunda::syncclient::testing

#pragma once
// vunda/pkg/syncclient/peer_testing.h: the scripted fan-out cache server of the client's tests
// (testdata/peer.go, built with the go command), run as a child process on loopback.
//
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto peer, GoPeer::Start(script));
//   ... a client dials peer->Addr() ...
//   auto hello = peer->WaitFor(0, "hello");       // what the client sent on connection 0
//
// The script is {"connections": [[step, ...], ...]}; see testdata/peer.go for the steps.

#include "lib/std/errors/errors.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::vunda::syncclient::testing {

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
  void ReadEvents(int fd);

  tests::TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool ended_ = false;
  std::string startError_;
};

}  // namespace nerova::vunda::syncclient::testing

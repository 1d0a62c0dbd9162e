#pragma once
// tests/support/bird/bird_server.h: routing-daemon stand-ins for the control-socket client.
//
//   ScriptedBirdServer   a control socket answering each query from a script: lines a real
//                        daemon will not give (graceful restart, a wrong header, a close in
//                        the middle of a reply, lines far apart, an overlong line)
//   BirdDaemons          two real BIRD 1.6 daemons peering over 127.0.0.1 and 127.0.0.2 inside
//                        a network namespace of their own, their sockets in a test folder
//
//   ScriptedBirdServer server(dir / "bird.ctl");
//   server.Reply("show status", {{"1000-BIRD v2.0.12"}, {"0013 Daemon is up and running"}});
//   ... query dir / "bird.ctl" ...
//   server.Queries();   // {"show status"}
//
//   NEROVA_REQUIRE_BIRD_DAEMONS();
//   auto daemons = BirdDaemons::Start(dir);      // both sessions Established when it returns
//
// The scripted server greets each connection with "0001 BIRD 1.6.8 ready.", serves its
// connections one after another on its own thread, and answers an unscripted query with
// "0000 ". It stops (closing its socket) when it goes.

#include "lib/std/errors/errors.h"
#include "tests/support/etcd_server.h"
#include "tests/support/require.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tests {

/// One step of a scripted reply: wait delay, then write text and "\n" (or close the
/// connection when close is set).
struct ScriptLine {
  std::string text;
  std::chrono::milliseconds delay{0};
  bool close = false;
};

class ScriptedBirdServer {
 public:
  explicit ScriptedBirdServer(std::filesystem::path socket, std::string welcome = "0001 BIRD 1.6.8 ready.");
  ~ScriptedBirdServer();
  ScriptedBirdServer(const ScriptedBirdServer&) = delete;
  ScriptedBirdServer& operator=(const ScriptedBirdServer&) = delete;

  /// The reply to query (its text without the line feed).
  void Reply(const std::string& query, std::vector<ScriptLine> lines);
  /// Every query received so far, in order.
  std::vector<std::string> Queries() const;
  const std::filesystem::path& Socket() const { return socket_; }

 private:
  void Serve();
  void ServeConnection(int fd);

  std::filesystem::path socket_;
  std::string welcome_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ScriptLine>> replies_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

/// Whether the Debian bird package (1.6) and unshare are there, to run real daemons.
bool BirdDaemonsAvailable();
#define NEROVA_REQUIRE_BIRD_DAEMONS() NEROVA_REQUIRE(::nerova::tests::BirdDaemonsAvailable(), "bird 1.6 with unshare", "bird")

/// Two real daemons: A (router ID 127.0.0.1, session "Mesh_127_0_0_2", static routes
/// 10.10.0.0/24 blackhole, 10.20.0.0/24 via 192.168.50.2, 10.30.0.0/24 unreachable, direct
/// routes of veth v0 192.168.50.1/24) and B (127.0.0.2, session "Node_127_0_0_1_port_179",
/// passive, static 10.10.0.0/24 blackhole and 10.40.0.0/24 via 192.168.50.3), each exporting
/// all to the other.
class BirdDaemons {
 public:
  /// Starts both in dir (sockets dir/"a"/"bird.ctl" and dir/"b"/"bird.ctl") and returns once
  /// both sessions are Established and A has B's routes.
  static Result<std::unique_ptr<BirdDaemons>> Start(const std::filesystem::path& dir);
  ~BirdDaemons();

  /// The folders holding A's and B's "bird.ctl", each ending in "/".
  std::string DirA() const { return (dir_ / "a").string() + "/"; }
  std::string DirB() const { return (dir_ / "b").string() + "/"; }

 private:
  explicit BirdDaemons(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::unique_ptr<internal::ServerProcess> process_;
};

/// One real daemon (bird, or bird6 for ipVersion 6) on a configuration file of the test, in a
/// network namespace of its own (loopback up, nothing else: its kernel protocol never reaches
/// the host's tables), its control socket dir/"bird.ctl" (a path, so clients outside the
/// namespace reach it).
class BirdDaemon {
 public:
  /// Starts it and returns once its socket answers "show status".
  static Result<std::unique_ptr<BirdDaemon>> Start(const std::filesystem::path& dir,
                                                   const std::filesystem::path& config, int ipVersion = 4);
  ~BirdDaemon();

  std::filesystem::path Socket() const { return dir_ / "bird.ctl"; }

 private:
  explicit BirdDaemon(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::unique_ptr<internal::ServerProcess> process_;
};

/// The whole reply of a daemon's control socket to query, up to its last coded line.
Result<std::string> QueryBird(const std::filesystem::path& socket, const std::string& query);

}  // namespace nerova::tests

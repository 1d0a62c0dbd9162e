#pragma once
// tests/support/etcd_server.h: a real etcd server for one test, started and stopped by it.
//
//   NEROVA_REQUIRE_ETCD();
//   auto server = EtcdServer::Start({.tls = true, .clientCertAuth = true});
//   ASSERT_TRUE(server) << server.error();
//   ... connect to (*server)->Endpoint() with (*server)->Pki() ...
//   auto out = (*server)->Etcdctl({"get", "/nerova/a"});
//
// The server listens on free loopback ports, keeps its data in a fresh temporary folder
// (on /dev/shm when there is one, so writes are cheap) and runs in a process group of its
// own. Stop, or the destructor, ends it with SIGTERM and then SIGKILL for the whole group;
// it is also killed when the thread that started it exits, so start it from a thread that
// outlives it (the test's main thread). Variants: TLS with certificates made by openssl
// at start, client-certificate authentication, and user/password authentication with a
// root user.

#include "lib/std/errors/errors.h"
#include "tests/support/go_reference.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tests {

/// The full path of an executable found on PATH, /usr/sbin or /sbin, or empty.
std::string FindProgram(std::string_view name);

/// A test certificate authority with a server certificate for 127.0.0.1 and localhost and
/// a client certificate; PEM files in a folder and their texts.
struct TestPki {
  std::filesystem::path caCertFile{}, serverCertFile{}, serverKeyFile{}, clientCertFile{}, clientKeyFile{};
  std::string caCert{}, serverCert{}, serverKey{}, clientCert{}, clientKey{};
};

/// Makes a TestPki in dir with openssl (EC P-256 keys, valid for two days). clientName is
/// the client certificate's common name.
Result<TestPki> MakeTestPki(const std::filesystem::path& dir, std::string_view clientName = "nerova-client");

struct EtcdServerOptions {
  bool tls = false;             // https client URL with the TestPki's server certificate
  bool clientCertAuth = false;  // with tls: client certificates are required
  /// Non-empty: a root user with this password is created and authentication is enabled.
  std::string rootPassword{};
  /// Seconds a simple auth token stays valid (etcd's default when 0).
  int authTokenTtlSeconds = 0;
  std::vector<std::string> extraFlags{};
};

namespace internal {

/// A child process in its own process group, writing both output streams to a log file.
class ServerProcess {
 public:
  /// Starts argv (argv[0] a full path).
  static Result<std::unique_ptr<ServerProcess>> Start(const std::vector<std::string>& argv,
                                                      const std::filesystem::path& logFile);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// False once the process has exited.
  bool Running();
  /// SIGTERM to the group, SIGKILL to it after grace; reaps the process. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  /// How the process ended once reaped (by Running or Stop): its exit code, or 128 + the
  /// signal that killed it; nullopt before.
  std::optional<int> ExitCode() const { return exitCode_; }
  /// Sends sig to the process group.
  void Signal(int sig);
  /// Stops the process with SIGSTOP and returns once every thread of it has stopped.
  void Pause();
  /// Lets a paused process run again.
  void Resume();
  /// The last lines of the log, for error messages.
  std::string LogTail() const;
  const std::filesystem::path& LogFile() const { return logFile_; }

 private:
  ServerProcess(pid_t pid, std::filesystem::path logFile) : pid_(pid), logFile_(std::move(logFile)) {}
  pid_t pid_;
  /// Notes that the process ended with status (as waitpid gives it).
  void Reaped(int status);

  bool reaped_ = false;
  std::optional<int> exitCode_;
  bool paused_ = false;
  std::filesystem::path logFile_;
};

}  // namespace internal

class EtcdServer {
 public:
  /// Starts etcd and waits until it serves clients (and, for the auth variant, until
  /// authentication is enabled). An error carrying the end of etcd's log when it does not.
  static Result<std::unique_ptr<EtcdServer>> Start(const EtcdServerOptions& options = {});
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  /// "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string Endpoint() const;
  uint16_t ClientPort() const { return clientPort_; }
  /// The certificates of a TLS server; null otherwise.
  const TestPki* Pki() const { return pki_ ? &*pki_ : nullptr; }
  /// Runs etcdctl (v3 API) against this server, with its TLS files and, for the auth
  /// variant, the root user unless args already name a user.
  Result<ProcessResult> Etcdctl(const std::vector<std::string>& args) const;
  /// As Etcdctl, but an error unless it exits with 0; its standard output.
  Result<std::string> EtcdctlOk(const std::vector<std::string>& args) const;
  /// Freezes the server: connections stay open but nothing is answered, as with a peer
  /// that vanished from the network; returns once no thread of it runs. Resume thaws it;
  /// Stop also ends a paused server.
  void Pause();
  void Resume();
  /// Kills the server at once (SIGKILL to its group), as a crash would; Restart brings it back.
  void Kill();
  /// Starts the server again, after Stop or Kill, on its data folder and its client port, so
  /// that clients reconnect to the same endpoint; returns once it serves clients, or an error
  /// carrying the end of its log.
  Result<void> Restart();
  /// Stops the server; only Restart starts it again.
  void Stop();

 private:
  EtcdServer() = default;
  /// Starts etcd on dataDir_; on fresh ports unless keepPorts.
  Result<void> Launch(const EtcdServerOptions& options, bool keepPorts = false);

  TempDir dir_;
  std::filesystem::path dataDir_;
  std::optional<TestPki> pki_;
  std::string rootPassword_;
  uint16_t clientPort_ = 0;
  uint16_t peerPort_ = 0;
  EtcdServerOptions options_{};
  int launches_ = 0;
  std::unique_ptr<internal::ServerProcess> process_;
};

/// Whether etcd, etcdctl and openssl are installed.
bool EtcdAvailable();

/// One etcd shared by the tests of a suite: Start in SetUpTestSuite (it starts nothing when
/// etcd is missing, so that each test's NEROVA_REQUIRE_ETCD skips or fails it), Stop in
/// TearDownTestSuite.
class SuiteEtcdServer {
 public:
  /// Starts the server; a failure to start is a test failure.
  void Start(const EtcdServerOptions& options = {});
  void Stop() { server_.reset(); }
  /// The running server, or null.
  EtcdServer* Get() const { return server_.get(); }

 private:
  std::unique_ptr<EtcdServer> server_;
};

}  // namespace nerova::tests

/// Skips the test when etcd, etcdctl or openssl is missing; fails it instead under CI.
#define NEROVA_REQUIRE_ETCD() \
  NEROVA_REQUIRE(::nerova::tests::EtcdAvailable(), "etcd, etcdctl or openssl", "etcd-server, etcd-client, openssl")

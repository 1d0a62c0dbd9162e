/*
 * Runs etcd as a child process for tests and drives it through its command-line tool.
 * EtcdServer::Start prepares the data folder and, for TLS, the certificates; Launch then builds
 * the flags, spawns etcd through ServerProcess and watches its log for a readiness line, and a
 * root user is added last through etcdctl. ServerProcess leads a process group of its own and
 * signals it through the negative pid. Once reaped_ is set, later calls send nothing, because the
 * system may give that pid to another process. Restart launches again on the same folder,
 * certificates and ports.
 */
#include "tests/support/etcd_server.h"

#include "tests/support/ports.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace nerova::tests {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 30s;
constexpr auto kPollInterval = 20ms;
constexpr int kStartAttempts = 3;  // a free port may be taken between the probe and etcd's bind

// Folds two failures into one error: a command that could not be run, and one that ran but exited
// with a code other than 0. The message carries both output streams, since tools differ in where
// they explain themselves.
Result<std::string> RunOk(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  auto run = RunProcess(argv, options);
  if (!run) {
    return std::move(run).error();
  }
  if (run->exitCode != 0) {
    return Error::New(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed with code " +
                      std::to_string(run->exitCode) + ": " + run->err + run->out);
  }
  return run->out;
}

// A certificate signed by the CA in dir, with the extensions in extensions.
Result<void> IssueCertificate(const std::filesystem::path& dir, const std::string& openssl, const std::string& name,
                              const std::string& subject, const std::string& extensions) {
  const auto key = (dir / (name + ".key")).string();
  const auto csr = (dir / (name + ".csr")).string();
  const auto cert = (dir / (name + ".crt")).string();
  const auto ext = (dir / (name + ".ext")).string();
  {
    // The inner scope closes the stream, so the extensions are on disk before openssl reads the
    // file.
    std::ofstream out(ext);
    out << extensions;
  }
  auto request = RunOk({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key, "-out", csr, "-subj", subject});
  if (!request) {
    return std::move(request).error();
  }
  // The extensions are added at signing, from the file; the request carries just the subject and
  // the key. This step needs ca.crt and ca.key in dir already.
  auto signedCert = RunOk({openssl, "x509", "-req", "-in", csr, "-CA", (dir / "ca.crt").string(), "-CAkey",
                           (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-out", cert, "-extfile", ext});
  if (!signedCert) {
    return std::move(signedCert).error();
  }
  return Ok();
}

// The folder under /dev/shm lies outside the server's TempDir, so ~EtcdServer has to remove it.
// The fallback path is only named here, not created; etcd makes its data folder itself.
std::filesystem::path MakeDataDir(const TempDir& fallback) {
  if (std::filesystem::is_directory("/dev/shm")) {
    std::string pattern = "/dev/shm/nerova-etcd-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern then names the folder that was
    // created.
    if (mkdtemp(pattern.data()) != nullptr) {
      return pattern;
    }
  }
  return fallback / "data";
}

}  // namespace

std::string FindProgram(std::string_view name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) {
      if (!dir.empty()) {
        dirs.push_back(dir);
      }
    }
  }
  // Servers are often installed in these folders, which the PATH of an ordinary user may leave
  // out. They come last, so a match on PATH wins.
  dirs.push_back("/usr/sbin");
  dirs.push_back("/sbin");
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

bool EtcdAvailable() {
  return !FindProgram("etcd").empty() && !FindProgram("etcdctl").empty() && !FindProgram("openssl").empty();
}

Result<TestPki> MakeTestPki(const std::filesystem::path& dir, std::string_view clientName) {
  const std::string openssl = FindProgram("openssl");
  if (openssl.empty()) {
    return Error::New("openssl is not installed");
  }
  std::filesystem::create_directories(dir);
  // The authority comes first, because both IssueCertificate calls below sign with its files.
  auto ca = RunOk({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.crt").string(), "-days", "2", "-subj",
                   "/CN=nerova-test-ca"});
  if (!ca) {
    return std::move(ca).error();
  }
  // Clients compare the host they dial with the alternative names, so the address and localhost
  // are both listed; the address needs an IP entry, not a DNS one.
  NEROVA_CHECK(IssueCertificate(dir, openssl, "server", "/CN=127.0.0.1",
                                "basicConstraints=CA:FALSE\n"
                                "keyUsage=digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=serverAuth,clientAuth\n"
                                "subjectAltName=IP:127.0.0.1,DNS:localhost\n"));
  NEROVA_CHECK(IssueCertificate(dir, openssl, "client", "/CN=" + std::string(clientName),
                                "basicConstraints=CA:FALSE\n"
                                "keyUsage=digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=clientAuth\n"));
  TestPki pki;
  pki.caCertFile = dir / "ca.crt";
  pki.serverCertFile = dir / "server.crt";
  pki.serverKeyFile = dir / "server.key";
  pki.clientCertFile = dir / "client.crt";
  pki.clientKeyFile = dir / "client.key";
  pki.caCert = ReadFileOrEmpty(pki.caCertFile);
  pki.serverCert = ReadFileOrEmpty(pki.serverCertFile);
  pki.serverKey = ReadFileOrEmpty(pki.serverKeyFile);
  pki.clientCert = ReadFileOrEmpty(pki.clientCertFile);
  pki.clientKey = ReadFileOrEmpty(pki.clientKeyFile);
  if (pki.caCert.empty() || pki.clientKey.empty()) {
    return Error::New("openssl wrote no certificates into " + dir.string());
  }
  return pki;
}

namespace internal {

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const std::vector<std::string>& argv,
                                                            const std::filesystem::path& logFile) {
  if (argv.empty()) {
    return Error::New("ServerProcess: no program given");
  }
  // Truncating means a reader never meets lines of an earlier run. Close-on-exec drops this
  // descriptor in the new program, while the copies dup2 makes at 0, 1 and 2 stay open.
  const int logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    // Saved first, because the close calls below may overwrite errno.
    const int openErrno = errno;
    if (logFd >= 0) {
      close(logFd);
    }
    if (nullFd >= 0) {
      close(nullFd);
    }
    return Error::New("cannot open " + logFile.string() + " or /dev/null: " + std::strerror(openErrno));
  }
  // execv wants writable char pointers, hence the copy. The array is built before fork because
  // allocating memory in the child is not async-signal-safe. args must not change once argvp
  // points into it.
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  for (auto& a : args) {
    argvp.push_back(a.data());
  }
  argvp.push_back(nullptr);
  // Taken before fork, so the child can tell whether its parent is still the same process.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come. The child has
    // then been handed to another parent, so the ids differ and it leaves at once.
    if (getppid() != parent) {
      _exit(127);
    }
    dup2(nullFd, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    execv(argvp[0], argvp.data());
    // Reached only when execv failed. Start has already reported success by then, so the caller
    // learns of it through Running turning false and an exit code of 127.
    _exit(127);
  }
  const int forkErrno = errno;
  close(logFd);
  close(nullFd);
  if (pid < 0) {
    return Error::New("cannot start " + argv[0] + ": " + std::strerror(forkErrno));
  }
  setpgid(pid, pid);  // also here, so the group exists before Stop can signal it
  return std::unique_ptr<ServerProcess>(new ServerProcess(pid, logFile));
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Running() {
  if (reaped_) {
    return false;
  }
  int status = 0;
  // With WNOHANG the call returns 0 while the child still runs. The call that collects the exit
  // status also frees the pid, so it must be recorded at once.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    Reaped(status);
    kill(-pid_, SIGKILL);  // whatever it left behind in its group
    return false;
  }
  return true;
}

void ServerProcess::Reaped(int status) {
  reaped_ = true;
  // A process that exits with 3 gives 3; one killed by SIGKILL, signal 9, gives 137.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (reaped_) {
    return;
  }
  kill(-pid_, SIGTERM);
  kill(-pid_, SIGCONT);  // a paused process acts on SIGTERM only once it runs again
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WUNTRACED is not passed, so a child that is merely stopped is not mistaken for one that has
    // ended.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      Reaped(status);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Sent even when the leader ended in time, since other members of the group may have ignored
  // SIGTERM.
  kill(-pid_, SIGKILL);
  if (!reaped_) {
    // This wait may block, but SIGKILL cannot be caught or ignored, so it ends.
    waitpid(pid_, &status, 0);
    Reaped(status);
  }
}

void ServerProcess::Signal(int sig) {
  if (!reaped_) {
    kill(-pid_, sig);
  }
}

void ServerProcess::Pause() {
  // A process that is already stopped reports no second stop, so without the paused_ check another
  // Pause would wait until the deadline.
  if (reaped_ || paused_) {
    return;
  }
  kill(-pid_, SIGSTOP);
  // The signal only asks the threads to stop; each one does at its next turn on a
  // processor, so a request sent just after kill may still be served. The parent hears
  // once the last one has stopped.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WUNTRACED makes waitpid report a stop as well as an end. Both arrive with the same pid, so
    // the status decides: a stop sets paused_, and an end must be recorded because the child is
    // now reaped.
    const pid_t got = waitpid(pid_, &status, WNOHANG | WUNTRACED);
    if (got == pid_ && WIFSTOPPED(status)) {
      paused_ = true;
      return;
    }
    if (got == pid_) {
      Reaped(status);
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

void ServerProcess::Resume() {
  if (!reaped_) {
    kill(-pid_, SIGCONT);
    paused_ = false;
  }
}

std::string ServerProcess::LogTail() const {
  const std::string log = ReadFileOrEmpty(logFile_);
  size_t start = log.size();
  // Each step looks for the line break before the one found last, hence start - 1. In "a\nb\n"
  // start goes 4, 3, 1, and then no break is left, so the whole text is returned. In a longer log
  // that ends with a line break, that break counts as the first of the 25, which leaves 24 lines.
  for (int lines = 0; lines < 25 && start > 0; ++lines) {
    start = log.rfind('\n', start - 1);
    if (start == std::string::npos) {
      start = 0;
      break;
    }
  }
  return log.substr(start);
}

}  // namespace internal

Result<std::unique_ptr<EtcdServer>> EtcdServer::Start(const EtcdServerOptions& options) {
  if (!EtcdAvailable()) {
    return Error::New("etcd, etcdctl or openssl is not installed");
  }
  std::unique_ptr<EtcdServer> server(new EtcdServer());
  server->options_ = options;
  server->dataDir_ = MakeDataDir(server->dir_);
  if (options.tls) {
    auto pki = MakeTestPki(server->dir_ / "pki");
    if (!pki) {
      return std::move(pki).error();
    }
    server->pki_ = std::move(*pki);
  }
  Result<void> launched = Error::New("etcd was not started");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    launched = server->Launch(options);
    if (launched) {
      break;
    }
    server->process_.reset();
    // A failed attempt may have left a half-written member behind, and the next one must begin
    // with empty data.
    std::filesystem::remove_all(server->dataDir_);
  }
  if (!launched) {
    return std::move(launched).error();
  }
  if (!options.rootPassword.empty()) {
    // etcd needs a root user before authentication can be enabled, so the order is fixed.
    // rootPassword_ is set only after both commands, because Etcdctl adds --user as soon as it is
    // non-empty.
    auto added = server->EtcdctlOk({"user", "add", "root:" + options.rootPassword, "--interactive=false"});
    if (!added) {
      return Error::Wrap(std::move(added).error(), "adding the etcd root user");
    }
    auto enabled = server->EtcdctlOk({"auth", "enable"});
    if (!enabled) {
      return Error::Wrap(std::move(enabled).error(), "enabling etcd authentication");
    }
    server->rootPassword_ = options.rootPassword;
  }
  return server;
}

Result<void> EtcdServer::Launch(const EtcdServerOptions& options, bool keepPorts) {
  if (!keepPorts) {
    clientPort_ = FreeLoopbackPort();
    peerPort_ = FreeLoopbackPort();
  }
  // Endpoint reads pki_ and clientPort_, so both must be set by now: pki_ decides between https
  // and http.
  const std::string clientUrl = Endpoint();
  const std::string peerUrl = "http://127.0.0.1:" + std::to_string(peerPort_);
  std::vector<std::string> argv = {FindProgram("etcd"),
                                   "--name=nerova-test",
                                   "--data-dir=" + dataDir_.string(),
                                   "--listen-client-urls=" + clientUrl,
                                   "--advertise-client-urls=" + clientUrl,
                                   "--listen-peer-urls=" + peerUrl,
                                   "--initial-advertise-peer-urls=" + peerUrl,
                                   "--initial-cluster=nerova-test=" + peerUrl,
                                   "--initial-cluster-state=new",
                                   "--initial-cluster-token=nerova-test",
                                   "--logger=zap",
                                   "--log-outputs=stderr"};
  if (pki_) {
    argv.push_back("--cert-file=" + pki_->serverCertFile.string());
    argv.push_back("--key-file=" + pki_->serverKeyFile.string());
    if (options.clientCertAuth) {
      argv.push_back("--client-cert-auth");
      argv.push_back("--trusted-ca-file=" + pki_->caCertFile.string());
    }
  }
  if (options.authTokenTtlSeconds > 0) {
    argv.push_back("--auth-token-ttl=" + std::to_string(options.authTokenTtlSeconds));
  }
  argv.insert(argv.end(), options.extraFlags.begin(), options.extraFlags.end());

  // Each start logs to a file of its own, so readiness is read from this start's lines.
  const std::string logName = launches_ == 0 ? "etcd.log" : "etcd-" + std::to_string(launches_) + ".log";
  // Failed attempts count too, so three launches write etcd.log, etcd-1.log and etcd-2.log.
  ++launches_;
  auto process = internal::ServerProcess::Start(argv, dir_ / logName);
  if (!process) {
    return std::move(process).error();
  }
  process_ = std::move(*process);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = ReadFileOrEmpty(process_->LogFile());
    // Either wording counts as ready. The log is checked before the process state, and a process
    // that has ended without such a line fails at once instead of using up the timeout.
    if (log.find("serving client traffic") != std::string::npos ||
        log.find("ready to serve client requests") != std::string::npos) {
      return Ok();
    }
    if (!process_->Running()) {
      return Error::New("etcd exited before serving clients:\n" + process_->LogTail());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Read before Stop, so the message ends with what etcd was doing when time ran out and not with
  // its shutdown lines.
  const std::string tail = process_->LogTail();
  process_->Stop();
  return Error::New("etcd did not serve clients within 30s:\n" + tail);
}

EtcdServer::~EtcdServer() {
  // etcd must have ended before its folder is removed, or it could still be writing there.
  Stop();
  if (dataDir_.string().starts_with("/dev/shm/")) {
    // The overload with an error code reports failure without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_, ignored);
  }
}

std::string EtcdServer::Endpoint() const {
  return std::string(pki_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(clientPort_);
}

Result<ProcessResult> EtcdServer::Etcdctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {FindProgram("etcdctl"), "--endpoints=" + Endpoint(), "--dial-timeout=5s",
                                   "--command-timeout=15s"};
  if (pki_) {
    argv.push_back("--cacert=" + pki_->caCertFile.string());
    argv.push_back("--cert=" + pki_->clientCertFile.string());
    argv.push_back("--key=" + pki_->clientKeyFile.string());
  }
  // The prefix matches both "--user=bob:pw" and a separate "--user" argument, so a test can act as
  // another user.
  const bool namesUser = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.starts_with("--user");
  });
  if (!rootPassword_.empty() && !namesUser) {
    argv.push_back("--user=root:" + rootPassword_);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = {"ETCDCTL_API=3"};
  // Longer than etcdctl's own 15 s limit, so a slow command normally ends with etcdctl's error and
  // not by being cut off.
  options.timeout = std::chrono::seconds(30);
  return RunProcess(argv, options);
}

Result<std::string> EtcdServer::EtcdctlOk(const std::vector<std::string>& args) const {
  auto run = Etcdctl(args);
  if (!run) {
    return std::move(run).error();
  }
  if (run->exitCode != 0) {
    return Error::New("etcdctl " + (args.empty() ? std::string() : args.front()) + " failed with code " +
                      std::to_string(run->exitCode) + ": " + run->err);
  }
  return run->out;
}

void EtcdServer::Pause() {
  if (process_) {
    process_->Pause();
  }
}

void EtcdServer::Resume() {
  if (process_) {
    process_->Resume();
  }
}

void EtcdServer::Stop() {
  if (process_) {
    process_->Stop();
  }
}

void EtcdServer::Kill() {
  if (process_) {
    process_->Signal(SIGKILL);
    // The killed child still has to be reaped, which Stop does; Restart can then reuse the port
    // and the folder.
    process_->Stop();
  }
}

Result<void> EtcdServer::Restart() {
  // The old process holds the data folder and the port, so it has to be gone before the new one
  // starts.
  Stop();
  process_.reset();
  // The client port may take a moment to be free again after a kill.
  Result<void> launched = Error::New("etcd was not restarted");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Unlike the loop in Start, this one keeps dataDir_ between attempts, because the stored data
    // is what a restart must bring back.
    launched = Launch(options_, /*keepPorts=*/true);
    if (launched) {
      return launched;
    }
    process_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return launched;
}

void SuiteEtcdServer::Start(const EtcdServerOptions& options) {
  if (!EtcdAvailable()) {
    return;
  }
  auto started = EtcdServer::Start(options);
  if (!started) {
    // ADD_FAILURE does not stop the run. server_ stays as it was, so after a failed first start
    // Get returns null.
    ADD_FAILURE() << "etcd did not start: " << started.error();
    return;
  }
  server_ = std::move(*started);
}

}  // namespace nerova::tests

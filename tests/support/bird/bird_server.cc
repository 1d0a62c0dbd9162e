/*
 * Plays both ends of the BIRD control socket for tests: a server that answers from a script, a
 * client that sends one query, and launchers for real daemons in their own network namespace. The
 * scripted server runs on one thread that accepts a connection, greets it and answers each query
 * line from a table shared with the test under a mutex. An eventfd wakes that thread out of its
 * waits when the server is destroyed. The launchers write or take a configuration, start the
 * processes, then poll them through the query client until the replies show they are ready.
 */
#include "tests/support/bird/bird_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace nerova::tests {
namespace {

using namespace std::chrono_literals;

// Binds a listening Unix stream socket at path. A failure is recorded as a test failure and does
// not stop the caller.
int Listen(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the array leaves the zeroed last byte as terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind fails if the path already exists, so a socket file left by an earlier run has to go
  // first.
  std::filesystem::remove(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
  }
  return fd;
}

int Connect(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends the whole text, looping over partial writes. If the peer has gone it gives up quietly, and
// MSG_NOSIGNAL turns the SIGPIPE that would end the test process into an error return.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A reply ends at the line whose code is followed by a space: "0000 " is final, while "1007-text"
// and a continuation line starting with a space are not.
bool IsFinal(std::string_view line) {
  return line.size() >= 5 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == ' ';
}

}  // namespace

ScriptedBirdServer::ScriptedBirdServer(std::filesystem::path socket, std::string welcome)
    : socket_(std::move(socket)), welcome_(std::move(welcome)) {
  // The socket listens and the eventfd exists before the thread starts, so Serve polls valid
  // descriptors and a client can connect as soon as the constructor returns.
  listenFd_ = Listen(socket_);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedBirdServer::~ScriptedBirdServer() {
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
  std::filesystem::remove(socket_);
}

void ScriptedBirdServer::Reply(const std::string& query, std::vector<ScriptLine> lines) {
  std::lock_guard lock(mu_);
  replies_[query] = std::move(lines);
}

std::vector<std::string> ScriptedBirdServer::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

// Serves one connection at a time; a second client waits in the listen backlog until the first one
// is done.
void ScriptedBirdServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd);
    ::close(fd);
  }
}

void ScriptedBirdServer::ServeConnection(int fd) {
  WriteAll(fd, welcome_ + "\n");
  std::string buffer;
  while (true) {
    size_t nl;
    // A read may hold part of a query or several, so bytes after the newline stay in the buffer
    // for the next round.
    while ((nl = buffer.find('\n')) == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string query = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    // The script is copied under the lock and played after its release, so a long pause blocks
    // neither Reply nor Queries.
    std::vector<ScriptLine> lines;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(query);
      auto it = replies_.find(query);
      if (it != replies_.end()) {
        lines = it->second;
      } else {
        // A query without a script gets an empty final line, so the client does not wait for more.
        lines = {{"0000 "}};
      }
    }
    // Lines without a pause between them go out in one write.
    std::string pending;
    for (const ScriptLine& line : lines) {
      // Text before a pause or close must reach the client first, so it is flushed here.
      if (line.delay > 0ms || line.close) {
        WriteAll(fd, pending);
        pending.clear();
      }
      if (line.delay > 0ms) {
        // The pause is a poll on the stop descriptor: a timeout means it has run its course, a
        // result above zero means the server is stopping.
        pollfd stop{stopFd_, POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(line.delay.count())) > 0) return;
      }
      // Closing comes before the line's own text is queued, so that text is never sent.
      if (line.close) return;
      pending += line.text;
      pending += '\n';
    }
    WriteAll(fd, pending);
  }
}

bool BirdDaemonsAvailable() { return !FindProgram("bird").empty() && !FindProgram("unshare").empty(); }

// Returns the reply with its codes and final line, but without the welcome. A connection that ends
// early, or no final line within about ten seconds, gives an error holding what had arrived.
Result<std::string> QueryBird(const std::filesystem::path& socket, const std::string& query) {
  int fd = Connect(socket);
  if (fd < 0) return Error::New("cannot connect to " + socket.string() + ": " + std::strerror(errno));
  std::string buffer, reply;
  bool greeted = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      // The first line is the server's welcome; the query goes out only after it.
      if (!greeted) {
        greeted = true;
        WriteAll(fd, query + "\n");
        continue;
      }
      reply += line + "\n";
      if (IsFinal(line)) {
        ::close(fd);
        return reply;
      }
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return Error::New("no whole reply to " + query + " from " + socket.string() + ": " + reply + buffer);
}

Result<std::unique_ptr<BirdDaemons>> BirdDaemons::Start(const std::filesystem::path& dir) {
  std::unique_ptr<BirdDaemons> daemons(new BirdDaemons(dir));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // daemon reads it.
  std::ofstream(dir / "a.conf") << R"(router id 127.0.0.1;
listen bgp address 127.0.0.1;
protocol device { scan time 1; }
protocol direct direct1 { interface "v0"; }
protocol static static1 {
  route 10.10.0.0/24 blackhole;
  route 10.20.0.0/24 via 192.168.50.2;
  route 10.30.0.0/24 unreachable;
}
protocol bgp Mesh_127_0_0_2 {
  local 127.0.0.1 as 64512; neighbor 127.0.0.2 as 64512;
  import all; export all; connect delay time 1; connect retry time 1;
}
)";
  std::ofstream(dir / "b.conf") << R"(router id 127.0.0.2;
listen bgp address 127.0.0.2;
protocol device { scan time 1; }
protocol static static1 {
  route 10.10.0.0/24 blackhole;
  route 10.40.0.0/24 via 192.168.50.3;
}
protocol bgp Node_127_0_0_1_port_179 {
  local 127.0.0.2 as 64512; neighbor 127.0.0.1 as 64512;
  import all; export all; passive on;
}
)";
  const std::string bird = FindProgram("bird");
  // Both daemons share one new namespace and peer over two loopback addresses, A connecting and B
  // passive. After -c, the shell takes the next arguments as $0 (the bird program) and $1 (dir).
  // The final wait keeps the shell alive while the daemons run in the background.
  const std::string script =
      "set -e; ip link set lo up; ip link add v0 type veth peer name v1; "
      "ip addr add 192.168.50.1/24 dev v0; ip link set v0 up; ip link set v1 up; "
      "\"$0\" -f -c \"$1/a.conf\" -s \"$1/a/bird.ctl\" -P \"$1/a/bird.pid\" & "
      "\"$0\" -f -c \"$1/b.conf\" -s \"$1/b/bird.ctl\" -P \"$1/b/bird.pid\" & wait";
  auto process = internal::ServerProcess::Start(
      {FindProgram("unshare"), "-n", "/bin/sh", "-c", script, bird, dir.string()}, dir / "bird.log");
  if (!process) return std::move(process).error();
  daemons->process_ = std::move(*process);
  // Both sessions up and B's own route at A: every later read sees the same tables.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!daemons->process_->Running()) break;
    auto a = QueryBird(dir / "a" / "bird.ctl", "show protocols");
    auto b = QueryBird(dir / "b" / "bird.ctl", "show protocols");
    auto routes = QueryBird(dir / "a" / "bird.ctl", "show route");
    if (a && b && routes && a->find("Established") != std::string::npos &&
        b->find("Established") != std::string::npos && routes->find("10.40.0.0/24") != std::string::npos &&
        routes->find("192.168.50.0/24") != std::string::npos) {
      return daemons;
    }
    last = a ? *a : a.error().Message();
    std::this_thread::sleep_for(100ms);
  }
  return Error::New("the bird daemons did not peer: " + last + "\n" + daemons->process_->LogTail());
}

BirdDaemons::~BirdDaemons() = default;

// Runs a single daemon on the caller's configuration, with bird6 for version 6 and bird for any
// other value. It is ready once "show status" reports it running; if the process exits first, the
// wait ends early with the log tail.
Result<std::unique_ptr<BirdDaemon>> BirdDaemon::Start(const std::filesystem::path& dir,
                                                      const std::filesystem::path& config, int ipVersion) {
  auto daemon = std::unique_ptr<BirdDaemon>(new BirdDaemon(dir));
  const std::string bird = FindProgram(ipVersion == 6 ? "bird6" : "bird");
  auto process = internal::ServerProcess::Start(
      {FindProgram("unshare"), "-n", "/bin/sh", "-c",
       "set -e; ip link set lo up; exec \"$0\" -f -c \"$1\" -s \"$2/bird.ctl\" -P \"$2/bird.pid\"", bird,
       config.string(), dir.string()},
      dir / "bird.log");
  if (!process) return std::move(process).error();
  daemon->process_ = std::move(*process);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline && daemon->process_->Running()) {
    auto status = QueryBird(daemon->Socket(), "show status");
    if (status && status->find("Daemon is up and running") != std::string::npos) {
      return daemon;
    }
    last = status ? *status : status.error().Message();
    std::this_thread::sleep_for(50ms);
  }
  return Error::New("the bird daemon did not start: " + last + "\n" + daemon->process_->LogTail());
}

BirdDaemon::~BirdDaemon() = default;

}  // namespace nerova::tests

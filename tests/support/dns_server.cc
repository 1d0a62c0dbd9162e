/*
 * Runs dnsmasq as a child process on a loopback port, with its records given as flags, and hands
 * the server out only once it has replied to a real UDP query. Start picks a port, builds the
 * command line, launches it through internal::ServerProcess and polls with Answers. A try that
 * brings no answer is stopped and repeated on another port, while the same DnsServer object is
 * kept, so port_ and process_ belong to the latest try. Members are destroyed in reverse order, so
 * process_ ends before dir_, which holds its log, goes away.
 */
#include "tests/support/dns_server.h"

#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nerova::tests {
namespace {

using namespace std::chrono_literals;

// Applies to each attempt, so a dnsmasq that runs but stays silent costs about 30 s over the three
// attempts.
constexpr auto kDnsStartTimeout = 10s;
constexpr int kDnsStartAttempts = 3;

// Sends one query for a name dnsmasq does not know and waits briefly for any answer.
bool Answers(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return false;
  }
  // Header: id 0x4e52, recursion desired, one question; then "ready.invalid" type A class IN.
  const unsigned char query[] = {0x4e, 0x52, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 5,    'r',  'e',  'a',  'd',  'y',  7,    'i',  'n',  'v',  'a',  'l',
                                 'i',  'd',  0,    0x00, 0x01, 0x00, 0x01};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool answered = false;
  if (sendto(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
      static_cast<ssize_t>(sizeof(query))) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Waiting up to 100 ms here also paces the loop in Start, which has no sleep of its own.
    if (poll(&p, 1, 100) == 1) {
      unsigned char buf[512];
      // A DNS header is 12 bytes long. The response code is not looked at, because a refusal
      // proves just as well that the server is up.
      answered = recv(fd, buf, sizeof(buf), 0) >= 12;
    }
  }
  close(fd);
  return answered;
}

// dnsmasq started by root changes to another user and group by default, which would also
// drop the kill-on-parent-exit setting; it keeps ours instead.
std::vector<std::string> SameUserFlags() {
  std::vector<std::string> flags;
  // An id without a passwd or group entry adds no flag, so the list holds between zero and two.
  if (const passwd* user = getpwuid(geteuid())) {
    flags.push_back(std::string("--user=") + user->pw_name);
  }
  if (const group* grp = getgrgid(getegid())) {
    flags.push_back(std::string("--group=") + grp->gr_name);
  }
  return flags;
}

}  // namespace

bool DnsmasqAvailable() { return !FindProgram("dnsmasq").empty(); }

std::string DnsServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

Result<std::unique_ptr<DnsServer>> DnsServer::Start(const DnsServerOptions& options) {
  const std::string dnsmasq = FindProgram("dnsmasq");
  if (dnsmasq.empty()) {
    return Error::New("dnsmasq is not installed");
  }
  std::unique_ptr<DnsServer> server(new DnsServer());
  std::string lastLog;
  for (int attempt = 0; attempt < kDnsStartAttempts; ++attempt) {
    // A port found free can be taken before dnsmasq binds it, so each attempt asks for a new one.
    server->port_ = FreeLoopbackPort();
    std::vector<std::string> argv = {dnsmasq,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--pid-file=",
                                     "--log-facility=-",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(server->port_)};
    for (std::string& flag : SameUserFlags()) {
      argv.push_back(std::move(flag));
    }
    for (const SrvHost& srv : options.srv) {
      // The port comes before priority and weight here: {"_a._tcp.x", "m1.x", 2379} gives
      // "--srv-host=_a._tcp.x,m1.x,2379,0,0".
      argv.push_back("--srv-host=" + srv.name + "," + srv.target + "," + std::to_string(srv.port) + "," +
                     std::to_string(srv.priority) + "," + std::to_string(srv.weight));
    }
    for (const HostRecord& host : options.hosts) {
      argv.push_back("--host-record=" + host.name + "," + host.address);
    }
    auto process = internal::ServerProcess::Start(argv, server->dir_ / "dnsmasq.log");
    if (!process) {
      return std::move(process).error();
    }
    server->process_ = std::move(*process);
    const auto deadline = std::chrono::steady_clock::now() + kDnsStartTimeout;
    while (server->process_->Running() && std::chrono::steady_clock::now() < deadline) {
      if (Answers(server->port_)) {
        return server;
      }
    }
    // Read now because the next attempt truncates the same log file.
    lastLog = server->process_->LogTail();
    server->process_->Stop();
  }
  return Error::New("dnsmasq did not answer queries:\n" + lastLog);
}

}  // namespace nerova::tests

#include "lib/health/listen.h"

#include "lib/health/health.h"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace nerova::health {
namespace {

// The address to bind for host: all interfaces (both families) for an empty host, an address
// as given, and a host name resolved first, its IPv4 address preferred.
Result<std::vector<std::string>> BindHosts(const std::string& host) {
  if (host.empty()) {
    return std::vector<std::string>{"::", "0.0.0.0"};
  }
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    return std::vector<std::string>{host};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Error::New(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof(text));
      v4.emplace_back(text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof(text));
      v6.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  if (v4.empty() && v6.empty()) {
    return Error::New(fmt::format("lookup {}: no address", host));
  }
  return std::vector<std::string>{v4.empty() ? v6.front() : v4.front()};
}

// A second descriptor of the server's newest socket. Shutting it down ends the server's
// accept loop even before that loop has begun, which the server's own stop cannot do; and,
// being ours, it cannot be closed and reused under us while the server closes its own.
class SocketHandle {
 public:
  ~SocketHandle() { Replace(-1); }
  void Replace(int fd) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  void Shutdown() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

 private:
  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
};

}  // namespace

std::string BindServer(httplib::Server& server, const std::string& host, int port) {
  const std::string address = ListenAddress(host, port);
  auto hosts = BindHosts(host);
  if (!hosts) {
    return fmt::format("listen tcp {}: {}", address, hosts.error().Message());
  }
  int err = 0;
  for (const std::string& h : *hosts) {
    errno = 0;
    if (server.bind_to_port(h, port)) {
      return "";
    }
    err = errno;
  }
  return fmt::format("listen tcp {}: bind: {}", address, err != 0 ? std::strerror(err) : "failed");
}

std::string ListenAndServe(httplib::Server& server, std::string_view host, int port, const Context& ctx) {
  ::signal(SIGPIPE, SIG_IGN);
  auto handle = std::make_shared<SocketHandle>();
  server.set_socket_options([handle](int fd) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    handle->Replace(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  });
  const std::string failure = BindServer(server, std::string(host), port);
  if (!failure.empty()) {
    return failure;
  }
  {
    const stdx::context::Registration stop = ctx.OnDone([&server, handle] {
      handle->Shutdown();
      server.stop();
    });
    server.listen_after_bind();
  }  // the registration is gone: no callback runs any more
  handle->Replace(-1);
  if (ctx.Done()) {
    return "http: Server closed";
  }
  return fmt::format("serving {} ended: accept failed", ListenAddress(host, port));
}

}  // namespace nerova::health

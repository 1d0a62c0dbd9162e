#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace nerova::tests {

namespace {

// The kernel's pick for a bind to port 0, in its ephemeral range.
uint16_t KernelPickedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    std::abort();
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    std::abort();
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// The lowest port of the kernel's ephemeral range (where client sockets get their ports).
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  return in >> low >> high ? low : 0;
}

// Claims port for this process among the test processes of the machine: an abstract Unix
// socket named after it, held until the process ends (nothing is left on disk).
bool ClaimForProcess(uint16_t port) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "nerova-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return false;
  }
  return true;  // fd stays open for the process's life
}

bool FreeNow(uint16_t port) {
  const int fd = HoldPort("127.0.0.1", port);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  // Below the ephemeral range, so no client socket of any process takes the port before the
  // server under test binds it, and claimed for this process, so no other test process picks it.
  static std::mutex mu;
  std::lock_guard lock(mu);
  static const int low = EphemeralLow();
  constexpr int kFirst = 10000;
  if (low <= kFirst + 1000) {
    return KernelPickedPort();
  }
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> in(kFirst, low - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(in(pick));
    if (ClaimForProcess(port) && FreeNow(port)) {
      return port;
    }
  }
  return KernelPickedPort();
}

int HoldPort(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v4);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr); inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v6);
  } else {
    return -1;
  }
  const int fd = socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace nerova::tests

#pragma once
// tests/support/dns_server.h: a dnsmasq nameserver on a loopback port serving fixed records.
//
//   NEROVA_REQUIRE_DNSMASQ();
//   auto dns = DnsServer::Start({.srv = {{"_etcd-client._tcp.nerova.test", "m1.nerova.test", 2379}},
//                                .hosts = {{"m1.nerova.test", "127.0.0.1"}}});
//   ASSERT_TRUE(dns) << dns.error();
//   resolver servers = {(*dns)->Address()};
//
// dnsmasq answers only from its command line: no upstream servers, no /etc/hosts, no
// configuration file. It runs in its own process group and is stopped with the object.

#include "lib/std/errors/errors.h"
#include "tests/support/etcd_server.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tests {

struct SrvHost {
  std::string name{};    // "_service._tcp.domain"
  std::string target{};  // a host name
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

struct HostRecord {
  std::string name{};
  std::string address{};  // IPv4 or IPv6
};

struct DnsServerOptions {
  std::vector<SrvHost> srv{};
  std::vector<HostRecord> hosts{};
};

class DnsServer {
 public:
  /// Starts dnsmasq and waits until it answers queries.
  static Result<std::unique_ptr<DnsServer>> Start(const DnsServerOptions& options);
  ~DnsServer() = default;

  uint16_t Port() const { return port_; }
  /// "127.0.0.1:<port>".
  std::string Address() const;

 private:
  DnsServer() = default;
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<internal::ServerProcess> process_;
};

/// Whether dnsmasq is installed.
bool DnsmasqAvailable();

}  // namespace nerova::tests

/// Skips the test when dnsmasq is missing; fails it instead under CI.
#define NEROVA_REQUIRE_DNSMASQ() NEROVA_REQUIRE(::nerova::tests::DnsmasqAvailable(), "dnsmasq", "dnsmasq")

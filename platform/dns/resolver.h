#pragma once
// platform/dns/resolver.h: DNS look-ups of SRV records and of a name's addresses.
//
//   auto resolver = NewCaresResolver({.servers = {"127.0.0.1:5353"}});
//   auto srv = (*resolver)->LookupSrv(ctx, "_etcd-client._tcp.example.com");
//   auto ips = (*resolver)->LookupIP(ctx, "m1.example.com");   // {"10.0.0.1", "fd00::1"}
//
// The resolver is an interface so tests and callers choose the nameserver; the c-ares one
// asks the servers it is given, or those of the system configuration when given none.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::dns {

struct SrvRecord {
  std::string target{};  // as the record names it, trailing dot included when present
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;

  bool operator==(const SrvRecord&) const = default;
};

/// DNS look-ups. Safe to use from several tasks at once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  /// The SRV records of name, in answer order; empty when the name does not exist or has
  /// no SRV record; an error when the look-up itself failed (timeout, refused, bad answer)
  /// or ctx ended (the error then wraps the context's).
  virtual Result<std::vector<SrvRecord>> LookupSrv(const Context& ctx, std::string_view name) = 0;
  /// The addresses of name's A records, then those of its AAAA records, each in its standard
  /// text form, in answer order; empty and errors as for LookupSrv.
  virtual Result<std::vector<std::string>> LookupIP(const Context& ctx, std::string_view name) = 0;
};
using ResolverPtr = std::unique_ptr<Resolver>;

struct CaresOptions {
  /// Nameservers as "address" or "address:port" ("[v6]:port" for IPv6); empty: the system's.
  std::vector<std::string> servers{};
  std::chrono::milliseconds timeout{2000};  // per try
  int tries = 2;
};

/// A resolver over c-ares; an error for a server entry c-ares cannot take.
Result<ResolverPtr> NewCaresResolver(const CaresOptions& options);

}  // namespace nerova::platform::dns

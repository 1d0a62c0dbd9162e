#pragma once
// platform/etcd/discovery.h: cluster endpoints from DNS SRV records.
//
//   auto resolver = NewCaresResolver({.servers = {"127.0.0.1:5353"}});
//   auto urls = DiscoverEndpoints(ctx, **resolver, "etcd-client", "example.com", "");
//   // "_etcd-client-ssl._tcp.example.com" gives https URLs; only when it has none,
//   // "_etcd-client._tcp.example.com" gives http URLs: {"https://m1.example.com:2379", ...}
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

namespace nerova::platform::etcd {

struct SrvRecord {
  std::string target{};  // as the record names it, trailing dot included when present
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;

  bool operator==(const SrvRecord&) const = default;
};

/// DNS SRV look-ups. Safe to use from several tasks at once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  /// The SRV records of name, in answer order; empty when the name does not exist or has
  /// no SRV record; an error when the look-up itself failed (timeout, refused, bad answer)
  /// or ctx ended (the error then wraps the context's).
  virtual Result<std::vector<SrvRecord>> LookupSrv(const Context& ctx, std::string_view name) = 0;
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

/// The endpoint URLs that domain's SRV records for service name: the https ones of
/// "_<service>-ssl<-suffix>._tcp.<domain>" or, when that set is empty, the http ones of
/// "_<service><-suffix>._tcp.<domain>" ("-suffix" only when serviceNameSuffix is not
/// empty), ordered by priority, then by weight, highest first; never a mix of the two
/// schemes, which no client accepts. Targets lose their trailing dot. Either set is enough;
/// no records at all give an empty list. An error only when nothing was found and a
/// look-up failed (both failures joined).
Result<std::vector<std::string>> DiscoverEndpoints(const Context& ctx, Resolver& resolver, std::string_view service,
                                                   std::string_view domain, std::string_view serviceNameSuffix);

}  // namespace nerova::platform::etcd

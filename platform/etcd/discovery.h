#pragma once
// platform/etcd/discovery.h: cluster endpoints from DNS SRV records.
//
//   auto resolver = NewCaresResolver({.servers = {"127.0.0.1:5353"}});
//   auto urls = DiscoverEndpoints(ctx, **resolver, "etcd-client", "example.com", "");
//   // "_etcd-client-ssl._tcp.example.com" gives https URLs; only when it has none,
//   // "_etcd-client._tcp.example.com" gives http URLs: {"https://m1.example.com:2379", ...}
//
// The resolver is platform/dns's, named here as well for the datastore client's callers.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/dns/resolver.h"

#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::etcd {

using dns::CaresOptions;
using dns::NewCaresResolver;
using dns::Resolver;
using dns::ResolverPtr;
using dns::SrvRecord;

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

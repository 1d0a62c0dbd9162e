#pragma once
// bench/route_resolver_updates.h: the updates that describe the route resolver benchmark's
// cluster (see route_resolver_workload.h for its shape), and the measure of the resolver's tries
// (route_resolver_trie.cc).

#include "lib/backend/api/syncer.h"

#include <string>

namespace nerova::tovak::calc {
class L3RouteResolver;
}  // namespace nerova::tovak::calc
namespace nerova::tovak::dispatcher {
class Dispatcher;
}  // namespace nerova::tovak::dispatcher

namespace nerova::bench::routeresolver {

/// "node-0007" for n = 7.
std::string NodeName(int n);
/// Pool p, VXLAN or (ipip) IP-in-IP, cross-subnet for even p and always for odd; NAT outgoing
/// for even p.
backend::api::Update PoolUpdate(int p, bool ipip = false);
/// Node n at its own address with the given prefix length, or at address when given, with its
/// VXLAN tunnel address in its first block.
backend::api::Update NodeUpdate(int n, int prefix = 24, std::string address = "");
/// Block b with its own and borrowed addresses, and one more borrowed when extra.
backend::api::Update BlockUpdate(int b, bool extra = false);

/// Registers localEndpoints on allUpdates as the graph does, hiding other hosts' endpoints
/// from it (compiled here, apart from the resolver).
void WireLocalEndpoints(tovak::dispatcher::Dispatcher& allUpdates, tovak::dispatcher::Dispatcher& localEndpoints,
                        const std::string& hostname);

/// Heap bytes a copy of the resolver's two tries takes, per stored route.
double TrieBytesPerRoute(const tovak::calc::L3RouteResolver& resolver);

}  // namespace nerova::bench::routeresolver

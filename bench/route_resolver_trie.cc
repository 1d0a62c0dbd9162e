/*
 * Rebuilds a resolver's IPv4 and IPv6 tries from their listed entries and divides the heap growth
 * by the number of entries.
 */
#include "bench/route_resolver_updates.h"

#include "lib/std/allocator/allocator.h"
#include "tovak/calc/routes/l3_route_resolver.h"


#include <utility>

namespace nerova::bench::routeresolver {
namespace {

size_t HeapInUse() { return nerova::stdx::allocator::HeapBytesInUse(); }

}  // namespace

double TrieBytesPerRoute(const tovak::calc::L3RouteResolver& resolver) {
  auto v4 = resolver.Trie().V4Trie().ToSlice();
  auto v6 = resolver.Trie().V6Trie().ToSlice();
  // Read after both slices exist, so their own storage stays out of the difference.
  const size_t before = HeapInUse();
  {
    tovak::ip::CIDRTrie<tovak::calc::RouteInfo> t4;
    tovak::ip::CIDRTrie<tovak::calc::RouteInfo> t6;
    for (auto& e : v4) {
      t4.Update(e.cidr, std::move(e.data));
    }
    for (auto& e : v6) {
      t6.Update(e.cidr, std::move(e.data));
    }
    // Must be read while t4 and t6 are still in scope, since their destructors release what is
    // being measured.
    const size_t after = HeapInUse();
    const size_t routes = v4.size() + v6.size();
    // No routes gives 0 instead of dividing by zero; 800 bytes over 3 IPv4 and 1 IPv6 routes gives
    // 200.
    return routes == 0 ? 0 : static_cast<double>(after - before) / static_cast<double>(routes);
  }
}

}  // namespace nerova::bench::routeresolver

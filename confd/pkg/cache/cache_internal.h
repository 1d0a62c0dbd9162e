#pragma once
// confd/pkg/cache/cache_internal.h: the global defaults, and the entries of a cache map under a
// list of prefixes (leading bytes) by the ordered index and by a full scan. Included only by
// confd/pkg/cache/*.cc, the folder's tests and its benchmark.

#include "confd/pkg/cache/client.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nerova::confd::cache::internal {

/// The keys that hold a default while nothing else sets them, with their default texts.
const std::vector<std::pair<std::string, std::string>>& GlobalDefaults();

/// The service ranges of a BGP configuration (all empty without one), in their order.
struct ServiceRanges {
  std::vector<std::string> cluster;
  std::vector<std::string> external;
  std::vector<std::string> loadBalancer;
};
ServiceRanges ServiceRangesOf(const api::BGPConfiguration* config);

/// Copies into out every entry of m whose key begins with one of prefixes, walking each
/// prefix's range of the ordered map.
void CopyByPrefixRange(const CacheMap& m, const std::vector<std::string>& prefixes,
                       std::map<std::string, std::string>& out);

/// The same result by comparing every entry with every prefix.
void CopyByPrefixScan(const CacheMap& m, const std::vector<std::string>& prefixes,
                      std::map<std::string, std::string>& out);

}  // namespace nerova::confd::cache::internal

#include "tovak/iputils/iputils.h"

#include "tovak/ip/addr.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <bitset>

namespace nerova::tovak::iputils {
namespace {

// The networks of one list, indexed by family and prefix length, so that "does some entry
// contain this network" costs one probe per prefix length in use rather than one test per
// entry.
class NetworkIndex {
 public:
  explicit NetworkIndex(const std::vector<ip::CIDR>& cidrs) {
    for (const ip::CIDR& cidr : cidrs) {
      networks_.insert(cidr);
      if (cidr.V4() != nullptr) {
        v4Prefixes_.set(cidr.Prefix());
      } else {
        v6Prefixes_.set(cidr.Prefix());
      }
    }
  }

  // Whether an indexed network of net's family with a prefix no longer than net's holds net's
  // network address.
  bool Covers(const ip::CIDR& net) const {
    if (const ip::V4CIDR* v4 = net.V4()) {
      for (unsigned prefix = 0; prefix <= v4->Prefix(); ++prefix) {
        if (v4Prefixes_.test(prefix) && networks_.contains(ip::CIDR(ip::V4CIDR(v4->Addr(), prefix)))) {
          return true;
        }
      }
      return false;
    }
    const ip::V6CIDR* v6 = net.V6();
    for (unsigned prefix = 0; prefix <= v6->Prefix(); ++prefix) {
      if (v6Prefixes_.test(prefix) && networks_.contains(ip::CIDR(ip::V6CIDR(v6->Addr(), prefix)))) {
        return true;
      }
    }
    return false;
  }

 private:
  absl::flat_hash_set<ip::CIDR> networks_;
  std::bitset<33> v4Prefixes_;
  std::bitset<129> v6Prefixes_;
};

std::vector<ip::CIDR> ParseAll(std::span<const std::string> texts) {
  std::vector<ip::CIDR> cidrs;
  cidrs.reserve(texts.size());
  for (const std::string& text : texts) {
    cidrs.push_back(ip::MustParseCIDROrIP(text));
  }
  return cidrs;
}

}  // namespace

// A pair meets when the shorter (or equal) network holds the other's network address, and the
// pair then gives the longer one. So the result is every entry of one list that some entry of
// the other covers; each side is checked against an index of the other.
std::vector<std::string> IntersectCIDRs(std::span<const std::string> first, std::span<const std::string> second) {
  std::vector<ip::CIDR> a = ParseAll(first);
  std::vector<ip::CIDR> b = ParseAll(second);
  if (a.empty() || b.empty()) {
    return {};
  }
  NetworkIndex indexA(a);
  NetworkIndex indexB(b);
  absl::flat_hash_set<ip::CIDR> found;
  for (const ip::CIDR& x : a) {
    if (indexB.Covers(x)) {
      found.insert(x);
    }
  }
  for (const ip::CIDR& y : b) {
    if (indexA.Covers(y)) {
      found.insert(y);
    }
  }
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const ip::CIDR& cidr : found) {
    out.push_back(cidr.String());
  }
  std::sort(out.begin(), out.end());
  return out;
}


}  // namespace nerova::tovak::iputils

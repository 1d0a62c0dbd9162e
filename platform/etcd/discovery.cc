/*
 * Turns two SRV look-ups into one list of endpoint URLs, asking for the second name only while the
 * first has yielded nothing. Each answer is sorted, its targets lose a trailing dot, and the URLs
 * take the scheme of the set they came from. Failed look-ups are put aside and become the result
 * only when no URL was found.
 */
#include "platform/etcd/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace nerova::platform::etcd {
namespace {

std::string TrimDot(std::string_view target) {
  if (target.ends_with('.')) {
    target.remove_suffix(1);
  }
  return std::string(target);
}

}  // namespace

Result<std::vector<std::string>> DiscoverEndpoints(const Context& ctx, Resolver& resolver, std::string_view service,
                                                   std::string_view domain, std::string_view serviceNameSuffix) {
  // The dash is part of the suffix: "blue" gives "_etcd-client-ssl-blue._tcp.example.com", and an
  // empty suffix leaves no dash behind.
  const std::string suffix = serviceNameSuffix.empty() ? "" : "-" + std::string(serviceNameSuffix);
  struct Set {
    std::string scheme;
    std::string name;
  };
  const Set sets[] = {
      {"https", fmt::format("_{}-ssl{}._tcp.{}", service, suffix, domain)},
      {"http", fmt::format("_{}{}._tcp.{}", service, suffix, domain)},
  };
  // The first set with records wins: a client speaks one scheme to every endpoint, so
  // https ones, when there are any, are not mixed with http ones.
  std::vector<std::string> urls;
  std::vector<Error> failures;
  for (const Set& set : sets) {
    if (!urls.empty()) {
      break;
    }
    auto records = resolver.LookupSrv(ctx, set.name);
    if (!records) {
      failures.push_back(std::move(records).error());
      continue;
    }
    std::stable_sort(records->begin(), records->end(), [](const SrvRecord& a, const SrvRecord& b) {
      return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    for (const SrvRecord& r : *records) {
      urls.push_back(fmt::format("{}://{}:{}", set.scheme, TrimDot(r.target), r.port));
    }
  }
  if (urls.empty() && !failures.empty()) {
    // One failure is enough to get here, even if the other look-up answered with an empty list.
    return failures.size() == 1 ? failures.front() : Error::Join(std::move(failures));
  }
  return urls;
}

}  // namespace nerova::platform::etcd

// vunda/pkg/discovery/discovery.cc: EndpointSlice discovery and the attempt tracker.

#include "vunda/pkg/discovery/discovery.h"

#include "lib/std/context/context.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace nerova::vunda::discovery {
namespace {

namespace log = platform::log;
namespace k8s = platform::k8s;

// How long an address counts as tried after it was last seen in the list.
constexpr std::chrono::seconds kTriedAddrTTL(300);

// Space-separated inside brackets, for log fields; an empty list gives "[]".
std::string Joined(const std::vector<Vunda>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    out += (i == 0 ? "" : " ") + addrs[i].String();
  }
  return out + "]";
}

// A URBG over the injected source, for std::shuffle.
struct Generator {
  using result_type = uint64_t;
  // std::shuffle scales its draws by these bounds, so the injected function must spread over all
  // 64 bits; a narrower source would skew the order.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }
  // A pointer, so that copies of this small object made during a shuffle keep drawing from the
  // same source. It must stay valid for the length of the call.
  std::function<uint64_t()>* next;
  result_type operator()() { return (*next)(); }
};

}  // namespace

std::string Vunda::String() const {
  std::string out = addr;
  if (addr.find(ip) == std::string::npos) {
    out += "," + ip;
  }
  if (nodeName) {
    out += "/" + *nodeName;
  }
  return out;
}

std::string Vunda::DedupeKey() const {
  // "<nil>" keeps an entry without a node apart from one whose node name is empty. The tracker
  // remembers tried instances under this key, so the same address on another node counts as
  // untried.
  return fmt::format("{}/{}/{}", addr, ip, nodeName ? *nodeName : std::string("<nil>"));
}

Discoverer Discoverer::New(DiscovererOptions options) {
  Discoverer d;
  if (!options.addrOverride.empty()) {
    d.addrOverrides_ = {std::move(options.addrOverride)};
  }
  d.k8sClient_ = std::move(options.kubeClient);
  d.inCluster_ = options.inClusterKubeClient;
  d.k8sNamespace_ = std::move(options.kubeServiceNamespace);
  d.k8sServiceName_ = std::move(options.kubeServiceName);
  d.nodeName_ = std::move(options.nodeName);
  d.random_ = std::move(options.randomGenerator);
  d.host_ = options.host;
  if (!d.random_) {
    // std::function needs a copyable callable, and the shared pointer makes its copies advance one
    // engine instead of repeating the same sequence.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    d.random_ = [engine] { return (*engine)(); };
  }
  return d;
}

void Discoverer::Shuffle(std::vector<Vunda>& list) { std::shuffle(list.begin(), list.end(), Generator{&random_}); }

// Tries the sources in order: a fixed override wins without contacting Kubernetes, no service name
// means an empty list and no error, and otherwise the service's EndpointSlices are read. Once a
// service is named, finding no ready endpoint is an error, so an empty success means that
// discovery isn't set up.
Result<std::vector<Vunda>> Discoverer::DiscoverVundaAddrs() {
  if (!addrOverrides_.empty()) {
    std::vector<Vunda> out;
    for (const std::string& addr : addrOverrides_) {
      out.push_back(Vunda{.addr = addr});
    }
    return out;
  }
  if (k8sServiceName_.empty()) {
    return std::vector<Vunda>{};
  }
  if (!k8sClient_) {
    if (!inCluster_) {
      return Error::New("failed to look up Vunda, no Kubernetes client available");
    }
    log::Info("Creating Kubernetes client for Vunda discovery...");
    auto config = winutils::BuildConfigFromFlags("", host_.env->Get("KUBECONFIG"), host_);
    if (!config) {
      log::WithField("error", config.error()).Error("Unable to create in-cluster Kubernetes config.");
      return std::move(config).error();
    }
    auto client = k8s::client::Clientset::New(*config);
    if (!client) {
      log::WithField("error", client.error()).Error("Unable to create Kubernetes client set.");
      return std::move(client).error();
    }
    // Kept in the member, so later discoveries reuse the client instead of building another.
    k8sClient_ = *client;
  }
  log::Info("(Re)discovering Vunda endpoints using the Kubernetes API...");
  auto slices = k8sClient_->EndpointSlices(k8sNamespace_)
                    .List(stdx::context::Context::Background(),
                          {.labelSelector = fmt::format("{}={}", k8s::discovery::kLabelServiceName, k8sServiceName_)});
  if (!slices) {
    log::WithField("error", slices.error()).Error("Unable to get Vunda service endpoints from Kubernetes.");
    return std::move(slices).error();
  }
  std::vector<Vunda> local;
  std::vector<Vunda> remote;
  for (const k8s::discovery::EndpointSlice& slice : slices->items.value_or(std::vector<k8s::discovery::EndpointSlice>{})) {
    // The port is looked up per slice: the first entry with the wanted name decides, and a slice
    // without it, or with port 0, is skipped with all its endpoints.
    std::optional<int32_t> port;
    for (const k8s::discovery::EndpointPort& entry : slice.ports.value_or(std::vector<k8s::discovery::EndpointPort>{})) {
      if (entry.name && *entry.name == k8sServicePortName_) {
        port = entry.port;
        break;
      }
    }
    if (!port || *port == 0) {
      continue;
    }
    for (const k8s::discovery::Endpoint& endpoint : slice.endpoints.value_or(std::vector<k8s::discovery::Endpoint>{})) {
      // Only an explicit false rules an endpoint out; an unset ready condition counts as ready.
      if (endpoint.conditions.ready && !*endpoint.conditions.ready) {
        continue;
      }
      for (const std::string& address : endpoint.addresses.value_or(std::vector<std::string>{})) {
        Vunda v;
        // A colon marks an IPv6 address, which needs brackets to keep its port apart: fd00::1 with
        // port 9000 becomes "[fd00::1]:9000".
        v.addr = address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, *port)
                                                        : fmt::format("{}:{}", address, *port);
        v.ip = address;
        v.nodeName = endpoint.nodeName;
        // An endpoint that names no node counts as remote.
        if (endpoint.nodeName && *endpoint.nodeName == nodeName_) {
          local.push_back(std::move(v));
        } else {
          remote.push_back(std::move(v));
        }
      }
    }
  }
  if (local.empty() && remote.empty()) {
    log::Error("Didn't find any ready Vunda instances.");
    return Error::New("missing Kubernetes service IP or port");
  }
  // The groups are shuffled separately and then joined, so instances on this node always come
  // first while the order within each group is random and spreads clients out.
  Shuffle(local);
  Shuffle(remote);
  std::vector<Vunda> out = local;
  out.insert(out.end(), remote.begin(), remote.end());
  log::Entry line = log::WithField("addresses", Joined(out));
  if (!nodeName_.empty()) {
    line = line.WithField("local", Joined(local)).WithField("remote", Joined(remote));
  }
  line.Info("Found ready Vunda addresses.");
  return out;
}

Result<std::vector<Vunda>> Discoverer::LoadVundaAddrs() {
  Result<std::vector<Vunda>> found = DiscoverVundaAddrs();
  if (found) {
    // Filters run in order, each on the list the previous one returned. The first failure stops
    // the chain and replaces the result with a wrapped error.
    for (const Filter& filter : filters_) {
      found = filter(std::move(found).value());
      if (!found) {
        found = Error::WithCause("vunda post-discovery filter failed: " + found.error().Message(), found.error());
        break;
      }
    }
  }
  // A failure empties the stored list as well, so addresses from an earlier success don't linger.
  allKnownAddrs_ = found ? *found : std::vector<Vunda>{};
  return found;
}

Result<std::vector<Vunda>> ConnectionAttemptTracker::RefreshAddrs() {
  if (!triedCache_) {
    // Set before the cache is read, so only the first call can be served from it. An empty cache
    // falls through to a reload, and every later call reloads.
    triedCache_ = true;
    std::vector<Vunda> cached = discoverer_.CachedVundaAddrs();
    if (!cached.empty()) {
      log::WithField("addrs", Joined(cached)).Debug("Using cached vunda addresses.");
      return cached;
    }
    log::Debug("Cache was empty.");
  }
  log::Debug("Reloading list of Vundas...");
  auto loaded = discoverer_.LoadVundaAddrs();
  if (!loaded) {
    return Error::WithCause("failed to reload list Vunda addresses: " + loaded.error().Message(), loaded.error());
  }
  log::WithField("addrs", Joined(*loaded)).Debug("New list of Vunda instances");
  return loaded;
}

void ConnectionAttemptTracker::RefreshAndGCLastSeen(const std::vector<Vunda>& addrs) {
  const auto now = clock_.Now();
  for (const Vunda& v : addrs) {
    // Only addresses already tried get a new time; the others must stay absent, since presence in
    // the map is what marks them as tried.
    if (auto it = triedAddrsLastSeen_.find(v.DedupeKey()); it != triedAddrsLastSeen_.end()) {
      it->second = now;
    }
  }
  for (auto it = triedAddrsLastSeen_.begin(); it != triedAddrsLastSeen_.end();) {
    // Listed addresses were refreshed just above, so only ones gone from the list can age out. One
    // last seen exactly 300 s ago stays; anything older is dropped and counts as untried if it
    // comes back.
    if (now - it->second > kTriedAddrTTL) {
      log::WithField("addr", it->first).Debug("Removing stale vunda address from last seen cache.");
      it = triedAddrsLastSeen_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns the first address not yet tried, which keeps the local-first order. With [a, b] and a
// tried it picks b; with both tried it forgets all and starts over with a. The list must not be
// empty, because front() is used in that last case.
Vunda ConnectionAttemptTracker::PickNextVunda(const std::vector<Vunda>& addrs) {
  for (const Vunda& v : addrs) {
    if (triedAddrsLastSeen_.contains(v.DedupeKey())) {
      log::WithField("key", v.DedupeKey()).Debug("Already tried this Vunda");
      continue;
    }
    return v;
  }
  log::Debug("No unused Vunda address found. Resetting.");
  triedAddrsLastSeen_.clear();
  return addrs.front();
}

Result<Vunda> ConnectionAttemptTracker::NextAddr() {
  NEROVA_TRY(std::vector<Vunda> addrs, RefreshAddrs());
  if (addrs.empty()) {
    // Throws Panic after the line is written; the list is never indexed.
    log::Panic("NextAddr() called but this cluster doesn't use Vunda?");
    return Error::New("NextAddr() called but this cluster doesn't use Vunda?");
  }
  RefreshAndGCLastSeen(addrs);
  Vunda next = PickNextVunda(addrs);
  // Recorded after the pick, so that when the pick cleared the map this address is its only entry
  // and the next call moves on to another. It counts as tried once handed out, whatever becomes of
  // the connection.
  triedAddrsLastSeen_[next.DedupeKey()] = clock_.Now();
  log::WithField("addr", next.String()).Debug("Next vunda to try.");
  return next;
}

}  // namespace nerova::vunda::discovery

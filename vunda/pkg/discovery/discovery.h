#pragma once
// vunda/pkg/discovery/discovery.h: where the fan-out cache servers are, and which to try next.
//
//   Vunda                     one server: the address to dial, the endpoint's IP, its node
//   Discoverer                a fixed address override, or the ready endpoints of the
//                             fan-out cache service's EndpointSlices, servers on this node first
//   ConnectionAttemptTracker  hands out the listed servers so that each is tried once before any
//                             is tried again
//
//   Discoverer discoverer = Discoverer::New({.inClusterKubeClient = true,
//                                            .kubeServiceNamespace = "kube-system",
//                                            .kubeServiceName = "nerova-vunda"});
//   NEROVA_TRY(std::vector<Vunda> addrs, discoverer.LoadVundaAddrs());
//   ConnectionAttemptTracker tracker(discoverer);
//   NEROVA_TRY(Vunda next, tracker.NextAddr());
//
// A Discoverer and its tracker are used by one task at a time; nothing here is locked.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "lib/winutils/winutils.h"
#include "platform/k8s/client/clientset.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace nerova::vunda::discovery {

/// The port name looked for in the service's EndpointSlices unless another is set.
inline constexpr char kDefaultPortName[] = "nerova-vunda";

/// One discovered server.
struct Vunda {
  /// The address to dial: host, colon, port; an IPv6 host in square brackets.
  std::string addr{};
  /// The endpoint's address as listed; empty for an override.
  std::string ip{};
  /// The node hosting the endpoint, when it names one.
  std::optional<std::string> nodeName{};

  /// addr, then "," and ip when addr does not contain ip, then "/" and the node name.
  std::string String() const;
  /// "addr/ip/node" with "<nil>" for no node: the server's identity in the tracker.
  std::string DedupeKey() const;

  bool operator==(const Vunda&) const = default;
};

/// A post-discovery filter: the list in, the list to use (or an error) out.
using Filter = std::function<Result<std::vector<Vunda>>(std::vector<Vunda>)>;

/// What the tracker reads.
class AddressLoader {
 public:
  virtual ~AddressLoader() = default;
  /// The result of the last load, without asking anything.
  virtual std::vector<Vunda> CachedVundaAddrs() const = 0;
  /// Discovers, filters and records the list.
  virtual Result<std::vector<Vunda>> LoadVundaAddrs() = 0;
};

/// How a Discoverer finds the servers; every member may be left out.
struct DiscovererOptions {
  /// When not empty, the only server: nothing is looked up.
  std::string addrOverride{};
  /// The Kubernetes client to list EndpointSlices with.
  std::shared_ptr<platform::k8s::client::Clientset> kubeClient{};
  /// Build a Kubernetes client from $KUBECONFIG (or the in-cluster configuration) when kubeClient
  /// is not set.
  bool inClusterKubeClient = false;
  /// The fan-out cache service's namespace and name; no name turns discovery off.
  std::string kubeServiceNamespace{};
  std::string kubeServiceName{};
  /// This node's name: servers on it are listed first.
  std::string nodeName{};
  /// The random source of the shuffle; by default one seeded from the system's entropy.
  std::function<uint64_t()> randomGenerator{};
  /// What building the Kubernetes client reads on the host (the environment, the service-account
  /// folder); the default is the process's.
  winutils::Host host{};
};

class Discoverer final : public AddressLoader {
 public:
  /// A discoverer of the default port name, set up as options says.
  static Discoverer New(DiscovererOptions options = {});

  /// True when there is an override or a service name.
  bool VundaEnabled() const { return !addrOverrides_.empty() || !k8sServiceName_.empty(); }
  void AddPostDiscoveryFilter(Filter filter) { filters_.push_back(std::move(filter)); }

  // AddressLoader
  std::vector<Vunda> CachedVundaAddrs() const override { return allKnownAddrs_; }
  Result<std::vector<Vunda>> LoadVundaAddrs() override;

 private:
  Discoverer() = default;
  Result<std::vector<Vunda>> DiscoverVundaAddrs();
  void Shuffle(std::vector<Vunda>& list);

  std::vector<std::string> addrOverrides_;
  std::string nodeName_;
  std::shared_ptr<platform::k8s::client::Clientset> k8sClient_;
  std::string k8sServiceName_;
  std::string k8sNamespace_;
  std::string k8sServicePortName_ = kDefaultPortName;
  bool inCluster_ = false;
  std::vector<Filter> filters_;
  std::vector<Vunda> allKnownAddrs_;
  std::function<uint64_t()> random_;
  winutils::Host host_;
};

/// Hands out the next server to try. Servers tried within the last 5 minutes are passed over
/// until every listed one has been tried; then the record is cleared and the first listed is
/// taken again.
class ConnectionAttemptTracker {
 public:
  /// loader and clock must outlive the tracker.
  explicit ConnectionAttemptTracker(AddressLoader& loader, stdx::clock::Clock& clock = stdx::clock::RealClock())
      : discoverer_(loader), clock_(clock) {}

  /// The first call uses the loader's cached list when it has one; every other call (and a
  /// first call with an empty cache) loads the list again. An empty list is a state that
  /// cannot occur (a client is built only when discovery is configured): it is logged at panic
  /// level.
  Result<Vunda> NextAddr();

 private:
  Result<std::vector<Vunda>> RefreshAddrs();
  void RefreshAndGCLastSeen(const std::vector<Vunda>& addrs);
  Vunda PickNextVunda(const std::vector<Vunda>& addrs);

  AddressLoader& discoverer_;
  stdx::clock::Clock& clock_;
  bool triedCache_ = false;
  std::map<std::string, stdx::clock::WallTime> triedAddrsLastSeen_;
};

/// NewConnAttemptTracker: the tracker over loader.
inline ConnectionAttemptTracker NewConnAttemptTracker(AddressLoader& loader) { return ConnectionAttemptTracker(loader); }

}  // namespace nerova::vunda::discovery

// The service index against a recomputation from scratch: seeded random sequences of slice
// updates (relabels among them), deletions and set activations over a small universe, after
// each of which every active set's counts equal those recounted from the stored slices and the
// emitted events, applied to a shadow set, equal its members.

#include "tovak/serviceindex/service_index.h"

#include "tests/support/log_capture.h"
#include "tovak/serviceindex/service_index_testing.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::serviceindex {
namespace {

namespace discovery = platform::k8s::discovery;
using testing::Port;

using Counts = absl::flat_hash_map<IPSetMember, uint64_t>;

// Draws every choice from one seeded generator and from very small pools, so that steps keep
// hitting the same slices, services and members. With two namespaces and four names there are at
// most eight slices.
class Universe {
 public:
  explicit Universe(uint32_t seed) : rng_(seed) {}

  // Pick(100) gives 0 to 99, so Chance(15) holds for 15 of the 100 values.
  bool Chance(size_t percent) { return Pick(100) < percent; }
  // n must be at least 1, because n - 1 would wrap around for 0.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& Of(const std::vector<T>& options) {
    return options[Pick(options.size())];
  }

  std::string Namespace() { return Of(namespaces_); }
  std::string SliceName() { return "s" + std::to_string(Pick(4)); }
  std::optional<std::string> ServiceLabel() {
    if (Chance(15)) {
      return std::nullopt;
    }
    return Of(services_);
  }
  // A set ID of one of the services' two kinds; IDs differ by service, as hashed IDs do.
  std::pair<std::string, std::string> IPSet() {
    std::string service = Namespace() + "/" + (Chance(15) ? "" : Of(services_));
    // The ID contains the whole service text, so one ID cannot stand for two services, which the
    // index treats as an internal fault.
    return {std::string(Chance(50) ? "svc:" : "svcnoport:") + service, service};
  }

  std::shared_ptr<const EndpointSlice> NewSlice(const std::string& ns, const std::string& name,
                                                const std::optional<std::string>& service) {
    // Zero to three endpoints with zero to three addresses each, drawn with repeats, so a single
    // slice can give the same member several times.
    std::vector<std::vector<std::string>> endpoints(Pick(4));
    for (auto& addresses : endpoints) {
      for (size_t i = Pick(4); i > 0; --i) {
        addresses.push_back(Of(addresses_));
      }
    }
    std::vector<discovery::EndpointPort> ports;
    for (size_t i = Pick(4); i > 0; --i) {
      ports.push_back(Of(ports_));
    }
    auto slice = testing::Slice(ns, name, service, endpoints, std::move(ports));
    if (Chance(10) && !slice->endpoints->empty()) {
      // The built slice is const and may not be changed, so the null list goes into a copy.
      auto copy = std::make_shared<EndpointSlice>(*slice);
      copy->endpoints->front().addresses.reset();  // a null address list
      return copy;
    }
    return slice;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> namespaces_ = {"a", "b"};
  std::vector<std::string> services_ = {"x", "y"};
  std::vector<std::string> addresses_ = {"10.0.0.1",    "10.0.0.2",  "::ffff:10.0.0.1", "10.0.0.2/32", "fd00::1",
                                         "fd00::2",     "10.9.0.0/30", "10.9.0.1/30",   "fd00::/120",  "not-an-ip",
                                         "10.0.0.3"};
  // Lower-case "udp" is not the exact text UDP and so counts as TCP. The entry without a number
  // gives nothing in sets with ports.
  std::vector<discovery::EndpointPort> ports_ = {Port(80), Port(80, "UDP"), Port(53, "SCTP"), Port(443, "udp"),
                                                 Port(8080, "TCP"), discovery::EndpointPort{.name = "every"}};
};

// Holds only the latest slices and the active sets, and no running counts that could drift. It
// shares ServiceNameOf and MembersFromEndpointSlice with the index, so the comparison tests the
// index's bookkeeping and not how a slice is expanded.
class Model {
 public:
  // Recounts set id of service from every stored slice of the service.
  Counts Recount(const std::string& id, const std::string& service) const {
    const bool includePorts = IPSetData{.id = id}.IncludePorts();
    Counts counts;
    for (const auto& [key, slice] : slices) {
      if (ServiceNameOf(*slice) != service) {
        continue;
      }
      for (const IPSetMember& m : MembersFromEndpointSlice(slice.get(), includePorts)) {
        // Repeats within one slice count too: an address listed twice with one numbered port gives
        // that member a count of 2.
        ++counts[m];
      }
    }
    return counts;
  }

  std::map<std::string, std::shared_ptr<const EndpointSlice>> slices;  // by "<namespace>/<name>"
  std::map<std::string, std::string> activeSets;                       // ID to service
};

void Check(const ServiceIndex& index, const testing::Recorder& events, const Model& model) {
  absl::flat_hash_set<std::string> services;
  for (const auto& [key, slice] : model.slices) {
    services.insert(ServiceNameOf(*slice));
  }
  // Slices are counted whether or not their service has an active set, since a later activation
  // fills from them.
  ASSERT_EQ(index.NumEndpointSlices(), model.slices.size());
  ASSERT_EQ(index.NumServicesWithSlices(), services.size());
  for (const auto& [id, service] : model.activeSets) {
    SCOPED_TRACE(id);
    const IPSetData* set = index.ActiveIPSet(id);
    // An active set must exist even when it has no members.
    ASSERT_NE(set, nullptr);
    Counts want = model.Recount(id, service);
    // The recount has no zero entries, so a member left behind with a count of 0 fails here as
    // well.
    ASSERT_EQ(set->memberToRefCount, want);
    absl::flat_hash_set<IPSetMember> members;
    for (const auto& [member, count] : want) {
      members.insert(member);
    }
    ASSERT_EQ(events.Shadow(id), members);
  }
  // The recorder drops a shadow once it is empty, so an entry for an inactive set means that
  // deactivation left a member without a removal event.
  for (const auto& [id, members] : events.Shadows()) {
    ASSERT_TRUE(model.activeSets.contains(id)) << "members left in inactive set " << id;
  }
  ASSERT_TRUE(events.Faults().empty()) << events.Faults().front();
}

TEST(ServiceIndexModel, IncrementalEqualsRecomputed) {
  // Each seed starts with a fresh index, model and recorder, and runs 1500 steps.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    tests::LogCapture logs;  // debug lines built, nothing printed
    Universe u(seed);
    Model model;
    ServiceIndex index;
    testing::Recorder events(index);
    for (int step = 0; step < 1500; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Of 100 values, 45 update a slice, 15 delete one, 22 activate a set and 18 deactivate one.
      const size_t op = u.Pick(100);
      if (op < 45) {
        const std::string ns = u.Namespace();
        const std::string name = u.SliceName();
        const std::string key = ns + "/" + name;
        std::optional<std::string> label = u.ServiceLabel();
        // Half the updates of a stored slice keep its service; the rest may relabel it.
        if (auto stored = model.slices.find(key); stored != model.slices.end() && u.Chance(50)) {
          const auto& labels = stored->second->metadata.labels;
          auto it = labels.find(discovery::kLabelServiceName);
          // A stored slice without the label stays without it, so this branch never moves a slice
          // to another service.
          label = it != labels.end() ? std::optional<std::string>(std::string(it->second)) : std::nullopt;
        }
        // The endpoints and ports are drawn anew even when the label is kept, so members come and
        // go within one service.
        auto slice = u.NewSlice(ns, name, label);
        model.slices[key] = slice;
        index.UpdateEndpointSlice(slice);
      } else if (op < 60) {
        const std::string ns = u.Namespace();
        const std::string name = u.SliceName();
        // The slice may not be stored; then neither the model nor the index may change.
        model.slices.erase(ns + "/" + name);
        index.DeleteEndpointSlice(name, ns, "KubernetesEndpointSlice");
      } else if (op < 82) {
        auto [id, service] = u.IPSet();
        // The set may be active already; activating it again must emit nothing and leave its
        // counts alone.
        model.activeSets[id] = service;
        index.UpdateIPSet(id, service);
      } else {
        auto [id, service] = u.IPSet();
        model.activeSets.erase(id);
        // An ID that is not active is ignored with a warning, which the log capture takes in.
        index.DeleteIPSet(id);
      }
      // Checking after every step lets the trace name the first seed and step at which index and
      // model differ.
      ASSERT_NO_FATAL_FAILURE(Check(index, events, model));
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::serviceindex

#pragma once
// tovak/serviceindex/service_index_testing.h: slices and an event recorder for the service
// index's tests. Included only by the folder's tests and benchmarks.
//
//   auto slice = testing::Slice("prod", "web-1", "web", {{"10.0.0.1"}}, {testing::Port(80)});
//   testing::Recorder events(index);        // "+svc:web 10.0.0.1,tcp:80" per added member
//   index.UpdateEndpointSlice(slice);

#include "platform/k8s/discovery/endpoint_slice.h"
#include "tovak/serviceindex/service_index.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::serviceindex::testing {

/// A port entry with a number and an optional protocol.
inline platform::k8s::discovery::EndpointPort Port(int32_t port, std::optional<std::string> protocol = std::nullopt) {
  return platform::k8s::discovery::EndpointPort{.protocol = std::move(protocol), .port = port};
}

/// A slice of namespaceName/name whose service-name label is service (none: no label), with
/// one endpoint per address list, each not ready, and ports.
inline std::shared_ptr<const EndpointSlice> Slice(const std::string& namespaceName, const std::string& name,
                                                  const std::optional<std::string>& service,
                                                  const std::vector<std::vector<std::string>>& endpoints,
                                                  std::vector<platform::k8s::discovery::EndpointPort> ports) {
  EndpointSlice slice;
  slice.metadata.name = name;
  slice.metadata.namespaceName = namespaceName;
  if (service) {
    slice.metadata.labels[platform::k8s::discovery::kLabelServiceName] = *service;
  }
  slice.addressType = std::string(platform::k8s::discovery::kAddressTypeIPv4);
  slice.endpoints.emplace();
  for (const auto& addresses : endpoints) {
    slice.endpoints->push_back(
        platform::k8s::discovery::Endpoint{.addresses = addresses, .conditions = {.ready = false, .serving = false}});
  }
  slice.ports = std::move(ports);
  return std::make_shared<const EndpointSlice>(std::move(slice));
}

/// Records the index's member events as "+<id> <member text>" and "-<id> <member text>", and
/// keeps a shadow of every set from them, noting protocol faults: an add of a present member,
/// a removal of an absent one.
class Recorder {
 public:
  explicit Recorder(ServiceIndex& index) {
    index.OnMemberAdded = [this](const std::string& id, const IPSetMember& m) {
      events_.push_back("+" + id + " " + m.ToProtobufFormat());
      if (!shadow_[id].insert(m).second) {
        faults_.push_back("added twice: " + events_.back());
      }
    };
    index.OnMemberRemoved = [this](const std::string& id, const IPSetMember& m) {
      events_.push_back("-" + id + " " + m.ToProtobufFormat());
      auto set = shadow_.find(id);
      if (set == shadow_.end() || set->second.erase(m) == 0) {
        faults_.push_back("removed while absent: " + events_.back());
      } else if (set->second.empty()) {
        shadow_.erase(set);
      }
    };
  }

  /// The events since the last Take.
  std::vector<std::string> Take() { return std::exchange(events_, {}); }
  /// The members of set id the events add up to.
  absl::flat_hash_set<IPSetMember> Shadow(const std::string& id) const {
    auto set = shadow_.find(id);
    return set != shadow_.end() ? set->second : absl::flat_hash_set<IPSetMember>{};
  }
  /// The sets with members.
  const absl::flat_hash_map<std::string, absl::flat_hash_set<IPSetMember>>& Shadows() const { return shadow_; }
  const std::vector<std::string>& Faults() const { return faults_; }

 private:
  std::vector<std::string> events_;
  absl::flat_hash_map<std::string, absl::flat_hash_set<IPSetMember>> shadow_;
  std::vector<std::string> faults_;
};

}  // namespace nerova::tovak::serviceindex::testing

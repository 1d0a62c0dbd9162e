#pragma once
// tovak/collector/flow_path_graph_testing.h: the pods of the flow path tests as the lookups
// cache and the collector's policy store learn them.

#include <memory>

namespace nerova::app_policy::policystore {
class PolicyStoreManager;
}  // namespace nerova::app_policy::policystore

namespace nerova::tovak::calc {
class LookupsCache;
}  // namespace nerova::tovak::calc

namespace nerova::tovak::collector {
class DataplaneInfoReader;
}  // namespace nerova::tovak::collector

namespace nerova::tovak::collector::testing {

inline constexpr const char* kPods[] = {"web-a1", "web-b2"};
inline constexpr const char* kPodIPs[] = {"10.0.0.1", "10.0.0.2"};
inline constexpr const char* kPublic = "203.0.113.10";
inline constexpr const char* kPrivate = "10.9.0.5";

/// Both pods' endpoint records, with where each egress policy of tier "default" stands in the
/// trace, as the lookups cache's mock data.
void SetPodEndpoints(calc::LookupsCache& caches);

/// The graph stream of the three policies and both pods, behind the dataplane info reader.
class GraphStream {
 public:
  GraphStream();
  ~GraphStream();
  GraphStream(const GraphStream&) = delete;
  GraphStream& operator=(const GraphStream&) = delete;

  /// The reader of the stream, for the collector (which starts it).
  std::shared_ptr<DataplaneInfoReader> Reader() const;
  /// Sends the stream and waits until store, fed by the collector, holds both pods.
  void FeedAndWait(app_policy::policystore::PolicyStoreManager& store);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nerova::tovak::collector::testing

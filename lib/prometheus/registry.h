#pragma once
// lib/prometheus/registry.h: the process's metrics registry and the shared summary objectives.
//
//   auto family = prometheus::ProcessRegistry().RegisterGauge(
//       {.name = "tovak_active_ipsets", .help = "Number of active IP sets."});
//   if (!family) log::Fatalf("Failed to register metric: %v", family.error());
//   ::prometheus::Gauge& active = (*family)->Add({});
//   auto summary = prometheus::ProcessRegistry().RegisterSummary({.name = ..., .help = ...});
//   (*summary)->Add({}, prometheus::DefaultSummaryObjectives()).Observe(0.2);
//
// A name is registered once: a second family under a name already taken fails (whatever its
// type or labels) and leaves the first as it was; families are never merged. A family may be
// removed, which frees its name. Refresh functions bring families up to date from outside
// figures (the process's own, say) before every scrape and every collection by a metrics
// server. Metrics are the prometheus-cpp types; the registry, its families and their metrics
// are safe from any thread. Inside nerova, prometheus:: names this folder: the library is
// ::prometheus.

#include "lib/std/errors/errors.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nerova::prometheus {

/// A family's name, its help text and the labels every metric of it carries.
struct FamilyOptions {
  std::string name;
  std::string help;
  std::map<std::string, std::string> constLabels{};
};

/// Quantile -> allowed absolute error for the agent's summaries: 0.5 -> 0.05, 0.9 -> 0.01,
/// 0.99 -> 0.001. Built once for the process.
const ::prometheus::Summary::Quantiles& DefaultSummaryObjectives();

/// A registry that refuses a name twice. Tests build their own; the process has one.
class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// The new family, owned by the registry; an error naming the metric when the name is
  /// taken or is not a valid metric name, or a constant label name is not valid.
  Result<::prometheus::Family<::prometheus::Counter>*> RegisterCounter(const FamilyOptions& options);
  Result<::prometheus::Family<::prometheus::Gauge>*> RegisterGauge(const FamilyOptions& options);
  Result<::prometheus::Family<::prometheus::Summary>*> RegisterSummary(const FamilyOptions& options);
  Result<::prometheus::Family<::prometheus::Histogram>*> RegisterHistogram(const FamilyOptions& options);

  /// Removes a family of this registry with its metrics; false when it holds no such family.
  /// Pointers to the family and its metrics are invalid afterwards.
  template <class T>
  bool Remove(const ::prometheus::Family<T>& family);

  /// fn runs before every scrape and collection, outside the registry's locks; the number
  /// returned takes it away again.
  uint64_t AddRefresh(std::function<void()> fn);
  void RemoveRefresh(uint64_t id);

  /// Everything registered, in the text exposition format (version 0.0.4), refreshed first.
  std::string Scrape() const;
  /// The registry for a metrics server to collect from; each collection refreshes first.
  std::shared_ptr<::prometheus::Collectable> Collectable() const { return collectable_; }

 private:
  class Refreshing;
  struct Refreshes {
    std::mutex mu;
    std::map<uint64_t, std::shared_ptr<const std::function<void()>>> fns;  // guarded by mu
    uint64_t next = 1;                                                     // guarded by mu
    void Run();
  };

  std::shared_ptr<::prometheus::Registry> registry_;
  std::shared_ptr<Refreshes> refreshes_;
  std::shared_ptr<::prometheus::Collectable> collectable_;
};

/// The process's registry, created on first use and never destroyed, with the process and
/// run-time collectors of collectors.h in it.
Registry& ProcessRegistry();

}  // namespace nerova::prometheus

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
// type or labels) and leaves the first as it was; families are never merged. Metrics are the
// prometheus-cpp types; the registry, its families and their metrics are safe from any
// thread. Inside nerova, prometheus:: names this folder: the library is ::prometheus.

#include "lib/std/errors/errors.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <map>
#include <memory>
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

  /// Everything registered, in the text exposition format (version 0.0.4).
  std::string Scrape() const;
  /// The registry for a metrics server to collect from.
  std::shared_ptr<::prometheus::Collectable> Collectable() const { return registry_; }

 private:
  std::shared_ptr<::prometheus::Registry> registry_;
};

/// The process's registry, created on first use and never destroyed.
Registry& ProcessRegistry();

}  // namespace nerova::prometheus

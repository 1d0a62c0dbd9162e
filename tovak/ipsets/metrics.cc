/*
 * A fixed list of metric families is registered one after another in the given registry, through
 * two small helpers and one direct call for the summary. The first failure returns its error at
 * once, and nothing here takes back the families registered before it. No handle to a series is
 * kept, so this code never changes a value after creating it.
 */
#include "tovak/ipsets/metrics.h"

#include <string>

namespace nerova::tovak::ipsets {

namespace {

// A plain gauge gets its one series without labels here, which makes it scrape as 0 from the
// start. With vector set, no series is added, so the family is registered but a scrape shows
// nothing of it.
Result<void> Gauge(prometheus::Registry& registry, std::string name, std::string help, bool vector) {
  NEROVA_TRY(auto* family, registry.RegisterGauge({.name = std::move(name), .help = std::move(help)}));
  if (!vector) {
    family->Add({});
  }
  return {};
}

// Follows Gauge's rule for series: "tovak_ipset_calls" shows "tovak_ipset_calls 0", while
// "tovak_iptables_lines_executed" stays out of the scrape.
Result<void> Counter(prometheus::Registry& registry, std::string name, std::string help, bool vector) {
  NEROVA_TRY(auto* family, registry.RegisterCounter({.name = std::move(name), .help = std::move(help)}));
  if (!vector) {
    family->Add({});
  }
  return {};
}

}  // namespace

Result<void> RegisterMetrics(prometheus::Registry& registry) {
  // The IP-set group.
  NEROVA_CHECK(Gauge(registry, "tovak_ipsets_nerova", "Number of active Nerova IP sets.", true));
  NEROVA_CHECK(Gauge(registry, "tovak_ipsets_total", "Total number of active IP sets.", false));
  NEROVA_CHECK(Counter(registry, "tovak_ipset_calls", "Number of ipset commands executed.", false));
  NEROVA_CHECK(Counter(registry, "tovak_ipset_errors", "Number of ipset command failures.", false));
  NEROVA_CHECK(Counter(registry, "tovak_ipset_lines_executed", "Number of ipset operations executed.", false));
  // Registered directly because adding a summary's series also takes its quantile objectives.
  NEROVA_TRY(auto* exec, registry.RegisterSummary({.name = "tovak_exec_time_micros",
                                                          .help = "Summary of time taken to fork/exec child processes"}));
  exec->Add({}, prometheus::DefaultSummaryObjectives());
  // The rule-table group.
  NEROVA_CHECK(Counter(registry, "tovak_iptables_restore_calls", "Number of iptables-restore calls.", false));
  NEROVA_CHECK(Counter(registry, "tovak_iptables_restore_errors", "Number of iptables-restore errors.", false));
  NEROVA_CHECK(Counter(registry, "tovak_iptables_save_calls", "Number of iptables-save calls.", false));
  NEROVA_CHECK(Counter(registry, "tovak_iptables_save_errors", "Number of iptables-save errors.", false));
  NEROVA_CHECK(Gauge(registry, "tovak_iptables_chains", "Number of active iptables chains.", true));
  NEROVA_CHECK(Gauge(registry, "tovak_iptables_rules", "Number of active iptables rules.", true));
  NEROVA_CHECK(Counter(registry, "tovak_iptables_lines_executed", "Number of iptables rule updates executed.", true));
  return {};
}

}  // namespace nerova::tovak::ipsets

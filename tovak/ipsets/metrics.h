#pragma once
// tovak/ipsets/metrics.h: the metrics of IP-set and rule-table programs that every agent
// process exposes. Nothing on this platform runs such programs, so the counters and gauges
// stay 0, the summary has no observations and the vectors have no series.
//
//   if (auto registered = ipsets::RegisterMetrics(prometheus::ProcessRegistry()); !registered) {
//     log::WithError(registered.error()).Fatal("Failed to register metrics");
//   }
//
// Called once at start-up, before the registry is first scraped.

#include "lib/prometheus/registry.h"
#include "lib/std/errors/errors.h"

namespace nerova::tovak::ipsets {

/// Registers the 13 metrics in registry: the IP-set group "tovak_ipsets_nerova" (gauge vector
/// by ip_version), "tovak_ipsets_total", "tovak_ipset_calls", "tovak_ipset_errors",
/// "tovak_ipset_lines_executed", "tovak_exec_time_micros" (a summary); then the rule-table
/// group "tovak_iptables_restore_calls", "tovak_iptables_restore_errors",
/// "tovak_iptables_save_calls", "tovak_iptables_save_errors", "tovak_iptables_chains" and
/// "tovak_iptables_rules" (gauge vectors by ip_version and table) and
/// "tovak_iptables_lines_executed" (a counter vector by ip_version and table). The first
/// registration that fails (a name already taken) stops it with that error.
Result<void> RegisterMetrics(prometheus::Registry& registry);

}  // namespace nerova::tovak::ipsets

#pragma once
// tovak/dataplane/dataplane.h: the agent's entry points into its dataplane on this platform.
//
//   StartDataplaneDriver        the Windows driver over the node's host networking, started
//   SupportsBPF                 always "BPF dataplane is not supported on Windows"
//   ConfigurePrometheusMetrics  drops the run-time and process collectors the agent's
//                               configuration does not want from the process registry
//
//   auto started = dataplane::StartDataplaneDriver(config, &health, onRestart, onFatal);
//   started.driver->SendMessage(event);        // started.processId: none, runs in process
//   dataplane::ConfigurePrometheusMetrics(config);   // before the metrics server starts
//
// The driver programs the node's simulated host, the state under NEROVA_SIM_ROOT that every
// node process shares; a host that cannot be opened is fatal.

#include "lib/health/health.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"
#include "tovak/config/config.h"
#include "tovak/dataplane/driver.h"
#include "tovak/dataplane/windows/policysets/static_rules.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace nerova::tovak::dataplane {

struct StartedDriver {
  std::unique_ptr<DataplaneDriver> driver;
  /// The driver's own process; always absent, the Windows driver runs in this one.
  std::optional<int64_t> processId{};
};

/// Where the driver's platform comes from; tests replace them.
struct StartOptions {
  const platform::os::Env* env = &platform::os::ProcessEnv();
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  /// Null: "static-rules.json" beside the executable.
  windows::policysets::StaticRulesReader* staticRules = nullptr;
};

/// The Windows driver built from configParams (IPv6 support, host name, the computed
/// encapsulation's VXLAN switch, VNI and port) reporting to healthAggregator (may be null),
/// started. The two callbacks are taken and never called: this driver neither restarts the
/// agent nor reports a fatal error through them.
StartedDriver StartDataplaneDriver(const config::Config& configParams, health::HealthAggregator* healthAggregator,
                                   std::function<void()> configChangedRestartCallback,
                                   std::function<void(Error)> fatalErrorCallback, const StartOptions& options = {});

/// "BPF dataplane is not supported on Windows".
Result<void> SupportsBPF();

/// Unregisters the run-time collector when PrometheusGoMetricsEnabled is off, and the process
/// collector when PrometheusProcessMetricsEnabled is off.
void ConfigurePrometheusMetrics(const config::Config& configParams);

}  // namespace nerova::tovak::dataplane

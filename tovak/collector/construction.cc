/*
 * Builds the collector from the agent's configuration, together with the flow log reporter that
 * feeds its output to the enabled destinations. The metrics are registered first, because New
 * takes the registered set and hands one half to the collector and the other to the aggregators.
 * New then asks for a reporter, which gets one dispatcher for each enabled destination and two
 * aggregators for each, one for allowed and one for denied flows. With no destination enabled
 * there is no reporter, and the collector is returned without one.
 */
#include "tovak/collector/construction.h"

#include "lib/health/health.h"
#include "lumivale/pkg/server/server.h"
#include "platform/log/log.h"
#include "tovak/collector/local/socket_reporter.h"
#include "tovak/collector/lumivale/reporter.h"
#include "tovak/collector/types/timeouts.h"
#include "tovak/config/config.h"

#include <chrono>
#include <utility>

namespace nerova::tovak::collector {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {
// These names serve both as dispatcher keys and as the destinations given to the aggregators, so
// both uses must stay on the same constants.
constexpr std::string_view kLumivale = "lumivale";
constexpr std::string_view kSocket = "socket";
}  // namespace

// Stops at the first error. If the aggregator's registration fails, the collector's metrics have
// already been registered and are not taken back here.
Result<FlowMetrics> RegisterFlowMetrics(prometheus::Registry& registry) {
  NEROVA_TRY(Metrics collector, RegisterMetrics(registry));
  NEROVA_TRY(flowlog::AggregatorMetrics aggregator, flowlog::RegisterAggregatorMetrics(registry));
  return FlowMetrics{.collector = collector, .aggregator = aggregator};
}

std::shared_ptr<flowlog::Aggregator> DefaultFlowAggregator(rules::RuleAction action, const config::Config& cfg,
                                                           const flowlog::AggregatorMetrics& metrics) {
  // A new aggregator on each call, never a shared one, since ForAction ties it to a single action.
  auto a = std::make_shared<flowlog::Aggregator>(metrics);
  a->IncludeLabels(true)
      .IncludePolicies(true)
      .IncludeService(true)
      .ForAction(action)
      .DisplayDebugTraceLogs(cfg.FlowLogsCollectorDebugTrace);
  return a;
}

// Tests the same two settings as NewFlowLogReporter, so each destination named here also has a
// dispatcher. A new destination has to be added in both places. With both enabled, the reporter
// ends up with four aggregators.
void ConfigureFlowAggregation(const config::Config& cfg, flowlog::FlowLogReporter& reporter,
                              const flowlog::AggregatorMetrics& metrics) {
  const auto attach = [&](std::string_view destination, std::string_view what) {
    log::Infof("Creating %s Aggregator for allowed", what);
    auto allowed = DefaultFlowAggregator(rules::RuleAction::kAllow, cfg, metrics);
    log::Infof("Adding Flow Logs Aggregator (allowed) for %s", what);
    // The list holds one destination only, so each destination aggregates its flows separately.
    reporter.AddAggregator(std::move(allowed), {std::string(destination)});
    log::Infof("Creating %s Aggregator for denied", what);
    auto denied = DefaultFlowAggregator(rules::RuleAction::kDeny, cfg, metrics);
    log::Infof("Adding Flow Logs Aggregator (denied) for %s", what);
    reporter.AddAggregator(std::move(denied), {std::string(destination)});
  };
  if (!cfg.FlowLogsLumivaleServer.empty()) {
    attach(kLumivale, "lumivale");
  }
  if (cfg.FlowLogsLocalReporterEnabled()) {
    attach(kSocket, "local socket");
  }
}

// Returns null when no destination is enabled, and the caller has to check for that.
std::shared_ptr<flowlog::FlowLogReporter> NewFlowLogReporter(const config::Config& cfg,
                                                             health::HealthAggregator* healthAggregator,
                                                             const flowlog::AggregatorMetrics& metrics,
                                                             stdx::clock::Clock& clock) {
  flowlog::Dispatchers dispatchers;
  if (!cfg.FlowLogsLumivaleServer.empty()) {
    log::Infof("Creating Flow Logs LumivaleReporter with address %v", cfg.FlowLogsLumivaleServer);
    auto reporter =
        lumivale::NewReporter(cfg.FlowLogsLumivaleServer, cfg.VundaCertFile, cfg.VundaKeyFile, cfg.VundaCAFile);
    // Creating this reporter can fail, for which the certificate, key and CA files are among the
    // inputs. The failure is fatal: the agent does not carry on with the remaining destinations.
    if (!reporter) {
      log::WithField("error", reporter.error()).Fatal("Failed to create Flow Logs LumivaleReporter.");
      return nullptr;  // a logger whose exit function returns
    }
    dispatchers.emplace(kLumivale, std::shared_ptr<types::Reporter>(std::move(*reporter)));
  }
  if (cfg.FlowLogsLocalReporterEnabled()) {
    log::Infof("Creating local Flow Logs Reporter with address %v",
               ::nerova::lumivale::server::SocketPath(::nerova::lumivale::server::SocketDir()));
    dispatchers.emplace(kSocket, std::make_shared<local::LocalSocketReporter>());
  }
  // Checked before the reporter is made, so one without any destination is never created.
  if (dispatchers.empty()) {
    return nullptr;
  }
  log::Info("Creating Flow Logs Reporter");
  auto reporter = flowlog::NewReporter(std::move(dispatchers), cfg.FlowLogsFlushInterval, healthAggregator, clock);
  // Aggregators are attached before the reporter is handed out, so no caller sees it without them.
  ConfigureFlowAggregation(cfg, *reporter, metrics);
  return reporter;
}

std::unique_ptr<Collector> New(const config::Config& cfg, calc::LookupsCache& luc,
                               health::HealthAggregator* healthAggregator, const FlowMetrics& metrics,
                               stdx::clock::Clock& clock) {
  const types::Timeouts timeouts = types::GetTimeouts(cfg.BPFConntrackTimeouts);
  // The three durations are fixed here and not read from cfg: sweeps run every second, a record is
  // first reported after 5 s and ages out after 10 s. Designated initializers must follow the
  // order in which Config declares its fields, so a new field has to be put in its place.
  Config config{
      .AgeTimeout = 10s,
      .InitialReportingDelay = 5s,
      .ExportingInterval = 1s,
      .EnableNetworkSets = true,
      .EnableServices = true,
      .PolicyEvaluationMode = cfg.FlowLogsPolicyEvaluationMode,
      .FlowLogsFlushInterval = cfg.FlowLogsFlushInterval,
      .IsBPFDataplane = cfg.BPFEnabled,
      .DisplayDebugTraceLogs = cfg.FlowLogsCollectorDebugTrace,
      .BPFConntrackTimeouts = timeouts,
      .PolicyStoreManager = nullptr,
  };
  // The config is moved from and must not be used below this line; what follows reads cfg instead.
  auto collector = NewCollector(luc, std::move(config), metrics.collector, clock);
  // Registered before the collector is returned, and so before the caller can start it, because
  // Start is what starts the registered reporters.
  if (auto reporter = NewFlowLogReporter(cfg, healthAggregator, metrics.aggregator, clock); reporter != nullptr) {
    collector->RegisterMetricsReporter(std::move(reporter));
  }
  return collector;
}

}  // namespace nerova::tovak::collector

/*
 * Builds the agent's parts in dependency order, joins them with queues and then gives the calling
 * thread to the shutdown monitor. Datastore updates travel from a syncer, remote or local, into a
 * de-duplicating buffer, through a validation filter into the calculation graph, and from there to
 * the dataplane connector and the optional policy sync and collector queues. Most parts are
 * function-level statics, which the detached threads and captureless lambdas can name without
 * capturing them. Configuration overrides must come before the first copy of the record, and the
 * list of graph outputs must be complete before the graph is built.
 */
#include "tovak/daemon/run.h"

#include "binder/binder.h"
#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"
#include "lib/backend/syncersv1/tovaksyncer/tovaksyncer.h"
#include "lib/debugserver/debugserver.h"
#include "lib/health/health.h"
#include "lib/logrusr/formatter.h"
#include "lib/logrusr/sensitive.h"
#include "lib/metricsserver/metricsserver.h"
#include "lib/prometheus/registry.h"
#include "lib/std/chans/select.h"
#include "lib/std/context/context.h"
#include "lib/std/sync/wait_group.h"
#include "lib/winutils/winutils.h"
#include "pkg/buildinfo/buildinfo.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tovak/calc/driver/async_calc_graph.h"
#include "tovak/calc/driver/stats_collector.h"
#include "tovak/calc/driver/validation_filter.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/calc/lookups/service_lookups_cache.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/collector/construction.h"
#include "tovak/config/config_internal.h"
#include "tovak/config/param.h"
#include "tovak/daemon/config_loop.h"
#include "tovak/daemon/connector.h"
#include "tovak/daemon/logging.h"
#include "tovak/daemon/shutdown.h"
#include "tovak/dataplane/dataplane.h"
#include "tovak/dataplane/external/reader.h"
#include "tovak/ipsets/metrics.h"
#include "tovak/labelindex/metrics.h"
#include "tovak/policysync/processor.h"
#include "tovak/policysync/server.h"
#include "tovak/statusrep/statusrep.h"
#include "tovak/usagerep/usagerep.h"
#include "vunda/pkg/syncclient/syncclient.h"

#include <prometheus/gauge.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#ifndef NEROVA_USAGE_REPORT_HOST
// A build may define the host itself; the value goes only into the usage reporter's base URL.
#define NEROVA_USAGE_REPORT_HOST ""
#endif

namespace nerova::tovak::daemon {

namespace chans = stdx::chans;
namespace log = platform::log;
using namespace std::chrono_literals;
using Duration = stdx::clock::Duration;

BuildInfo ResolveBuildInfo(const BuildInfo& built, const BuildInfo& given) {
  // The choice is for the whole record, so fields of the two are never mixed: with built {"",
  // "monday", "abc"} and given {"v1", "", ""} the result is given, with its empty date and
  // revision.
  if (built.version.empty() && !given.version.empty()) {
    return given;
  }
  return built;
}

void SimulateDataRace(std::atomic<int64_t>& counter) {
  // All three threads can load 5 and each store 6, so three increments count as one. The accesses
  // are atomic, so updates get lost without the behaviour being undefined.
  for (int i = 0; i < 3; ++i) {
    std::thread([&counter] {
      for (;;) {
        const int64_t seen = counter.load(std::memory_order_relaxed);
        std::this_thread::sleep_for(1ms);
        counter.store(seen + 1, std::memory_order_relaxed);
      }
    }).detach();
  }
}

std::string ConfigText(const config::Config& config) {
  std::string out = "&{";
  bool first = true;
  for (const config::internal::FieldInfo& field : config::internal::Fields()) {
    // A field without a getter is skipped before the separator is written, so it leaves no double
    // space behind.
    if (field.get == nullptr) {
      continue;
    }
    if (!first) {
      out.push_back(' ');
    }
    first = false;
    out += field.name;
    out.push_back(':');
    // The decision rests on the field's name, and the value of a sensitive field is not even read.
    // Two fields might give "&{LogLevel:info Token:<redacted>}".
    out += logrusr::IsSensitiveParam(field.name) ? std::string("<redacted>")
                                                 : config::FormatValue(field.get(config));
  }
  out.push_back('}');
  return out;
}

namespace {

// Every component's metrics, registered once with the process registry.
struct AgentMetrics {
  // The designated initializers in RegisterAgentMetrics must follow the order of these fields, as
  // C++ requires.
  calc::CalcGraphMetrics calcGraph;
  calc::StatsCollectorMetrics statsCollector;
  calc::LookupsCacheMetrics lookupsCache;
  collector::FlowMetrics flows;
};

// Unwraps a registration result. The fatal line ends the process, so the dereference below is
// reached only with a value present.
template <class T>
T MustRegister(Result<T> registered) {
  if (!registered) {
    log::Fatalf("Failed to register metric: %v", registered.error().Message());
  }
  return std::move(*registered);
}

AgentMetrics RegisterAgentMetrics() {
  prometheus::Registry& registry = prometheus::ProcessRegistry();
  RegisterLogMetrics();
  AgentMetrics metrics{
      .calcGraph = MustRegister(calc::RegisterCalcGraphMetrics(registry)),
      .statsCollector = MustRegister(calc::RegisterStatsCollectorMetrics(registry)),
      .lookupsCache = MustRegister(calc::RegisterLookupsCacheMetrics(registry)),
      .flows = MustRegister(collector::RegisterFlowMetrics(registry)),
  };
  (void)MustRegister(labelindex::RegisterMetrics(registry));
  // Checked in place because there is no value to keep from this registration.
  if (auto registered = ipsets::RegisterMetrics(registry); !registered) {
    log::Fatalf("Failed to register metric: %v", registered.error().Message());
  }
  return metrics;
}

// A report into the failure queue within 30 s, then the panic that says the process outlived
// it: the driver's callbacks.
void ReportAndAwaitShutdown(const FailureReportQueue& failures, const std::string& reason,
                            const std::string& timeoutMessage) {
  // One 30 s budget covers both the send and the wait after it: a report that takes 10 s to be
  // received leaves 20 s for the process to end.
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 30s);
  if (!failures.Send(reason, ctx)) {
    cancel();
    log::Panic(timeoutMessage);
  }
  (void)chans::Select().Done(ctx).Wait();
  // Reached only when the context has run out while the process is still alive; in an orderly
  // shutdown the process exits during the wait above.
  cancel();
  log::Panic("Graceful shutdown took too long");
}

// The fan-out cache start's deadline: the fatal line once it passes before a connection.
class VundaStartWatch {
 public:
  // Releases the watchdog for good: connected_ is never set back to false.
  void Connected() {
    std::lock_guard lock(mu_);
    connected_ = true;
    cv_.notify_all();
  }
  // Keeps only the latest error, for the fatal line. It notifies nobody, because the waiter's
  // condition depends on connected_ alone.
  void Failed(const Error& err) {
    std::lock_guard lock(mu_);
    lastError_ = err;
  }
  // Blocks its thread until connected_ is set or the deadline passes. The predicate is checked
  // under the lock before waiting, so a connection made before this call is not missed, and a
  // spurious wake-up does not end the wait.
  void GiveUpAt(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, deadline, [this] { return connected_; })) {
      return;
    }
    // The fallback text serves the case where the first attempt is still hanging at the deadline,
    // so that no error has been recorded yet.
    const Error err = lastError_.value_or(Error::New("no connection to Vunda within 30s"));
    // Released before logging so that the connecting thread is not held up in Failed or Connected
    // meanwhile.
    lock.unlock();
    log::WithField("error", err).Fatal("Failed to connect to Vunda, giving up after timeout");
  }

 private:
  // Guards connected_ and lastError_, which the connecting thread writes and the watchdog thread
  // reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::optional<Error> lastError_;
};

}  // namespace

void Run(const std::string& configFile, const std::string& version, const std::string& buildDate,
         const std::string& gitRevision) {
  // Before any thread starts, so every thread inherits the mask the shutdown monitor needs.
  BlockShutdownSignals();
  // 1-2: early logging, the build this is.
  logrusr::ConfigureEarlyLoggingFromEnv("tovak");
  const BuildInfo build = ResolveBuildInfo(
      {.version = std::string(pkg::buildinfo::Version()),
       .buildDate = std::string(pkg::buildinfo::BuildDate()),
       .gitRevision = std::string(pkg::buildinfo::GitRevision())},
      {.version = version, .buildDate = buildDate, .gitRevision = gitRevision});
  // Kept as a reusable entry: the same build fields are logged again with the loaded
  // configuration.
  const log::Entry buildInfoLogCxt = log::WithFields({{"version", build.version},
                                                      {"builddate", build.buildDate},
                                                      {"gitcommit", build.gitRevision},
                                                      {"GOMAXPROCS", RuntimeProcessors()}});
  buildInfoLogCxt.Info("Tovak starting up");
  static const AgentMetrics metrics = RegisterAgentMetrics();

  // 3: health.
  static health::HealthAggregator healthAggregator;
  RegisterStartupReporter(healthAggregator);
  const platform::os::Env& env = platform::os::ProcessEnv();
  log::WithFields({{"KUBERNETES_SERVICE_HOST", env.Get("KUBERNETES_SERVICE_HOST")},
                   {"KUBERNETES_SERVICE_PORT", env.Get("KUBERNETES_SERVICE_PORT")}})
      .Info("Kubernetes server override env vars.");
  log::Info("Loading configuration...");

  // 4-10: the configuration, logging, tuning.
  static LoadedConfig loaded = LoadConfiguration(configFile, healthAggregator);
  // A reference into loaded, not a copy, so the adjustments below change the one record that later
  // components copy or read.
  config::Config& configParams = loaded.config;
  ConfigureLogging(configParams);
  // Logged after ConfigureLogging, so the configured logging applies to it, but before the tuning
  // and overrides below. The text therefore shows NFTablesEnabled as loaded, not as forced a few
  // lines later.
  buildInfoLogCxt.WithField("config", log::Literal{ConfigText(configParams)}).Info("Successfully loaded configuration.");
  CheckClientCount(loaded.clientsCreated);
  TuneRuntime(configParams, env, ProcessRuntimeSettings());
  ApplyBPFOverrides(configParams, [] { return dataplane::SupportsBPF(); });
  // Must precede the copies handed to the driver, the connector and the graph, and the usage
  // report's static items, or they would disagree about this setting.
  configParams.NFTablesEnabled = false;
  // Set before health is served and before the later components receive the aggregator.
  health::SetGlobalTimeoutOverrides(configParams.HealthTimeoutOverrides);
  healthAggregator.ServeHTTP(configParams.HealthEnabled, configParams.HealthHost,
                             static_cast<int>(configParams.HealthPort));

  // 11: flow collection.
  static std::unique_ptr<calc::LookupsCache> lookupsCache;
  static std::unique_ptr<collector::Collector> flowCollector;
  // Either destination for flow logs is enough to need the collector. With neither, both pointers
  // stay null: later steps test flowCollector, and the graph is handed a null lookups cache.
  if (!configParams.FlowLogsLumivaleServer.empty() || configParams.FlowLogsLocalReporterEnabled()) {
    lookupsCache = calc::NewLookupsCache(metrics.lookupsCache);
    flowCollector = collector::New(configParams, *lookupsCache, &healthAggregator, metrics.flows);
  }

  // 12: the firewall rule for the metrics port.
  winutils::MaybeConfigureWindowsFirewallRules(configParams.WindowsManageFirewallRules,
                                               configParams.PrometheusMetricsEnabled,
                                               static_cast<int>(configParams.PrometheusMetricsPort));

  // 13: debug hooks.
  if (configParams.DebugPanicAfter > Duration::zero()) {
    const Duration delay = configParams.DebugPanicAfter;
    log::WithField("delay", delay).Warn("DebugPanicAfter is set, will panic after delay!");
    std::thread([delay] {
      std::this_thread::sleep_for(delay);
      log::Panic("Panicking because config told me to!");
    }).detach();
  }
  if (configParams.DebugSimulateDataRace) {
    log::Warn("DebugSimulateDataRace is set, will start some racing goroutines!");
    // Static because the racing threads are detached, loop for ever and hold a reference to it.
    static std::atomic<int64_t> racingCounter{0};
    SimulateDataRace(racingCounter);
  }
  static std::unique_ptr<debugserver::DebugServer> debugServer;
  // Port 0 means no debug server.
  if (configParams.DebugPort != 0) {
    debugServer = debugserver::StartDebugPprofServer(Context::Background(), configParams.DebugHost,
                                                     static_cast<int>(configParams.DebugPort));
  }

  // 14-16: the failure queue and the dataplane driver.
  const FailureReportQueue failureReportChan = FailureReportQueue::Make(0);
  // The queue handle is captured by value, so the callback does not depend on a local of Run.
  auto configChangedRestartCallback = [failureReportChan] {
    ReportAndAwaitShutdown(failureReportChan, std::string(kReasonConfigChanged),
                           "Graceful shutdown failed: timed out reporting config change");
  };
  auto fatalErrorCallback = [failureReportChan](Error err) {
    log::WithField("error", err).Error("Shutting down due to fatal error");
    ReportAndAwaitShutdown(failureReportChan, "fatal error",
                           "Graceful shutdown failed: timed out reporting fatal error");
  };
  // The driver gets its own copy of the configuration, so this must stay below all the overrides.
  // Its callbacks may report from here on, which is why the failure queue is made first.
  static std::shared_ptr<dataplane::DataplaneDriver> dpDriver =
      dataplane::StartDataplaneDriver(configParams.Copy(), &healthAggregator, configChangedRestartCallback,
                                      fatalErrorCallback)
          .driver;
  healthAggregator.Report(kStartupReporter, {.live = true, .ready = true});
  log::Info("Connect to the dataplane driver.");

  // 17: the connector.
  chans::Channel<config::RawMap> configUpdChan;
  // Room for one element lets a configuration update wait until the usage reporter, created much
  // later, reads it. With usage reporting off the channel stays default-constructed and no
  // reporter is made.
  if (configParams.UsageReportingEnabled) {
    configUpdChan = chans::Channel<config::RawMap>::Make(1);
  }
  static DataplaneConnector* connector = new DataplaneConnector(
      configParams.Copy(), configUpdChan, loaded.backendClient, loaded.v3Client, dpDriver, failureReportChan);
  // The connector's queue is the first output; policy sync and the collector may add theirs below.
  // The graph receives the list when it is constructed, so an output added after that point would
  // get no events.
  std::vector<Channel<calc::Event>> calcGraphOutputs{connector->ToDataplane};

  // 18: policy sync.
  static std::unique_ptr<policysync::Processor> policySyncProcessor;
  static std::unique_ptr<policysync::UIDAllocator> policySyncUIDs;
  static std::unique_ptr<policysync::Server> policySyncServer;
  static std::unique_ptr<binder::Binder> policySyncBinder;
  if (configParams.IsLeader() && !configParams.PolicySyncPathPrefix.empty()) {
    log::WithField("policySyncPathPrefix", configParams.PolicySyncPathPrefix)
        .Info("Policy sync API enabled.  Creating the policy sync server.");
    // An unbuffered queue: the processor has to be running before the graph starts, or the graph's
    // first event for it would find no receiver. Run starts the processor ahead of the graph for
    // this reason.
    const auto toPolicySync = Channel<calc::Event>::Make(0);
    policySyncProcessor = policysync::NewProcessor(toPolicySync);
    policySyncUIDs = policysync::NewUIDAllocator();
    policySyncServer = policysync::NewServer(
        policySyncProcessor->JoinUpdates(),
        flowCollector ? flowCollector->ReportingChannel() : policysync::StatsChannel{},
        [] { return policySyncUIDs->NextUID(); });
    policySyncBinder = binder::NewBinder({.searchPath = configParams.PolicySyncPathPrefix});
    policySyncServer->RegisterGrpc(policySyncBinder->Server());
    calcGraphOutputs.push_back(toPolicySync);
  }

  // 19: the collector's reader of the dataplane's view.
  if (flowCollector) {
    // An exact, case-sensitive match; other values add neither the reader nor its graph output.
    if (configParams.FlowLogsPolicyEvaluationMode == "Continuous") {
      const auto dataplaneInfo = Channel<calc::Event>::Make(0);
      flowCollector->SetDataplaneInfoReader(dataplane::external::NewDataplaneInfoReader(dataplaneInfo));
      log::Info("DataplaneInfoReader added to collector");
      calcGraphOutputs.push_back(dataplaneInfo);
    }
    // Started after the reader is attached. A collector that was configured but cannot start ends
    // the agent instead of leaving it without flow logs.
    if (auto started = flowCollector->Start(); !started) {
      log::WithField("error", started.error()).Panic("Stats collector did not start.");
    }
  }

  // 20-23: the syncer, into the de-duplicating buffer.
  static auto dedupeBuffer = std::make_shared<backend::syncersv1::dedupebuffer::DedupeBuffer>();
  static std::unique_ptr<backend::api::Syncer> localSyncer;
  static std::unique_ptr<vunda::syncclient::SyncerClient> vundaClient;
  if (loaded.discoverer && loaded.discoverer->VundaEnabled()) {
    log::Info("Connecting to Vunda.");
    vundaClient = vunda::syncclient::SyncerClient::New(
        *loaded.discoverer, build.version, configParams.TovakHostname,
        "Revision: " + build.gitRevision + "; Build date: " + build.buildDate, *dedupeBuffer,
        vunda::syncclient::Options{.readTimeout = configParams.VundaReadTimeout,
                                   .writeTimeout = configParams.VundaWriteTimeout,
                                   .keyFile = configParams.VundaKeyFile,
                                   .certFile = configParams.VundaCertFile,
                                   .caFile = configParams.VundaCAFile,
                                   .serverCN = configParams.VundaCN,
                                   .serverURISAN = configParams.VundaURISAN});
    log::WithField("syncer", "vunda").Info("Created Syncer");
    // One start can take minutes against a server that accepts and never answers (each of its
    // attempts waits for the read timeout), so the 30 s bound is kept by a watchdog as well as
    // checked after each failed start.
    static VundaStartWatch watch;
    // The steady clock keeps the 30 s bound unaffected by changes to the wall clock.
    const auto firstAttempt = std::chrono::steady_clock::now();
    std::thread([firstAttempt] { watch.GiveUpAt(firstAttempt + 30s); }).detach();
    // If each attempt fails after 2 s, attempts start at 0, 3, 6 and so on up to 27 s. The tenth
    // fails at 29 s and passes the check below, and the watchdog then ends the process at 30 s.
    for (int attempt = 1;; ++attempt) {
      if (attempt > 1) {
        log::Info("Sleeping before Vunda connection retry...");
        std::this_thread::sleep_for(1s);
      }
      log::Info("Starting the Vunda connection...");
      auto started = vundaClient->Start(Context::Background());
      if (started) {
        // Must come directly after success, or the watchdog would still end a connected agent at
        // the deadline.
        watch.Connected();
        log::Infof("Connected to Vunda on attempt %d", attempt);
        break;
      }
      log::WithField("error", started.error()).Error("Failed to connect to Vunda.");
      watch.Failed(started.error());
      // Only readiness drops while retries go on; the agent still counts as live. Readiness
      // returns after the loop.
      healthAggregator.Report(kStartupReporter, {.live = true, .ready = false});
      if (std::chrono::steady_clock::now() - firstAttempt > 30s) {
        log::WithField("error", started.error()).Fatal("Failed to connect to Vunda, giving up after timeout");
      }
    }
    healthAggregator.Report(kStartupReporter, {.live = true, .ready = true});
    // Once the connection has been up, its end is not retried here: this thread waits for it and
    // reports it to the shutdown monitor as a failure.
    std::thread([failureReportChan] {
      vundaClient->Finished().Wait();
      (void)failureReportChan.Send("Connection to Vunda failed");
    }).detach();
  } else {
    localSyncer = backend::syncersv1::tovaksyncer::New(loaded.backendClient, configParams.DatastoreConfig().spec,
                                                       dedupeBuffer, configParams.IsLeader());
    log::WithField("syncer", "local").Info("Created Syncer");
    log::Info("Starting the datastore Syncer");
    localSyncer->Start();
  }

  // 24-25: the calculation graph and its statistics.
  static const config::Config graphConfig = configParams.Copy();
  static std::unique_ptr<calc::AsyncCalcGraph> asyncCalcGraph =
      calc::NewAsyncCalcGraph({.config = &graphConfig,
                               .outputChannels = calcGraphOutputs,
                               .healthAggregator = &healthAggregator,
                               .lookupsCache = lookupsCache.get(),
                               .metrics = metrics.calcGraph});
  static std::unique_ptr<calc::StatsCollector> statsCollector;
  static std::unique_ptr<usagerep::UsageReporter> usageReporter;
  if (configParams.UsageReportingEnabled) {
    // Statistics pass through a one-element input queue to a relay thread, which offers the newest
    // to the reporter over an unbuffered queue. The graph's side thus does not wait for a reporter
    // busy sending a report.
    const auto statsChanIn = chans::Channel<calc::StatsUpdate>::Make(1);
    const auto statsChanOut = chans::Channel<calc::StatsUpdate>::Make(0);
    statsCollector = std::make_unique<calc::StatsCollector>(
        [statsChanIn](const calc::StatsUpdate& stats) -> Result<void> {
          (void)statsChanIn.Send(stats);
          return Ok();
        },
        metrics.statsCollector);
    std::thread([statsChanIn, statsChanOut] {
      // Holds at most one update, the newest. If A, B and C arrive while the reporter is busy,
      // each replaces the one before and the reporter receives only C.
      std::optional<calc::StatsUpdate> pending;
      for (;;) {
        chans::Select select;
        select.Recv(statsChanIn, [&](std::optional<calc::StatsUpdate> stats) {
          if (stats) {
            log::WithField("stats", *stats).Debug("Buffer: stats update received");
            pending = std::move(stats);
          }
        });
        // The send case is offered only while something is pending. Without this check the
        // optional would be dereferenced empty, so with nothing pending the select waits for input
        // alone.
        if (pending) {
          select.Send(statsChanOut, *pending, [&](bool) {
            log::Debug("Buffer: stats update sent");
            // Clearing it after delivery keeps the same update from being sent twice.
            pending.reset();
          });
        }
        select.Wait();
      }
    }).detach();
    usageReporter = std::make_unique<usagerep::UsageReporter>(usagerep::UsageReporterOptions{
        .staticItems = {.KubernetesVersion = loaded.k8sVersion, .NFTablesEnabled = configParams.NFTablesEnabled},
        .interval = configParams.UsageReportingIntervalSecs,
        .statsUpdateC = statsChanOut,
        .configUpdateC = configUpdChan,
        .initialDelay = configParams.UsageReportingInitialDelaySecs,
        .baseURL = usagerep::UsageCheckBaseURL(NEROVA_USAGE_REPORT_HOST),
        .httpClient = std::make_shared<usagerep::CurlHttpClient>(5s),
        .buildVersion = build.version,
        .gitRevision = build.gitRevision});
    std::thread([] { usageReporter->PeriodicallyReportUsage(Context::Background()); }).detach();
  } else {
    // The collector is created even without usage reporting, because it also carries its own
    // metrics; the updates themselves are dropped.
    statsCollector = std::make_unique<calc::StatsCollector>([](const calc::StatsUpdate&) -> Result<void> { return Ok(); },
                                                            metrics.statsCollector);
  }
  // Registered before the graph starts, so that the statistics cover events from the first one on.
  statsCollector->RegisterWith(asyncCalcGraph->Graph());

  // 26: the validation filter in front of the graph.
  static calc::ValidationFilter validationFilter(asyncCalcGraph.get(), graphConfig);

  // 27-28: endpoint statuses.
  static std::unique_ptr<statusrep::EndpointStatusReporter> statusReporter;
  if (configParams.EndpointReportingEnabled) {
    // The reporter is given this delay and 180 times it: a delay of 1 s yields 180 s as the last
    // argument.
    const Duration delay = configParams.EndpointReportingDelaySecs;
    log::WithField("delay", delay).Info("Endpoint status reporting enabled, starting status reporter");
    const auto endpointStatuses = chans::Channel<StatusMessage>::Make(10);
    // The consumer is added before connector->Start, so it is in place when status messages begin
    // to flow.
    connector->AddStatusConsumer(endpointStatuses);
    statusReporter = statusrep::NewEndpointStatusReporter(configParams.TovakHostname, configParams.OpenstackRegion,
                                                          endpointStatuses, loaded.backendClient, delay, delay * 180);
    statusReporter->Start();
  }
  if (!configParams.EndpointStatusPathPrefix.empty()) {
    log::WithField("os", "windows")
        .Info("EndpointStatusPathPrefix is currently unsupported on Windows. Ignoring config...");
  }

  // 29-30: the connector, then policy sync.
  connector->Start();
  std::vector<RemoteStopQueue> remoteStopQueues;
  if (policySyncServer) {
    log::WithField("policySyncPathPrefix", configParams.PolicySyncPathPrefix)
        .Info("Policy sync API enabled.  Starting the policy sync server.");
    policySyncProcessor->Start();
    // The binder's stop queue goes to the shutdown monitor through remoteStopQueues. Without
    // policy sync that list stays empty.
    const auto binderStop = RemoteStopQueue::Make(0);
    std::thread([binderStop] { policySyncBinder->SearchAndBind(binderStop); }).detach();
    remoteStopQueues.push_back(binderStop);
  }

  // 31-33: the configuration first, then whatever the graph sends.
  (void)connector->ToDataplane.Send(calc::MakeEvent(configParams.ToConfigUpdate()));
  // The last link from syncer to graph: this thread drains the buffer into the filter for as long
  // as the process runs.
  std::thread([] { dedupeBuffer->SendToSinkForever(validationFilter); }).detach();
  asyncCalcGraph->Start();
  log::Info("Started the processing graph");

  // 34: metrics.
  if (configParams.PrometheusMetricsEnabled) {
    log::Info("Prometheus metrics enabled.");
    auto hostGauge = prometheus::ProcessRegistry().RegisterGauge(
        {.name = "tovak_host",
         .help = "Configured Tovak hostname (as a label), typically used in grouping/aggregating stats; the label "
                 "defaults to the hostname of the host but can be overridden by configuration. The value of the "
                 "gauge is always set to 1.",
         .constLabels = {{"host", configParams.TovakHostname}}});
    if (!hostGauge) {
      log::Fatalf("Failed to register metric: %v", hostGauge.error().Message());
    }
    (*hostGauge)->Add({}).Set(1);
    dataplane::ConfigurePrometheusMetrics(configParams);
    const auto gatherer = prometheus::ProcessRegistry().Collectable();
    // Either file name alone selects HTTPS, so a half-configured pair does not fall back to plain
    // HTTP.
    if (!configParams.PrometheusMetricsKeyFile.empty() || !configParams.PrometheusMetricsCertFile.empty()) {
      log::Info("Trying to start metrics https server.");
      // Host, port and file names are captured by value, which keeps the detached thread
      // independent of the configuration record.
      std::thread([gatherer, host = configParams.PrometheusMetricsHost,
                   port = static_cast<int>(configParams.PrometheusMetricsPort),
                   tls = metricsserver::TLSFiles{.certFile = configParams.PrometheusMetricsCertFile,
                                                 .keyFile = configParams.PrometheusMetricsKeyFile,
                                                 .clientAuth = configParams.PrometheusMetricsClientAuth,
                                                 .caFile = configParams.PrometheusMetricsCAFile}] {
        if (auto served = metricsserver::ServePrometheusMetricsHTTPS(Context::Background(), gatherer, host, port, tls);
            !served) {
          // A metrics server that fails is only logged; the agent carries on without it.
          log::WithField("error", served.error()).Error("Error starting metrics https server.");
        }
      }).detach();
    } else {
      log::Info("Starting metrics http server.");
      std::thread([gatherer, host = configParams.PrometheusMetricsHost,
                   port = static_cast<int>(configParams.PrometheusMetricsPort)] {
        metricsserver::ServePrometheusMetricsHTTP(Context::Background(), gatherer, host, port);
      }).detach();
    }
  }

  // 35: the shutdown monitor on this task.
  MonitorAndManageShutdown(failureReportChan, remoteStopQueues);
}

}  // namespace nerova::tovak::daemon

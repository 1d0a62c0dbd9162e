/*
 * Brings up the Windows driver on the host state the environment points to and returns the two as
 * one object. The host is opened first, the driver is built on interfaces taken from it and
 * started, and a wrapper then owns both and passes messages straight through in either direction.
 * That order matters in reverse at the end, when the driver has to go before the host. Trimming
 * the metrics collectors is independent of this and acts on process-wide state.
 */
#include "tovak/dataplane/dataplane.h"

#include "lib/prometheus/collectors.h"
#include "platform/hns/simulator.h"
#include "platform/log/log.h"
#include "tovak/dataplane/windows/win_dataplane.h"

#include <utility>

namespace nerova::tovak::dataplane {

namespace log = platform::log;

namespace {

// The driver with the simulated host it programs, which must outlive it.
class HostedDriver final : public DataplaneDriver {
 public:
  HostedDriver(std::unique_ptr<platform::hns::SimulatedHns> host, std::unique_ptr<windows::WindowsDataplane> driver)
      : host_(std::move(host)), driver_(std::move(driver)) {}
  // Ends the driver explicitly while host_ is still alive, so the order does not rest on how the
  // fields are declared.
  ~HostedDriver() override { driver_.reset(); }

  Result<pb::FromDataplane> RecvMessage() override { return driver_->RecvMessage(); }
  Result<void> SendMessage(const calc::Event& message) override { return driver_->SendMessage(message); }

 private:
  // Declared before driver_: members are destroyed in reverse order, which also keeps the host
  // until last.
  std::unique_ptr<platform::hns::SimulatedHns> host_;
  std::unique_ptr<windows::WindowsDataplane> driver_;
};

}  // namespace

StartedDriver StartDataplaneDriver(const config::Config& configParams, health::HealthAggregator* healthAggregator,
                                   std::function<void()> configChangedRestartCallback,
                                   std::function<void(Error)> fatalErrorCallback, const StartOptions& options) {
  (void)configChangedRestartCallback;
  (void)fatalErrorCallback;
  log::Info("Using Windows dataplane driver.");
  // env and clock are dereferenced unchecked here, so options must carry non-null pointers for
  // both.
  auto host = platform::hns::SimulatedHns::OpenFromEnv(*options.env, *options.clock);
  if (!host) {
    log::WithError(host.error()).Fatal("Failed to open the host networking service");
    // Reached only if the fatal log call returns; the caller then gets a null driver.
    return {};
  }
  auto driver = windows::NewWinDataplaneDriver(windows::Config{.IPv6Enabled = configParams.Ipv6Support,
                                                               .HealthAggregator = healthAggregator,
                                                               .MaxIPSetSize = 0,
                                                               .Hostname = configParams.TovakHostname,
                                                               .VXLANEnabled = configParams.Encapsulation.VXLANEnabled,
                                                               .VXLANID = configParams.VXLANVNI,
                                                               .VXLANPort = configParams.VXLANPort},
                                               windows::Platform{.hns = (*host)->GetHns(),
                                                                 .hcn = (*host)->GetHcn(),
                                                                 .host = (*host)->Host(),
                                                                 .clock = *options.clock,
                                                                 .env = *options.env,
                                                                 .staticRules = options.staticRules});
  // Starting before wrapping is fine: moving the unique_ptrs transfers ownership but leaves the
  // host and driver objects at the same addresses.
  driver->Start();
  return StartedDriver{.driver = std::make_unique<HostedDriver>(std::move(*host), std::move(driver)),
                       .processId = std::nullopt};
}

Result<void> SupportsBPF() { return Error::New("BPF dataplane is not supported on Windows"); }

// Works through the four switch pairs. Both on returns early with nothing removed; run-time off
// and process on removes only the run-time collector; run-time on and process off skips both first
// branches and removes only the process collector; both off removes the two in turn.
void ConfigurePrometheusMetrics(const config::Config& configParams) {
  if (!configParams.PrometheusGoMetricsEnabled) {
    log::Info("Discarding run-time metrics");
    prometheus::RuntimeCollector().Unregister();
  } else if (configParams.PrometheusProcessMetricsEnabled) {
    log::Info("Including run-time and process metrics");
    return;
  }
  if (!configParams.PrometheusProcessMetricsEnabled) {
    log::Info("Discarding process metrics");
    prometheus::ProcessCollector().Unregister();
  }
}

}  // namespace nerova::tovak::dataplane

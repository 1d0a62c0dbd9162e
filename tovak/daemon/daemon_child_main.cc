// tovak/daemon/daemon_child_main.cc: a program the daemon's tests run as a child process.
//
//   daemon_child logging [lines]   resolves the configuration from the TOVAK_ environment,
//                                  configures logging, logs an info and a debug line (and
//                                  <lines> lines of 2 KB when given), then a flushed last line
//                                  and exits 0
//
//   daemon_child configloop <file>  runs the configuration loop on a clock that moves on by
//                                  itself, then the client-count check, and prints
//                                  "loaded clients=<n>"; with NEROVA_TEST_FAIL_POOL_LISTS=<n>
//                                  the first n IP pool lists fail
//
// Like the agent, it blocks SIGTERM, SIGINT and SIGHUP before any thread starts.

#include "lib/logrusr/formatter.h"
#include "lib/backend/api/forwarding_client_testing.h"
#include "lib/backend/model/resource.h"
#include "lib/health/health.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tovak/config/config.h"
#include "tovak/config/load.h"
#include "tovak/daemon/config_loop.h"
#include "tovak/daemon/logging.h"
#include "tovak/daemon/shutdown.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace log = nerova::platform::log;
namespace config = nerova::tovak::config;
namespace daemon = nerova::tovak::daemon;

config::Config ConfigFromEnvironment() {
  config::Config cfg = config::New();
  auto changed = cfg.UpdateFrom(config::LoadConfigFromEnvironment(nerova::platform::os::ProcessEnv().Environ()),
                                config::Source::kEnvironmentVariable);
  if (!changed) {
    std::fprintf(stderr, "bad environment: %s\n", changed.error().Message().c_str());
    std::_Exit(3);
  }
  return cfg;
}

int Logging(int lines) {
  nerova::logrusr::ConfigureEarlyLoggingFromEnv("tovak");
  daemon::RegisterLogMetrics();
  daemon::ConfigureLogging(ConfigFromEnvironment());
  log::Info("An info line");
  log::Debug("A debug line");
  const std::string filler(2048, 'x');
  for (int i = 0; i < lines; ++i) {
    log::WithField("n", i).Info(filler);
  }
  log::WithField("__flush__", true).Info("Last line");
  std::_Exit(0);
}

namespace api = nerova::backend::api;
namespace model = nerova::backend::model;
using nerova::Context;
using nerova::Result;

// A backend whose first IP pool lists fail.
class FailingPoolLists final : public api::ForwardingClient {
 public:
  FailingPoolLists(api::ClientSharedPtr inner, std::shared_ptr<std::atomic<int>> failures)
      : ForwardingClient(std::move(inner)), failures_(std::move(failures)) {}
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    const auto* resources = list.Get<model::ResourceListOptions>();
    if (resources != nullptr && resources->kind == model::kKindIPPool && failures_->fetch_sub(1) > 0) {
      return nerova::Error::New("injected pool list failure");
    }
    return inner_->List(ctx, list, revision);
  }

 private:
  std::shared_ptr<std::atomic<int>> failures_;
};

int ConfigLoop(const std::string& file) {
  nerova::logrusr::ConfigureEarlyLoggingFromEnv("tovak");
  static nerova::stdx::clock::FakeClock clock;
  std::thread([] {
    for (;;) {
      clock.WaitForTimers(1);
      clock.Advance(std::chrono::seconds(1));
    }
  }).detach();
  static nerova::health::HealthAggregator health(clock);
  daemon::RegisterStartupReporter(health);
  daemon::ConfigLoopSeams seams{.clock = &clock};
  const std::string failures = nerova::platform::os::ProcessEnv().Get("NEROVA_TEST_FAIL_POOL_LISTS");
  if (!failures.empty()) {
    auto left = std::make_shared<std::atomic<int>>(std::atoi(failures.c_str()));
    seams.wrapBackend = [left](api::ClientSharedPtr inner) -> api::ClientSharedPtr {
      return std::make_shared<FailingPoolLists>(std::move(inner), left);
    };
  }
  daemon::LoadedConfig loaded = daemon::LoadConfiguration(file, health, seams);
  daemon::CheckClientCount(loaded.clientsCreated);
  log::WithField("__flush__", true).Infof("loaded clients=%d", loaded.clientsCreated);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  daemon::BlockShutdownSignals();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "logging") {
    return Logging(argc > 2 ? std::atoi(argv[2]) : 0);
  }
  if (mode == "configloop" && argc > 2) {
    return ConfigLoop(argv[2]);
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}

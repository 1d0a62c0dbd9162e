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
//   daemon_child connector        a connector over a scripted driver and the shutdown monitor on
//                                  a fake clock; commands from standard input, one a line:
//                                    config [K=V ...]   a ConfigUpdate of the start-up
//                                                       configuration with these datastore values
//                                    encap I,V,V6,N     an Encapsulation message (1 or 0 each)
//                                    notready           the DatastoreNotReady marker
//                                    report REASON      a failure report from a task of its own
//                                    signal HUP|TERM|INT  the signal to this process
//                                    await-log TEXT     waits until a line with that message
//                                    await-timers N     waits until N timers are armed
//                                    advance SECONDS    moves the fake clock on
//                                    override NAME      logs the health timeout override of NAME
//                                    fail-sends         the driver refuses every later message
//                                  the start-up configuration has IP-in-IP only; each
//                                  configuration map delivered is logged "Configuration
//                                  delivered <n>", each message the driver takes "Driver took a
//                                  message" with its type; a binder
//                                  stand-in takes the remote stop and logs "Binder stopped"
//
// Like the agent, it blocks SIGTERM, SIGINT and SIGHUP before any thread starts.

#include "lib/logrusr/formatter.h"
#include "lib/backend/api/forwarding_client_testing.h"
#include "lib/backend/model/resource.h"
#include "lib/health/health.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/sync/wait_group.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/daemon/connector.h"
#include "tovak/daemon/fake_driver_testing.h"
#include "tovak/daemon/shutdown.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tovak/config/config.h"
#include "tovak/config/load.h"
#include "tovak/daemon/config_loop.h"
#include "tovak/daemon/logging.h"
#include "tovak/daemon/shutdown.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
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

// Remembers every logged message, so a script can wait for one.
class SeenLines final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override {
    return {log::Level::kPanic, log::Level::kFatal, log::Level::kError, log::Level::kWarning,
            log::Level::kInfo,  log::Level::kDebug, log::Level::kTrace};
  }
  Result<void> Fire(log::Entry& entry) override {
    std::lock_guard lock(mu_);
    seen_.insert(entry.Message());
    cv_.notify_all();
    return nerova::Ok();
  }
  void Await(const std::string& message) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_.contains(message); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
};

int Connector() {
  nerova::logrusr::ConfigureEarlyLoggingFromEnv("tovak");
  daemon::RegisterLogMetrics();
  config::Config base = ConfigFromEnvironment();
  base.Encapsulation = {.IPIPEnabled = true};
  daemon::ConfigureLogging(base);
  auto seen = std::make_shared<SeenLines>();
  log::StandardLogger().AddHook(seen);

  static nerova::stdx::clock::FakeClock clock;
  auto driver = std::make_shared<daemon::FakeDriver>();
  driver->OnSend([](const nerova::tovak::calc::Event& event) {
    log::WithFields({{"type", std::string(nerova::tovak::calc::EventTypeName(event))}, {"__flush__", true}})
        .Info("Driver took a message");
  });
  auto failures = daemon::FailureReportQueue::Make(0);
  auto configUpdates = nerova::stdx::chans::Channel<config::RawMap>::Make(1);
  static daemon::DataplaneConnector connector(base.Copy(), configUpdates, nullptr, nullptr, driver, failures,
                                              {.clock = &clock});
  connector.Start();
  std::thread([configUpdates] {
    int delivered = 0;
    while (auto raw = configUpdates.Recv()) {
      log::WithFields({{"keys", raw->size()}, {"__flush__", true}}).Infof("Configuration delivered %d", ++delivered);
    }
  }).detach();
  auto binder = daemon::RemoteStopQueue::Make(0);
  std::thread([binder] {
    if (auto stopped = binder.Recv()) {
      log::WithField("__flush__", true).Info("Binder stopped");
      (*stopped)->Done();
    }
  }).detach();

  // The binder takes the remote stop only while it waits for it, as the real one does.
  while (binder.WaitingForTest() == 0) {
    std::this_thread::yield();
  }
  std::thread([base, failures, seen, driver] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest.front() == ' ') {
        rest.erase(0, 1);
      }
      if (command == "config") {
        config::Config changed = base.Copy();
        config::RawMap raw;
        std::istringstream pairs(rest);
        std::string pair;
        while (pairs >> pair) {
          const auto eq = pair.find('=');
          raw[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        (void)changed.UpdateFrom(raw, config::Source::kDatastoreGlobal);
        (void)connector.ToDataplane.Send(nerova::tovak::calc::MakeEvent(changed.ToConfigUpdate()));
      } else if (command == "encap") {
        int flags[4] = {0, 0, 0, 0};
        std::sscanf(rest.c_str(), "%d,%d,%d,%d", &flags[0], &flags[1], &flags[2], &flags[3]);
        ::tovak::Encapsulation encap;
        encap.set_ipip_enabled(flags[0] != 0);
        encap.set_vxlan_enabled(flags[1] != 0);
        encap.set_vxlan_enabled_v6(flags[2] != 0);
        encap.set_no_encap_enabled(flags[3] != 0);
        (void)connector.ToDataplane.Send(nerova::tovak::calc::MakeEvent(std::move(encap)));
      } else if (command == "notready") {
        (void)connector.ToDataplane.Send(nerova::tovak::calc::Event(nerova::tovak::calc::DatastoreNotReady{}));
      } else if (command == "report") {
        std::thread([failures, rest] { (void)failures.Send(rest); }).detach();
      } else if (command == "signal") {
        ::kill(::getpid(), rest == "HUP" ? SIGHUP : rest == "TERM" ? SIGTERM : SIGINT);
      } else if (command == "await-log") {
        seen->Await(rest);
      } else if (command == "await-timers") {
        clock.WaitForTimers(static_cast<std::size_t>(std::atoi(rest.c_str())));
      } else if (command == "advance") {
        clock.Advance(std::chrono::seconds(std::atoi(rest.c_str())));
      } else if (command == "fail-sends") {
        driver->FailSends();
      } else if (command == "override") {
        auto value = nerova::health::GlobalOverride(rest);
        log::WithFields({{"name", rest}, {"value", value ? nerova::stdx::gofmt::Sprint(*value) : std::string("none")},
                         {"__flush__", true}})
            .Info("Health override");
      }
    }
  }).detach();

  daemon::MonitorAndManageShutdown(failures, {binder}, clock);
}

}  // namespace

int main(int argc, char** argv) {
  daemon::BlockShutdownSignals();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "logging") {
    return Logging(argc > 2 ? std::atoi(argv[2]) : 0);
  }
  if (mode == "connector") {
    return Connector();
  }
  if (mode == "configloop" && argc > 2) {
    return ConfigLoop(argv[2]);
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}

// tovak/daemon/daemon_child_main.cc: a program the daemon's tests run as a child process.
//
//   daemon_child logging [lines]   resolves the configuration from the TOVAK_ environment,
//                                  configures logging, logs an info and a debug line (and
//                                  <lines> lines of 2 KB when given), then a flushed last line
//                                  and exits 0
//
// Like the agent, it blocks SIGTERM, SIGINT and SIGHUP before any thread starts.

#include "lib/logrusr/formatter.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tovak/config/config.h"
#include "tovak/config/load.h"
#include "tovak/daemon/logging.h"
#include "tovak/daemon/shutdown.h"

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  daemon::BlockShutdownSignals();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "logging") {
    return Logging(argc > 2 ? std::atoi(argv[2]) : 0);
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}

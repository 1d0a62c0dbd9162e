// tovak/daemon/logging.cc: the agent's log destinations and run-time tuning.

#include "tovak/daemon/logging.h"

#include "lib/logrusr/formatter.h"
#include "lib/prometheus/registry.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/stream.h"
#include "platform/os/processors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace nerova::tovak::daemon {

namespace log = platform::log;

namespace {

// Adapts a registry counter to the counter interface the log hook and its destinations take. It
// keeps only a reference, so the registry's counter has to outlive every adapter made from it.
class MetricCounter final : public logrusr::Counter {
 public:
  explicit MetricCounter(::prometheus::Counter& counter) : counter_(counter) {}
  // logrusr::Counter
  void Inc() override { counter_.Increment(); }

 private:
  ::prometheus::Counter& counter_;
};

// A failed registration panics, so callers never get a null counter. Adding the family with no
// labels makes its single series at once, which is why a scrape shows 0 before the first
// increment.
logrusr::CounterPtr Register(const std::string& name, const std::string& help) {
  auto family = prometheus::ProcessRegistry().RegisterCounter({.name = name, .help = help});
  if (!family) {
    log::Panicf("Failed to register metric: %v", family.error());
  }
  return std::make_shared<MetricCounter>((*family)->Add({}));
}

// The most verbose of the levels.
log::Level MostVerbose(std::initializer_list<log::Level> levels) { return std::max(levels); }

// mkdir -p with mode for every folder it makes.
Result<void> MakeDirAll(const std::string& dir, mode_t mode) {
  // The error code overload keeps the check from throwing. The code itself is not read: a failed
  // check falls through to mkdir, whose errno gives the message.
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) {
    return Ok();
  }
  std::string built;
  // Runs one past the end so that the last component is made too. For "/var/log" the prefix at 0
  // is empty and skipped, then "/var" is made at 4 and "/var/log" at 8.
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') {
      continue;
    }
    built = dir.substr(0, i);
    if (built.empty()) {
      continue;
    }
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::New(stdx::gofmt::Sprintf("mkdir %s: %s", built, std::strerror(errno)));
    }
  }
  // EEXIST is accepted above for a plain file as well as for a folder, so only this check catches
  // a file standing where the folder should be.
  if (!std::filesystem::is_directory(dir, ec)) {
    return Error::New(stdx::gofmt::Sprintf("mkdir %s: not a directory", dir));
  }
  return Ok();
}

}  // namespace

const LogMetrics& RegisterLogMetrics() {
  // The static is initialised once, even with concurrent first callers, so neither name is
  // registered twice.
  static const LogMetrics metrics{
      .logsDropped = Register("tovak_logs_dropped", "Number of logs dropped because the output stream was blocked."),
      .logErrors = Register("tovak_log_errors", "Number of errors encountered while logging."),
  };
  return metrics;
}

std::string LogFileDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  // The cleaning is purely textual and resolves no symbolic links. "/var/log//tovak.log" leaves
  // "/var/log/", which normalising keeps as it is, so the loop below trims the trailing slash.
  std::string dir = std::filesystem::path(path.substr(0, slash)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  return dir.empty() ? "." : dir;
}

Result<log::WriterPtr> OpenLogFile(const std::string& path, int mode) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs the agent executes. The mode is narrowed by the umask and applies only when
  // the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    return Error::New(stdx::gofmt::Sprintf("open %s: %s", path, std::strerror(errno)));
  }
  return log::WriterPtr(std::make_shared<log::FdWriter>(fd, path, true));
}

// The open is tried even when the folder failed, so both errors can be set together. The
// destination stays null unless neither is.
FileDestination GetFileDestination(const config::Config& config, log::Level level) {
  FileDestination out;
  if (auto made = MakeDirAll(LogFileDir(config.LogFilePath), 0755); !made) {
    out.dirErr = made.error();
  }
  auto file = OpenLogFile(config.LogFilePath, 0644);
  if (!file) {
    out.fileErr = file.error();
  }
  if (!out.dirErr && !out.fileErr) {
    out.destination = logrusr::NewStreamDestination(
        level, *file,
        {.disableLogDropping = config.DebugDisableLogDropping, .counter = RegisterLogMetrics().logErrors});
  }
  return out;
}

void ConfigureLogging(const config::Config& config) {
  const log::Level screenLevel = logrusr::SafeParseLogLevel(config.LogSeverityScreen);
  const log::Level fileLevel = logrusr::SafeParseLogLevel(config.LogSeverityFile);
  const log::Level sysLevel = logrusr::SafeParseLogLevel(config.LogSeveritySys);
  // The logger drops lines below its own level before any hook sees them, so it needs the most
  // verbose of the three. With INFO, INFO and DEBUG it runs at DEBUG, and each destination still
  // applies its own level.
  const log::Level mostVerbose = MostVerbose({screenLevel, fileLevel, sysLevel});
  log::SetLevel(mostVerbose);

  std::vector<logrusr::DestinationPtr> destinations;
  if (!config.LogSeverityScreen.empty()) {
    destinations.push_back(logrusr::NewStreamDestination(
        screenLevel, log::StdoutWriter(),
        {.disableLogDropping = config.DebugDisableLogDropping, .counter = RegisterLogMetrics().logErrors}));
  }
  FileDestination file;
  if (!config.LogSeverityFile.empty() && !config.LogFilePath.empty()) {
    file = GetFileDestination(config, fileLevel);
    if (file.destination) {
      destinations.push_back(file.destination);
    }
  }

  logrusr::BackgroundHookOptions options;
  options.debugFileRegexp = config.LogDebugFilenameRegex;
  auto hook = logrusr::NewBackgroundHook(logrusr::FilterLevels(mostVerbose), sysLevel, std::move(destinations),
                                         RegisterLogMetrics().logsDropped, std::move(options));
  hook->Start();
  log::StandardLogger().AddHook(hook);
  // From here the hook's destinations do the writing; without the null writer the logger would
  // also write each line itself.
  log::StandardLogger().SetOutput(std::make_shared<logrusr::NullWriter>());

  // When both errors are set only the folder's is reported, since a failed open commonly follows
  // from it.
  if (file.dirErr) {
    log::WithError(*file.dirErr).WithField("file", config.LogFilePath).Fatal("Failed to create log file directory.");
  } else if (file.fileErr) {
    log::WithError(*file.fileErr).WithField("file", config.LogFilePath).Fatal("Failed to open log file.");
  }
}

RuntimeSettings& ProcessRuntimeSettings() {
  static RuntimeSettings* settings = [] {
    // Never deleted, so the reference stays valid for threads still running during process exit.
    // No lock guards the fields, so tuning belongs before other threads read them.
    auto* made = new RuntimeSettings;
    made->processors = platform::os::UsableProcessorCount();
    return made;
  }();
  return *settings;
}

// Reads the current value, so a pool sized before TuneRuntime gets the untuned count.
int RuntimeProcessors() { return ProcessRuntimeSettings().processors; }

namespace {

// A number of the run time's own settings ("off" stands for -1), or fallback when it does not read.
int64_t ParseSetting(const std::string& text, int64_t fallback) {
  if (text == "off") {
    return -1;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "50" gives 50, while "50%", an empty text or one too large
  // for 64 bits gives the fallback.
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

}  // namespace

void TuneRuntime(const config::Config& config, const platform::os::Env& env, RuntimeSettings& settings) {
  // The variable's presence alone rules out the configured threshold. An unreadable GOGC keeps the
  // percentage already in settings.
  if (auto gogc = env.Lookup("GOGC")) {
    settings.gcPercent = ParseSetting(*gogc, settings.gcPercent);
    log::WithField("GOGC", *gogc).Infof("GOGC already set in the environment; leaving GC target at %d%%.",
                                        settings.gcPercent);
  } else {
    log::WithField("GoGCThreshold", config.GoGCThreshold).Info("Setting GC target from configuration.");
    settings.gcPercent = config.GoGCThreshold;
  }

  if (auto limit = env.Lookup("GOMEMLIMIT")) {
    log::WithField("GOMEMLIMIT", *limit).Info("GOMEMLIMIT already set in the environment; leaving memory limit unchanged.");
    // Leaves the whole function, so the processor count below also stays as it was, whatever
    // GoMaxProcs says.
    return;
  }
  // Zero counts as a limit; only a negative value means none. 100 becomes 104857600 bytes. The
  // warning relies on gcPercent having been settled above.
  if (config.GoMemoryLimitMB >= 0) {
    log::WithField("GoMemoryLimitMB", config.GoMemoryLimitMB).Info("Setting memory limit from configuration.");
    settings.memoryLimitBytes = config.GoMemoryLimitMB * 1024 * 1024;
  } else if (settings.gcPercent < 0) {
    log::Warn("GC is disabled and no memory limit is set.  Expect to run out of memory!");
  }

  const std::optional<std::string> maxProcs = env.Lookup("GOMAXPROCS");
  if (maxProcs) {
    // The run time's own setting decides its processor count.
    const int64_t fromEnv = ParseSetting(*maxProcs, 0);
    // "off" (-1), zero and unreadable text leave the count alone, yet the variable still keeps
    // GoMaxProcs from applying below.
    if (fromEnv > 0) {
      settings.processors = static_cast<int>(fromEnv);
    }
  }
  const int current = settings.processors;
  if (!maxProcs && config.GoMaxProcs > 0) {
    log::WithFields({{"default", current}, {"config", config.GoMaxProcs}})
        .Info("Setting number of processors (GOMAXPROCS) from configuration.");
    settings.processors = static_cast<int>(config.GoMaxProcs);
  } else {
    log::WithField("default", current).Info("Using default number of processors (GOMAXPROCS).");
  }
}

}  // namespace nerova::tovak::daemon

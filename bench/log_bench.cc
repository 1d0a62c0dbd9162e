// bench/log_bench.cc: logging under load through background destinations.
//
//   BM_LogIntoTwoDestinations/<mode>  8 threads, each logging lines with 4 fields (text,
//       integer, error, duration) into a screen-like destination (/dev/null) and a file
//       destination, queue 100. mode 0: both healthy; 1: the file output stalled for the
//       first second (its lines are dropped and counted); 2: dropping disabled
//       (back-pressure). Reports lines/s, p50/p99 call latency in microseconds, lines dropped
//       by either destination, and for the file: lines written and the sum of its
//       dropped-lines markers (written + marked equals logged).
//   BM_FormatLine  one thread formatting one such line.

#include "lib/logrusr/background.h"
#include "lib/logrusr/formatter.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"
#include "platform/log/stream.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace log = nerova::platform::log;
namespace logrusr = nerova::logrusr;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
// With 8 threads this makes 160,000 lines an iteration, or 320,000 over the two iterations
// registered below.
constexpr int kLinesPerThread = 20000;

// The process id keeps simultaneous runs apart. The modes of one process share the path, so each
// run removes the file when it is done.
std::string TempLogPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/nerova_log_bench_" + std::to_string(::getpid()) + ".log";
}

// Gives empty text when the file cannot be opened. A read error ends the loop just as the end of
// the file does, and what was read so far is returned.
std::string ReadFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return text;
  }
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void BM_LogIntoTwoDestinations(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const bool disableDropping = mode == 2;
  const std::string path = TempLogPath();
  auto fileWriter = log::OpenFileWriter(path);
  if (!fileWriter) {
    state.SkipWithError(fileWriter.error().Message().c_str());
    return;
  }
  const int devNull = ::open("/dev/null", O_WRONLY);
  auto screen = std::make_shared<log::FdWriter>(devNull, "/dev/null", true);
  auto file = std::make_shared<log::FaultyWriter>(*fileWriter);
  // Holds no thread in modes 0 and 2, where stopping it later does nothing.
  std::jthread releaser;
  if (mode == 1) {
    // Stalled before the hook starts, so the file destination meets the stall from its first line.
    file->Stall();
    // The thread keeps its own share of the writer. It wakes every 10 ms to look for a stop
    // request, and it releases the writer whether the second has passed or the stop came first.
    releaser = std::jthread([file](std::stop_token stop) {
      const auto until = Clock::now() + std::chrono::seconds(1);
      while (!stop.stop_requested() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      file->Release();
    });
  }
  // Both destinations add to this one counter, so it can exceed the file's own dropped-lines sum.
  auto dropped = std::make_shared<logrusr::CountingCounter>();
  log::Logger logger;
  logger.SetFormatter(std::make_shared<logrusr::Formatter>("tovak"));
  // The logger's direct output is discarded, so lines reach a real destination only through the
  // hook.
  logger.SetOutput(std::make_shared<log::NullWriter>());
  auto hook = logrusr::NewBackgroundHook(
      logrusr::FilterLevels(log::Level::kInfo), log::Level::kPanic,
      {logrusr::NewStreamDestination(log::Level::kInfo, screen, {.disableLogDropping = disableDropping}),
       logrusr::NewStreamDestination(log::Level::kInfo, file, {.disableLogDropping = disableDropping})},
      dropped);
  hook->Start();
  logger.AddHook(hook);

  // Made once, so that creating the error is no part of the measured call.
  const auto err = nerova::Error::New("connection refused");
  std::vector<double> latenciesUs;
  int64_t lines = 0;
  double seconds = 0;
  for (auto _ : state) {
    // One vector per thread, sized before the threads start, so each records without a lock and
    // its reference stays valid.
    std::vector<std::vector<double>> perThread(kThreads);
    const auto start = Clock::now();
    {
      // The threads are joined when this scope closes. Only then are the elapsed time and the
      // latencies read, so the time includes starting and joining them.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          auto& lat = perThread[t];
          lat.reserve(kLinesPerThread);
          for (int i = 0; i < kLinesPerThread; ++i) {
            // Times what the caller waits for, building the fields included. Background writing
            // shows up only where it holds the caller back, as in mode 2.
            const auto before = Clock::now();
            logger.WithFields({{"pool", "10.0.0.0/16"}, {"seq", i}, {"error", err}, {"took", std::chrono::milliseconds(i)}})
                .Info("Processed update");
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
          }
        });
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    lines += int64_t{kThreads} * kLinesPerThread;
    for (auto& lat : perThread) {
      latenciesUs.insert(latenciesUs.end(), lat.begin(), lat.end());
    }
  }
  std::sort(latenciesUs.begin(), latenciesUs.end());
  // Expects sorted samples and rounds the index down: for 320,000 samples, p99 is the element at
  // index 316,799.
  auto pct = [&](double p) { return latenciesUs.empty() ? 0.0 : latenciesUs[static_cast<size_t>(p * (latenciesUs.size() - 1))]; };
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines) / seconds);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["dropped"] = static_cast<double>(dropped->Value());
  // Assigning an empty jthread asks the old one to stop and joins it, so Release has been called
  // before the flush line below waits on the file.
  releaser = std::jthread();  // ends the stall now if the run was shorter than a second
  // A last line that waits for every destination, so the file holds all it will get.
  logger.WithField("__flush__", true).Info("Done");
  logger.ClearHooks();
  hook.reset();
  const std::string text = ReadFile(path);
  int64_t written = 0;
  int64_t marked = 0;
  // Splits the text by hand; a last line without a newline runs to the end of the text.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    constexpr std::string_view kMarker = "... dropped ";
    if (line.starts_with(kMarker)) {
      // Copied into a string because atoll needs a terminated one. It stops at the first
      // non-digit, so a marker that goes on with "37 lines" adds 37.
      marked += std::atoll(std::string(line.substr(kMarker.size())).c_str());
    } else if (line.ends_with(": Processed update") || line.find(": Processed update ") != std::string_view::npos) {
      ++written;
    }
    start = end == std::string::npos ? text.size() : end + 1;
  }
  state.counters["file_written"] = static_cast<double>(written);
  state.counters["file_marked_dropped"] = static_cast<double>(marked);
  state.counters["logged"] = static_cast<double>(lines);
  ::unlink(path.c_str());
}
// The argument is the mode. The fixed iteration count keeps the one-second stall against a known
// number of lines, and wall time is used because the logging runs on other threads.
BENCHMARK(BM_LogIntoTwoDestinations)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FormatLine(benchmark::State& state) {
  log::Logger logger;
  logrusr::Formatter formatter("tovak", 4242);
  // The entry is built once with a fixed caller, so the loop times formatting alone.
  const auto entry = log::Entry::MakeForTest(
      &logger, std::chrono::system_clock::now(), log::Level::kInfo, "Processed update",
      {{"pool", "10.0.0.0/16"}, {"seq", 42}, {"error", nerova::Error::New("connection refused")},
       {"took", std::chrono::milliseconds(1500)}},
      log::Caller{"/src/tovak/calc/graph.cc", 213});
  for (auto _ : state) {
    auto line = formatter.Format(entry);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLine);

}  // namespace

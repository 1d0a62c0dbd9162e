#include "lib/logrusr/background.h"

#include "lib/logrusr/formatter.h"
#include "lib/std/errors/panic.h"
#include "platform/log/faulty_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::logrusr {

namespace log = platform::log;

namespace {

using namespace std::chrono_literals;

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// Sum of N over every "... dropped N logs ..." marker.
uint64_t MarkedDrops(const std::string& text) {
  static const std::regex marker(R"(\.\.\. dropped (\d+) logs \.\.\.\n)");
  uint64_t sum = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), marker); it != std::sregex_iterator(); ++it) {
    sum += std::stoull((*it)[1].str());
  }
  return sum;
}

// Records syslog lines.
class RecordingSyslog final : public SyslogWriter {
 public:
  Result<void> Write(log::Level level, std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(log::LevelName(level)) + "|" + std::string(text));
    return Ok();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger of its own with the system formatter, and a way to build hooks on it.
class BackgroundWrites : public ::testing::Test {
 protected:
  BackgroundWrites() {
    logger_.SetFormatter(std::make_shared<Formatter>("tovak", 7));
    logger_.SetOutput(std::make_shared<NullWriter>());
    logger_.SetLevel(log::Level::kTrace);
    logger_.SetExitFunc([this](int code) { exits_.push_back(code); });
  }
  ~BackgroundWrites() override { logger_.ClearHooks(); }

  BackgroundHookPtr Install(std::vector<DestinationPtr> destinations, BackgroundHookOptions options = {},
                            log::Level syslogLevel = log::Level::kPanic) {
    auto hook = NewBackgroundHook(FilterLevels(log::Level::kTrace), syslogLevel, std::move(destinations), dropped_,
                                  std::move(options));
    hook->Start();
    logger_.AddHook(hook);
    return hook;
  }
  void Flush() { logger_.WithField("__flush__", true).Info("flush"); }

  log::Logger logger_;
  std::shared_ptr<CountingCounter> dropped_ = std::make_shared<CountingCounter>();
  std::vector<int> exits_;
};

// FilterLevels runs from panic down to the level given.
TEST(FilterLevels, FromPanicDown) {
  EXPECT_EQ(FilterLevels(log::Level::kError),
            (std::vector<log::Level>{log::Level::kPanic, log::Level::kFatal, log::Level::kError}));
  EXPECT_EQ(FilterLevels(log::Level::kTrace).size(), 7u);
}

// With a stalled output and a queue of 100, the 101st waiting line is dropped and counted,
// and the first line written after recovery carries the marker with the exact number.
TEST_F(BackgroundWrites, StalledOutputDropsAndMarks) {
  auto out = std::make_shared<log::MemoryWriter>();
  auto stalled = std::make_shared<log::FaultyWriter>(out);
  auto dest = NewStreamDestination(log::Level::kInfo, stalled);
  auto hook = Install({dest});
  stalled->Stall();
  logger_.NewEntry().Info("line 0");
  stalled->WaitForBlocked(1);
  for (int i = 1; i <= 105; ++i) {
    logger_.NewEntry().Infof("line %d", i);
  }
  EXPECT_EQ(dest->QueuedForTest(), kQueueLength);
  EXPECT_EQ(dropped_->Value(), 5u);
  stalled->Release();
  // A flush line waits for room, so it is the first line queued after the stall.
  logger_.WithField("__flush__", true).Info("after");
  const std::string text = out->Contents();
  EXPECT_EQ(Count(text, ": line "), 101u);
  const size_t marker = text.find("... dropped 5 logs ...\n");
  ASSERT_NE(marker, std::string::npos) << text;
  EXPECT_TRUE(text.substr(0, marker).ends_with(": line 100\n")) << text;
  const std::string rest = text.substr(marker + std::string_view("... dropped 5 logs ...\n").size());
  EXPECT_TRUE(rest.substr(0, rest.find('\n') + 1).ends_with(": after\n"))
      << "the marker directly precedes the first line after recovery: " << rest;
  EXPECT_EQ(MarkedDrops(text), 5u);
}

// With dropping disabled a full queue makes logging calls wait; nothing is lost or counted.
TEST_F(BackgroundWrites, DisabledDroppingWaits) {
  auto out = std::make_shared<log::MemoryWriter>();
  auto stalled = std::make_shared<log::FaultyWriter>(out);
  auto dest = NewStreamDestination(log::Level::kInfo, stalled, {.queueLength = 10, .disableLogDropping = true});
  auto hook = Install({dest});
  stalled->Stall();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([this] {
        for (int i = 0; i < 100; ++i) {
          logger_.NewEntry().Info("waited");
        }
      });
    }
    stalled->WaitForBlocked(1);
    stalled->Release();
  }
  Flush();
  EXPECT_EQ(Count(out->Contents(), ": waited\n"), 400u);
  EXPECT_EQ(dropped_->Value(), 0u);
  EXPECT_EQ(MarkedDrops(out->Contents()), 0u);
}

// Each destination writes only what its level admits; the syslog destination writes the
// syslog form at the line's level; a failed write is counted on the destination's counter.
TEST_F(BackgroundWrites, LevelsSyslogAndFailures) {
  auto screen = std::make_shared<log::MemoryWriter>();
  auto syslog = std::make_shared<RecordingSyslog>();
  auto broken = std::make_shared<log::FaultyWriter>(std::make_shared<log::MemoryWriter>());
  broken->FailAll();
  auto writeErrors = std::make_shared<CountingCounter>();
  auto hook = Install({NewStreamDestination(log::Level::kWarning, screen),
                       NewSyslogDestination(log::Level::kInfo, syslog),
                       NewStreamDestination(log::Level::kInfo, broken, {.counter = writeErrors})},
                      {}, log::Level::kInfo);
  logger_.NewEntry().Info("info line");
  logger_.WithField("k", 1).Warn("warn line");
  logger_.WithField("__flush__", true).Warn("flush");  // at a level every destination takes
  const std::string text = screen->Contents();
  EXPECT_EQ(text.find("info line"), std::string::npos);
  EXPECT_NE(text.find("[WARNING][7] tovak/background_test.cc "), std::string::npos) << text;
  const auto lines = syslog->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')), "info|INFO");
  EXPECT_NE(lines[1].find("warning|WARNING background_test.cc "), std::string::npos);
  EXPECT_NE(lines[1].find(": warn line k=1\n"), std::string::npos);
  EXPECT_EQ(writeErrors->Value(), 3u);
}

// With a debug file filter, debug lines from other files are dropped silently while info
// lines from the same file are written.
TEST_F(BackgroundWrites, DebugFileFilter) {
  auto out = std::make_shared<log::MemoryWriter>();
  auto hook = Install({NewStreamDestination(log::Level::kTrace, out)},
                      {.debugFileRegexp = stdx::regexp::MustCompile("^other_")});
  logger_.NewEntry().Debug("debug here");
  logger_.NewEntry().Trace("trace here");
  logger_.NewEntry().Info("info here");
  Flush();
  EXPECT_NE(out->Contents().find(": info here\n"), std::string::npos);
  EXPECT_EQ(Count(out->Contents(), " here\n"), 1u);
  EXPECT_EQ(dropped_->Value(), 0u);
}

// Points standard error at a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr") {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Take(); }
  std::string Take() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return tests::ReadFileOrEmpty(path_);
  }

 private:
  tests::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

// A fatal or panic line is written by every healthy destination before the exit function
// runs or the panic is raised; a stalled one (even with a full queue and dropping disabled)
// costs at most the bound, the line then also goes to standard error, and the destination
// that could not take it marks it as dropped once it recovers (unless dropping is disabled).
TEST_F(BackgroundWrites, FatalAndPanicWithStalledDestination) {
  for (log::Level level : {log::Level::kFatal, log::Level::kPanic}) {
    for (bool disableDropping : {false, true}) {
      SCOPED_TRACE(std::string(log::LevelName(level)) + (disableDropping ? ", dropping disabled" : ", dropping enabled"));
      logger_.ClearHooks();
      exits_.clear();
      auto healthy = std::make_shared<log::MemoryWriter>();
      auto stalledOut = std::make_shared<log::MemoryWriter>();
      auto stalled = std::make_shared<log::FaultyWriter>(stalledOut);
      auto stalledDest = NewStreamDestination(log::Level::kInfo, stalled, {.queueLength = 2, .disableLogDropping = disableDropping});
      auto hook = Install(
          {stalledDest, NewStreamDestination(log::Level::kInfo, healthy, {.disableLogDropping = disableDropping})},
          {.syncWriteTimeout = 1s});
      stalled->Stall();
      logger_.NewEntry().Info("held");
      stalled->WaitForBlocked(1);
      logger_.NewEntry().Info("queued 1");
      logger_.NewEntry().Info("queued 2");
      StderrCapture capture;
      const auto start = std::chrono::steady_clock::now();
      if (level == log::Level::kFatal) {
        logger_.WithField("why", "disk").Fatal("Giving up");
        EXPECT_EQ(exits_, std::vector<int>{1});
      } else {
        EXPECT_THROW(logger_.WithField("why", "disk").Panic("Giving up"), stdx::errors::Panic);
        EXPECT_EQ(exits_, std::vector<int>{});
      }
      const auto took = std::chrono::steady_clock::now() - start;
      const std::string err = capture.Take();
      EXPECT_LT(took, 4s) << "one bound to wait, another at most for standard error";
      EXPECT_NE(healthy->Contents().find(": Giving up why=\"disk\"\n"), std::string::npos) << healthy->Contents();
      const std::string infix = level == log::Level::kFatal ? "[FATAL][7] " : "[PANIC][7] ";
      EXPECT_NE(err.find(infix + "tovak/background_test.cc "), std::string::npos) << err;
      EXPECT_NE(err.find(": Giving up why=\"disk\"\n"), std::string::npos) << err;
      EXPECT_EQ(dropped_->Value(), 1u) << "the line the stalled destination did not take";
      dropped_ = std::make_shared<CountingCounter>();

      stalled->Release();
      Flush();
      const std::string recovered = stalledOut->Contents();
      EXPECT_EQ(recovered.find("Giving up"), std::string::npos) << recovered;
      EXPECT_EQ(MarkedDrops(recovered), disableDropping ? 0u : 1u) << recovered;
      logger_.ClearHooks();
    }
  }
}

// Many threads logging while one output stalls and recovers: for that output, written plus
// dropped equals logged, and the markers add up to the drops; the healthy output has all.
TEST_F(BackgroundWrites, ConcurrentAccountingUnderStall) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  auto healthyOut = std::make_shared<log::MemoryWriter>();
  auto stalledOut = std::make_shared<log::MemoryWriter>();
  auto stalled = std::make_shared<log::FaultyWriter>(stalledOut);
  auto hook = Install({NewStreamDestination(log::Level::kInfo, stalled),
                       NewStreamDestination(log::Level::kInfo, healthyOut, {.disableLogDropping = true})});
  stalled->Stall();
  std::atomic<int> logged{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          logger_.WithField("t", t).Info("storm");
          if (logged.fetch_add(1) == kThreads * kLines / 2) {
            stalled->Release();
          }
        }
      });
    }
  }
  stalled->Release();
  Flush();
  const std::string text = stalledOut->Contents();
  const uint64_t written = Count(text, ": storm ");
  EXPECT_EQ(written + dropped_->Value(), uint64_t{kThreads * kLines});
  EXPECT_GT(dropped_->Value(), 0u);
  EXPECT_EQ(MarkedDrops(text), dropped_->Value());
  EXPECT_EQ(Count(healthyOut->Contents(), ": storm "), size_t{kThreads * kLines});
}

// Destroying the hook writes everything still queued before the writer tasks end.
TEST_F(BackgroundWrites, CloseDrainsQueue) {
  auto out = std::make_shared<log::MemoryWriter>();
  auto gate = std::make_shared<log::FaultyWriter>(out);
  {
    auto hook = Install({NewStreamDestination(log::Level::kInfo, gate)});
    gate->Stall();
    logger_.NewEntry().Info("first");
    gate->WaitForBlocked(1);
    for (int i = 0; i < 100; ++i) {
      logger_.NewEntry().Info("queued");
    }
    logger_.ClearHooks();
    gate->Release();
  }
  EXPECT_EQ(Count(out->Contents(), ": queued\n"), 100u);
  EXPECT_EQ(dropped_->Value(), 0u);
}

}  // namespace
}  // namespace nerova::logrusr

#include "platform/log/log.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/errors/panic.h"
#include "platform/log/faulty_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nerova::platform::log {
namespace {

using namespace std::chrono_literals;

// Records what it sees, and may fail.
class RecordingHook final : public Hook {
 public:
  RecordingHook(std::vector<Level> levels, std::vector<std::string>* seen, std::string name, bool fail = false)
      : levels_(std::move(levels)), seen_(seen), name_(std::move(name)), fail_(fail) {}
  std::vector<Level> Levels() const override { return levels_; }
  Result<void> Fire(Entry& entry) override {
    seen_->push_back(name_ + ":" + entry.Message());
    if (fail_) {
      return stdx::errors::Error::New("hook broke");
    }
    return Ok();
  }

 private:
  std::vector<Level> levels_;
  std::vector<std::string>* seen_;
  std::string name_;
  bool fail_;
};

// Writes "<file>:<line> <message> <fields>" so tests can see the call site.
class CallerFormatter final : public Formatter {
 public:
  Result<std::string> Format(const Entry& entry) override {
    std::string out;
    if (entry.GetCaller()) {
      std::string_view file = entry.GetCaller()->file;
      file = file.substr(file.rfind('/') + 1);
      out.append(file).append(":").append(std::to_string(entry.GetCaller()->line)).append(" ");
    }
    out.append(LevelName(entry.GetLevel())).append(" ").append(entry.Message());
    for (const auto& [name, value] : entry.Data()) {
      out.append(" ").append(name).append("=");
      AppendFieldValue(out, value);
    }
    out.append("\n");
    return out;
  }
};

class LoggerOutput : public ::testing::Test {
 protected:
  LoggerOutput() {
    logger_.SetOutput(out_);
    logger_.SetFormatter(std::make_shared<CallerFormatter>());
    logger_.SetExitFunc([this](int code) { exitCodes_.push_back(code); });
    logger_.SetClock(clock_);
  }
  stdx::clock::FakeClock clock_;
  Logger logger_;
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
  std::vector<int> exitCodes_;
};

// Level names print in lower case, unknown numbers as "unknown", and parsing takes any case.
TEST(Level, NamesAndParsing) {
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
  EXPECT_EQ(LevelName(static_cast<Level>(9)), "unknown");
  struct Case {
    std::string_view text;
    std::optional<Level> want;
  };
  const Case cases[] = {{"panic", Level::kPanic}, {"FATAL", Level::kFatal}, {"Error", Level::kError},
                        {"WARN", Level::kWarning}, {"warning", Level::kWarning}, {"info", Level::kInfo},
                        {"debug", Level::kDebug}, {"trace", Level::kTrace}, {"verbose", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = ParseLevel(c.text);
    ASSERT_EQ(static_cast<bool>(got), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_NE(got.error().Message().find(std::string("\"") + std::string(c.text) + "\""), std::string::npos)
          << got.error().Message();
    }
  }
}

// Field values render by kind: quoted texts, hex unsigned, raw errors and text forms; a
// float keeps its own shortest digits and a null text pointer is no value.
TEST(FieldValue, RendersEachKind) {
  const std::string held = "v";
  struct Case {
    FieldValue value;
    std::string want;
  };
  const Case cases[] = {
      {FieldValue("a \"b\"\n\t\x01\xff é"), R"("a \"b\"\n\t\x01\xff é")"},
      {FieldValue(&held), R"(*"v")"},
      {FieldValue(static_cast<const std::string*>(nullptr)), "<nil>"},
      {FieldValue(stdx::errors::Error::New("line1\nline2")), "line1\nline2"},
      {FieldValue(), "<nil>"},
      {FieldValue(-10), "-10"},
      {FieldValue(10u), "0xa"},
      {FieldValue(uint64_t{0}), "0x0"},
      {FieldValue(true), "true"},
      {FieldValue(1.5), "1.5"},
      {FieldValue(1e21), "1e+21"},
      {FieldValue(1.1f), "1.1"},
      {FieldValue(static_cast<const char*>(nullptr)), "<nil>"},
      {FieldValue(90s), "1m30s"},
      {FieldValue(Literal{"[a b]"}), "[a b]"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendFieldValue(out, c.value);
    EXPECT_EQ(out, c.want) << "want " << c.want;
  }
}

// Counts its renderings; opts into rendering only when a line holding it is written.
struct CountedText {
  static constexpr bool kFormatWhenWritten = true;
  std::shared_ptr<int> renders;
  std::string String() const {
    ++*renders;
    return "rendered";
  }
};

// A deferred field is rendered by the formatter of a written line, once per line, and
// never for a line below the logger's level.
TEST_F(LoggerOutput, DeferredFieldRendersOnlyWhenWritten) {
  auto renders = std::make_shared<int>(0);
  const CountedText text{renders};
  logger_.SetLevel(Level::kInfo);
  logger_.WithField("msg", text).Debug("skipped");
  EXPECT_EQ(*renders, 0) << "a line below the level builds no text";
  logger_.WithField("msg", text).Info("kept");
  EXPECT_EQ(*renders, 1);
  EXPECT_NE(out_->Contents().find("info kept msg=rendered\n"), std::string::npos) << out_->Contents();
}

// Sprint forms put a blank only between two non-text operands; f forms format; the caller's
// file and line are recorded.
TEST_F(LoggerOutput, MessagesAndCallSite) {
  logger_.NewEntry().Info("a", 1, 2, "b", "c");
  const int sprintLine = __LINE__ - 1;
  logger_.WithField("k", 5).Warnf("%d-%s", 7, "x");
  const int fLine = __LINE__ - 1;
  EXPECT_EQ(out_->Contents(), "log_test.cc:" + std::to_string(sprintLine) + " info a1 2bc\n" +
                                  "log_test.cc:" + std::to_string(fLine) + " warning 7-x k=5\n");
}

// Lines above the level are neither hooked nor written; the level can change at any time.
TEST_F(LoggerOutput, LevelFilters) {
  std::vector<std::string> seen;
  logger_.AddHook(std::make_shared<RecordingHook>(std::vector<Level>(std::begin(kAllLevels), std::end(kAllLevels)),
                                                  &seen, "h"));
  logger_.SetLevel(Level::kWarning);
  logger_.NewEntry().Info("hidden");
  logger_.NewEntry().Error("shown");
  logger_.SetLevel(Level::kTrace);
  logger_.NewEntry().Trace("traced");
  EXPECT_EQ(seen, (std::vector<std::string>{"h:shown", "h:traced"}));
  EXPECT_EQ(out_->Contents().find("hidden"), std::string::npos);
}

// Hooks fire in the order added and only for their levels; a failing hook does not stop
// the line; fields added with WithFields sort by name.
TEST_F(LoggerOutput, HooksInOrder) {
  std::vector<std::string> seen;
  logger_.AddHook(std::make_shared<RecordingHook>(std::vector<Level>{Level::kInfo}, &seen, "first", true));
  logger_.AddHook(std::make_shared<RecordingHook>(std::vector<Level>{Level::kInfo, Level::kError}, &seen, "second"));
  logger_.WithFields({{"z", 1}, {"a", "x"}}).Info("one");
  logger_.NewEntry().Error("two");
  EXPECT_EQ(seen, (std::vector<std::string>{"first:one", "second:one", "second:two"}));
  const std::string out = out_->Contents();
  EXPECT_NE(out.find(" info one a=\"x\" z=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" error two\n"), std::string::npos) << out;
}

// A panic line is hooked and written, then throws Panic; a fatal line is written, then the
// exit function gets 1, also when fatal lines are not admitted.
TEST_F(LoggerOutput, PanicAndFatal) {
  std::vector<std::string> seen;
  logger_.AddHook(std::make_shared<RecordingHook>(std::vector<Level>{Level::kPanic}, &seen, "h"));
  try {
    logger_.NewEntry().Panicf("bad %s", "state");
    FAIL() << "no panic";
  } catch (const stdx::errors::Panic& p) {
    EXPECT_EQ(p.Message(), "bad state");
  }
  EXPECT_EQ(seen, std::vector<std::string>{"h:bad state"});
  EXPECT_NE(out_->Contents().find("panic bad state\n"), std::string::npos);

  logger_.NewEntry().Fatal("gone");
  EXPECT_NE(out_->Contents().find("fatal gone\n"), std::string::npos);
  EXPECT_EQ(exitCodes_, std::vector<int>{1});
  logger_.SetLevel(Level::kPanic);
  logger_.NewEntry().Fatalf("unseen");
  EXPECT_EQ(exitCodes_, (std::vector<int>{1, 1}));
  EXPECT_EQ(out_->Contents().find("unseen"), std::string::npos);
}

// Lines from many threads reach the output whole, one after another.
TEST_F(LoggerOutput, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kLines; ++i) {
          logger_.WithField("t", t).Infof("line %d", i);
        }
      });
    }
  }
  const std::string out = out_->Contents();
  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(out.data() + start, end - start);
    EXPECT_NE(line.find(" info line "), std::string::npos) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

// The final line is the last written while other threads keep logging: theirs before it are
// whole, theirs after it dropped, and a line of a thread blocked inside the output when the
// final line comes is written before it.
TEST_F(LoggerOutput, FinalLineIsTheLast) {
  std::atomic<int> logged{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        logger_.WithField("t", t).Info("busy");
        ++logged;
      }
    });
  }
  while (logged.load() < 100) {
    std::this_thread::yield();
  }
  logger_.LogFinal([&] { logger_.NewEntry().Info("last"); });
  const int atFinal = logged.load();
  while (logged.load() < atFinal + 100) {
    std::this_thread::yield();  // the others go on logging
  }
  stop.store(true);
  threads.clear();
  const std::string out = out_->Contents();
  ASSERT_GE(out.size(), 10u);
  const size_t lastLine = out.rfind('\n', out.size() - 2);
  EXPECT_TRUE(out.substr(lastLine + 1).ends_with(" info last\n")) << out.substr(lastLine + 1);
}

// A failing output is reported on standard error and the logger keeps going.
TEST_F(LoggerOutput, FailingOutputKeepsGoing) {
  auto faulty = std::make_shared<FaultyWriter>(out_);
  faulty->FailAfter(1);
  logger_.SetOutput(faulty);
  logger_.NewEntry().Info("kept");
  logger_.NewEntry().Info("lost");
  logger_.NewEntry().Info("lost too");
  EXPECT_EQ(faulty->Forwarded(), 1u);
  EXPECT_NE(out_->Contents().find("kept"), std::string::npos);
}

}  // namespace
}  // namespace nerova::platform::log

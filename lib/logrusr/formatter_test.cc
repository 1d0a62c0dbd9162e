/*
 * Checks the text of formatted log lines and the set-up of the process logger. The plain tests
 * build entries with a fixed time, level, fields and caller and compare the result with literals,
 * or for timestamps also with the output of a Go program. The fixture tests change process-wide
 * state (environment variables, the standard logger's level and output, descriptor 1), which the
 * fixture and a capture object put back. They also expect their own source line numbers in the
 * output, so the statement that reads __LINE__ must stay directly below the call it measures.
 */
#include "lib/logrusr/formatter.h"

#include "platform/log/faulty_writer.h"
#include "tests/support/go_reference.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace nerova::logrusr {

namespace log = platform::log;

namespace {

using namespace std::chrono_literals;
using stdx::clock::WallTime;

WallTime At(int64_t unixNanos) { return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(unixNanos))); }

// 2025-03-04 05:06:07 UTC.
constexpr int64_t kBase = 1741064767LL * 1000000000LL;

// Stamps are expected in UTC whatever zone the machine has. tzset makes the C library reread TZ,
// which localtime_r alone need not do.
void UseUtc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// Lines format byte for byte: stamp, level, pid, component, file, line, message, sorted
// fields quoted by kind, one line feed.
TEST(Formatter, ExactBytes) {
  UseUtc();
  log::Logger logger;
  // The "ref" field below takes this string's address, so it is a named local that lives until
  // every case is formatted.
  const std::string held = "p";
  struct Case {
    std::string name;
    std::string component;
    log::Level level;
    std::string message;
    log::Fields fields;
    std::optional<log::Caller> caller;
    std::string want;
  };
  // The last two cases cover the odd inputs: fields given unsorted come out sorted, __flush__ is
  // left out, the unsigned 10 prints as 0xa and 1500ms as 1.5s. The string's line feed is escaped
  // while the error's stays raw. Level 9 prints as UNKNOWN, and a missing caller as two <nil>.
  const Case cases[] = {
      {"example", "tovak", log::Level::kWarning, "Started", {{"k2", 5}, {"k1", "v"}},
       log::Caller{"/src/tovak/daemon.cc", 213},
       "2025-03-04 05:06:07.089 [WARNING][4242] tovak/daemon.cc 213: Started k1=\"v\" k2=5\n"},
      {"no component, no fields", "", log::Level::kInfo, "hello", {}, log::Caller{"a/b.cc", 7},
       "2025-03-04 05:06:07.089 [INFO][4242] b.cc 7: hello\n"},
      {"message ending in a line feed", "ipam", log::Level::kError, "two\nlines\n", {}, log::Caller{"x.cc", 1},
       "2025-03-04 05:06:07.089 [ERROR][4242] ipam/x.cc 1: two\nlines\n\n"},
      {"field kinds and flush field", "cni-plugin", log::Level::kDebug, "m",
       {{"__flush__", true},
        {"text", "a\nb"},
        {"err", Error::New("raw\nerror")},
        {"u", 10u},
        {"s", -10},
        {"ref", &held},
        {"none", nullptr},
        {"d", 1500ms},
        {"f", 0.25},
        {"b", false}},
       log::Caller{"f.cc", 99},
       "2025-03-04 05:06:07.089 [DEBUG][4242] cni-plugin/f.cc 99: m b=false d=1.5s err=raw\nerror f=0.25 "
       "none=<nil> ref=*\"p\" s=-10 text=\"a\\nb\" u=0xa\n"},
      {"unknown level and no caller", "c", static_cast<log::Level>(9), "m", {}, std::nullopt,
       "2025-03-04 05:06:07.089 [UNKNOWN][4242] c/<nil> <nil>: m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Formatter formatter(c.component, 4242);
    // 89'999'999 ns is just short of 90 ms, so the expected .089 shows that the fraction is cut
    // off, not rounded to .090.
    auto entry = log::Entry::MakeForTest(&logger, At(kBase + 89'999'999), c.level, c.message, c.fields, c.caller);
    auto got = formatter.Format(entry);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// The syslog form has no stamp, pid or component.
TEST(Formatter, SyslogForm) {
  log::Logger logger;
  auto entry = log::Entry::MakeForTest(&logger, At(kBase), log::Level::kWarning, "Started", {{"k", "v"}},
                                       log::Caller{"dir/daemon.cc", 213});
  EXPECT_EQ(FormatForSyslog(entry), "WARNING daemon.cc 213: Started k=\"v\"\n");
}

// File names are the last path element, as Go's path base gives it.
TEST(Formatter, FileNames) {
  log::Logger logger;
  // A trailing slash is dropped before the last element is taken, an empty path gives "." and a
  // path of slashes alone gives "/".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b/c.cc", "c.cc"}, {"c.cc", "c.cc"}, {"dir/", "dir"}, {"", "."}, {"///", "/"}};
  for (const auto& [path, want] : cases) {
    auto entry = log::Entry::MakeForTest(&logger, At(0), log::Level::kInfo, "", {}, log::Caller{path, 3});
    EXPECT_EQ(GetFileInfo(entry).file, want) << path;
  }
}

// Milliseconds are truncated and zero-padded, as Go's ".000" layout prints them, also for
// times before 1970.
TEST(Formatter, TimestampsMatchGo) {
  NEROVA_REQUIRE_GO();
  UseUtc();
  // The value -1 must print as 23:59:59.999 on 1969-12-31; cutting toward zero would give midnight
  // of 1970 instead. The value -1'500'000'000 falls at 23:59:58.500, and the last one is
  // 2000-02-29, a leap day.
  const int64_t times[] = {kBase, kBase + 500'000'000, kBase + 123'900'000, kBase + 999'999'999, 0, -1,
                           -1'500'000'000, 951'782'400'000'000'000};
  std::string input;
  std::string ours;
  for (int64_t t : times) {
    // One decimal nanosecond count per line goes in and one stamp per line is collected in the
    // same order, so both outputs compare as whole strings.
    input += std::to_string(t) + "\n";
    AppendTime(ours, At(t));
    ours += "\n";
  }
  auto go = tests::RunGoReferenceFile("lib/logrusr/testdata/timestamp.go", input);
  ASSERT_TRUE(go) << go.error();
  EXPECT_EQ(ours, *go);
  std::string s;
  // A literal check beside the Go comparison: 123.9 ms prints as .123.
  AppendTime(s, At(kBase + 123'900'000));
  EXPECT_EQ(s, "2025-03-04 05:06:07.123");
}

// Points standard output at a file for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture() : path_(dir_ / "stdout") {
    // Text still in the stdio buffer belongs to the old destination, so it is flushed before
    // descriptor 1 changes.
    fflush(stdout);
    // Keeps a second descriptor for the real standard output, the only way back once dup2 has
    // replaced descriptor 1.
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { Restore(); }
  std::string Take() {
    // Restoring comes first, so a failure message printed after Take reaches the real output and
    // not the file.
    Restore();
    return tests::ReadFileOrEmpty(path_);
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      // Marks the work as done: the destructor runs Restore again after Take, and must not close a
      // descriptor number that may have been reused.
      saved_ = -1;
    }
  }
  // Declared before path_, which the constructor builds from it; members are initialised in this
  // order.
  tests::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

// Puts the process logger back as the tests found it.
class ProcessLogger : public ::testing::Test {
 protected:
  // Clears both variables in case the tests were started from an environment that sets them.
  void SetUp() override {
    UseUtc();
    ::unsetenv("TOVAK_EARLYLOGSEVERITYSCREEN");
    ::unsetenv("TOVAK_LOGSEVERITYSCREEN");
  }
  void TearDown() override {
    log::StandardLogger().SetOutput(std::make_shared<log::NullWriter>());
    log::StandardLogger().SetLevel(log::Level::kInfo);
    ::unsetenv("TOVAK_EARLYLOGSEVERITYSCREEN");
    ::unsetenv("TOVAK_LOGSEVERITYSCREEN");
  }
};

// The early level comes from the EARLY variable, else the plain one, else error; a word that
// is no level leaves error and says so at error level.
TEST_F(ProcessLogger, EarlyLoggingFromEnv) {
  struct Case {
    // A null pointer means the variable is unset, an empty string that it is set to nothing. The
    // second case needs the difference: an empty early value must fall through to the plain one.
    const char* early;
    const char* plain;
    log::Level want;
    std::string_view wantLine;  // a part of what the screen shows, or empty for nothing
  };
  // In the first case wantLine only has to be non-empty; the debug branch below builds its own
  // expected text.
  const Case cases[] = {
      {"debug", "warning", log::Level::kDebug, "[INFO][" /* checked below */},
      {"", "Warning", log::Level::kWarning, ""},
      {nullptr, nullptr, log::Level::kError, ""},
      {"verbose", nullptr, log::Level::kError,
       "Failed to parse early log level, defaulting to error. error=not a valid log level: \"verbose\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.early == nullptr ? "unset" : c.early);
    c.early != nullptr ? ::setenv("TOVAK_EARLYLOGSEVERITYSCREEN", c.early, 1)
                       : ::unsetenv("TOVAK_EARLYLOGSEVERITYSCREEN");
    c.plain != nullptr ? ::setenv("TOVAK_LOGSEVERITYSCREEN", c.plain, 1) : ::unsetenv("TOVAK_LOGSEVERITYSCREEN");
    // Starts each case from info, a level no case expects, so a result left by the case before
    // cannot pass.
    log::StandardLogger().SetLevel(log::Level::kInfo);
    StdoutCapture capture;
    // The expected line number is __LINE__ minus one on the next line, so nothing may be put
    // between the two.
    ConfigureEarlyLoggingFromEnv("tovak");
    const int line = __LINE__ - 1;
    const std::string out = capture.Take();
    EXPECT_EQ(log::StandardLogger().GetLevel(), c.want);
    if (c.wantLine.empty()) {
      EXPECT_EQ(out, "");
    } else if (c.want == log::Level::kDebug) {
      EXPECT_NE(out.find("] tovak/formatter_test.cc " + std::to_string(line) + ": Early screen log level set to debug\n"),
                std::string::npos)
          << out;
    } else {
      EXPECT_NE(out.find("[ERROR][" + std::to_string(::getpid()) + "] tovak/formatter_test.cc " +
                         std::to_string(line) + ": " + std::string(c.wantLine)),
                std::string::npos)
          << out;
    }
  }
}

// Empty text gives panic quietly; a level name gives its level; anything else gives panic
// and a warning naming the raw text.
TEST_F(ProcessLogger, SafeParseLogLevel) {
  auto out = std::make_shared<log::MemoryWriter>();
  ConfigureFormatter("tovak");
  log::StandardLogger().SetOutput(out);
  EXPECT_EQ(SafeParseLogLevel(""), log::Level::kPanic);
  EXPECT_EQ(SafeParseLogLevel("WARN"), log::Level::kWarning);
  // Checked before the bad word is parsed, which proves that neither the empty text nor the valid
  // name logged anything.
  EXPECT_EQ(out->Contents(), "");
  // The next line derives this call's line number, so the two must stay adjacent.
  EXPECT_EQ(SafeParseLogLevel("verbose"), log::Level::kPanic);
  const int line = __LINE__ - 1;
  EXPECT_NE(out->Contents().find("[WARNING][" + std::to_string(::getpid()) + "] tovak/formatter_test.cc " +
                                 std::to_string(line) + ": Invalid log level, defaulting to panic raw level=\"verbose\"\n"),
            std::string::npos)
      << out->Contents();
}

}  // namespace
}  // namespace nerova::logrusr

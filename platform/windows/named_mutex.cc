/*
 * Turns lock files under a root folder into mutexes that exclude each other across processes, with
 * a shared log of who held what. Acquire checks the name, polls the lock file until it gets the
 * lock or runs out of time, logs the acquire and moves the lock into a Releaser. From then on the
 * Releaser alone owns the lock, and its Release logs and unlocks. Both log records are written
 * while the lock is held, which is why ReadAccessLog can return holders in their true order.
 */
#include "platform/windows/named_mutex.h"

#include "platform/windows/folder_internal.h"

#include "lib/std/context/context.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/os/file.h"
#include "platform/os/sim_root.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace nerova::platform::windows {
namespace {

constexpr std::string_view kLocksFolder = "/locks";
// Lies beside the locks folder, not in it, so a mutex of the same name cannot clash with the log.
constexpr std::string_view kAccessLogName = "/named-mutex-access.log";

Result<void> CheckName(const std::string& name) {
  // The name becomes one file name in the locks folder, so anything that could point elsewhere is
  // refused. A NUL would cut the path short in a C-string system call.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Error::New("invalid named mutex name " + stdx::gofmt::Quote(name) +
                      ": it must be non-empty, not \".\" or \"..\", and hold no '/' or '\\'");
  }
  return Ok();
}

using internal::MakeFolder;

// Appends one record to root's access log.
Result<void> Log(const std::string& root, const stdx::clock::Clock& clock, std::string_view operation,
                 std::string_view name) {
  const std::string path = SimulatedNamedMutexes::AccessLogPath(root);
  const std::string line = std::to_string(::getpid()) + " " +
                           stdx::gofmt::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now())) +
                           " " + std::string(operation) + " " + std::string(name) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Error::Make<os::PathError>("open", path, errno);
  }
  // One write of one short line to an O_APPEND file: lines of several processes never mix.
  ssize_t n = 0;
  // A write that fails with EINTR has written nothing, so repeating it cannot duplicate the
  // record.
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(line.size())) {
    return Error::Make<os::PathError>("write", path, n < 0 ? err : EIO);
  }
  return Ok();
}

}  // namespace

std::string MutexTimeoutError::Message() const {
  return "timed out after " + stdx::gofmt::FormatDuration(timeout_) + " waiting for named mutex " +
         stdx::gofmt::Quote(name_);
}

// Holds its own copy of the root, so it stays valid after the SimulatedNamedMutexes that
// handed it out is gone (a caller may keep only the releaser).
class SimulatedNamedMutexes::Releaser final : public MutexReleaser {
 public:
  Releaser(std::string root, const stdx::clock::Clock& clock, std::string name, os::FileLock lock)
      : root_(std::move(root)), clock_(clock), name_(std::move(name)), lock_(std::move(lock)) {}
  ~Releaser() override { Release(); }

  // MutexReleaser
  void Release() override {
    // Makes a second Release, or the destructor after an explicit Release, do nothing and log
    // nothing.
    if (!lock_.Held()) {
      return;
    }
    // Logged before unlocking, so the log's order is the order of holders. The mutex is
    // freed even when the log cannot be written.
    (void)Log(root_, clock_, "release", name_);
    (void)lock_.Unlock();  // the descriptor is closed, so the mutex is free either way
  }

 private:
  std::string root_;
  const stdx::clock::Clock& clock_;
  std::string name_;
  os::FileLock lock_;
};

Result<std::unique_ptr<SimulatedNamedMutexes>> SimulatedNamedMutexes::Open(std::string root, stdx::clock::Clock& clock,
                                                                           SleepFunc sleep) {
  // mkdir makes one level at a time, so the root comes before its subfolder, and the root's own
  // parent must already exist.
  NEROVA_CHECK(MakeFolder(root));
  NEROVA_CHECK(MakeFolder(root + std::string(kLocksFolder)));
  if (!sleep) {
    sleep = [&clock](std::chrono::nanoseconds d) { (void)clock.Sleep(Context::Background(), d); };
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<SimulatedNamedMutexes>(new SimulatedNamedMutexes(std::move(root), clock, std::move(sleep)));
}

Result<std::unique_ptr<SimulatedNamedMutexes>> SimulatedNamedMutexes::OpenFromEnv(const os::Env& env) {
  NEROVA_TRY(std::string root, os::SimulationRoot(env));
  return Open(std::move(root));
}

Result<MutexReleaserPtr> SimulatedNamedMutexes::Acquire(const MutexSpec& spec) {
  NEROVA_CHECK(CheckName(spec.name));
  const std::string path = root_ + std::string(kLocksFolder) + "/" + spec.name;
  const auto start = clock_.Now();
  for (;;) {
    auto lock = os::FileLock::TryLock(path);
    if (!lock) {
      return Error::Wrap(std::move(lock).error(), "acquiring named mutex " + stdx::gofmt::Quote(spec.name));
    }
    if (lock->has_value()) {
      // If the record cannot be written the caller gets an error and no releaser, so a successful
      // Acquire has a matching line in the log.
      if (auto logged = Log(root_, clock_, "acquire", spec.name); !logged) {
        return Error::Wrap(std::move(logged).error(), "acquiring named mutex " + stdx::gofmt::Quote(spec.name));
      }
      return MutexReleaserPtr(std::make_unique<Releaser>(root_, clock_, spec.name, std::move(**lock)));
    }
    // Checked after the attempt, so a zero timeout still tries once. With 50 ms and 90 s, sleeps
    // of exact length give 1800 pauses, and attempt 1801 at 90 s is the last.
    if (clock_.Now() - start >= spec.timeout) {
      return Error::Make<MutexTimeoutError>(spec.name, spec.timeout);
    }
    sleep_(spec.retryDelay);
  }
}

std::string SimulatedNamedMutexes::AccessLogPath(std::string_view root) {
  return std::string(root) + std::string(kAccessLogName);
}

Result<std::vector<MutexAccessRecord>> SimulatedNamedMutexes::ReadAccessLog(std::string_view root) {
  const std::string path = AccessLogPath(root);
  // A log that does not exist yet is an error here, not an empty list.
  NEROVA_TRY(const std::string text, os::ReadFile(path));
  std::vector<MutexAccessRecord> records;
  size_t lineStart = 0;
  int lineNumber = 0;
  while (lineStart < text.size()) {
    ++lineNumber;
    size_t lineEnd = text.find('\n', lineStart);
    // A last line without its newline is still parsed.
    if (lineEnd == std::string::npos) {
      lineEnd = text.size();
    }
    const std::string_view line(text.data() + lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    auto bad = [&](std::string_view why) {
      return Error::New(path + ": line " + std::to_string(lineNumber) + ": " + std::string(why));
    };
    // The first three spaces split the line and npos carries through when one is missing. In "12
    // 2024-01-02T03:04:05Z acquire a b" they are at 2, 23 and 31, so the name is "a b", spaces
    // included.
    const size_t a = line.find(' ');
    const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    const size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
    if (c == std::string_view::npos) {
      return bad("want \"<pid> <time> <operation> <name>\"");
    }
    MutexAccessRecord record;
    // Limited to 32 bits so that the cast to int below keeps the value.
    auto pid = stdx::gofmt::ParseInt(line.substr(0, a), 10, 32);
    if (!pid) {
      return bad("bad pid");
    }
    record.pid = static_cast<int>(*pid);
    auto time = stdx::gofmt::ParseRFC3339(line.substr(a + 1, b - a - 1));
    if (!time) {
      return bad(time.error().Message());
    }
    record.time = *time;
    record.operation = std::string(line.substr(b + 1, c - b - 1));
    record.name = std::string(line.substr(c + 1));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace nerova::platform::windows

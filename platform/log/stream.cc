// platform/log/stream.cc: unbuffered descriptor writers.
#include "platform/log/stream.h"

#include "lib/std/gofmt/format.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nerova::platform::log {

FdWriter::FdWriter(int fd, std::string name, bool owned, SysWriteFn sysWrite)
    : fd_(fd), name_(std::move(name)), owned_(owned), sysWrite_(sysWrite != nullptr ? sysWrite : &::write) {}

// Only an owned descriptor is closed; the standard streams are built with owned left false and
// stay open.
FdWriter::~FdWriter() {
  if (owned_) {
    ::close(fd_);
  }
}

Result<void> FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = sysWrite_(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return stdx::errors::Error::New(stdx::gofmt::Sprintf("write %s: %s", name_, std::strerror(errno)));
    }
    // Zero bytes taken without an error would repeat the same call endlessly, so it counts as a
    // failure.
    if (n == 0) {
      return stdx::errors::Error::New(stdx::gofmt::Sprintf("write %s: no progress", name_));
    }
    // A short write leaves the rest for the next round: of "abcde" with 3 bytes taken, "de"
    // remains.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::shared_ptr<FdWriter> StdoutWriter() {
  static const auto writer = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout");
  return writer;
}

std::shared_ptr<FdWriter> StderrWriter() {
  static const auto writer = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
  return writer;
}

Result<std::shared_ptr<FdWriter>> OpenFileWriter(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, so lines added by another writer are
  // not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return stdx::errors::Error::New(stdx::gofmt::Sprintf("open %s: %s", path, std::strerror(errno)));
  }
  return std::make_shared<FdWriter>(fd, path, true);
}

bool WriteWithDeadline(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    // The wait is worked out afresh from the fixed deadline, so interrupted or partial rounds do
    // not extend the total. Truncation to whole milliseconds lets a remainder just below zero
    // count as 0, which still polls once without waiting. A negative value must not reach poll,
    // which would wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) {
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return false;
    }
    // With PIPE_BUF at 4096, 10000 bytes go out as 4096, 4096 and 1808 when each chunk is taken
    // whole.
    const size_t chunk = bytes.size() < PIPE_BUF ? bytes.size() : PIPE_BUF;
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace nerova::platform::log

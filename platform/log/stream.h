#pragma once
// platform/log/stream.h: unbuffered byte streams for log output.
//
//   FdWriter       writes to a file descriptor with write(2), all bytes or an error; nothing
//                  is ever held in a buffer, so a line written is a line the process has
//                  handed to the system even if it ends at once with _Exit.
//   StdoutWriter   the process's standard output; StderrWriter its standard error.
//   OpenFileWriter a file opened for appending, created when missing.
//   WriteWithDeadline  one best-effort write that gives up instead of blocking on a stalled
//                  pipe (for last-resort lines on the way out of the process).

#include "lib/std/errors/errors.h"
#include "platform/log/log.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace nerova::platform::log {

/// The write(2) signature, replaceable in tests to produce short writes or failures.
using SysWriteFn = ssize_t (*)(int fd, const void* buf, size_t count);

/// Writes to a file descriptor, retrying short writes and EINTR. Safe from several threads
/// (each Write is one run of write(2) calls; callers serialise lines themselves).
class FdWriter final : public Writer {
 public:
  /// Does not take ownership of fd unless owned is true.
  FdWriter(int fd, std::string name, bool owned = false, SysWriteFn sysWrite = nullptr);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  // Writer
  Result<void> Write(std::string_view bytes) override;

  int Fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
  bool owned_;
  SysWriteFn sysWrite_;
};

/// Standard output and standard error (shared, never closed).
std::shared_ptr<FdWriter> StdoutWriter();
std::shared_ptr<FdWriter> StderrWriter();

/// Opens path for appending (created with mode 0644 when missing); the error names the path.
Result<std::shared_ptr<FdWriter>> OpenFileWriter(const std::string& path);

/// Writes bytes to fd unless that would block for longer than timeout in total: waits with
/// poll(2) for room before each chunk of at most PIPE_BUF bytes (a chunk that size never
/// blocks on a pipe that polled writable). Returns false when it gave up or failed.
bool WriteWithDeadline(int fd, std::string_view bytes, std::chrono::milliseconds timeout);

}  // namespace nerova::platform::log

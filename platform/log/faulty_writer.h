#pragma once
// platform/log/faulty_writer.h: writers for tests and benchmarks.
//
//   MemoryWriter  keeps every byte written, for checking exact output.
//   LogCapture    points the process logger at a MemoryWriter while it lives.
//   FaultyWriter  forwards to another writer with a fault switched on: every write fails,
//                 writes fail after the first n, or writes block until Release (a stalled
//                 output, as a pipe nobody reads).
//
//   auto out = std::make_shared<MemoryWriter>();
//   auto faulty = std::make_shared<FaultyWriter>(out);
//   faulty->Stall();            // writers now block inside Write
//   ...
//   faulty->Release();          // they go on

#include "lib/std/errors/errors.h"
#include "platform/log/log.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nerova::platform::log {

/// Collects what is written. Safe from several threads.
class MemoryWriter final : public Writer {
 public:
  // Writer
  Result<void> Write(std::string_view bytes) override;

  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::string bytes_;
};

/// Sends the process logger's output to a MemoryWriter while it lives, then puts the earlier
/// output back. Hooks, formatter and level are left as they are.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything logged since the capture began.
  std::string Lines() const { return lines_->Contents(); }

 private:
  WriterPtr saved_;
  std::shared_ptr<MemoryWriter> lines_ = std::make_shared<MemoryWriter>();
};

/// A writer with fault knobs, forwarding to next. Safe from several threads.
class FaultyWriter final : public Writer {
 public:
  explicit FaultyWriter(WriterPtr next) : next_(std::move(next)) {}

  // Writer
  Result<void> Write(std::string_view bytes) override;

  /// Every later write fails with "injected write failure".
  void FailAll();
  /// The next n writes succeed, every one after them fails.
  void FailAfter(std::size_t n);
  /// Later writes block until Release.
  void Stall();
  /// Ends a stall; blocked writes go on.
  void Release();
  /// Writes blocked in a stall now.
  std::size_t BlockedWrites() const;
  /// Blocks until at least count writes are blocked in a stall.
  void WaitForBlocked(std::size_t count) const;
  /// Writes that reached next.
  std::size_t Forwarded() const;

 private:
  WriterPtr next_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool failAll_ = false;
  std::size_t failAfter_ = SIZE_MAX;
  bool stalled_ = false;
  std::size_t blocked_ = 0;
  std::size_t forwarded_ = 0;
};

}  // namespace nerova::platform::log

// platform/log/faulty_writer.cc: writers for tests and benchmarks.
#include "platform/log/faulty_writer.h"

namespace nerova::platform::log {

Result<void> MemoryWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  bytes_.append(bytes);
  return Ok();
}

std::string MemoryWriter::Contents() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

Result<void> FaultyWriter::Write(std::string_view bytes) {
  {
    std::unique_lock lock(mu_);
    if (stalled_) {
      ++blocked_;
      // Wakes WaitForBlocked, which shares this condition variable with the stalled writers; that
      // is why each side uses notify_all.
      cv_.notify_all();
      cv_.wait(lock, [&] { return !stalled_; });
      --blocked_;
    }
    // Tested after the stall, so a fault switched on while a write was blocked still hits it.
    if (failAll_ || failAfter_ == 0) {
      return stdx::errors::Error::New("injected write failure");
    }
    // SIZE_MAX means no limit and is never counted down. FailAfter(2) lets two writes through, 2
    // to 1 to 0, and the third fails.
    if (failAfter_ != SIZE_MAX) {
      --failAfter_;
    }
    ++forwarded_;
  }
  // Runs without mu_, so a slow next_ cannot hold up Stall, Release or the counters.
  return next_->Write(bytes);
}

void FaultyWriter::FailAll() {
  std::lock_guard lock(mu_);
  failAll_ = true;
}

void FaultyWriter::FailAfter(std::size_t n) {
  std::lock_guard lock(mu_);
  failAfter_ = n;
}

void FaultyWriter::Stall() {
  std::lock_guard lock(mu_);
  stalled_ = true;
}

void FaultyWriter::Release() {
  std::lock_guard lock(mu_);
  stalled_ = false;
  cv_.notify_all();
}

std::size_t FaultyWriter::BlockedWrites() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

void FaultyWriter::WaitForBlocked(std::size_t count) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return blocked_ >= count; });
}

std::size_t FaultyWriter::Forwarded() const {
  std::lock_guard lock(mu_);
  return forwarded_;
}

LogCapture::LogCapture() : saved_(StandardLogger().GetOutput()) { StandardLogger().SetOutput(lines_); }

// Restores what was set at construction, so nested captures must end in reverse order.
LogCapture::~LogCapture() { StandardLogger().SetOutput(saved_); }

}  // namespace nerova::platform::log

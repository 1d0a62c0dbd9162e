#pragma once
// cni-plugin/internal/pkg/utils/rotating_file.h: a log file that rotates itself by size.
//
//   RotatingFile file("/var/log/nerova/cni.log", {.maxBytes = 100 << 20, .maxAge = 30 * 24h,
//                                                 .maxCount = 10});
//   NEROVA_CHECK(file.Write("a line\n"));
//
// The file is opened on the first write (created with permission bits 0644) and appended to.
// A write that would take it past maxBytes first rotates it: the file is renamed to
// "<name>-<UTC time>.<ext>" beside it, compressed to that name plus ".zst" (Zstandard, mode
// 0644; the uncompressed copy is then removed) and a new file begun. Then rotated files older
// than maxAge (by the time in their names) are removed, and of the rest only the newest
// maxCount kept. A single write longer than maxBytes goes into a file of its own.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/log/log.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace nerova::cni_plugin::utils {

struct RotationSettings {
  uint64_t maxBytes = 100ull << 20;
  std::chrono::hours maxAge{30 * 24};
  int64_t maxCount = 10;
  /// The clock that names rotated files and ages them; null: the system clock.
  const stdx::clock::Clock* clock = nullptr;
};

class RotatingFile final : public platform::log::Writer {
 public:
  RotatingFile(std::string path, RotationSettings settings);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writer; safe from several threads.
  Result<void> Write(std::string_view bytes) override;

 private:
  Result<void> OpenLocked();
  Result<void> RotateLocked();
  void PruneLocked(stdx::clock::WallTime now);

  const std::string path_;
  const RotationSettings settings_;
  std::mutex mu_;
  int fd_ = -1;        // guarded by mu_
  uint64_t size_ = 0;  // guarded by mu_
};

}  // namespace nerova::cni_plugin::utils

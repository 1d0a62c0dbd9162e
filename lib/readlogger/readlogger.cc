/*
 * Forwards each read to the wrapped reader, times it with a monotonic clock and logs before and
 * after, handing back the result unchanged.
 */
#include "lib/readlogger/readlogger.h"

#include "platform/log/log.h"

#include <chrono>

namespace nerova::readlogger {

namespace log = platform::log;

Result<size_t> ReadLogger::Read(std::span<char> out) {
  log::WithField("len", static_cast<int64_t>(out.size())).Debug("Reading...");
  const auto start = std::chrono::steady_clock::now();
  Result<size_t> got = r_.Read(out);
  const auto took = std::chrono::steady_clock::now() - start;
  // A failed result holds no count, so n is logged as 0 then; err is null on success.
  log::WithFields({{"len", static_cast<int64_t>(out.size())},
                   {"n", static_cast<int64_t>(got.ok() ? *got : size_t{0})},
                   {"err", got.ok() ? log::FieldValue(nullptr) : log::FieldValue(got.error())},
                   {"time", std::chrono::duration_cast<std::chrono::nanoseconds>(took)}})
      .Info("...read completed.");
  return got;
}

}  // namespace nerova::readlogger

// lib/logrusr/leveled_logger.cc: the process-wide leveled logger.
#include "lib/logrusr/leveled_logger.h"

#include <atomic>

namespace nerova::logrusr {
namespace {

std::atomic<std::shared_ptr<Logger>>& Holder() {
  // Allocated once, on first use, and deliberately not deleted, so code running during static
  // destruction can still load the logger.
  static auto* holder = new std::atomic<std::shared_ptr<Logger>>(std::make_shared<NoOpLogger>());
  return *holder;
}

}  // namespace

LoggerPtr DefaultLeveledLogger() { return Holder().load(); }

void SetDefaultLeveledLogger(LoggerPtr logger) { Holder().store(std::move(logger)); }

}  // namespace nerova::logrusr

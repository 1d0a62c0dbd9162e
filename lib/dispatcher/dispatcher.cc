/*
 * Keeps the dispatcher's log and panic lines out of its header template; DispatchForever calls
 * them at its start, at its end and on a programming error.
 */
#include "lib/dispatcher/dispatcher.h"

#include "lib/std/errors/panic.h"

#include <cstdint>
#include <string>

namespace nerova::dispatcher::internal {

namespace log = platform::log;

void PanicLine(std::string_view message) {
  log::Panic(message);
  throw Panic(std::string(message));  // not reached: a panic-level line throws
}

void LogRunning(std::size_t outputs) { log::WithField("outputs", static_cast<int64_t>(outputs)).Debug("Dispatcher running..."); }

void LogStopping(std::string_view message) { log::Debug(message); }

}  // namespace nerova::dispatcher::internal

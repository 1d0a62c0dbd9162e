/*
 * Writes one debug line naming the allocator, through a logger of its own, if the environment asks
 * for it.
 */
#include "cmd/nerova-windows/startup_log.h"

#include "lib/std/allocator/allocator.h"
#include "platform/log/log.h"

#include <cstdlib>

namespace nerova::cmd::nerova_windows {

void LogStartup() {
  const char* text = std::getenv("NEROVA_STARTUP_LOGLEVEL");
  if (text == nullptr || *text == '\0') {
    return;
  }
  const Result<platform::log::Level> level = platform::log::ParseLevel(text);
  // Levels grow with verbosity, so trace passes too; text that does not parse is ignored.
  if (!level || *level < platform::log::Level::kDebug) {
    return;
  }
  platform::log::Logger startup;
  startup.SetLevel(*level);
  startup.NewEntry().Debugf("Memory allocator: %s", stdx::allocator::Name());
}

}  // namespace nerova::cmd::nerova_windows

#pragma once
// cmd/nerova-windows/startup_log.h: the debug line the executable writes as it starts.

namespace nerova::cmd::nerova_windows {

/// Names the memory allocator the process runs on, in the debug line "Memory allocator:
/// mimalloc 2.0.9" on standard error, when NEROVA_STARTUP_LOGLEVEL (the early log level) is
/// debug or trace. The process logger is left as it is: each command sets its own level.
void LogStartup();

}  // namespace nerova::cmd::nerova_windows

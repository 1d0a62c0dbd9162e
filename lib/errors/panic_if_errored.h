#pragma once
// lib/errors/panic_if_errored.h: turning an error that should be impossible into a panic.
//
//   errors::PanicIfErrored(err, "failed to build the path for %v", key);
//
// Logs one panic-level line on the process-wide logger (message from the format, field
// "error"), which then raises nerova::Panic with that message. Use it only where an error
// means a programming error; callers catch Panic at task roots, nowhere else.

#include "lib/std/errors/errors.h"
#include "platform/log/log.h"

#include <optional>

namespace nerova::errors {

/// Does nothing when err is absent; otherwise logs format and args (Go verbs) at panic level
/// with the field "error" set to err, which raises Panic.
template <class... Args>
void PanicIfErrored(const std::optional<Error>& err, platform::log::FormatString format, const Args&... args) {
  if (!err) {
    return;
  }
  platform::log::WithError(*err).Panicf(format, args...);
}

}  // namespace nerova::errors

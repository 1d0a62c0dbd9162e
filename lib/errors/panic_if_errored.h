#pragma once
// lib/errors/panic_if_errored.h: turning an error that should be impossible into a panic.
//
//   errors::PanicIfErrored(err, "failed to build the path for %v", key);
//
// The Panic's message is the formatted message, ": " and the error's text. Use it only where
// an error means a programming error; callers catch Panic at task roots, nowhere else.

#include "lib/std/errors/errors.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::errors {

/// Does nothing when err is absent; otherwise raises a Panic whose message is format and args
/// (Go verbs) followed by ": " and err's text.
template <class... Args>
void PanicIfErrored(const std::optional<Error>& err, std::string_view format, const Args&... args) {
  if (!err) {
    return;
  }
  throw Panic(stdx::gofmt::Sprintf(format, args...) + ": " + err->Message());
}

}  // namespace nerova::errors

#pragma once
// lib/std/errors/errno_error.h: a failed system call as an error that keeps its code.
//
//   return Error::Make<ErrnoError>("connect", ECONNREFUSED);   // "connect: Connection refused"
//   if (const auto* sys = errors::As<ErrnoError>(err); sys && sys->Errno() == ECONNREFUSED) ...

#include "lib/std/errors/errors.h"

#include <cstring>
#include <string>
#include <utility>

namespace nerova::stdx::errors {

class ErrnoError final : public ErrorInfo {
 public:
  ErrnoError(std::string op, int code) : op_(std::move(op)), errno_(code) {}
  /// "<op>: <strerror text>", or the text alone without an operation.
  std::string Message() const override {
    std::string text = std::strerror(errno_);
    return op_.empty() ? text : op_ + ": " + text;
  }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  int errno_;
};

}  // namespace nerova::stdx::errors

#pragma once
// lib/std/errors/panic.h: the one exception allowed to cross a folder's interface.
//
// A Panic reports a programming error: a Must* operation given bad input, an
// invariant broken, a panic-level log line. It carries its message and the call
// stack where it was raised. Task roots and plugin entry points catch it; no
// other code should.
//
//   if (prefixLen > 32) {
//     throw Panic(fmt::format("prefix length {} out of range", prefixLen));
//   }

#include <exception>
#include <string>

namespace nerova::stdx::errors {

class Panic : public std::exception {
 public:
  /// Records message and the stack of the caller.
  explicit Panic(std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  /// The call stack where the panic was raised, one frame a line (may be empty).
  const std::string& StackTrace() const { return stack_; }

 private:
  std::string message_;
  std::string stack_;
};

}  // namespace nerova::stdx::errors

namespace nerova {
using stdx::errors::Panic;
}  // namespace nerova

#pragma once
// platform/log/source_location.h: where a logging call was made.
//
//   SourceLocation::current()   as a default argument, the caller's file, line and function
//
// It is std::source_location wherever the standard library provides one. clang 14 with
// libstdc++ 12 lacks the builtin that libstdc++'s version needs, so there a small record
// of our own takes its place, filled by the compiler's __builtin_FILE/LINE/FUNCTION, which
// also report the caller when used in a default argument.

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include <cstdint>

namespace nerova::platform::log {

#if defined(__cpp_lib_source_location)

using SourceLocation = std::source_location;

#else

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          uint_least32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    loc.function_ = function;
    return loc;
  }

  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
};

#endif

}  // namespace nerova::platform::log

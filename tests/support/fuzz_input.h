#pragma once
// tests/support/fuzz_input.h: what fuzz entry points share.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     tests::QuietLogsForFuzzing();
//     const auto [text, rest] = tests::SplitAtNul(tests::FuzzText(data, size));
//     tests::FuzzCheck(Parse(text).ok() || ...);   // a broken property aborts the run
//
// Header only: a fuzz target links what it tests and the process logger, nothing of the test
// framework.

#include "platform/log/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace nerova::tests {

/// Sets the process logger to panic level once, so that lines about bad input cost nothing.
inline void QuietLogsForFuzzing() {
  static const bool quiet = [] {
    platform::log::StandardLogger().SetLevel(platform::log::Level::kPanic);
    return true;
  }();
  (void)quiet;
}

/// The input as text.
inline std::string_view FuzzText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The text before the first NUL byte and the text after it (empty without one).
inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view input) {
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    return {input, std::string_view()};
  }
  return {input.substr(0, nul), input.substr(nul + 1)};
}

/// Aborts when a property the fuzz target checks does not hold, so the fuzzer keeps the input.
inline void FuzzCheck(bool holds) {
  if (!holds) {
    std::abort();
  }
}

}  // namespace nerova::tests

#pragma once
// tests/support/sanitizers.h: headroom for tests whose work or bounds are sized for a plain
// build, in the sanitizer builds that run the same code several times slower.
//
//   kSanitizerSlowdown        how many times slower this build runs our code (1 in a plain one)
//   ScaledForSanitizers(2s)   a time bound scaled by it
//   FewerUnderSanitizers(300) a count of repetitions divided by it (at least one)
//
// A test keeps what it checks and gives up only the amount of work: the same threads and the
// same interleavings, fewer rounds of them. The thread sanitizer is detected through the
// compiler's own macros, so a file that links the dataplane protocol (whose target removes
// __SANITIZE_THREAD__ for protobuf's sake) must not rely on this header.

#include <chrono>

namespace nerova::tests {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kSanitizerSlowdown = 10;
#elif __has_feature(address_sanitizer)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

/// bound, times the build's slowdown.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> ScaledForSanitizers(std::chrono::duration<Rep, Period> bound) {
  return bound * kSanitizerSlowdown;
}

/// count divided by the build's slowdown, at least 1.
constexpr int FewerUnderSanitizers(int count) {
  const int fewer = count / kSanitizerSlowdown;
  return fewer > 0 ? fewer : 1;
}

}  // namespace nerova::tests

#pragma once
// lib/std/gofmt/digits_internal.h: fixed-width decimal fields of time texts. Included only by
// lib/std/gofmt/*.cc.

#include <cstddef>
#include <string_view>

namespace nerova::stdx::gofmt::internal {

/// The value of exactly width decimal digits at pos in s; -1 when s is too short there or any of
/// them is not a digit.
inline int Digits(std::string_view s, size_t pos, size_t width) {
  if (pos + width > s.size()) {
    return -1;
  }
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return -1;
    }
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

}  // namespace nerova::stdx::gofmt::internal

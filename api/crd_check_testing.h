#pragma once
// api/crd_check_testing.h: what the tests of the resource definitions' checks share: the
// messages of the checks a value fails, in table order. Test code only.

#include "api/crd_check.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::crdchecktesting {

template <class T>
std::vector<std::string_view> Failures(std::span<const CrdCheck<T>> checks, const T& value) {
  return FailedCheckMessages(checks, value);
}

// The same messages as strings, to compare with tables of owned messages.
template <class T>
std::vector<std::string> FailedMessages(std::span<const CrdCheck<T>> checks, const T& value) {
  const std::vector<std::string_view> failed = FailedCheckMessages(checks, value);
  return {failed.begin(), failed.end()};
}

}  // namespace nerova::api::crdchecktesting

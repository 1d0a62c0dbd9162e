#pragma once
// tovak/config/param_testing.h: table checks of parameter parses, for this folder's tests.
//
//   const ParseRow rows[] = {{"0x1F", "=31"}, {"1.5", "invalid int"}};
//   testing::ExpectParses(param, rows);
//
// A row's want is "=" and the value as FormatValue prints it for a success, or else the
// failure message: wrapped as ParseFailed words it, or the whole error text with kUnwrapped.

#include "lib/std/gofmt/quote.h"
#include "tovak/config/keywords.h"
#include "tovak/config/param.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace nerova::tovak::config::testing {

struct ParseRow {
  std::string_view raw;
  std::string_view want;
};

enum class Failures { kWrapped, kUnwrapped };

/// The error text ParseFailed gives for param's raw text and message.
inline std::string WrappedFailure(const Param& param, std::string_view raw, std::string_view message) {
  return "failed to parse config parameter " + param.GetMetadata().name + "; value " + stdx::gofmt::Quote(raw) + ": " +
         std::string(message);
}

inline void ExpectParses(const Param& param, std::span<const ParseRow> rows, Failures failures = Failures::kWrapped) {
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(stdx::gofmt::Quote(row.raw));
    auto got = param.Parse(row.raw);
    if (row.want.starts_with('=')) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(FormatValue(*got), row.want.substr(1));
    } else {
      ASSERT_FALSE(got) << FormatValue(*got);
      EXPECT_EQ(got.error().Message(),
                failures == Failures::kWrapped ? WrappedFailure(param, row.raw, row.want) : std::string(row.want));
    }
  }
}

/// A parameter of type T with its metadata's name set.
template <class T>
T Named(std::string_view name) {
  T param;
  param.GetMetadata().name = std::string(name);
  return param;
}

/// A copy of the keyword's parameter (with its fixed settings), named P.
template <class T>
T FromKeyword(std::string_view keyword) {
  auto made = NewParamForKeyword(keyword);
  EXPECT_TRUE(made) << made.error();
  const auto* typed = made ? dynamic_cast<const T*>(made->get()) : nullptr;
  EXPECT_NE(typed, nullptr) << keyword;
  T param = typed != nullptr ? *typed : T();
  param.GetMetadata().name = "P";
  return param;
}

}  // namespace nerova::tovak::config::testing

#pragma once
// tests/support/json_golden.h: a record's JSON against a checked-in golden file, and its round
// trip back to an equal record.
//
//   tests::ExpectGoldenJsonRoundTrip("api/testdata/endpoints/host_endpoint_full.golden", endpoint);
//   tests::ExpectJsonReadsBack(pod);
//
// The golden file holds the encoded record on one line, ending with a line feed.

#include "lib/std/json/json.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nerova::tests {

/// The record's JSON, or "" after failing the test with the encoder's error.
template <class T>
std::string EncodeJsonOrFail(const T& value) {
  auto text = stdx::json::Encode(value);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

/// The record's JSON text reads back equal to the record.
template <class T>
void ExpectJsonReadsBack(const T& value, const std::string& text) {
  auto back = stdx::json::Decode<T>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, value) << "reads back equal";
}

/// The record reads back equal from its own JSON.
template <class T>
void ExpectJsonReadsBack(const T& value) {
  ExpectJsonReadsBack(value, EncodeJsonOrFail(value));
}

/// The record's JSON matches the golden file and reads back equal to the record.
template <class T>
void ExpectGoldenJsonRoundTrip(std::string_view goldenPath, const T& value) {
  SCOPED_TRACE(goldenPath);
  const std::string text = EncodeJsonOrFail(value);
  EXPECT_GOLDEN(goldenPath, text + "\n");
  ExpectJsonReadsBack(value, text);
}

}  // namespace nerova::tests

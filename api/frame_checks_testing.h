/*
 * Encodes a default-constructed kind and its list, compares the exact JSON text, then decodes the
 * kind's text and checks the record and both model names.
 */
#pragma once
// api/frame_checks_testing.h: the definition of CheckFrames, for the two files that compile
// its instances. Test code only.

#include "api/frame.h"
#include "api/frame_testing.h"
#include "lib/std/json/json.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nerova::api::testing {

template <class Kind, class List>
void CheckFrames(std::string_view kindName, std::string_view status, std::string_view spec) {
  SCOPED_TRACE(kindName);
  // The status text is pasted in raw after the spec, so a non-empty one must bring its own leading
  // comma.
  const std::string kindJson =
      R"({"metadata":{"creationTimestamp":null},"spec":)" + std::string(spec) + std::string(status) + "}";
  EXPECT_EQ(tests::EncodeJsonOrFail(Kind{}), kindJson);
  EXPECT_EQ(tests::EncodeJsonOrFail(List{}), R"({"metadata":{},"items":null})");
  auto back = stdx::json::Decode<Kind>(kindJson);
  // ASSERT returns here on failure, so the next line never dereferences a failed decode.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Kind{});
  EXPECT_EQ(OpenAPIModelName<Kind>(), "dev.nerova.api.v3." + std::string(kindName));
  EXPECT_EQ(OpenAPIModelName<List>(), "dev.nerova.api.v3." + std::string(kindName) + "List");
}

}  // namespace nerova::api::testing

#pragma once
// tests/support/go_compare.h: our JSON for a record against what a Go reference program writes
// after reading the same text into its mirror of the record.
//
//   NEROVA_REQUIRE_GO();
//   const std::vector<tests::GoJsonCase> cases = {
//       {"Pod", tests::EncodeJsonOrFail(Pod{})},
//       tests::ReencodedCase<Pod>("Pod", R"({"spec":{"containers":[]}})"),
//   };
//   tests::ExpectGoWritesSameJson({"platform/k8s/core/testdata/core_reference.go", kMetaTypes}, cases);
//
// The program reads one case a line, "<type>\t<json>" (or the JSON alone when the case has no
// type), and writes one line back for each.

#include "lib/std/json/json.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tests {

/// One line for a Go reference program and the line it must write back.
struct GoJsonCase {
  /// The Go type the program reads the JSON into; empty sends the JSON alone, for programs
  /// that read a single type.
  std::string type;
  /// The JSON text the program reads.
  std::string json;
  /// The bytes the program must write back; absent when they are json itself.
  std::optional<std::string> want = std::nullopt;
  /// Names the case in a failure; empty names it by its position and type.
  std::string name = {};
};

/// Runs the program made of goFiles (paths from the repository root, compiled together) once
/// with every case, and fails the test for each case whose line Go writes differently, naming
/// the case; it fails too when the program cannot run or writes more or fewer lines than there
/// are cases. Call NEROVA_REQUIRE_GO() first, so that a missing Go skips the test.
void ExpectGoWritesSameJson(std::initializer_list<std::string_view> goFiles, const std::vector<GoJsonCase>& cases);

/// A case for the JSON we write for value, which Go must write back unchanged; fails the test,
/// naming the case, when value does not encode or does not read back equal to readsBackAs.
template <class T>
GoJsonCase EncodedCase(std::string name, std::string type, const T& value, const T& readsBackAs) {
  SCOPED_TRACE(name);
  std::string text = EncodeJsonOrFail(value);
  if (!text.empty()) {
    auto back = stdx::json::Decode<T>(text);
    EXPECT_TRUE(back) << back.error();
    if (back) {
      EXPECT_EQ(*back, readsBackAs) << "reads back equal";
    }
  }
  return {.type = std::move(type), .json = std::move(text), .name = std::move(name)};
}

/// The same for a value that reads back equal to itself.
template <class T>
GoJsonCase EncodedCase(std::string name, std::string type, const T& value) {
  return EncodedCase(std::move(name), std::move(type), value, value);
}

/// A case for JSON written elsewhere (other spellings, nulls, empty lists): Go must write what
/// we write after reading input as a T. Fails the test when input does not read.
template <class T>
GoJsonCase ReencodedCase(std::string type, std::string input) {
  auto decoded = stdx::json::Decode<T>(input);
  EXPECT_TRUE(decoded) << input << ": " << decoded.error();
  std::string want = decoded ? EncodeJsonOrFail(*decoded) : std::string();
  return {.type = std::move(type), .json = std::move(input), .want = std::move(want)};
}

/// ReencodedCase for each of inputs, all read as a T.
template <class T>
std::vector<GoJsonCase> ReencodedCases(std::string_view type, const std::vector<std::string>& inputs) {
  std::vector<GoJsonCase> cases;
  for (const std::string& input : inputs) {
    cases.push_back(ReencodedCase<T>(std::string(type), input));
  }
  return cases;
}

}  // namespace nerova::tests

/*
 * Pins down how version strings are read and compared and what the plugin-info answer looks like
 * on the wire. Table rows go through GreaterThanOrEqualTo or ParseVersion, whose results carry
 * either a value or an error, and the error text is compared whole.
 */
#include "platform/cni/version.h"

#include <gtest/gtest.h>

namespace nerova::platform::cni {
namespace {

// Versions parse as Go's plugins parse them (no version is 0.1.0); the errors name the part
// that is wrong.
TEST(Version, ParseAndCompare) {
  struct Case {
    std::string_view version, other;
    bool atLeast;
  };
  // "0.10.0" against "0.9.9" holds because parts compare as numbers; as text "10" would sort
  // before "9". Missing parts count as zero, so "1.1" reaches "1.1.0" but "0.4" stays below
  // "0.4.1".
  constexpr Case kCases[] = {
      {"1.0.0", "0.4.0", true}, {"0.4.0", "0.4.0", true}, {"0.3.1", "0.4.0", false}, {"0.10.0", "0.9.9", true},
      {"1", "0.4.0", true},     {"1.1", "1.1.0", true},   {"0.4", "0.4.1", false},   {"+1.0.0", "1.0.0", true},
      {"", "0.1.0", true},      {"", "0.2.0", false},     {"0.1.0", "", true},       {"-1.0.0", "0.0.0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.version) + " >= " + std::string(c.other));
    auto got = GreaterThanOrEqualTo(c.version, c.other);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.atLeast);
  }

  struct Bad {
    std::string_view version, message;
  };
  // An empty part fails although a wholly empty version is accepted, and spaces are not trimmed.
  constexpr Bad kBad[] = {
      {"abc", R"(failed to convert major version part "abc": strconv.Atoi: parsing "abc": invalid syntax)"},
      {"1..0", R"(failed to convert minor version part "": strconv.Atoi: parsing "": invalid syntax)"},
      {"1.0.x", R"(failed to convert micro version part "x": strconv.Atoi: parsing "x": invalid syntax)"},
      {"1.0.0.0", R"(invalid version "1.0.0.0": too many parts)"},
      {".1", R"(failed to convert major version part "": strconv.Atoi: parsing "": invalid syntax)"},
      {" 1.0.0", R"(failed to convert major version part " 1": strconv.Atoi: parsing " 1": invalid syntax)"},
      {"99999999999999999999",
       R"(failed to convert major version part "99999999999999999999": strconv.Atoi: parsing "99999999999999999999": value out of range)"},
  };
  for (const Bad& c : kBad) {
    SCOPED_TRACE(c.version);
    auto got = ParseVersion(c.version);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// The VERSION answer is compact JSON and a line feed, naming the current version.
TEST(Version, PluginInfoAnswer) {
  // The list leaves out 1.1.0, so the expected cniVersion cannot have been taken from it.
  const PluginInfo info = PluginSupports({"0.4.0", "1.0.0"});
  EXPECT_EQ(info.Encode(), "{\"cniVersion\":\"1.1.0\",\"supportedVersions\":[\"0.4.0\",\"1.0.0\"]}\n");
}

}  // namespace
}  // namespace nerova::platform::cni

/*
 * Compares the version text with one built from the three getters, and checks the form of the date
 * and the revision.
 */
#include "pkg/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <regex>

namespace nerova::pkg::buildinfo {
namespace {

// Three lines, each a 13-character label, one space and the value.
TEST(BuildInfo, PrintedForm) {
  // The padding is spelled out here: "Version:" with five spaces fills 13 characters, and the
  // sixth is the separator.
  const std::string expected = "Version:      " + std::string(Version()) + "\nBuild date:   " + std::string(BuildDate()) +
                               "\nGit commit:   " + std::string(GitRevision()) + "\n";
  EXPECT_EQ(VersionText(), expected);
  EXPECT_FALSE(Version().empty());
  EXPECT_TRUE(std::regex_match(std::string(BuildDate()), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << BuildDate();
  const std::string rev(GitRevision());
  EXPECT_TRUE(rev == "unknown" || std::regex_match(rev, std::regex("[0-9a-f]{40}"))) << rev;
}

}  // namespace
}  // namespace nerova::pkg::buildinfo

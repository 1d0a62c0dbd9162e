/*
 * Checks the text forms of group versions and kinds in both directions, with the empty group as
 * the special case. Accepted apiVersion texts run through a table. The malformed one is tried on
 * the parser, which must fail, and on the lenient helper, which must still keep the kind.
 */
#include "platform/k8s/runtime/schema.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nerova::platform::k8s::runtime {
namespace {

// Text forms of group versions and kinds, the core group included.
TEST(GroupVersionKind, TextForms) {
  const GroupVersion gv{"nerova.dev", "v3"};
  EXPECT_EQ(gv.String(), "nerova.dev/v3");
  EXPECT_EQ(GroupVersion({"", "v1"}).String(), "v1");
  EXPECT_EQ(GroupVersion{}.String(), "");
  const GroupVersionKind gvk = gv.WithKind("IPPool");
  EXPECT_EQ(gvk.String(), "nerova.dev/v3, Kind=IPPool");
  // An empty group keeps its leading slash in the kind's text, while the group version alone is
  // just "v1".
  EXPECT_EQ(GroupVersion({"", "v1"}).WithKind("Pod").String(), "/v1, Kind=Pod");
  EXPECT_EQ(gvk.ToAPIVersionAndKind(), std::make_pair(std::string("nerova.dev/v3"), std::string("IPPool")));
  EXPECT_EQ(gvk.ToGroupVersion(), gv);
}

// apiVersion texts parse back into group versions; more than one slash is refused.
TEST(GroupVersionKind, ParsesAPIVersion) {
  struct Case {
    std::string_view text;
    GroupVersion want;
  };
  // The "g/" row pins that a slash with nothing after it still parses, giving an empty version.
  const Case cases[] = {
      {"", {}}, {"/", {}}, {"v1", {"", "v1"}}, {"nerova.dev/v3", {"nerova.dev", "v3"}}, {"g/", {"g", ""}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto gv = ParseGroupVersion(c.text);
    ASSERT_TRUE(gv) << gv.error();
    EXPECT_EQ(*gv, c.want);
  }
  auto bad = ParseGroupVersion("a/b/c");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("\"a/b/c\""), std::string::npos) << bad.error();

  EXPECT_EQ(FromAPIVersionAndKind("nerova.dev/v3", "Tier"), (GroupVersionKind{"nerova.dev", "v3", "Tier"}));
  EXPECT_EQ(FromAPIVersionAndKind("a/b/c", "Tier"), (GroupVersionKind{"", "", "Tier"}));
}

}  // namespace
}  // namespace nerova::platform::k8s::runtime

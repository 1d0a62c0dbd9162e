/*
 * Encodes and decodes list metadata, both inside a small list type and alone, to pin down which
 * members are written and which are left out.
 */
#include "platform/k8s/meta/list_meta.h"

#include "lib/std/json/json.h"
#include "platform/k8s/meta/type_meta.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;

// Stands in for a real list: type metadata inline, and metadata without kOmitEmpty so that an
// empty one still appears.
struct PoolList {
  TypeMeta typeMeta{};
  ListMeta metadata{};
  static constexpr auto JsonFields() {
    return json::Fields("PoolList", json::Inline(&PoolList::typeMeta), json::Field("metadata", &PoolList::metadata));
  }
};

// List metadata is {} when empty, keeps every member in order, and carries shardInfo as is.
TEST(ListMeta, JsonForm) {
  EXPECT_EQ(*json::Encode(PoolList{}), R"({"metadata":{}})");

  const std::string text =
      R"({"kind":"IPPoolList","apiVersion":"crd.example/v3","metadata":{"selfLink":"/l","resourceVersion":"7",)"
      R"j("continue":"eyJ2IjoxfQ","remainingItemCount":0,"shardInfo":{"selector":"shardRange(0,8)"}}})j";
  auto list = json::Decode<PoolList>(text);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->typeMeta, (TypeMeta{.kind = "IPPoolList", .apiVersion = "crd.example/v3"}));
  EXPECT_EQ(list->metadata.continueToken, "eyJ2IjoxfQ");
  // The count is present and 0, which differs from absent, so the encoding below writes it again.
  EXPECT_EQ(list->metadata.remainingItemCount, 0);
  ASSERT_TRUE(list->metadata.shardInfo.has_value());
  // RawJson keeps the member as text, so nothing inside it is interpreted.
  EXPECT_EQ(list->metadata.shardInfo->text, R"j({"selector":"shardRange(0,8)"})j");
  EXPECT_EQ(*json::Encode(*list), text);

  // A null shardInfo is absent, and so left out again.
  auto nulls = json::Decode<ListMeta>(R"({"shardInfo":null,"remainingItemCount":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*json::Encode(*nulls), "{}");
}

}  // namespace
}  // namespace nerova::platform::k8s::meta

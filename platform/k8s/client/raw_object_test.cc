// Tests of edits made on kept object documents.

#include "platform/k8s/client/raw_object.h"

#include "platform/k8s/meta/object_meta.h"

#include <gtest/gtest.h>

namespace nerova::platform::k8s::client {
namespace {

// A record that models only the metadata, as a partial node view would.
struct MetaOnly {
  meta::ObjectMeta metadata{};
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("MetaOnly", json::Field("metadata", &MetaOnly::metadata));
  }
};

constexpr std::string_view kNode =
    R"({"kind":"Node","metadata":{"name":"n1","resourceVersion":"7","annotations":{"old":"1","keep":"2"}},)"
    R"("spec":{"taints":[{"key":"k","effect":"NoSchedule"}]},"status":{"conditions":[{"type":"Ready"}]}})";

// Changing annotations keeps every field the record does not model, in its place.
TEST(RawObject, SetAnnotationsKeepsUnmodelledFields) {
  auto node = RawObject<MetaOnly>::Parse(std::string(kNode));
  ASSERT_TRUE(node) << node.error();
  auto annotations = node->typed.metadata.annotations;
  annotations.erase("old");
  annotations["new"] = "3";
  ASSERT_TRUE(node->SetAnnotations(annotations));
  EXPECT_EQ(node->raw,
            R"({"kind":"Node","metadata":{"name":"n1","resourceVersion":"7","annotations":{"keep":"2","new":"3"}},)"
            R"("spec":{"taints":[{"key":"k","effect":"NoSchedule"}]},"status":{"conditions":[{"type":"Ready"}]}})");
  EXPECT_EQ(node->typed.metadata.annotations, annotations);

  ASSERT_TRUE(node->SetAnnotations({}));
  EXPECT_EQ(node->raw.find("annotations"), std::string::npos);
  EXPECT_NE(node->raw.find("taints"), std::string::npos);
}

// A merge patch merges objects, removes on null, and leaves the object unchanged on failure.
TEST(RawObject, MergePatch) {
  auto node = RawObject<MetaOnly>::Parse(std::string(kNode));
  ASSERT_TRUE(node) << node.error();
  ASSERT_TRUE(node->MergePatch(R"({"metadata":{"labels":{"a":"b"},"annotations":{"old":null}},"status":null})"));
  EXPECT_EQ(node->typed.metadata.labels.at("a"), "b");
  EXPECT_EQ(node->typed.metadata.annotations.count("old"), 0u);
  EXPECT_EQ(node->raw.find("conditions"), std::string::npos);
  EXPECT_NE(node->raw.find("taints"), std::string::npos);

  const std::string before = node->raw;
  EXPECT_FALSE(node->MergePatch("{not json"));
  EXPECT_FALSE(node->MergePatch(R"({"metadata":{"name":5}})")) << "the view no longer decodes";
  EXPECT_EQ(node->raw, before);
  EXPECT_FALSE(RawObject<MetaOnly>::Parse("[1]"));
}

// Annotation values that are not UTF-8 are written with U+FFFD instead of throwing, and a
// document that does not parse is reported by position, without quoting its text.
TEST(RawObject, BadBytesAndBadDocuments) {
  auto node = RawObject<MetaOnly>::Parse(std::string(kNode));
  ASSERT_TRUE(node) << node.error();
  ASSERT_TRUE(node->SetAnnotations({{"bad", "a\xff"}}));
  EXPECT_NE(node->raw.find("\"bad\":\"a\xef\xbf\xbd\""), std::string::npos) << node->raw;

  for (auto failed : {ApplyMergePatch(R"({"a":"hunter2)", "{}"), ApplyMergePatch("{}", R"({"a":"hunter2)"),
                      SetAnnotations(R"({"metadata":{"a":"hunter2)", {})}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message().find("hunter2"), std::string::npos) << failed.error();
    EXPECT_NE(failed.error().Message().find("at byte"), std::string::npos) << failed.error();
  }
}

}  // namespace
}  // namespace nerova::platform::k8s::client

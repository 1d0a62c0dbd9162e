/*
 * Checks object metadata through its JSON form and as a plain value. FullMeta supplies one fully
 * filled record, which is encoded, decoded and compared with a fixed text, and is later copied and
 * changed. Other tests read small hand-written inputs for the empty form, for accepted variations
 * in spelling and for a type error.
 */
#include "platform/k8s/meta/object_meta.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;

// Returns a new record with every member set. The zero grace period and the false
// blockOwnerDeletion are present values that must survive encoding, while the second owner leaves
// both optional flags absent. Labels are given out of key order on purpose. The two times are 60
// seconds apart, 12:30:05 and 12:31:05 UTC.
ObjectMeta FullMeta() {
  return ObjectMeta{
      .name = "pool-1",
      .generateName = "pool-",
      .namespaceName = "kube-system",
      .selfLink = "/apis/crd.example/v3/ippools/pool-1",
      .uid = "8f1c2a3e-0000-4000-8000-000000000001",
      .resourceVersion = "42",
      .generation = 3,
      .creationTimestamp = Time::FromUnix(1709296205),
      .deletionTimestamp = Time::FromUnix(1709296265),
      .deletionGracePeriodSeconds = 0,
      .labels = {{"tier", "front"}, {"app", "web"}},
      .annotations = {{"note", "a<b & c>d"}},
      .ownerReferences = {{.apiVersion = "v1",
                           .kind = "Node",
                           .name = "node-a",
                           .uid = "u-1",
                           .controller = true,
                           .blockOwnerDeletion = false},
                          {.apiVersion = "apps/v1", .kind = "DaemonSet", .name = "ds", .uid = "u-2"}},
      .finalizers = {"example.com/cleanup"},
      .managedFields = {json::RawJson{R"({"manager":"kubectl","operation":"Update"})"}},
  };
}

// Empty metadata is just the always-written creation time, as the API server writes it.
TEST(ObjectMeta, EmptyForm) {
  EXPECT_EQ(*json::Encode(ObjectMeta{}), R"({"creationTimestamp":null})");
  auto back = json::Decode<ObjectMeta>(R"({"creationTimestamp":null})");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ObjectMeta{});
  // A present zero grace period is written; present but empty lists and maps are not.
  EXPECT_EQ(*json::Encode(ObjectMeta{.deletionGracePeriodSeconds = 0}),
            R"({"creationTimestamp":null,"deletionGracePeriodSeconds":0})");
}

// Every field, in the API's order and with its keys; labels in key order; the text escaped as Go does.
TEST(ObjectMeta, FullFormRoundTrips) {
  const std::string text =
      R"({"name":"pool-1","generateName":"pool-","namespace":"kube-system",)"
      R"("selfLink":"/apis/crd.example/v3/ippools/pool-1","uid":"8f1c2a3e-0000-4000-8000-000000000001",)"
      R"("resourceVersion":"42","generation":3,"creationTimestamp":"2024-03-01T12:30:05Z",)"
      R"("deletionTimestamp":"2024-03-01T12:31:05Z","deletionGracePeriodSeconds":0,)"
      R"("labels":{"app":"web","tier":"front"},"annotations":{"note":"a\u003cb \u0026 c\u003ed"},)"
      R"("ownerReferences":[{"apiVersion":"v1","kind":"Node","name":"node-a","uid":"u-1","controller":true,)"
      R"("blockOwnerDeletion":false},{"apiVersion":"apps/v1","kind":"DaemonSet","name":"ds","uid":"u-2"}],)"
      R"("finalizers":["example.com/cleanup"],"managedFields":[{"manager":"kubectl","operation":"Update"}]})";
  const ObjectMeta meta = FullMeta();
  EXPECT_EQ(*json::Encode(meta), text);
  // Decoding the expected text, not the encoder's output, checks the reader independently of the
  // writer.
  auto back = json::Decode<ObjectMeta>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, meta);
  EXPECT_EQ(back->GetNamespace(), "kube-system");
  EXPECT_EQ(back->GetLabels().at("app"), "web");
}

// What the server sends in other spellings reads the same: other offsets, fractions, key case, nulls.
TEST(ObjectMeta, LenientReading) {
  // 13:30:05.123 at offset +01:00 is 12:30:05 UTC once the fraction is dropped, the same second as
  // 1709296205. The unknown member "extra" is ignored rather than refused.
  auto got = json::Decode<ObjectMeta>(
      R"({"Name":"p","NAMESPACE":"ns","creationTimestamp":"2024-03-01T13:30:05.123+01:00",)"
      R"("deletionTimestamp":null,"labels":null,"finalizers":null,"ownerReferences":[{"uid":"u"}],"extra":1})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->name, "p");
  EXPECT_EQ(got->namespaceName, "ns");
  EXPECT_EQ(got->creationTimestamp, Time::FromUnix(1709296205));
  EXPECT_FALSE(got->deletionTimestamp.has_value());
  EXPECT_TRUE(got->labels.empty());
  ASSERT_EQ(got->ownerReferences.size(), 1u);
  // An owner's four identity texts are written even when empty, unlike the two optional flags.
  EXPECT_EQ(*json::Encode(got->ownerReferences[0]), R"({"apiVersion":"","kind":"","name":"","uid":"u"})");

  // A quoted number is not converted to an integer. The error must name both the record and the
  // member.
  auto bad = json::Decode<ObjectMeta>(R"({"generation":"3"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("ObjectMeta.generation"), std::string::npos) << bad.error();
}

// A copy shares nothing with its source.
TEST(ObjectMeta, CopyIsDeep) {
  const ObjectMeta source = FullMeta();
  ObjectMeta copy = source;
  // The edits touch a map entry, a vector element, a whole vector and an optional, so sharing in
  // any of these would show up in the source.
  copy.labels["app"] = "db";
  copy.ownerReferences[0].controller = false;
  copy.finalizers.clear();
  copy.deletionTimestamp.reset();
  // Compares with a freshly built record, since the source has no other untouched copy to be
  // checked against.
  EXPECT_EQ(source, FullMeta());
  EXPECT_NE(copy, source);
}

}  // namespace
}  // namespace nerova::platform::k8s::meta

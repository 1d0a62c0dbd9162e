/*
 * Checks how a resource is turned into the object stored in Kubernetes and back, where the full
 * labels, annotations and owner references travel as JSON inside one annotation. The tests build a
 * record with chosen metadata, write it, compare the object's own fields and the exact JSON text,
 * then read the object back and compare it with the start. Writing returns a new object, while
 * reading changes the one it is given, so the failure tests also pin what a failed read leaves
 * behind. The last test covers nodes, whose labels and annotations travel in two separate
 * annotations and whose UID is not converted.
 */
#include "lib/backend/k8s/resources/storage_form.h"

#include "api/ippool.h"
#include "api/network_policy.h"
#include "api/tier.h"
#include "platform/k8s/runtime/object.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nerova::backend::k8s::resources {
namespace {

namespace meta = platform::k8s::meta;
namespace runtime = platform::k8s::runtime;
namespace v3 = ::nerova::api;

// ConvertUID's vector: each byte's bits reversed, bytes 6 and 8 kept.
constexpr std::string_view kUID = "01020304-0506-4708-890a-0b0c0d0e0f10";
// Byte 0 goes from 01 (00000001) to 80 (10000000) and byte 5 from 06 to 60, while 47 and 89, which
// hold the UUID's version and variant bits, stay as they are. Reversing twice gives the first
// value back, so the two constants serve as input and result in both directions.
constexpr std::string_view kStoredUID = "8040c020-a060-4710-8950-d030b070f008";
constexpr std::string_view kMetadataKey = "nerova.dev/metadata";

// Gives a record of type T with only its type and metadata set, so a test can vary the metadata
// without a spec. The kind is passed in, not derived from T, so the two must agree at each call.
template <class T>
ResourcePtr Object(std::string_view kind, meta::ObjectMeta metadata) {
  T record{.metadata = std::move(metadata)};
  record.typeMeta = {.kind = std::string(kind), .apiVersion = "nerova.dev/v3"};
  return runtime::MakeObject(std::move(record));
}

// A pool using every metadata field the stored form carries.
meta::ObjectMeta FullMetadata() {
  // One label and one annotation have a key in the nerova.dev domain and one of each has not, so a
  // write has to split them. The first owner has the resource's own API version and gets its UID
  // converted; the second is a native one whose uid is no UUID, so a write that tried to parse it
  // would fail.
  return {.name = "pool-1",
          .generateName = "pool-",
          .selfLink = "/apis/nerova.dev/v3/ippools/pool-1",
          .uid = std::string(kUID),
          .resourceVersion = "17",
          .generation = 3,
          .creationTimestamp = meta::Time::FromUnix(1709296205),
          .deletionGracePeriodSeconds = 30,
          .labels = {{"app", "web"}, {"nerova.dev/managed", "yes"}},
          .annotations = {{"note", "kept in the JSON only"}, {"cni.nerova.dev/ipAddrs", "[]"}},
          .ownerReferences = {{.apiVersion = "nerova.dev/v3", .kind = "Tier", .name = "t", .uid = std::string(kUID),
                               .controller = true},
                              {.apiVersion = "v1", .kind = "Node", .name = "n", .uid = "not-a-uuid"}},
          .finalizers = {"nerova.dev/cleanup"}};
}

// The substring rule: the domain and a slash anywhere in the key, or the installer's domain.
TEST(IsOurs, SubstringOfEitherDomain) {
  struct Row {
    std::string_view key;
    bool ours;
  };
  // The slash is part of the match: "nerova.dev" alone and "nerova.devx/y" fail because no slash
  // follows the domain directly, and "installer.nerova.io" fails for the same reason. What stands
  // before the domain does not matter, so "cni.nerova.dev/ipAddrs" and "x/nerova.dev/y" both
  // match.
  const Row rows[] = {
      {"nerova.dev/metadata", true},
      {"cni.nerova.dev/ipAddrs", true},
      {"crd.nerova.dev/anything", true},
      {"projects.nerova.dev/x", true},
      {"x/nerova.dev/y", true},
      {"installer.nerova.io/revision", true},
      {"nerova.dev", false},
      {"nerova.devx/y", false},
      {"app", false},
      {"kubernetes.io/hostname", false},
      {"installer.nerova.io", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsOurs(row.key), row.ours) << row.key;
  }
}

// Writing keeps own labels and annotations on the object and the whole metadata in the JSON, in
// the fixed key order; reading gives the resource back as it was.
TEST(StorageForm, WritesTheFixedFormAndReadsItBack) {
  const ResourcePtr pool = Object<v3::IPPool>("IPPool", FullMetadata());
  NEROVA_ASSERT_OK_AND_ASSIGN(ResourcePtr stored, ConvertNerovaResourceToK8sResource(*pool));

  // The UID is converted in the stored copy, so a caller can go on using its resource after a
  // write.
  EXPECT_EQ(pool->GetObjectMeta()->uid, kUID) << "the input is not changed";
  const meta::ObjectMeta& own = *stored->GetObjectMeta();
  EXPECT_EQ(own.name, "pool-1");
  EXPECT_EQ(own.resourceVersion, "17");
  EXPECT_EQ(own.uid, kStoredUID);
  // These fields are cleared on the object because the JSON carries them; a reader that looks at
  // the stored object alone sees them as unset.
  EXPECT_TRUE(own.generateName.empty() && own.selfLink.empty() && own.generation == 0);
  EXPECT_TRUE(own.creationTimestamp.IsZero());
  EXPECT_TRUE(own.ownerReferences.empty() && own.finalizers.empty() && !own.deletionGracePeriodSeconds);
  // The "app" label is not one of the own keys, so it is found in the JSON alone, while
  // "nerova.dev/managed" is in both places.
  EXPECT_EQ(own.labels, (decltype(own.labels){{"nerova.dev/managed", "yes"}}));
  // Two entries remain: the own annotation and the added metadata key. The "note" annotation has
  // moved into the JSON.
  ASSERT_EQ(own.annotations.size(), 2u);
  EXPECT_EQ(own.annotations.at("cni.nerova.dev/ipAddrs"), "[]");
  // The text is compared byte for byte, so key order counts, and the maps come out sorted by key.
  // The name, UID and resource version are absent, since for a pool the object itself holds them.
  // The Tier owner is rewritten to crd.nerova.dev/v1 with the converted UID, and the Node owner is
  // written as given. The creation time is 1709296205 seconds, written as 2024-03-01T12:30:05Z.
  EXPECT_EQ(own.annotations.at(std::string(kMetadataKey)),
            R"({"generateName":"pool-","selfLink":"/apis/nerova.dev/v3/ippools/pool-1","generation":3,)"
            R"("creationTimestamp":"2024-03-01T12:30:05Z","deletionGracePeriodSeconds":30,)"
            R"("labels":{"app":"web","nerova.dev/managed":"yes"},)"
            R"("annotations":{"cni.nerova.dev/ipAddrs":"[]","note":"kept in the JSON only"},)"
            R"("ownerReferences":[{"apiVersion":"crd.nerova.dev/v1","kind":"Tier","name":"t",)"
            R"("uid":"8040c020-a060-4710-8950-d030b070f008","controller":true},)"
            R"({"apiVersion":"v1","kind":"Node","name":"n","uid":"not-a-uuid"}],"finalizers":["nerova.dev/cleanup"]})");
  EXPECT_EQ(runtime::RecordOf<v3::IPPool>(*stored)->typeMeta.kind, "IPPool");

  // Reading works in place, so from here on stored holds the backend form and the references taken
  // above no longer describe a stored object.
  ASSERT_OK(ConvertK8sResourceToNerovaResource(*stored));
  // Equality of the whole metadata also shows that the added annotation is gone again and that the
  // own label, present on both the object and in the JSON, was merged into one entry.
  EXPECT_EQ(*stored->GetObjectMeta(), FullMetadata());
}

// A resource without labels has no label map and no "labels" key; a zero creation time is null.
TEST(StorageForm, EmptyMetadata) {
  const ResourcePtr pool = Object<v3::IPPool>("IPPool", {.name = "bare"});
  NEROVA_ASSERT_OK_AND_ASSIGN(ResourcePtr stored, ConvertNerovaResourceToK8sResource(*pool));
  const meta::ObjectMeta& own = *stored->GetObjectMeta();
  EXPECT_TRUE(own.labels.empty());
  EXPECT_TRUE(own.uid.empty());
  // The annotation is written even when there is nothing to carry, and its creation time is an
  // explicit null where the other empty fields are left out.
  EXPECT_EQ(own.annotations, (decltype(own.annotations){{std::string(kMetadataKey), R"({"creationTimestamp":null})"}}));
  ASSERT_OK(ConvertK8sResourceToNerovaResource(*stored));
  EXPECT_EQ(*stored->GetObjectMeta(), (meta::ObjectMeta{.name = "bare"}));
}

// The JSON keeps the names of the four policy kinds only; reading takes the name from the JSON,
// else the stored name, without "default." in the default tier.
TEST(StorageForm, PolicyNames) {
  // Writes the object and returns the JSON of its metadata annotation. When the write fails it
  // returns an empty text, so the comparison at the call fails too and no missing value is
  // dereferenced.
  auto jsonOf = [](const ResourcePtr& object) {
    auto stored = ConvertNerovaResourceToK8sResource(*object);
    EXPECT_TRUE(stored) << stored.error();
    return stored ? (*stored)->GetObjectMeta()->annotations.at(std::string(kMetadataKey)) : "";
  };
  // The namespace "ns" does not appear in the JSON; it stays on the object, which the loop below
  // relies on when it checks the namespace after a read.
  EXPECT_EQ(jsonOf(Object<v3::NetworkPolicy>("NetworkPolicy", {.name = "allow", .namespaceName = "ns"})),
            R"({"name":"allow","creationTimestamp":null})");
  EXPECT_EQ(jsonOf(Object<v3::GlobalNetworkPolicy>("GlobalNetworkPolicy", {.name = "deny"})),
            R"({"name":"deny","creationTimestamp":null})");
  EXPECT_EQ(jsonOf(Object<v3::Tier>("Tier", {.name = "security"})), R"({"creationTimestamp":null})");
  EXPECT_EQ(jsonOf(Object<v3::IPPool>("IPPool", {.name = "p"})), R"({"creationTimestamp":null})");

  struct Row {
    std::string_view name, storedName, tier, json, want;
  };
  // The prefix is cut from the stored name alone: "default.allow" becomes "allow" when the tier is
  // "default" or empty, and stays whole in tier "security". In the last row the JSON's "default.x"
  // wins over the stored name and keeps its prefix, because a name from the JSON is taken
  // literally.
  const Row rows[] = {
      {"default tier, no name in the JSON", "default.allow", "default", R"({"creationTimestamp":null})", "allow"},
      {"no tier counts as default", "default.allow", "", R"({"creationTimestamp":null})", "allow"},
      {"another tier keeps the stored name", "default.allow", "security", R"({"creationTimestamp":null})",
       "default.allow"},
      {"the JSON's name as it is", "default.allow", "default", R"({"name":"default.x","creationTimestamp":null})",
       "default.x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The policy is built here and not through Object because the rule depends on spec.tier, and
    // because a stored object carries the crd.nerova.dev/v1 version.
    v3::NetworkPolicy policy{.typeMeta = {.kind = "NetworkPolicy", .apiVersion = "crd.nerova.dev/v1"},
                             .metadata = {.name = std::string(row.storedName),
                                          .namespaceName = "ns",
                                          .annotations = {{std::string(kMetadataKey), std::string(row.json)}}},
                             .spec = {.tier = std::string(row.tier)}};
    ResourcePtr object = runtime::MakeObject(std::move(policy));
    ASSERT_OK(ConvertK8sResourceToNerovaResource(*object));
    EXPECT_EQ(object->GetObjectMeta()->name, row.want);
    EXPECT_EQ(object->GetObjectMeta()->namespaceName, "ns");
  }
}

// Reading: without the metadata annotation only the UID changes; the stored creation time
// fills in only a null one; owner references of both system versions are re-pointed.
TEST(StorageForm, ReadingStoredObjects) {
  // With no metadata annotation there is no JSON to merge, so the label and the note stay as they
  // are, although neither has an own key, and the name keeps its "default." prefix.
  const meta::ObjectMeta plain{.name = "default.p",
                               .uid = std::string(kStoredUID),
                               .labels = {{"app", "web"}},
                               .annotations = {{"note", "n"}}};
  ResourcePtr object = Object<v3::IPPool>("IPPool", plain);
  ASSERT_OK(ConvertK8sResourceToNerovaResource(*object));
  meta::ObjectMeta want = plain;
  want.uid = std::string(kUID);
  EXPECT_EQ(*object->GetObjectMeta(), want);

  const meta::Time storedTime = meta::Time::FromUnix(1700000000);
  const meta::Time jsonTime = meta::Time::FromUnix(1600000000);
  // The stored object has 1700000000 in both rounds. With a null time in the JSON that value is
  // kept; with 2020-09-13T12:26:40Z, which is 1600000000, the JSON's value replaces it.
  for (bool jsonHasTime : {false, true}) {
    SCOPED_TRACE(jsonHasTime ? "the JSON has a time" : "the JSON's time is null");
    const std::string json =
        jsonHasTime ? R"({"creationTimestamp":"2020-09-13T12:26:40Z","ownerReferences":[)"
                      R"({"apiVersion":"crd.nerova.dev/v1","kind":"Tier","name":"a","uid":"8040c020-a060-4710-8950-d030b070f008"},)"
                      R"({"apiVersion":"nerova.dev/v3","kind":"Tier","name":"b","uid":"8040c020-a060-4710-8950-d030b070f008"},)"
                      R"({"apiVersion":"v1","kind":"Node","name":"c","uid":"8040c020-a060-4710-8950-d030b070f008"}]})"
                    : R"({"creationTimestamp":null})";
    ResourcePtr stored = Object<v3::IPPool>(
        "IPPool", {.name = "p", .creationTimestamp = storedTime, .annotations = {{std::string(kMetadataKey), json}}});
    ASSERT_OK(ConvertK8sResourceToNerovaResource(*stored));
    const meta::ObjectMeta& got = *stored->GetObjectMeta();
    EXPECT_EQ(got.creationTimestamp, jsonHasTime ? jsonTime : storedTime);
    // The metadata annotation is taken off once read, and it was the only one here.
    EXPECT_TRUE(got.annotations.empty());
    if (jsonHasTime) {
      ASSERT_EQ(got.ownerReferences.size(), 3u);
      // Owners a and b differ only in name and API version, crd.nerova.dev/v1 and nerova.dev/v3.
      // Both end as nerova.dev/v3 with the UID converted, so a reference stored under either
      // version points at the same owner.
      for (int i : {0, 1}) {
        EXPECT_EQ(got.ownerReferences[i].apiVersion, "nerova.dev/v3");
        EXPECT_EQ(got.ownerReferences[i].uid, kUID);
      }
      EXPECT_EQ(got.ownerReferences[2].uid, kStoredUID) << "a native owner passes unchanged";
    }
  }
}

// A labels clash: the JSON wins; a resource's own annotation under the metadata key rides in
// the JSON and comes back, without replacing the stored metadata.
TEST(StorageForm, MergesAndKeepsTheMetadataKey) {
  ResourcePtr stored = Object<v3::IPPool>(
      "IPPool", {.name = "p",
                 .labels = {{"nerova.dev/a", "object"}, {"nerova.dev/b", "object"}},
                 .annotations = {{std::string(kMetadataKey), R"({"creationTimestamp":null,"labels":{"nerova.dev/a":"json"}})"}}});
  ASSERT_OK(ConvertK8sResourceToNerovaResource(*stored));
  // The result is the union of both maps: "a" is in both and takes the JSON's value, while "b" is
  // on the object alone and is not dropped.
  EXPECT_EQ(stored->GetObjectMeta()->labels,
            (decltype(meta::ObjectMeta::labels){{"nerova.dev/a", "json"}, {"nerova.dev/b", "object"}}));

  const meta::ObjectMeta odd{.name = "p",
                             .labels = {{"app", "web"}},
                             .annotations = {{std::string(kMetadataKey), "set by hand"}}};
  NEROVA_ASSERT_OK_AND_ASSIGN(ResourcePtr written, ConvertNerovaResourceToK8sResource(*Object<v3::IPPool>("IPPool", odd)));
  // The outer annotation holds the generated JSON, and "set by hand" sits inside it under the same
  // key.
  EXPECT_NE(written->GetObjectMeta()->annotations.at(std::string(kMetadataKey)), "set by hand");
  ASSERT_OK(ConvertK8sResourceToNerovaResource(*written));
  // This holds only if the outer annotation is removed without taking the restored inner one with
  // it, as both use the same key.
  EXPECT_EQ(*written->GetObjectMeta(), odd);
}

// A UID that is not a UUID fails: writing produces nothing; reading changes nothing, or keeps
// only the converted UID when a later step fails.
TEST(StorageForm, BadUIDsAndBadMetadata) {
  meta::ObjectMeta badOwn = FullMetadata();
  badOwn.uid = "not-a-uuid";
  meta::ObjectMeta badOwner = FullMetadata();
  // Owner 0 is the Tier, whose UID has to parse. The same change on owner 1, the Node, would not
  // fail, as its uid is passed on unparsed.
  badOwner.ownerReferences[0].uid = "12";
  for (const meta::ObjectMeta& metadata : {badOwn, badOwner}) {
    auto stored = ConvertNerovaResourceToK8sResource(*Object<v3::IPPool>("IPPool", metadata));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().Message().starts_with("failed to parse UID for resource: ")) << stored.error();
  }

  // The JSON here is valid, so the failure can come only from the UID. The annotation is still in
  // place afterwards, which shows that the UID is converted before the JSON is applied.
  const meta::ObjectMeta badStoredUID{.name = "p",
                                      .uid = "zz",
                                      .annotations = {{std::string(kMetadataKey), R"({"creationTimestamp":null})"}}};
  ResourcePtr object = Object<v3::IPPool>("IPPool", badStoredUID);
  EXPECT_FALSE(ConvertK8sResourceToNerovaResource(*object));
  EXPECT_EQ(*object->GetObjectMeta(), badStoredUID);

  // The first text fails to parse at all; the second parses, but its owner has the UID "x".
  // Neither may leave a half-applied result behind.
  for (std::string_view json : {std::string_view("{not json"),
                                std::string_view(R"({"ownerReferences":[{"apiVersion":"nerova.dev/v3","uid":"x"}]})")}) {
    SCOPED_TRACE(json);
    const meta::ObjectMeta badJson{.name = "p",
                                   .uid = std::string(kStoredUID),
                                   .annotations = {{std::string(kMetadataKey), std::string(json)}}};
    ResourcePtr later = Object<v3::IPPool>("IPPool", badJson);
    EXPECT_FALSE(ConvertK8sResourceToNerovaResource(*later));
    meta::ObjectMeta want = badJson;
    // The UID has been converted by the time the JSON fails, and the annotation is still there. An
    // object from a failed read is thus in neither form, and a second read would start from the
    // converted UID.
    want.uid = std::string(kUID);
    EXPECT_EQ(*later->GetObjectMeta(), want);
  }
}

// The node carriers: set from the resource's maps, removed when a map is empty, read back; a
// carrier that does not decode is logged and leaves the resource's map alone.
TEST(NodeCarrierAnnotations, WriteRemoveAndRead) {
  // Both carriers start with stale content, so the call has to overwrite one and remove the other,
  // and the unrelated "kubeadm/x" has to survive.
  meta::ObjectMeta node{.annotations = {{"kubeadm/x", "y"},
                                        {"nerova.dev/labels", R"({"stale":"1"})"},
                                        {"nerova.dev/annotations", R"({"stale":"1"})"}}};
  const meta::ObjectMeta resource{.labels = {{"b", "2"}, {"a", "1"}}};
  SetK8sAnnotationsFromNerovaMetadata(node, resource);
  // The labels were given as b, a and are written as a, b, so the text does not depend on the
  // order in which they were set.
  EXPECT_EQ(node.annotations, (decltype(node.annotations){{"kubeadm/x", "y"}, {"nerova.dev/labels", R"({"a":"1","b":"2"})"}}))
      << "a resource without annotations loses the stale carrier";

  meta::ObjectMeta fresh;
  // The mirror case: with no labels on the resource, no empty "nerova.dev/labels" carrier is
  // created.
  SetK8sAnnotationsFromNerovaMetadata(fresh, {.annotations = {{"k", "v"}}});
  EXPECT_EQ(fresh.annotations, (decltype(fresh.annotations){{"nerova.dev/annotations", R"({"k":"v"})"}}));

  const meta::ObjectMeta k8sNode{.uid = std::string(kStoredUID),
                                 .resourceVersion = "9",
                                 .creationTimestamp = meta::Time::FromUnix(1700000000),
                                 .annotations = {{"nerova.dev/labels", R"({"a":"1"})"},
                                                 {"nerova.dev/annotations", "not json"}}};
  meta::ObjectMeta restored{.name = "node-1", .annotations = {{"keep", "me"}}};
  // The capture has to exist before the call, since the warning is logged during it and the call
  // itself returns no error.
  tests::LogCapture capture;
  SetNerovaMetadataFromK8sAnnotations(restored, k8sNode);
  // This differs from the StorageForm path, where the same stored UID would be read as kUID.
  EXPECT_EQ(restored.uid, kStoredUID) << "no UID conversion";
  EXPECT_EQ(restored.resourceVersion, "9");
  EXPECT_EQ(restored.creationTimestamp, k8sNode.creationTimestamp);
  EXPECT_EQ(restored.labels, (decltype(restored.labels){{"a", "1"}}));
  // The undecodable carrier does not clear the map, and it does not stop the labels carrier from
  // being read.
  EXPECT_EQ(restored.annotations, (decltype(restored.annotations){{"keep", "me"}}));
  EXPECT_TRUE(capture.Logged(platform::log::Level::kWarning, "unable to parse annotations annotation"));
}

}  // namespace
}  // namespace nerova::backend::k8s::resources

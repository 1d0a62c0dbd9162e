/*
 * Pins the JSON form of the cluster information record and the independence of its deep copies.
 * One builder supplies a filled-in object to the golden, Go comparison and copy tests, and a
 * default-built object stands for the empty case. The optional readiness flag gets the closest
 * look, since absent, false and true must stay three different things in both directions.
 */
#include "api/cluster_information.h"

#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;

using tests::EncodeJsonOrFail;

// Returns a new object on each call, so a test may change its own and still call this again for an
// untouched one to compare with.
ClusterInformation FullClusterInformation() {
  return ClusterInformation{
      .typeMeta = {.kind = "ClusterInformation", .apiVersion = "nerova.dev/v3"},
      .metadata = {.name = std::string(kClusterInformationName), .resourceVersion = "3"},
      .spec = {.clusterGUID = "4c1b0f0e9a7d4b4e8b7f3a2c1d0e9f8a",
               .clusterType = "k8s,kdd,win",
               .nerovaVersion = "v3.30.0",
               .datastoreReady = true,
               .variant = "Nerova"},
  };
}

// Cluster information with every field set and with none match the checked-in forms and read back equal.
TEST(ClusterInformation, GoldenJsonRoundTrip) {
  struct Case {
    const char* golden;
    ClusterInformation info;
  };
  const Case cases[] = {{"api/testdata/endpoints/cluster_information_full.golden", FullClusterInformation()},
                        {"api/testdata/endpoints/cluster_information_empty.golden", ClusterInformation{}}};
  for (const Case& c : cases) {
    tests::ExpectGoldenJsonRoundTrip(c.golden, c.info);
  }
}

// datastoreReady is left out when absent and written when present, false included; each reads back the same.
TEST(ClusterInformation, DatastoreReadyAbsentOrPresent) {
  struct Case {
    std::optional<bool> ready;
    const char* json;
  };
  // Absent and false must not collapse into each other: the first row encodes to "{}", while the
  // second keeps its key with the value false.
  const Case cases[] = {{std::nullopt, "{}"},
                        {false, R"({"datastoreReady":false})"},
                        {true, R"({"datastoreReady":true})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ClusterInformationSpec spec{.datastoreReady = c.ready};
    EXPECT_EQ(EncodeJsonOrFail(spec), c.json);
    auto back = json::Decode<ClusterInformationSpec>(c.json);
    // Stops the test when decoding fails, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->datastoreReady, c.ready);
  }
}

// Go's encoding/json, reading our JSON into mirror records and writing it back, gives our bytes.
TEST(ClusterInformation, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  // The full object has datastoreReady set to true, so this variant is needed to put a present
  // false through Go as well. An encoder that treated false as empty would drop the key.
  ClusterInformation notReady = FullClusterInformation();
  notReady.spec.datastoreReady = false;
  const std::vector<tests::GoJsonCase> cases = {
      {"ClusterInformation", EncodeJsonOrFail(ClusterInformation{})},
      {"ClusterInformation", EncodeJsonOrFail(FullClusterInformation())},
      {"ClusterInformation", EncodeJsonOrFail(notReady)},
      {"ClusterInformationList",
       EncodeJsonOrFail(ClusterInformationList{.items = std::vector<ClusterInformation>{FullClusterInformation()}})},
  };
  tests::ExpectGoWritesSameJson(
      {"api/testdata/endpoints/endpoints_reference.go", "platform/k8s/meta/testdata/meta_types.go",
       "api/numorstring/testdata/numorstring_types.go"}, cases);
}

// A deep copy gets its own datastoreReady value.
TEST(ClusterInformation, DeepCopySharesNothing) {
  const ClusterInformation source = FullClusterInformation();
  std::unique_ptr<ClusterInformation> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  // Equality is checked before the edits; otherwise a copy that had lost a field could still pass
  // the check at the end.
  EXPECT_EQ(*copy, source);
  *copy->spec.datastoreReady = false;
  copy->spec.clusterType += ",extra";
  // Compares with a newly built object, not with the copy. If the flag were shared, setting it to
  // false through the copy would show up here in the source.
  EXPECT_EQ(source, FullClusterInformation());
}

}  // namespace
}  // namespace nerova::api

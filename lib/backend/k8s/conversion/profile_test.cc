/*
 * Pins the output of the namespace and service-account conversions, the way back from a profile
 * name, and the joining and splitting of revisions. Source builds Kubernetes metadata that a test
 * may alter before converting, and ProfileJson turns the resulting value into text, so that one
 * string comparison covers the whole serialized profile. The name and revision tests are tables
 * whose rows hold either the expected parts joined by "|" or the error text, which lets success
 * and failure share one comparison. The tests share no state.
 */
#include "lib/backend/k8s/conversion/profile.h"

#include "api/profile.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/k8s/conversion/uid_testing.h"
#include "lib/backend/model/resource.h"
#include "lib/std/json/json.h"
#include "platform/k8s/meta/time.h"
#include "tests/support/results.h"
#include <gtest/gtest.h>

#include <string>

namespace nerova::backend::k8s::conversion {
namespace {

namespace core = platform::k8s::core;
namespace meta = platform::k8s::meta;

using uidtesting::kConvertedUID;
using uidtesting::kUID;

// The UID is kUID, so a profile built from this metadata is expected to carry kConvertedUID. The
// resource version is "123" unless the test overwrites it.
meta::ObjectMeta Source(std::string name, std::string ns, std::map<std::string, std::string> labels) {
  meta::ObjectMeta metadata;
  metadata.name = std::move(name);
  metadata.namespaceName = std::move(ns);
  metadata.uid = std::string(kUID);
  metadata.resourceVersion = "123";
  metadata.labels = std::move(labels);
  auto created = meta::ParseTime("2024-03-01T12:30:05Z");
  EXPECT_TRUE(created);
  metadata.creationTimestamp = *created;
  return metadata;
}

// The profile's JSON, for comparing whole values.
std::string ProfileJson(const model::KVPair& pair) {
  const auto* profile = pair.value.Get<::nerova::api::Profile>();
  // ASSERT macros need a function that returns void, so this helper records the failure with
  // EXPECT and returns an empty string, which then fails the caller's comparison as well.
  EXPECT_NE(profile, nullptr);
  if (profile == nullptr) {
    return {};
  }
  auto json = stdx::json::Encode(*profile);
  EXPECT_TRUE(json) << json.error();
  return json ? *json : std::string();
}

// A namespace and a service account become their profiles: key, value, revision; the name
// label wins over a copied label of the same key.
TEST(ProfileConversion, FromNamespacesAndServiceAccounts) {
  // Under the prefix the second label becomes pnns.nerova.dev/name, the same key that holds the
  // source's name. The expected JSON has "dev" there, so "other" must not survive.
  core::Namespace dev{.metadata = Source("dev", "", {{"team", "a"}, {"nerova.dev/name", "other"}})};
  NEROVA_ASSERT_OK_AND_ASSIGN(auto ns, NamespaceToProfile(dev));
  EXPECT_EQ(ns.key, model::Key(model::ResourceKey{.name = "kns.dev", .kind = "Profile"}));
  EXPECT_EQ(ns.revision, "123/");
  // The converted UID belongs in the profile's own metadata; the pair's uid stays unset.
  EXPECT_FALSE(ns.uid.has_value());
  // Comparing the full text also catches a field that should not be there. The label keys appear
  // in sorted order, so pnns.nerova.dev/name precedes pnns.team.
  EXPECT_EQ(ProfileJson(ns),
            R"({"kind":"Profile","apiVersion":"nerova.dev/v3","metadata":{"name":"kns.dev","uid":")" +
                std::string(kConvertedUID) +
                R"(","creationTimestamp":"2024-03-01T12:30:05Z"},"spec":{"ingress":[{"action":"Allow","source":{},)"
                R"("destination":{}}],"egress":[{"action":"Allow","source":{},"destination":{}}],)"
                R"("labelsToApply":{"pnns.nerova.dev/name":"dev","pnns.team":"a"}}})");

  core::ServiceAccount builder{.metadata = Source("builder", "ci", {{"role", "build"}})};
  // A revision other than the namespace's "123" shows which source fills which half: "123/" above,
  // "/77" here.
  builder.metadata.resourceVersion = "77";
  NEROVA_ASSERT_OK_AND_ASSIGN(auto sa, ServiceAccountToProfile(builder));
  EXPECT_EQ(sa.key, model::Key(model::ResourceKey{.name = "ksa.ci.builder", .kind = "Profile"}));
  EXPECT_EQ(sa.revision, "/77");
  // The spec has no ingress or egress member at all: this profile contributes labels and leaves
  // the allow rules to the namespace's profile.
  EXPECT_EQ(ProfileJson(sa),
            R"({"kind":"Profile","apiVersion":"nerova.dev/v3","metadata":{"name":"ksa.ci.builder","uid":")" +
                std::string(kConvertedUID) +
                R"(","creationTimestamp":"2024-03-01T12:30:05Z"},"spec":{"labelsToApply":)"
                R"({"pnsa.nerova.dev/name":"builder","pnsa.role":"build"}}})");

  core::ServiceAccount orphan{.metadata = Source("x", "", {})};
  NEROVA_ASSERT_OK_AND_ASSIGN(auto defaulted, ServiceAccountToProfile(orphan));
  EXPECT_EQ(defaulted.key.String(), "Profile(ksa.default.x)");

  // An empty UID is an error, not a profile without a UID. Only the start of the message is
  // compared, so the detail after it may vary.
  core::Namespace noUID{.metadata = Source("dev", "", {})};
  noUID.metadata.uid.clear();
  auto refused = NamespaceToProfile(noUID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("failed to parse UID for resource: ")) << refused.error();
  // The same account converted without error above, so the malformed UID is the only cause of this
  // failure.
  orphan.metadata.uid = "nope";
  EXPECT_FALSE(ServiceAccountToProfile(orphan));
}

// Profile names back to their sources.
TEST(ProfileConversion, NamesBackToSources) {
  struct Row {
    std::string_view name;
    std::string namespaceOf;     // or the error text
    std::string serviceAccount;  // "namespace|name", or the error text
  };
  // The account name starts after the first dot that follows the prefix, so "ksa.team.ci.bot"
  // gives "team" and "ci.bot"; Kubernetes namespace names cannot hold dots. "ksa.team." has that
  // dot and yields an empty account name, while "ksa.team" lacks it and is an error.
  const Row rows[] = {
      {"kns.dev", "dev", "Profile kns.dev not backed by a ServiceAccount"},
      {"kns.", "", "Profile kns. not backed by a ServiceAccount"},
      {"ksa.ci.builder", "Profile ksa.ci.builder not backed by a Namespace", "ci|builder"},
      {"ksa.team.ci.bot", "Profile ksa.team.ci.bot not backed by a Namespace", "team|ci.bot"},
      {"ksa.team.", "Profile ksa.team. not backed by a Namespace", "team|"},
      {"ksa.team", "Profile ksa.team not backed by a Namespace", "Profile ksa.team is not formatted correctly"},
      {"ksa.", "Profile ksa. not backed by a Namespace", "Profile ksa. is not formatted correctly"},
      {"projectnerova-default-allow", "Profile projectnerova-default-allow not backed by a Namespace",
       "Profile projectnerova-default-allow not backed by a ServiceAccount"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ns = ProfileNameToNamespace(row.name);
    EXPECT_EQ(ns ? *ns : ns.error().Message(), row.namespaceOf);
    auto sa = ProfileNameToServiceAccount(row.name);
    EXPECT_EQ(sa ? sa->namespaceName + "|" + sa->name : sa.error().Message(), row.serviceAccount);
  }
}

// Composite revisions join and split again; "" and "0" split into two empty halves.
TEST(ProfileConversion, Revisions) {
  EXPECT_EQ(JoinProfileRevisions("900", "40"), "900/40");
  EXPECT_EQ(JoinProfileRevisions("", ""), "/");
  struct Row {
    std::string_view revision;
    std::string want;  // "ns|sa", or the error text
  };
  // "/" is what joining two empty revisions gives, so it has to split again. "0" is special only
  // as that exact text: "00" has no slash and is refused like "12".
  const Row rows[] = {
      {"900/40", "900|40"},
      {"12/", "12|"},
      {"/5", "|5"},
      {"/", "|"},
      {"", "|"},
      {"0", "|"},
      {"12", "ResourceVersion is not valid: 12"},
      {"1/2/3", "ResourceVersion is not valid: 1/2/3"},
      {"00", "ResourceVersion is not valid: 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.revision);
    auto split = SplitProfileRevision(row.revision);
    EXPECT_EQ(split ? split->namespaceRevision + "|" + split->serviceAccountRevision : split.error().Message(),
              row.want);
  }
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion

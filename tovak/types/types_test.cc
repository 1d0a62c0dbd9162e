/*
 * Checks how policy, profile and workload endpoint identifiers turn into text, a protobuf message
 * and hash-set keys. A table pairs kinds with their expected short IDs, and a separate test gives
 * a kind outside that table to see the fallback and its warning. The tests share no state.
 */
#include "tovak/types/types.h"

#include "tests/support/log_capture.h"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

namespace nerova::tovak::types {
namespace {

// Every policy kind has its short name; the ID drops the namespace part for cluster-wide kinds.
TEST(PolicyID, IDAndShortNames) {
  struct Row {
    std::string_view kind, ns, id;
  };
  const Row rows[] = {
      {"NetworkPolicy", "prod", "np/prod/web"},
      {"GlobalNetworkPolicy", "", "gnp/web"},
      {"StagedNetworkPolicy", "prod", "snp/prod/web"},
      {"KubernetesNetworkPolicy", "prod", "knp/prod/web"},
      {"StagedGlobalNetworkPolicy", "", "sgnp/web"},
      {"StagedKubernetesNetworkPolicy", "prod", "sknp/prod/web"},
      {"KubernetesClusterNetworkPolicy", "", "kcnp/web"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const PolicyID id{.name = "web", .namespaceName = std::string(row.ns), .kind = std::string(row.kind)};
    EXPECT_EQ(id.ID(), row.id);
    // The wrapper built from an ID must give the same text as the ID itself.
    EXPECT_EQ(IDMaker(id).ID(), row.id);
  }
}

// An unknown kind stands for itself, after a warning that quotes it.
TEST(PolicyID, UnknownKindWarns) {
  tests::LogCapture logs;
  // The quote in the kind shows that the ID carries it raw while the warning escapes it.
  const PolicyID id{.name = "web", .kind = "Odd\"Kind"};
  EXPECT_EQ(id.ID(), "Odd\"Kind/web");
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning,
                          "Unrecognized policy kind \"Odd\\\"Kind\" when generating short name"));
}

TEST(PolicyID, StringProtoAndKeys) {
  const PolicyID id{.name = "web", .namespaceName = "prod", .kind = "NetworkPolicy"};
  EXPECT_EQ(id.String(), "{Name: web, Namespace: prod, Kind: NetworkPolicy}");
  const pb::PolicyID msg = PolicyIDToProto(id);
  EXPECT_EQ(msg.ShortDebugString(), R"(name: "web" namespace: "prod" kind: "NetworkPolicy")");

  const ProfileID profile{.name = "kns.prod"};
  EXPECT_EQ(IDMaker(profile).ID(), "kns.prod");

  // The first two entries are equal and collapse into one; the third differs only in its
  // namespace, so equality must take that field into account for the size to be 2.
  absl::flat_hash_set<PolicyID> ids{id, id, PolicyID{.name = "web", .namespaceName = "dev", .kind = "NetworkPolicy"}};
  EXPECT_EQ(ids.size(), 2u);
  absl::flat_hash_set<WorkloadEndpointID> weps{{"k8s", "prod/web-1", "eth0"}, {"k8s", "prod/web-1", "eth0"}};
  EXPECT_EQ(weps.size(), 1u);
}

}  // namespace
}  // namespace nerova::tovak::types

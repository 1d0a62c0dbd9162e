#include "lib/apis/internalapi/live_migration.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

namespace nerova::apis::internalapi {
namespace {

namespace json = stdx::json;

// A migration without source and target writes "spec" as {}; present identifiers write only
// their set members, and everything reads back to the same value.
TEST(LiveMigrationJson, AbsentPartsAreLeftOut) {
  LiveMigration m{.metadata = {.name = "m", .namespaceName = "vms"}};
  EXPECT_EQ(json::Encode(m).value(),
            R"({"metadata":{"name":"m","namespace":"vms","creationTimestamp":null},"spec":{}})");

  m.spec.source =
      LiveMigrationSource{.workload = WorkloadIdentifier{.orchestratorID = "k8s", .workloadID = "vms/pod-a"}};
  m.spec.target = LiveMigrationTarget{.selector = ""};
  const std::string text = json::Encode(m.spec).value();
  EXPECT_EQ(text,
            R"({"source":{"workload":{"orchestratorID":"k8s","workloadID":"vms/pod-a"}},"target":{"selector":""}})");
  Result<LiveMigrationSpec> back = json::Decode<LiveMigrationSpec>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m.spec);
}

}  // namespace
}  // namespace nerova::apis::internalapi

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"

#include "lib/backend/k8s/resources/ippool.h"

#include "api/ippool.h"
#include "api/tier.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace meta = platform::k8s::meta;
namespace v3 = ::nerova::api;

// The v1 value field by field, for the Part's cases and the edges of the mode texts.
TEST(IPPoolV3ToV1, Table) {
  // Holds the input and those results that need spelling out. Masquerade, ipam, disabled and
  // allowed uses are compared with the spec itself, and key serves for both the v1 key and the
  // value's CIDR.
  struct Row {
    std::string_view name;
    v3::IPPoolSpec spec;
    bool deleting;
    std::string_view key, ipipInterface, ipipMode, vxlanMode, assignmentMode;
  };
  const std::vector<v3::IPPoolAllowedUse> uses = {"Workload"};
  const Row rows[] = {
      {"cross-subnet IP-in-IP, NAT, enabled",
       {.cidr = "10.0.0.0/16", .vxlanMode = "Never", .ipipMode = "CrossSubnet", .natOutgoing = true},
       false, "10.0.0.0/16", "tunl0", "cross-subnet", "", "Automatic"},
      {"always IP-in-IP", {.cidr = "10.1.0.0/16", .ipipMode = "Always"}, false, "10.1.0.0/16", "tunl0", "always", "",
       "Automatic"},
      {"lower-case mode is no mode", {.cidr = "10.2.0.0/16", .ipipMode = "always"}, false, "10.2.0.0/16", "", "", "",
       "Automatic"},
      {"VXLAN modes", {.cidr = "10.3.0.0/16", .vxlanMode = "CrossSubnet"}, false, "10.3.0.0/16", "", "", "cross-subnet",
       "Automatic"},
      {"VXLAN always, manual, a host address", {.cidr = "10.0.0.5/24", .vxlanMode = "Always", .assignmentMode = "Manual"},
       false, "10.0.0.0/24", "", "", "always", "Manual"},
      {"being deleted, IPv6", {.cidr = "fd00::/64", .disabled = true, .allowedUses = uses}, true, "fd00::/64", "", "",
       "", "Automatic"},
  };
  for (const Row& row : rows) {
    // All rows share the same checks, so a failure needs the row's name to be traced.
    SCOPED_TRACE(row.name);
    v3::IPPool pool{.metadata = {.name = "p"}, .spec = row.spec};
    // Only the presence of a deletion time matters to the converter, not which time it is.
    if (row.deleting) {
      pool.metadata.deletionTimestamp = meta::Time::FromUnix(1700000000);
    }
    // The value is made from pool without moving it, so pool can be compared at the end as the
    // untouched original.
    model::KVPair kv{.key = model::ResourceKey{.name = "p", .kind = "IPPool"}, .value = model::Value::Make(pool),
                     .revision = "42"};
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair v1, IPPoolV3ToV1(kv));
    EXPECT_EQ(v1.key.String(), "IPPool(cidr=" + std::string(row.key) + ")");
    EXPECT_EQ(v1.revision, "42");
    EXPECT_FALSE(v1.uid);
    const model::IPPool& value = *v1.value.Get<model::IPPool>();
    EXPECT_EQ(value.cidr.String(), row.key);
    EXPECT_EQ(value.ipipInterface, row.ipipInterface);
    EXPECT_EQ(value.ipipMode, row.ipipMode);
    EXPECT_EQ(value.vxlanMode, row.vxlanMode);
    EXPECT_EQ(value.masquerade, row.spec.natOutgoing);
    // ipam is the inverse of disabled: the IPv6 row has disabled true and so expects ipam false.
    EXPECT_EQ(value.ipam, !row.spec.disabled);
    EXPECT_EQ(value.disabled, row.spec.disabled);
    EXPECT_EQ(value.assignmentMode, row.assignmentMode);
    EXPECT_EQ(value.allowedUses, row.spec.allowedUses);
    EXPECT_EQ(value.deleting, row.deleting);
    // The default reaches the caller as a copy of its value; the original stays as it was.
    EXPECT_EQ(kv.value.Get<v3::IPPool>()->spec.assignmentMode, std::string(row.assignmentMode));
    EXPECT_EQ(pool.spec.assignmentMode, row.spec.assignmentMode);
  }

  // The CIDR lacks a prefix length and the assignment mode is unset too, so a default written
  // before the CIDR was parsed would show up as a changed value.
  model::KVPair bad{.key = model::ResourceKey{.name = "p", .kind = "IPPool"},
                    .value = model::Value::Make(v3::IPPool{.spec = {.cidr = "10.0.0.0"}})};
  // Kept from before the call, so that SameAs can tell whether the pair's value was replaced.
  const model::Value given = bad.value;
  auto refused = IPPoolV3ToV1(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid CIDR address: 10.0.0.0");
  EXPECT_TRUE(bad.value.SameAs(given)) << "a failure leaves the pair as it was";
}

// The converter passes pools unchanged and refuses anything else.
TEST(IPPoolv1v3Converter, PoolsOnly) {
  const IPPoolv1v3Converter converter;
  ResourcePtr pool = platform::k8s::runtime::MakeObject(v3::IPPool{.metadata = {.name = "p"}});
  // Taken before the pointer is moved away; comparing addresses afterwards proves that the very
  // same object comes back, not an equal copy.
  const Resource* held = pool.get();
  NEROVA_ASSERT_OK_AND_ASSIGN(ResourcePtr same, converter.ConvertFromK8s(std::move(pool)));
  EXPECT_EQ(same.get(), held);
  // A tier stands in for every object that is not a pool.
  auto refused = converter.ConvertFromK8s(platform::k8s::runtime::MakeObject(v3::Tier{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid type conversion");
}

}  // namespace
}  // namespace nerova::backend::k8s::resources

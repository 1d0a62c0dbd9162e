/*
 * Feeds one index a fixed sequence of datastore-style updates and checks which selector and
 * endpoint pairs are live after each stage. The index reports through two callbacks that keep a
 * local set in step, and the assertions read that set. The stages build on each other: endpoints
 * arrive, their profile follows, then the profile and one endpoint are removed, so reordering them
 * changes the expected counts.
 */
#include "tovak/labelindex/inherit_index.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/std/errors/panic.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/results.h"
#include "tovak/labelindex/inherit_index_testing.h"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
namespace uniquelabels = stdx::uniquelabels;
using backend::api::Update;
using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
using testing::Sel;

// The update handler turns endpoint and profile updates into items and parents; the key is
// the item ID. A value of the wrong type under one of its keys is a programming error.
TEST(InheritIndex, OnUpdateOfEndpointsAndProfiles) {
  // Declared before the index because both callbacks hold it by reference. Being a set, it would
  // absorb a repeated start unnoticed.
  absl::flat_hash_set<std::pair<std::string, model::Key>> matches;
  InheritIndex<std::string, model::Key> index(
      [&](const std::string& s, const model::Key& k) { matches.emplace(s, k); },
      [&](const std::string& s, const model::Key& k) { matches.erase({s, k}); });
  index.UpdateSelector("prod-web", Sel("app == 'web' && pnns.env == 'prod'"));

  model::WorkloadEndpointKey wepKey{.hostname = "n", .orchestratorID = "k8s", .workloadID = "prod/w", .endpointID = "eth0"};
  model::HostEndpointKey hepKey{.hostname = "n", .endpointID = "eth1"};
  // The name must equal the entry in the workload endpoint's profileIDs, since that string links
  // the two.
  model::ResourceKey profileKey{.name = "kns.prod", .namespaceName = "", .kind = "Profile"};
  auto update = [](model::Key key, model::Value value) {
    Update u;
    u.key = std::move(key);
    u.value = std::move(value);
    return u;
  };
  model::WorkloadEndpoint wep;
  wep.labels = uniquelabels::Make(Labels{{"app", "web"}});
  wep.profileIDs = Strings{"kns.prod"};
  model::HostEndpoint hep;
  hep.labels = uniquelabels::Make(Labels{{"app", "web"}, {"pnns.env", "prod"}});
  api::Profile profile;
  profile.spec.labelsToApply = Labels{{"pnns.env", "prod"}};

  // Only the host endpoint carries both labels itself, so one pair is live until the profile
  // supplies pnns.env.
  EXPECT_FALSE(index.OnUpdate(update(wepKey, model::Value::Make(wep))));
  EXPECT_FALSE(index.OnUpdate(update(hepKey, model::Value::Make(hep))));
  EXPECT_EQ(matches.size(), 1u) << "the workload endpoint waits for its profile";
  EXPECT_FALSE(index.OnUpdate(update(profileKey, model::Value::Make(profile))));
  EXPECT_EQ(matches.size(), 2u);
  EXPECT_TRUE(matches.contains({"prod-web", model::Key(wepKey)}));

  // An empty value acts as a deletion: the workload endpoint loses the inherited pnns.env and its
  // match, taking the count from 2 to 1.
  EXPECT_FALSE(index.OnUpdate(update(profileKey, model::Value())));
  EXPECT_EQ(matches.size(), 1u);
  EXPECT_FALSE(index.OnUpdate(update(hepKey, model::Value())));
  EXPECT_TRUE(matches.empty());
  // Keys of other kinds, whether typed or generic resources, must pass through without a panic.
  EXPECT_FALSE(index.OnUpdate(update(model::TierKey{.name = "t"}, model::Value::Make(model::Tier{}))));
  EXPECT_FALSE(index.OnUpdate(update(model::ResourceKey{.name = "t", .namespaceName = "", .kind = "Tier"},
                                     model::Value::Make(model::Tier{}))));

  EXPECT_THROW(index.OnUpdate(update(wepKey, model::Value::Make(hep))), Panic);
  EXPECT_THROW(index.OnUpdate(update(profileKey, model::Value::Make(wep))), Panic);
  // The index must still be consistent after both panics.
  EXPECT_OK(index.CheckInvariants());
}

}  // namespace
}  // namespace nerova::tovak::labelindex

// What ADD and DEL of generic workloads undo when a step fails, and a profile race between two
// ADDs of one network.
#include "cni-plugin/pkg/plugin/generic_testing.h"

#include "api/profile.h"
#include "lib/apiconfig/config.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"
#include "platform/log/log.h"
#include "tests/support/backend/in_memory_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nerova::cni_plugin::plugin::testing {
namespace {

namespace log = platform::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct FaultCase {
  std::string name;
  std::string conf;
  std::function<void(RecordingIpam&, hns::SimulatedHns&)> arm;
  std::string error;
  std::vector<std::string> ipamCommands;
};

// A failure after IPAM answered gives its addresses back (one DEL); failures before, and a
// failed IPAM call, release nothing. Either way no endpoint and no address is left.
TEST_F(CniGeneric, FailuresReleaseExactlyWhatThisAddWasGiven) {
  const std::vector<FaultCase> cases = {
      {"IPAM fails", "", [](RecordingIpam& ipam, hns::SimulatedHns&) { ipam.FailNextAdd("no addresses left"); }, "no addresses left", {"ADD"}},
      {"no address in the answer", "",
       [](RecordingIpam& ipam, hns::SimulatedHns&) {
         ipam.RewriteNextAdd([](Result<std::string>) -> Result<std::string> {
           return std::string(R"({"cniVersion":"1.0.0","ips":[]})");
         });
       },
       "IPAM plugin returned no IP addresses in result", {"ADD", "DEL"}},
      {"dataplane type", R"("dataplane_options":{"type":"bogus"},)", nullptr, "invalid dataplane type: bogus",
       {"ADD", "DEL"}},
      {"networking", "",
       [](RecordingIpam&, hns::SimulatedHns& sim) { ASSERT_OK(sim.FailAlways({.operation = hns::kOpHcnCreateEndpoint, .message = "HNS refused"})); }, "HNS refused",
       {"ADD", "DEL"}},
      {"endpoint write", R"("args":{"org.apache.mesos":{"network_info":{"labels":{"labels":[{"key":"///","value":"x"}]}}}},)",
       nullptr, "Metadata.Labels", {"ADD", "DEL"}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.conf = c.conf;
    const size_t before = ipam_->Commands().size();
    const size_t cleanupsBefore = logs_.Count(log::Level::kInfo, "Cleaning up IP allocations for failed ADD");
    if (c.arm) {
      c.arm(*ipam_, *sim_);
    }
    Result<cni::ResultCurrent> added = Add(r);
    ASSERT_FALSE(added);
    if (!c.error.empty()) {
      EXPECT_THAT(added.error().Message(), HasSubstr(c.error));
    }
    std::vector<std::string> commands = ipam_->Commands();
    commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(commands, c.ipamCommands) << added.error();
    EXPECT_EQ(logs_.Count(log::Level::kInfo, "Cleaning up IP allocations for failed ADD") - cleanupsBefore,
              c.ipamCommands.size() - 1);
    EXPECT_TRUE(Handles().empty());
    EXPECT_TRUE(AllEndpoints().empty());
    ASSERT_OK(sim_->Mutate([](hns::SimState& state) { state.faults = {}; }));
  }
}

// A profile that cannot be created (a network name too long for the label it applies) fails
// ADD after the endpoint was written: the addresses go back, for a new endpoint and for one
// that existed before alike.
TEST_F(CniGeneric, AFailedProfileStepReleases) {
  Request r;
  r.name = std::string(70, 'n');
  Result<cni::ResultCurrent> added = Add(r);
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().Message(), HasSubstr("LabelsToApply")) << added.error();
  EXPECT_EQ(ipam_->Commands(), (std::vector<std::string>{"ADD", "DEL"}));
  EXPECT_TRUE(Handles().empty());
  ASSERT_TRUE(Stored(WepName(r))) << "the endpoint was written before the profile step";

  // The endpoint now exists: the next ADD makes no IPAM call, yet still releases.
  Result<cni::ResultCurrent> again = Add(r);
  ASSERT_FALSE(again);
  EXPECT_EQ(ipam_->Commands(), (std::vector<std::string>{"ADD", "DEL", "DEL"}));
  ASSERT_OK(Del(r));
  EXPECT_TRUE(AllEndpoints().empty());
}

// A DEL whose release fails still deletes the endpoint and the HNS endpoint, and reports the
// release's failure.
TEST_F(CniGeneric, ADelWhoseReleaseFailsStillCleansUp) {
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent result, Add());
  const std::string ip = AddressOf(result.ips[0].address);
  ASSERT_EQ(HnsEndpointsHolding(ip).size(), 1u);
  ipam_->FailNextDel("release refused");
  Result<void> deleted = Del();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), "release refused");
  EXPECT_TRUE(AllEndpoints().empty());
  EXPECT_TRUE(HnsEndpointsHolding(ip).empty());
}

// A profile that another ADD of the network creates between this ADD's read and its create is
// taken as there: the ADD succeeds, keeps its addresses, and leaves that profile as it is.
TEST_F(CniGeneric, AProfileCreatedMeanwhileIsTakenAsThere) {
  namespace memory = tests::backend;
  auto backend = std::make_shared<memory::InMemoryClient>();
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(apiconfig::kEtcdV3);
  std::shared_ptr<clientv3::Interface> client = clientv3::NewFromBackend(config, backend);
  ASSERT_NO_FATAL_FAILURE(SeedCluster(*client));
  host_.newClient = [&](const types::NetConf&, platform::os::Env&) -> Result<clientv3::InterfacePtr> {
    return clientv3::NewFromBackend(config, backend);
  };
  const nerova::backend::model::ResourceKey key{.name = "net1", .kind = "Profile"};
  backend->Before({.op = memory::Op::kCreate, .key = key}, [&] {
    api::Profile theirs;
    theirs.metadata.name = "net1";
    theirs.spec.labelsToApply = stdx::sortedmap::StringMap{{"net1", ""}, {"theirs", "yes"}};
    backend->Put({.key = key, .value = nerova::backend::model::Value::Make(std::move(theirs))});
  });

  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent result, Add());
  EXPECT_EQ(ipam_->Commands(), std::vector<std::string>{"ADD"}) << "nothing was released";
  Result<api::Profile> profile = client->Profiles()->Get(ctx_, "net1", {});
  ASSERT_OK(profile);
  EXPECT_EQ(profile->spec.labelsToApply->at("theirs"), "yes");
  ASSERT_OK(Del());
  EXPECT_TRUE(client->WorkloadEndpoints()->List(ctx_, {})->items.value_or(std::vector<WorkloadEndpoint>{}).empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::plugin::testing

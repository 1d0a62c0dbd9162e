// The pod delete, and the docker-style requests the deleted-pod record answers.
#include "cni-plugin/pkg/k8s/pod_testing.h"

#include "lib/std/gofmt/rfc3339.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nerova::cni_plugin::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST_F(Pod, DelOfAForeignContainerKeepsTheEndpointButCleansUpAndReleases) {
  ASSERT_OK(Add());
  ipam_->calls.clear();
  ASSERT_OK(Del({.containerID = "c0"}));  // an older sandbox's late DEL
  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->spec.containerID, "c1");
  EXPECT_EQ(EndpointsHolding("10.244.1.5").size(), 1u);  // c1's own HNS endpoint stays
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning,
                           "CNI_CONTAINERID does not match WorkloadEndpoint ContainerID, don't delete WEP."));
}

TEST_F(Pod, DelOfADockerSandboxRecordsTheDeletionOnAFreshHostToo) {
  ASSERT_OK(Del({.netns = "none"}));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto key, registry_->OpenKey(utils::kPodDeletedKey, platform::windows::kQueryValue));
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string stamp, key->GetStringValue("c1"));
  EXPECT_FALSE(stamp.empty());
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning,
                           "WorkloadEndpoint does not exist in the datastore, moving forward with the clean up"));
}

TEST_F(Pod, ARegistryFailureStopsTheDelete) {
  ASSERT_OK(Add({.netns = "none"}));
  ipam_->calls.clear();
  ASSERT_OK(
      registry_->AddFault({.op = platform::windows::RegistryOp::kOpen, .keyPath = std::string(utils::kPodDeletedKey)}));
  Result<void> deleted = Del({.netns = "none"});
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Failed to register pod deletion timestamp."));
  EXPECT_TRUE(Stored(WepName()));
  EXPECT_EQ(EndpointsHolding("10.244.1.5").size(), 1u);
  EXPECT_TRUE(ipam_->calls.empty());
}

TEST_F(PodOnKubernetes, DelRetriesFiveConflictsAndGivesUpOnTheSixth) {
  ASSERT_OK(Add());
  const apiserver::FaultResponse conflict{.code = 409, .reason = "Conflict", .message = "the object has been modified"};
  api_.FailNext({.verb = "patch", .resource = "pods"}, conflict, 5);
  ipam_->calls.clear();
  ASSERT_OK(Del());
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Endpoint was modified before it could be deleted.  Retrying..."), 5u);
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));

  ASSERT_OK(Add());
  api_.FailNext({.verb = "patch", .resource = "pods"}, conflict, 6);
  ipam_->calls.clear();
  Result<void> failed = Del();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith("error deleting endpoint: endpoint was modified before it could be deleted: "));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning, "Endpoint was modified before it could be deleted.  Giving up."));
  EXPECT_TRUE(ipam_->calls.empty());
  EXPECT_EQ(EndpointsHolding("10.244.1.6").size(), 1u);  // the second ADD's address, not cleaned up
}

// Docker-style requests: the pause container's ("none") and an application container's
// ("container:<sandbox>"), against the deleted-pod record on the fake clock.
TEST_F(Pod, DockerStyleAddsAnswerFromTheRecordAndTheStoredEndpoint) {
  const Request pause{.netns = "none", .conf = R"("windows_pod_deletion_timestamp_timeout":5,)"};
  ASSERT_OK(Del(pause));

  clock_.Advance(4s);
  Result<cni::ResultCurrent> refused = Add(pause);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "endpoint with same ID was recently deleted");
  EXPECT_THAT(IpamCommands(), ElementsAre("DEL"));  // the DEL's own release only

  clock_.Advance(2s);
  ipam_->calls.clear();
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent added, Add(pause));
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));
  EXPECT_FALSE(registry_->LoadValueForTest(utils::kPodDeletedKey, "c1"));  // pruned
  const size_t endpoints = Endpoints().size();

  // The sandbox is networked: a repeated ADD is answered from the endpoint and makes nothing.
  ipam_->calls.clear();
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent lookup, Add(pause));
  ASSERT_EQ(lookup.ips.size(), 1u);
  EXPECT_EQ(lookup.ips[0].address, "10.244.1.5/32");
  EXPECT_TRUE(lookup.interfaces.empty());
  EXPECT_TRUE(ipam_->calls.empty());
  EXPECT_EQ(Endpoints().size(), endpoints);

  // An application container joins the sandbox's endpoint; a second join finds it attached.
  const Request app{.containerID = "app1", .netns = "container:c1"};
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent joined, Add(app));
  EXPECT_EQ(joined.ips.at(0).address, "10.244.1.5/32");
  ASSERT_OK(Add(app));
  EXPECT_EQ(sim_->Count(hns::kOpHotAttach), 3);  // the sandbox's own, then the two joins
  EXPECT_TRUE(ipam_->calls.empty());
  EXPECT_EQ(Endpoints().size(), endpoints);

  // Without a stored endpoint there is nothing to answer with.
  ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
  Result<cni::ResultCurrent> orphan = Add({.containerID = "app2", .netns = "container:c1"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "no workload endpoint is stored for this pod: nothing to look up");
}

TEST_F(Pod, AnUnreadableDeletionStampStaysAndFailsOnlyItsOwnContainer) {
  const platform::windows::RegistryValue stale{
      .data = stdx::gofmt::FormatRFC3339Local(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now() - std::chrono::hours(1)))};
  ASSERT_OK(registry_->StoreValueForTest(utils::kPodDeletedKey, "c8", stale));
  ASSERT_OK(registry_->StoreValueForTest(utils::kPodDeletedKey, "c9", {.data = "yesterday"}));

  Result<cni::ResultCurrent> failed = Add({.containerID = "c9", .netns = "none"});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(registry_->LoadValueForTest(utils::kPodDeletedKey, "c8"));  // pruned all the same
  EXPECT_TRUE(registry_->LoadValueForTest(utils::kPodDeletedKey, "c9"));   // left in place
  EXPECT_TRUE(ipam_->calls.empty());

  ASSERT_OK(Add({.containerID = "c7", .netns = "none"}));  // another container is not held up
}

}  // namespace
}  // namespace nerova::cni_plugin::k8s

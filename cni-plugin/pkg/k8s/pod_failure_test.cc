// The pod add: what its failures undo, and the VXLAN tunnel address.
#include "cni-plugin/pkg/k8s/pod_testing.h"

#include "lib/backend/k8s/conversion/workload_endpoint.h"

#include <cctype>
#include <future>
#include <thread>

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
TEST_F(Pod, FailureTableReleasesOnlyWhatThisAddAssigned) {
  RecordingDataplane::Seen seen;
  std::string mac;
  host_.dataplane = [&](const types::NetConf& conf, const log::Entry& logger) -> Result<dataplane::DataplanePtr> {
    NEROVA_TRY(dataplane::DataplanePtr real, dataplane::GetDataplane(conf, logger));
    return dataplane::DataplanePtr(std::make_unique<RecordingDataplane>(std::move(real), seen, mac));
  };
  const hns::HnsFault aclFault{.operation = hns::kOpHcnApplyEndpointPolicy, .message = "ACL refused"};

  // The dataplane fails: the new address goes back, the HNS endpoint stays, no workload endpoint.
  ASSERT_OK(sim_->FailNext(aclFault));
  Result<cni::ResultCurrent> got = Add();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("ACL refused"));
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD", "DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Error setting up networking"));
  EXPECT_EQ(EndpointsHolding("10.244.1.5").size(), 1u);
  EXPECT_FALSE(Stored(WepName()));

  // An unparsable MAC: released as well.
  ipam_ = ScriptedIpam::Install();
  mac = "not-a-mac";
  got = Add();
  ASSERT_FALSE(got);
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD", "DEL"));
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Error parsing container MAC"));
  EXPECT_FALSE(Stored(WepName()));
  mac.clear();

  // A newer sandbox of a pod whose endpoint is stored reuses its address; a dataplane failure
  // then leaves the address with the pod.
  ipam_ = ScriptedIpam::Install();
  ASSERT_OK(Add({.containerID = "c0"}));
  ASSERT_OK(sim_->FailNext(aclFault));
  ipam_->calls.clear();
  got = Add({.containerID = "c2"});
  ASSERT_FALSE(got);
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD 10.244.1.5"));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Leaving reused IPAM allocation(s) in place after failure"));

  // A negative start-up delay fails the add after the write; nothing is released.
  ASSERT_OK(etcd_.Get()->EtcdctlOk({"del", "", "--from-key"}));
  ipam_ = ScriptedIpam::Install();
  got = Add({.containerID = "c3", .conf = R"("policy_setup_timeout_seconds":-1,)"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid pod startup delay of -1");
  EXPECT_THAT(IpamCommands(), ElementsAre("ADD"));
  std::optional<WorkloadEndpoint> wep = Stored(WepName());
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->spec.containerID, "c3");

  // A positive one is only warned about.
  ASSERT_OK(Add({.containerID = "c4", .conf = R"("policy_setup_timeout_seconds":5,)"}));
  EXPECT_TRUE(logs_.Logged(log::Level::kWarning,
                           "Config policy_setup_timeout_seconds is not supported on Windows. Ignoring..."));
}

TEST_F(Pod, VxlanTunnelAddressAttemptsNeverFailTheAdd) {
  apis::internalapi::Node node;
  node.metadata.name = "node1";
  ASSERT_TRUE(client_->Nodes()->Create(kCtx, node, {}).ok());
  // Each attempt after a failure waits a second on the fake clock.
  auto driven = [&](Request r) {
    auto done = std::async(std::launch::async, [&] { return Add(r); });
    while (done.wait_for(0s) != std::future_status::ready) {
      if (clock_.ArmedTimers() > 0) {
        clock_.Advance(1s);
      } else {
        std::this_thread::yield();
      }
    }
    return done.get();
  };

  // One network per block: the configuration's name names no HNS network, so the tunnel MAC
  // is not found three times, and the add succeeds.
  const auto start = clock_.Monotonic();
  ASSERT_OK(driven({.conf = R"("mode":"vxlan",)"}));
  EXPECT_EQ(logs_.Count(log::Level::kWarning,
                        "Failed to set node's VXLAN tunnel IP, node may not receive traffic.  May retry..."),
            3u);
  EXPECT_TRUE(logs_.Logged(log::Level::kError,
                           "Failed to set node's VXLAN tunnel IP after retries, node may not receive traffic."));
  EXPECT_EQ(clock_.Monotonic() - start, std::chrono::seconds(3));
  NEROVA_ASSERT_OK_AND_ASSIGN(apis::internalapi::Node untouched, client_->Nodes()->Get(kCtx, "node1", {}));
  EXPECT_EQ(untouched.spec.ipv4VXLANTunnelAddr, "");

  // The single network carries the configuration's name: the node's tunnel fields are written.
  ASSERT_OK(Del());
  ASSERT_OK(sim_->Mutate([](hns::SimState& s) {
    s.endpoints.clear();
    s.networks.clear();
  }));
  ASSERT_OK(driven({.containerID = "c2", .conf = R"("mode":"vxlan","windows_use_single_network":true,)"}));
  EXPECT_EQ(logs_.Count(log::Level::kWarning,
                        "Failed to set node's VXLAN tunnel IP, node may not receive traffic.  May retry..."),
            3u);
  NEROVA_ASSERT_OK_AND_ASSIGN(apis::internalapi::Node written, client_->Nodes()->Get(kCtx, "node1", {}));
  EXPECT_EQ(written.spec.ipv4VXLANTunnelAddr, "10.244.1.1");
  EXPECT_FALSE(written.spec.vxlanTunnelMACAddr.empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::k8s

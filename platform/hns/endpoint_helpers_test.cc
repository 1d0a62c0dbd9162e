#include "platform/hns/endpoint_helpers.h"

#include "platform/hns/errors.h"
#include "platform/hns/simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nerova::platform::hns {
namespace {

using ::testing::ElementsAre;

// The sandbox container of a request, for each form of the namespace text.
TEST(EndpointHelpers, SandboxContainerId) {
  struct Case {
    std::string_view netns, want;
  };
  constexpr Case kCases[] = {
      {"", "cid"}, {"none", "cid"}, {"container:sandbox", "sandbox"}, {"container:a:b", "a:b"}, {"ns-guid", "cid"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.netns);
    EXPECT_EQ(SandboxContainerId("cid", c.netns), c.want);
  }
}

class EndpointHelpersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HnsNetwork n;
    n.name = "net";
    n.type = "L2Bridge";
    auto created = sim_->GetHns().CreateNetwork(n);
    ASSERT_TRUE(created) << created.error();
    netId_ = created->id;
    n.name = "other";
    otherId_ = sim_->GetHns().CreateNetwork(n)->id;
  }
  HnsEndpointBuilder Builder(std::string networkId) {
    return [this, networkId] {
      ++built_;
      HnsEndpoint e;
      e.name = "sandbox_net";
      e.virtualNetwork = networkId;
      e.ipAddress = "10.244.1.5";
      return Result<HnsEndpoint>(e);
    };
  }

  std::unique_ptr<SimulatedHns> sim_ = SimulatedHns::InMemory();
  std::string netId_;
  std::string otherId_;
  int built_ = 0;
};

// Adding an HNS endpoint creates it once for the sandbox, attaches each container, tolerates an
// existing attachment, and for an application container needs the sandbox's endpoint.
TEST_F(EndpointHelpersFixture, AddHnsEndpoint) {
  EXPECT_TRUE(IsNotFound(
      AddHnsEndpoint(sim_->GetHns(), "sandbox_net", netId_, "app", "container:sandbox", Builder(netId_)).error()));
  EXPECT_EQ(built_, 0);

  auto first = AddHnsEndpoint(sim_->GetHns(), "sandbox_net", netId_, "sandbox", "none", Builder(netId_));
  ASSERT_TRUE(first) << first.error();
  auto again = AddHnsEndpoint(sim_->GetHns(), "sandbox_net", netId_, "sandbox", "none", Builder(netId_));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first->id);
  ASSERT_TRUE(AddHnsEndpoint(sim_->GetHns(), "sandbox_net", netId_, "app", "container:sandbox", Builder(netId_)));
  EXPECT_EQ(built_, 1);
  EXPECT_THAT(sim_->GetHns().GetEndpointById(first->id)->sharedContainers.value(), ElementsAre("sandbox", "app"));

  // The same name on another network is replaced.
  auto moved = AddHnsEndpoint(sim_->GetHns(), "sandbox_net", otherId_, "sandbox", "none", Builder(otherId_));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(moved->id, first->id);
  EXPECT_EQ(sim_->GetHns().ListEndpoints()->size(), 1u);
}

// Removing an HNS endpoint only detaches an application container, detaches and deletes a
// sandbox, and is a no-op when the endpoint is gone.
TEST_F(EndpointHelpersFixture, RemoveHnsEndpoint) {
  auto ep = AddHnsEndpoint(sim_->GetHns(), "sandbox_net", netId_, "sandbox", "none", Builder(netId_));
  ASSERT_TRUE(ep) << ep.error();
  ASSERT_TRUE(AddHnsEndpoint(sim_->GetHns(), "sandbox_net", netId_, "app", "container:sandbox", Builder(netId_)));

  ASSERT_TRUE(RemoveHnsEndpoint(sim_->GetHns(), "sandbox_net", "container:sandbox", "app"));
  EXPECT_THAT(sim_->GetHns().GetEndpointById(ep->id)->sharedContainers.value(), ElementsAre("sandbox"));
  auto detachedTwice = RemoveHnsEndpoint(sim_->GetHns(), "sandbox_net", "container:sandbox", "app");
  EXPECT_THAT(detachedTwice.error().Message(), ::testing::HasSubstr("not found"));

  ASSERT_TRUE(RemoveHnsEndpoint(sim_->GetHns(), "sandbox_net", "none", "sandbox"));
  EXPECT_TRUE(sim_->GetHns().ListEndpoints()->empty());
  EXPECT_TRUE(RemoveHnsEndpoint(sim_->GetHns(), "sandbox_net", "none", "sandbox").ok());
}

// HCN endpoints are created when missing, put into the namespace once, and removed from it and
// deleted; a missing one removes as a no-op.
TEST_F(EndpointHelpersFixture, AddAndRemoveHcnEndpoint) {
  const std::string hcnNet = sim_->GetHcn().GetNetworkByName("net")->id;
  int built = 0;
  HcnEndpointBuilder build = [&] {
    ++built;
    HcnEndpoint e;
    e.name = "pod_net";
    e.hostComputeNetwork = hcnNet;
    e.ipConfigurations = {HcnIpConfig{"10.244.1.9", 0}};
    return Result<HcnEndpoint>(e);
  };
  auto ep = AddHcnEndpoint(sim_->GetHcn(), "pod_net", hcnNet, "ns-1", build);
  ASSERT_TRUE(ep) << ep.error();
  EXPECT_EQ(ep->hostComputeNamespace, "ns-1");
  ASSERT_TRUE(AddHcnEndpoint(sim_->GetHcn(), "pod_net", hcnNet, "ns-1", build));
  EXPECT_EQ(built, 1);
  EXPECT_EQ(sim_->Count(kOpHcnAddNamespaceEndpoint), 1);

  ASSERT_TRUE(RemoveHcnEndpoint(sim_->GetHcn(), "pod_net"));
  EXPECT_EQ(sim_->Count(kOpHcnRemoveNamespaceEndpoint), 1);
  EXPECT_TRUE(sim_->GetHcn().ListEndpoints()->empty());
  EXPECT_TRUE(RemoveHcnEndpoint(sim_->GetHcn(), "pod_net").ok());
}

}  // namespace
}  // namespace nerova::platform::hns

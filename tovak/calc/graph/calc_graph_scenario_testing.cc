/*
 * Drives a graph harness to in-sync, searches and compares the message texts its models recorded,
 * and builds updates for scenarios to send. The builders touch no harness: their result takes
 * effect once passed to Send.
 */
#include "tovak/calc/graph/calc_graph_scenario_testing.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/net/prefix.h"
#include "tests/support/calc/dataplane_model.h"
#include "tovak/calc/graph/calc_graph_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

namespace nerova::tovak::calc::scenariotesting {

using namespace graphtesting;  // NOLINT: the fixtures of the scenarios
using backend::api::SyncStatus;
using tests::calc::GraphHarness;
using ::testing::IsEmpty;

// Settling comes last, so that the models can be read as soon as this returns.
void InSync(GraphHarness& h) {
  h.Status(SyncStatus::kWaitForReady);
  h.Status(SyncStatus::kResync);
  h.Status(SyncStatus::kInSync);
  h.Settle();
}

size_t Find(const Strings& texts, const std::string& prefix, size_t from) {
  for (size_t i = from; i < texts.size(); ++i) {
    // rfind from position 0 can match only at the start, which makes this a prefix test without
    // scanning the whole text.
    if (texts[i].rfind(prefix, 0) == 0) {
      return i;
    }
  }
  return std::string::npos;
}

Update AsNew(Update u) {
  u.updateType = backend::api::UpdateType::kNew;
  return u;
}

// Output 0 is the reference, so with a single output only the fault check tells anything.
void ExpectIdenticalOutputs(const GraphHarness& h) {
  for (size_t i = 0; i < h.Outputs(); ++i) {
    EXPECT_THAT(h.Model(i).Faults(), IsEmpty()) << "output " << i;
    EXPECT_EQ(h.Model(i).Texts(), h.Model(0).Texts()) << "output " << i;
  }
}

Update NodeB(std::string v4) {
  apis::internalapi::Node node;
  node.metadata.name = "node-b";
  node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = std::move(v4)};
  return Put(model::ResourceKey{.name = "node-b", .kind = std::string(apis::internalapi::kKindNode)}, node);
}

Update Pool(std::string_view cidr, std::string vxlanMode) {
  // Parsed once, so that key and value name the same network; cidr must be valid, as no error is
  // returned.
  const net::IPNet net = net::MustParseCIDR(cidr);
  return Put(model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)},
             model::IPPool{.cidr = net, .vxlanMode = std::move(vxlanMode), .ipam = true});
}

}  // namespace nerova::tovak::calc::scenariotesting

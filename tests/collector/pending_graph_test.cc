// The flow collector's pending evaluation fed by the real calculation graph: the graph's
// messages numbered by the dataplane info reader, applied to the collector's policy store, and
// each flow evaluated with staged policies counted.

#include "app-policy/checker/checker.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/calc/updates.h"
#include "tests/support/results.h"
#include "tovak/collector/collector_testing.h"
#include "tovak/config/config.h"
#include "tovak/dataplane/external/reader.h"
#include "tovak/proto/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace nerova::tovak::collector {
namespace {

namespace log = platform::log;
namespace model = backend::model;
using namespace testing;  // NOLINT: the collector's test helpers
using ::testing::ElementsAre;
using tests::calc::GraphHarness;
using tests::calc::Put;

config::Config NodeConfig() {
  config::Config conf = config::New();
  conf.TovakHostname = "node1";
  return conf;
}

model::WorkloadEndpointKey Wep(std::string name, std::string host = "node1") {
  return model::WorkloadEndpointKey{
      .hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns/" + name, .endpointID = "eth0"};
}

model::WorkloadEndpoint Endpoint(std::string_view cidr) {
  model::WorkloadEndpoint e;
  e.state = "active";
  e.name = "cali0";
  e.labels = stdx::uniquelabels::Make(std::map<std::string, std::string>{{"app", "web"}});
  e.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR(cidr)};
  return e;
}

model::Policy AllPolicy(int order, std::string action, bool egress) {
  model::Policy p;
  p.tier = "default";
  p.order = order;
  p.selector = "all()";
  p.inboundRules = std::vector<model::Rule>{model::Rule{.action = action}};
  if (egress) {
    p.outboundRules = std::vector<model::Rule>{model::Rule{.action = "allow"}};
  }
  return p;
}

// An enforced policy allowing everything and, before it, a staged one (ingress only) that would
// deny every ingress; two local workloads and a remote one.
std::vector<backend::api::Update> Cluster() {
  return {Put(model::ReadyFlagKey{}, true),
          Put(model::TierKey{.name = "default"}, model::Tier{.order = 1000, .defaultAction = "Deny"}),
          Put(model::PolicyKey{.name = "allow-all", .namespaceName = "", .kind = "GlobalNetworkPolicy"},
              AllPolicy(20, "allow", true)),
          Put(model::PolicyKey{.name = "staged-deny", .namespaceName = "", .kind = "StagedGlobalNetworkPolicy"},
              AllPolicy(10, "deny", false)),
          Put(Wep("a"), Endpoint("10.0.0.1/32")),
          Put(Wep("b"), Endpoint("10.0.0.2/32")),
          Put(Wep("r", "node2"), Endpoint("10.0.1.1/32"))};
}

size_t Envelopes(const tests::calc::DataplaneModel& m) { return m.Types().size() - static_cast<size_t>(m.NotReadys()); }

// The envelopes carry the graph's messages in order, numbered from 0; the not-ready marker
// uses no number.
TEST(PendingGraphTest, TheReaderNumbersTheGraphsMessages) {
  tests::LogCapture logs;
  GraphHarness h({.config = NodeConfig(), .outputs = 1, .testOutputs = 1, .lookupsCache = true});
  auto reader = dataplane::external::NewDataplaneInfoReader(h.TestOutput(0));
  ASSERT_OK(reader->Start());
  h.Send(Cluster());
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();
  h.Send({Put(model::ReadyFlagKey{}, false), Put(Wep("c"), Endpoint("10.0.0.3/32"))});
  h.Settle();
  const tests::calc::DataplaneModel& m = h.Model(0);
  ASSERT_EQ(m.NotReadys(), 1);
  std::vector<std::string> want;
  for (const std::string& type : m.Types()) {
    if (type != "DatastoreNotReady") {
      want.push_back(type);
    }
  }
  std::vector<std::string> got;
  auto out = reader->DataplaneInfoChan();
  for (uint64_t i = 0; i < want.size(); ++i) {
    auto envelope = out.Recv();
    ASSERT_TRUE(envelope);
    ASSERT_EQ((*envelope)->sequence_number(), i);
    const auto* field = pb::ToDataplane::descriptor()->FindFieldByNumber((*envelope)->payload_case());
    ASSERT_NE(field, nullptr);
    got.push_back(field->message_type()->name());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(out.Len(), 0u);
  EXPECT_EQ(logs.Count(log::Level::kError, "failed to wrap payload with envelope for sequence number: " +
                                               std::to_string(std::find(m.Types().begin(), m.Types().end(),
                                                                        "DatastoreNotReady") -
                                                              m.Types().begin())),
            1u);
}

class CollectorOnTheGraph : public CollectorFixture {};

TEST_F(CollectorOnTheGraph, AStagedDenyShowsInThePendingRulesWhileTheEnforcedPathAllows) {
  tests::LogCapture logs;
  GraphHarness h({.config = NodeConfig(), .outputs = 1, .testOutputs = 1, .lookupsCache = true});
  auto manager = std::make_shared<CountingStoreManager>();
  Config config = TestConfig("Continuous");
  config.PolicyStoreManager = manager;
  auto c = std::make_unique<CollectorImpl>(*h.Caches(), config, metrics, clock);
  c->SetDataplaneInfoReader(dataplane::external::NewDataplaneInfoReader(h.TestOutput(0)));
  ASSERT_OK(c->Start());

  h.Send(Cluster());
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();
  manager->WaitForCalls(Envelopes(h.Model(0)) + 1);
  const auto calls = manager->Calls();
  ASSERT_EQ(calls.size(), Envelopes(h.Model(0)) + 1);
  EXPECT_EQ(calls.back(), "insync") << "OnInSync after the InSync was applied";
  EXPECT_EQ(h.Model(0).Types().back(), "InSync");

  // A remote workload to a local one: ingress only.
  ASSERT_TRUE(c->ReportingChannel().Send(Stats("10.0.1.1", "10.0.0.1", "tcp")));
  manager->WaitForReads(1);
  // Two local workloads: ingress at the destination first, then egress at the source.
  ASSERT_TRUE(c->ReportingChannel().Send(Stats("10.0.0.1", "10.0.0.2", "tcp")));
  manager->WaitForReads(2);

  Data* in = c->Find(MakeTuple("10.0.1.1", "10.0.0.1", 6, 40000, 80));
  ASSERT_NE(in, nullptr);
  ASSERT_FALSE(in->IngressPendingRuleIDs.empty());
  EXPECT_EQ(in->IngressPendingRuleIDs.back()->Name, "staged-deny");
  EXPECT_EQ(in->IngressPendingRuleIDs.back()->Action, rules::RuleAction::kDeny);
  EXPECT_TRUE(in->EgressPendingRuleIDs.empty()) << "the source is remote";
  // The enforced path of the same flow allows it.
  manager->DoWithReadLock([](const app_policy::policystore::PolicyStore& s) {
    const pb::WorkloadEndpoint* ep = nullptr;
    for (const auto& [id, endpoint] : s.Endpoints) {
      if (id.WorkloadId == "ns/a") {
        ep = endpoint.get();
      }
    }
    ASSERT_NE(ep, nullptr);
    TupleAsFlow flow(MakeTuple("10.0.1.1", "10.0.0.1", 6, 40000, 80));
    auto enforced = app_policy::checker::Evaluate(false, rules::RuleDir::kIngress, s, ep, flow);
    ASSERT_TRUE(enforced.ok());
    ASSERT_FALSE(enforced->empty());
    EXPECT_EQ(enforced->back().Name, "allow-all");
    EXPECT_EQ(enforced->back().Action, rules::RuleAction::kAllow);
  });

  Data* both = c->Find(MakeTuple("10.0.0.1", "10.0.0.2", 6, 40000, 80));
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->IngressPendingRuleIDs.back()->Name, "staged-deny");
  ASSERT_FALSE(both->EgressPendingRuleIDs.empty());
  EXPECT_EQ(both->EgressPendingRuleIDs.back()->Name, "allow-all");
  std::vector<std::string> order;
  for (const auto& line : logs.LinesAt(log::Level::kTrace)) {
    if (line.message.rfind("Updated pending ", 0) == 0 && line.message.find("10.0.0.2") != std::string::npos) {
      order.push_back(line.message.substr(16, line.message.find(',') - 16));
    }
  }
  EXPECT_THAT(order, ElementsAre("Ingress", "Egress"));
  EXPECT_EQ(Metric("tovak_collector_policy_eval_flows_total{reason=\"initial\"}"), 2);
  c.reset();  // before the harness, whose output it reads
}

TEST_F(CollectorOnTheGraph, WithoutContinuousModeTheStoreStaysEmpty) {
  tests::LogCapture logs;
  GraphHarness h({.config = NodeConfig(), .outputs = 1, .lookupsCache = true});
  h.Send(Cluster());
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();
  auto c = std::make_unique<CollectorImpl>(*h.Caches(), TestConfig("None"), metrics, clock);
  EXPECT_FALSE(c->HasPolicyEvalTicker());
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.1.1", "10.0.0.1", "tcp"));
  ASSERT_NE(c->Find(MakeTuple("10.0.1.1", "10.0.0.1", 6, 40000, 80)), nullptr);
  EXPECT_EQ(logs.Count(log::Level::kTrace, "The endpoint is not yet tracked by the PolicyStore", "ns/a"), 1u);
}

}  // namespace
}  // namespace nerova::tovak::collector

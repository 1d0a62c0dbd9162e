// The processor as the graph's second output over the Kubernetes fixture: a client joined for
// each local pod gets exactly the IP sets, policies and profiles its endpoint names, with the
// members and contents the modelled first output holds.

#include "tovak/policysync/processor.h"

#include "tests/support/calc/dataplane_model.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/log_capture.h"
#include "tovak/config/config.h"
#include "tovak/ipsets/ipsets.h"
#include "tovak/policysync/policysync_testing.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::policysync {

// The workload endpoint keys of the fixture's pods on its local node (processor_k8s_pods_test.cc).
std::vector<backend::model::WorkloadEndpointKey> LocalPodEndpoints(const tests::calc::K8sFixture& f);

namespace {

// Canonical members, so that the graph's texts and the processor's rebuilt ones compare.
std::set<std::string> Canonical(pb::IPSetUpdate::IPSetType type, const std::set<std::string>& members) {
  // A type that is neither IP_AND_PORT nor IP falls through to the hash net type. Both sides of a
  // comparison must go through the same setType, or equal members could come out as different
  // texts.
  const ipsets::IPSetType setType = type == pb::IPSetUpdate::IP_AND_PORT ? ipsets::kIPSetTypeHashIPPort
                                    : type == pb::IPSetUpdate::IP        ? ipsets::kIPSetTypeHashIP
                                                                         : ipsets::kIPSetTypeHashNet;
  std::set<std::string> out;
  for (const std::string& m : members) {
    out.insert(ipsets::CanonicaliseMember(setType, m).String());
  }
  return out;
}

TEST(ProcessorK8s, EachPodGetsWhatItsEndpointNames) {
  tests::LogCapture quiet;
  const tests::calc::K8sFixture& f = tests::calc::K8sFixture::Get();
  config::Config conf = config::New();
  // The graph's host must be the node LocalPodEndpoints selects by; with another hostname the
  // joined endpoints would not be the ones the graph treats as local.
  conf.TovakHostname = f.localNode;
  // One modelled output, read later as h.Model(0), and one raw output that becomes the processor's
  // input, so both see the same graph run.
  tests::calc::GraphHarness h({.config = conf, .outputs = 1, .testOutputs = 1});
  auto processor = NewProcessor(h.TestOutput(0));
  processor->Start();

  // One pod's client with the model its messages are applied to, held by pointer in joined for the
  // length of the test.
  struct Joined {
    std::string workload;
    testing::Client client = testing::Client::Unbounded();
    tests::calc::DataplaneModel model;
  };
  std::vector<std::unique_ptr<Joined>> joined;
  uint64_t uid = 0;
  for (const backend::model::WorkloadEndpointKey& key : LocalPodEndpoints(f)) {
    auto j = std::make_unique<Joined>();
    j->workload = key.workloadID;
    JoinRequest req = j->client.Join(key.workloadID, ++uid);
    // Replaces the whole endpoint ID of the request with the fixture's key. The processor finds
    // endpoints by all three parts, so the orchestrator and endpoint parts have to match the
    // graph's as well as the workload.
    req.meta.endpointID = {
        .orchestratorId = key.orchestratorID, .workloadId = key.workloadID, .endpointId = key.endpointID};
    // The processor's own task is running, so joins go through its channel and not through
    // HandleJoinUpdate. They are sent before any graph update, while no endpoint is known yet.
    ASSERT_TRUE(processor->JoinUpdates().Send(JoinUpdate(std::move(req))));
    joined.push_back(std::move(j));
  }
  // With a single pod the test could not tell a client's own objects from everything the graph
  // sent.
  ASSERT_GE(joined.size(), 2u);

  h.Send(f.v1Updates);
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();
  const tests::calc::DataplaneModel& graph = h.Model(0);
  ASSERT_TRUE(graph.Faults().empty()) << graph.Faults().front();

  size_t setsSeen = 0, policiesSeen = 0;
  for (const auto& j : joined) {
    SCOPED_TRACE(j->workload);
    pb::WorkloadEndpointUpdate wep;
    // The model keeps a set's members but the comparison also needs its type, so types are noted
    // as the updates pass.
    std::map<std::string, pb::IPSetUpdate::IPSetType> setTypes;
    std::map<std::string, std::set<std::string>> setsUsedBy;  // policy or profile identity -> sets
    // Generic because policies and profiles are different message types with the same rule fields.
    // A set counts as used when it stands in any of the nine fields of an inbound or outbound
    // rule. Sets are only added here, so the check counts on a policy or profile keeping its rules
    // when it is sent again.
    auto addRules = [&](const std::string& id, const auto& rules) {
      for (const auto* list : {&rules.inbound_rules(), &rules.outbound_rules()}) {
        for (const pb::Rule& r : *list) {
          for (const auto* ids :
               {&r.src_ip_set_ids(), &r.dst_ip_set_ids(), &r.not_src_ip_set_ids(), &r.not_dst_ip_set_ids(),
                &r.dst_ip_port_set_ids(), &r.src_named_port_ip_set_ids(), &r.dst_named_port_ip_set_ids(),
                &r.not_src_named_port_ip_set_ids(), &r.not_dst_named_port_ip_set_ids()}) {
            setsUsedBy[id].insert(ids->begin(), ids->end());
          }
        }
      }
    };
    while (j->model.InSyncs() == 0) {  // the graph's InSync is the last message of its flush
      std::optional<ToDataplanePtr> msg = j->client.Queue().Recv();
      // An empty result fails the test here; otherwise it would be dereferenced on the next line.
      ASSERT_TRUE(msg.has_value());
      j->model.Apply(testing::ToEvent(**msg));
      if ((*msg)->has_ipset_update()) {
        setTypes[(*msg)->ipset_update().id()] = (*msg)->ipset_update().type();
      } else if ((*msg)->has_workload_endpoint_update()) {
        wep = (*msg)->workload_endpoint_update();
      } else if ((*msg)->has_active_policy_update()) {
        addRules((*msg)->active_policy_update().id().ShortDebugString(), (*msg)->active_policy_update().policy());
      } else if ((*msg)->has_active_profile_update()) {
        addRules((*msg)->active_profile_update().id().ShortDebugString(), (*msg)->active_profile_update().profile());
      }
    }
    // The streamed front() is evaluated only when the check fails, which is when the list has an
    // element.
    EXPECT_TRUE(j->model.Faults().empty()) << j->model.Faults().front();
    ASSERT_EQ(j->model.Items("WorkloadEndpoint").size(), 1u);
    EXPECT_EQ(wep.id().workload_id(), j->workload);
    EXPECT_EQ(graph.Items("WorkloadEndpoint").at(wep.id().ShortDebugString()), wep.ShortDebugString());

    // Exactly what the endpoint names, as the graph sent it.
    std::set<std::string> wantPolicies, wantProfiles, wantSets, gotPolicies, gotProfiles, gotSets;
    for (const pb::TierInfo& tier : wep.endpoint().tiers()) {
      for (const auto* list : {&tier.ingress_policies(), &tier.egress_policies()}) {
        for (const pb::PolicyID& id : *list) {
          wantPolicies.insert(id.ShortDebugString());
          // Both lookups reach the same set, and std::map keeps iterators valid when the first one
          // inserts an entry. A policy that never arrived adds no sets here and shows up as a
          // difference between gotPolicies and wantPolicies.
          wantSets.insert(setsUsedBy[id.ShortDebugString()].begin(), setsUsedBy[id.ShortDebugString()].end());
        }
      }
    }
    for (const std::string& name : wep.endpoint().profile_ids()) {
      // The endpoint names profiles by plain string; wrapping the name in a ProfileID gives the
      // text the model and setsUsedBy use as key.
      pb::ProfileID id;
      id.set_name(name);
      wantProfiles.insert(id.ShortDebugString());
      wantSets.insert(setsUsedBy[id.ShortDebugString()].begin(), setsUsedBy[id.ShortDebugString()].end());
    }
    for (const auto& [id, text] : j->model.Items("ActivePolicy")) {
      gotPolicies.insert(id);
      EXPECT_EQ(graph.Items("ActivePolicy").at(id), text);
    }
    for (const auto& [id, text] : j->model.Items("ActiveProfile")) {
      gotProfiles.insert(id);
      EXPECT_EQ(graph.Items("ActiveProfile").at(id), text);
    }
    for (const auto& [id, members] : j->model.IPSets()) {
      gotSets.insert(id);
      ASSERT_TRUE(graph.IPSets().contains(id)) << id;
      EXPECT_EQ(Canonical(setTypes[id], members), Canonical(setTypes[id], graph.IPSets().at(id))) << id;
    }
    EXPECT_EQ(gotPolicies, wantPolicies);
    EXPECT_EQ(gotProfiles, wantProfiles);
    EXPECT_EQ(gotSets, wantSets);
    // Every fixture pod is expected to name a profile, so the equalities above cannot all hold on
    // empty sets.
    EXPECT_FALSE(wantProfiles.empty());
    setsSeen += gotSets.size();
    policiesSeen += gotPolicies.size();
    // These two kinds are not filtered by endpoint: each client holds all that the graph holds.
    EXPECT_EQ(j->model.Items("ServiceAccount"), graph.Items("ServiceAccount"));
    EXPECT_EQ(j->model.Items("Namespace"), graph.Items("Namespace"));
  }
  // Summed over all pods, since a single pod may have no policy or set.
  EXPECT_GT(setsSeen, 0u);
  EXPECT_GT(policiesSeen, 0u);
  processor.reset();  // before the harness closes its queue
}

}  // namespace
}  // namespace nerova::tovak::policysync

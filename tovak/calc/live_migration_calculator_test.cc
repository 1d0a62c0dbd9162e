#include "tovak/calc/live_migration_calculator.h"

#include "lib/apis/internalapi/live_migration.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/endpoint_calculators_testing.h"
#include "tovak/calc/live_migration_calculator_testing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// In the namespace of the fixtures, whose helpers so come before like-named ones of the
// other test files.
namespace nerova::tovak::calc::endpointcalctesting {
namespace {

using namespace livemigrationtesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
namespace internalapi = apis::internalapi;
using backend::api::SyncStatus;
using backend::api::Update;
using tests::calc::Deletion;
using tests::calc::Put;

// The live-migration role and UID in each endpoint's message: a Kubernetes workload matches
// whatever host is named, every endpoint of it; another orchestrator's only on the host named;
// target wins over source; the greatest UID of the migrations giving the role when the role
// is taken; a second target for an endpoint already a target, and a new UID alone, send
// nothing (the UID sent first stays); a shared target selector's endpoints fall back when its
// last user goes; of two target selectors, the end of either clears the role.
TEST(LiveMigrationCalculator, RolesOfEndpoints) {
  const Update vm1 = Put(Wep("ns/vm1"), Endpoint({{"vm", "x"}, {"app", "vm"}}));
  const Update vm1b = Put(Wep("ns/vm1", "eth1"), Endpoint({}));
  const Update cni = Put(Wep("ns/vm1", "eth0", "cni"), Endpoint({}));
  const internalapi::WorkloadIdentifier k8sElsewhere{.hostname = "node-z", .orchestratorID = "k8s", .workloadID = "ns/vm1"};
  const std::string none = "NO_ROLE ";
  const Scenario scenarios[] = {
      {"a Kubernetes workload, whatever host and endpoint",
       {{{vm1, vm1b, LM("m", {.uid = "u1", .sourceWorkload = k8sElsewhere})},
         {{"ns/vm1/eth0", "SOURCE u1"}, {"ns/vm1/eth1", "SOURCE u1"}}}}},
      {"another orchestrator only on the named host",
       {{{cni, LM("m", {.uid = "u1", .sourceWorkload = internalapi::WorkloadIdentifier{
                                          .hostname = "node-b", .orchestratorID = "cni", .workloadID = "ns/vm1"}})},
         {{"cni:ns/vm1/eth0", none}},
         Strings{"ns/vm1/eth0"}},
        {{LM("m", {.uid = "u1", .sourceWorkload = internalapi::WorkloadIdentifier{
                                    .hostname = "node-a", .orchestratorID = "cni", .workloadID = "ns/vm1"}})},
         {{"cni:ns/vm1/eth0", "SOURCE u1"}}}}},
      {"target over source",
       {{{vm1, LM("src", {.uid = "z-src", .sourceEndpoint = EndpointID("ns/vm1")}),
          LM("dst", {.uid = "a-dst", .targetEndpoint = EndpointID("ns/vm1", "node-q")})},
         {{"ns/vm1/eth0", "TARGET a-dst"}}},
        {{NoLM("dst")}, {{"ns/vm1/eth0", "SOURCE z-src"}}}}},
      {"an endpoint arriving after two targets takes the greatest UID",
       {{{LM("m1", {.uid = "u1", .targetEndpoint = EndpointID("ns/vm1")}),
          LM("m2", {.uid = "u2", .targetEndpoint = EndpointID("ns/vm1")}), vm1},
         {{"ns/vm1/eth0", "TARGET u2"}},
         Strings{"ns/vm1/eth0"}},
        {{LM("m3", {.uid = "u9", .targetEndpoint = EndpointID("ns/vm1")})}, {{"ns/vm1/eth0", "TARGET u2"}}, Strings{}},
        {{vm1}, {{"ns/vm1/eth0", "TARGET u2"}}}}},
      {"a shared target selector, then the fallback",
       {{{vm1, LM("src", {.uid = "u0", .sourceEndpoint = EndpointID("ns/vm1")}),
          LM("s1", {.uid = "s1", .targetSelector = "vm == 'x'"}), LM("s2", {.uid = "s2", .targetSelector = "vm == 'x'"})},
         {{"ns/vm1/eth0", "TARGET s1"}}},
        {{NoLM("s2")}, {{"ns/vm1/eth0", "TARGET s1"}}, Strings{}},
        {{NoLM("s1")}, {{"ns/vm1/eth0", "SOURCE u0"}}},
        {{NoLM("src")}, {{"ns/vm1/eth0", none}}, Strings{"ns/vm1/eth0"}}}},
      {"a new UID alone sends nothing",
       {{{vm1, LM("m", {.uid = "u1", .sourceEndpoint = EndpointID("ns/vm1")})}, {{"ns/vm1/eth0", "SOURCE u1"}}},
        {{LM("m", {.uid = "u2", .sourceEndpoint = EndpointID("ns/vm1")})}, {{"ns/vm1/eth0", "SOURCE u1"}}, Strings{}}}},
      {"of two target selectors the end of either clears the role",
       {{{vm1, LM("a", {.uid = "ua", .targetSelector = "vm == 'x'"}), LM("b", {.uid = "ub", .targetSelector = "app == 'vm'"})},
         {{"ns/vm1/eth0", "TARGET ua"}}},
        {{NoLM("a")}, {{"ns/vm1/eth0", none}}, Strings{"ns/vm1/eth0"}}}},
      {"an endpoint's deletion sends nothing",
       {{{vm1, LM("m", {.uid = "u1", .sourceEndpoint = EndpointID("ns/vm1")})}, {{"ns/vm1/eth0", "SOURCE u1"}}},
        {{Deletion(Wep("ns/vm1"))}, {{"ns/vm1/eth0", none}}, Strings{"ns/vm1/eth0"}}}},
  };
  for (const Scenario& s : scenarios) {
    RunScenario(s, [](const ::tovak::WorkloadEndpoint& m) {
      return ::tovak::LiveMigrationRole_Name(m.live_migration_role()) + " " + m.live_migration_uid();
    });
  }
}

// Enrolment in Istio's ambient mode, read as is_istio_ambient of the message: a Kubernetes pod
// in a namespace labelled "ambient" unless the pod says "none"; a pod labelled "ambient"
// whatever its namespace; never for another orchestrator; cleared when the labels change.

}  // namespace
}  // namespace nerova::tovak::calc::endpointcalctesting

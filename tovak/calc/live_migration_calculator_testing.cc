/*
 * Builds the syncer updates that drive the live-migration calculator in tests. LM and NoLM derive
 * the same resource key from a name, so NoLM("m") deletes exactly what LM("m", ...) stored, and a
 * second LM("m", ...) replaces it.
 */
#include "tovak/calc/live_migration_calculator_testing.h"

#include "tests/support/calc/updates.h"
#include "tovak/calc/endpoint_calculators_testing.h"

#include <utility>

namespace nerova::tovak::calc::livemigrationtesting {

namespace internalapi = apis::internalapi;
using backend::api::Update;
using endpointcalctesting::Resource;
using tests::calc::Deletion;
using tests::calc::Put;

Update LM(std::string name, const Migration& m) {
  internalapi::LiveMigration lm;
  lm.metadata.name = name;
  lm.metadata.namespaceName = "ns";
  lm.metadata.uid = m.uid;
  // Source and target are set only when one of their fields is given, so a Migration with just a
  // uid leaves both absent from the spec.
  if (m.sourceWorkload || m.sourceEndpoint) {
    lm.spec.source = internalapi::LiveMigrationSource{.workload = m.sourceWorkload, .workloadEndpoint = m.sourceEndpoint};
  }
  if (m.targetEndpoint || m.targetSelector) {
    lm.spec.target = internalapi::LiveMigrationTarget{.selector = m.targetSelector, .workloadEndpoint = m.targetEndpoint};
  }
  return Put(Resource(internalapi::kKindLiveMigration, std::move(name), "ns"), lm);
}

Update NoLM(std::string name) { return Deletion(Resource(internalapi::kKindLiveMigration, std::move(name), "ns")); }

internalapi::WorkloadEndpointIdentifier EndpointID(std::string workload, std::string host, std::string orchestrator) {
  return {.hostname = std::move(host), .orchestratorID = std::move(orchestrator), .workloadID = std::move(workload),
          .endpointID = "eth0"};
}

}  // namespace nerova::tovak::calc::livemigrationtesting

#pragma once
// tovak/calc/live_migration_calculator_testing.h: fixtures of the live-migration calculator's
// tests: live migrations of this test namespace "ns" and the endpoint identifiers they name.

#include "lib/apis/internalapi/live_migration.h"
#include "lib/backend/api/syncer.h"

#include <optional>
#include <string>

namespace nerova::tovak::calc::livemigrationtesting {

struct Migration {
  std::string uid;
  std::optional<apis::internalapi::WorkloadIdentifier> sourceWorkload{};
  std::optional<apis::internalapi::WorkloadEndpointIdentifier> sourceEndpoint{};
  std::optional<apis::internalapi::WorkloadEndpointIdentifier> targetEndpoint{};
  std::optional<std::string> targetSelector{};
};

/// The live migration "ns/<name>" as m describes it.
backend::api::Update LM(std::string name, const Migration& m);
/// The deletion of the live migration "ns/<name>".
backend::api::Update NoLM(std::string name);
/// The endpoint "eth0" of workload on host.
apis::internalapi::WorkloadEndpointIdentifier EndpointID(std::string workload, std::string host = "node-a",
                                                         std::string orchestrator = "k8s");

}  // namespace nerova::tovak::calc::livemigrationtesting

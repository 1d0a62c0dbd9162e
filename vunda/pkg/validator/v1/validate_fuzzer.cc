// Fuzz entry point: the first byte picks a record, the rest is read as its JSON; whatever reads
// is validated, the legacy records and the v1 model values by the legacy validator and the
// resource kinds that carry struct rules by resource validation. Either gives no error or an
// ErrorValidation naming every field, and neither may crash, hang or trip the sanitizers.

#include "api/bgp_configuration.h"
#include "api/network_policy.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/apis/v1/bgp_peer.h"
#include "lib/apis/v1/endpoints.h"
#include "lib/apis/v1/ippool.h"
#include "lib/apis/v1/node.h"
#include "lib/apis/v1/policy.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "lib/errors/errors.h"
#include "lib/std/json/json.h"
#include "lib/validator/v3/validator.h"
#include "tests/support/fuzz_input.h"
#include "vunda/pkg/validator/v1/validator.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

namespace tests = nerova::tests;

void CheckResult(const nerova::Result<void>& r) {
  if (r) {
    return;
  }
  const auto* validation = nerova::errors::As<nerova::errors::ErrorValidation>(r.error());
  tests::FuzzCheck(validation != nullptr && !validation->ErroredFields().empty());
  for (const nerova::errors::ErroredField& field : validation->ErroredFields()) {
    tests::FuzzCheck(!field.name.empty());
  }
}

template <class T>
void Legacy(std::string_view text) {
  if (auto value = nerova::stdx::json::Decode<T>(text)) {
    CheckResult(nerova::vunda::pkg::validator::v1::Validate(*value));
  }
}

template <class T>
void Resource(std::string_view text) {
  if (auto object = nerova::stdx::json::Decode<T>(text)) {
    CheckResult(nerova::validator::v3::Validate(*object));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace api = nerova::api;
  namespace legacy = nerova::apis::v1;
  namespace model = nerova::backend::model;
  tests::QuietLogsForFuzzing();
  if (size == 0) {
    return 0;
  }
  const std::string_view text = tests::FuzzText(data + 1, size - 1);
  switch (data[0] % 14) {
    case 0:
      Legacy<legacy::PolicySpec>(text);
      break;
    case 1:
      Legacy<legacy::WorkloadEndpointSpec>(text);
      break;
    case 2:
      Legacy<legacy::HostEndpointSpec>(text);
      break;
    case 3:
      Legacy<legacy::IPPool>(text);
      break;
    case 4:
      Legacy<legacy::NodeSpec>(text);
      break;
    case 5:
      Legacy<legacy::BGPPeerMetadata>(text);
      break;
    case 6:
      Legacy<model::Rule>(text);
      break;
    case 7:
      Legacy<model::WorkloadEndpoint>(text);
      break;
    case 8:
      Legacy<model::HostEndpoint>(text);
      break;
    case 9:
      Resource<api::StagedNetworkPolicy>(text);
      break;
    case 10:
      Resource<api::StagedKubernetesNetworkPolicy>(text);
      break;
    case 11:
      Resource<api::NetworkPolicy>(text);
      break;
    case 12:
      Resource<api::TovakConfiguration>(text);
      break;
    default:
      Resource<nerova::apis::internalapi::WorkloadEndpoint>(text);
      break;
  }
  return 0;
}

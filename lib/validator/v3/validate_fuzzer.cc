// Fuzz entry point: the first byte picks a resource kind, the rest is read as its JSON; whatever
// reads is validated. Validation must give no error or an ErrorValidation naming every field,
// and must not crash, hang or trip the sanitizers, whatever the texts the rules are given (the
// regexp rule compiles its text, the selector rule parses its).

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/node_status.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/errors/errors.h"
#include "lib/std/json/json.h"
#include "lib/validator/v3/validator.h"
#include "tests/support/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

namespace v3 = nerova::validator::v3;

template <class T>
void Check(std::string_view text) {
  auto object = nerova::stdx::json::Decode<T>(text);
  if (!object) {
    return;
  }
  const nerova::Result<void> r = v3::Validate(*object);
  if (r) {
    return;
  }
  const auto* validation = nerova::errors::As<nerova::errors::ErrorValidation>(r.error());
  nerova::tests::FuzzCheck(validation != nullptr && !validation->ErroredFields().empty());
  for (const nerova::errors::ErroredField& field : validation->ErroredFields()) {
    nerova::tests::FuzzCheck(!field.name.empty() && !field.reason.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace api = nerova::api;
  namespace internalapi = nerova::apis::internalapi;
  nerova::tests::QuietLogsForFuzzing();
  if (size == 0) {
    return 0;
  }
  const std::string_view text = nerova::tests::FuzzText(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      Check<internalapi::WorkloadEndpoint>(text);
      break;
    case 1:
      Check<api::GlobalNetworkPolicy>(text);
      break;
    case 2:
      Check<api::BGPPeer>(text);
      break;
    case 3:
      Check<api::BGPConfiguration>(text);
      break;
    case 4:
      Check<api::BGPFilter>(text);
      break;
    case 5:
      Check<api::KubeControllersConfiguration>(text);
      break;
    case 6:
      Check<api::IPPool>(text);
      break;
    case 7:
      Check<api::HostEndpoint>(text);
      break;
    case 8:
      Check<api::NerovaNodeStatus>(text);
      break;
    default:
      Check<internalapi::Node>(text);
      break;
  }
  return 0;
}

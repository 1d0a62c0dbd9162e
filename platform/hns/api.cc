/*
 * Encodes the network before sending its create request, so an encoding failure never reaches the
 * service.
 */
#include "platform/hns/api.h"

#include <string>

namespace nerova::platform::hns {

namespace json = stdx::json;

Result<HnsNetwork> Hns::CreateNetwork(const HnsNetwork& network) {
  NEROVA_TRY(std::string body, json::Encode(network));
  return NetworkRequest("POST", "", body);
}

}  // namespace nerova::platform::hns

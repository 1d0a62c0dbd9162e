/*
 * Wraps a remote-subnet route as a policy request and converts interface addresses to and from
 * text, where malformed input becomes a bare address instead of an error.
 */
#include "platform/hns/types.h"

#include <charconv>
#include <string>

namespace nerova::platform::hns {

namespace json = stdx::json;

Result<PolicyRequest> RemoteSubnetRouteRequest(const RemoteSubnetRoute& route) {
  NEROVA_TRY(std::string settings, json::Encode(route));
  PolicyRequest request;
  request.policies.push_back(HcnPolicy{std::string(kRemoteSubnetRoute), json::RawJson{std::move(settings)}});
  return request;
}

std::string IfAddr::String() const {
  // Tests presence, not value, so a length of 0 still prints as "/0".
  if (!prefixLength) {
    return address;
  }
  return address + "/" + std::to_string(*prefixLength);
}

IfAddr ParseIfAddr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return IfAddr{std::string(text), std::nullopt};
  }
  int32_t length = 0;
  const std::string_view digits = text.substr(slash + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return IfAddr{std::string(text), std::nullopt};
  }
  return IfAddr{std::string(text.substr(0, slash)), length};
}

}  // namespace nerova::platform::hns

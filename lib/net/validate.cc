/*
 * Each check parses the text first and then tests the parsed value, so a refusal carries either
 * the parser's error or the caller's message. The four IP validators differ only in the version,
 * strictness and message they pass to CheckNetwork, while ValidateMAC just drops the parsed
 * address.
 */
#include "lib/net/validate.h"

#include "lib/net/mac.h"
#include "lib/std/gofmt/excerpt.h"

#include <string>

namespace nerova::net {
namespace {

Result<void> CheckNetwork(std::string_view text, int version, bool strict, std::string_view message) {
  NEROVA_TRY(const ParsedCIDR parsed, ParseNetwork(text));
  // Empty text gets this far without a parse error and fails here, as its version is neither 4 nor
  // 6.
  if (parsed.ip.Version() != version || (strict && !IsStrictlyMasked(parsed))) {
    std::string what(message);
    what += stdx::gofmt::Excerpt(text);
    return Error::New(std::move(what));
  }
  return Ok();
}

}  // namespace

Result<ParsedCIDR> ParseNetwork(std::string_view text) {
  NEROVA_TRY(ParsedCIDR parsed, ParseCIDROrIP(text));
  const bool ipv6Text = text.find(':') != std::string_view::npos;
  if (ipv6Text && parsed.ip.Version() == 4 && parsed.net.mask.Size() == kIPv6Len &&
      parsed.net.mask.PrefixSize().first < 96) {
    return Error::Make<ParseError>("CIDR address", std::string(text));
  }
  return parsed;
}

bool IsStrictlyMasked(const ParsedCIDR& parsed) { return parsed.net.ip.Equal(parsed.ip); }

Result<void> ValidateIPv4Network(std::string_view text) { return CheckNetwork(text, 4, true, "Invalid IPv4 network "); }

Result<void> ValidateIPv6Network(std::string_view text) { return CheckNetwork(text, 6, true, "Invalid IPv6 network "); }

Result<void> ValidateCIDRv4(std::string_view text) { return CheckNetwork(text, 4, false, "Invalid IPv4 CIDR: "); }

Result<void> ValidateCIDRv6(std::string_view text) { return CheckNetwork(text, 6, false, "Invalid IPv6 CIDR: "); }

Result<void> ValidateMAC(std::string_view text) {
  NEROVA_TRY(const MAC mac, ParseMAC(text));
  (void)mac;
  return Ok();
}

}  // namespace nerova::net

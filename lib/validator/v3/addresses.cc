// lib/validator/v3/addresses.cc: network and CIDR checks, MAC addresses and peer addresses.

#include "lib/validator/v3/addresses_internal.h"

#include "lib/net/mac.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/validator/v3/patterns_internal.h"
#include "lib/validator/v3/validator.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <charconv>

namespace nerova::validator::v3 {

namespace log = platform::log;

namespace internal {

Result<net::ParsedCIDR> ParseNetwork(std::string_view text) {
  NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDROrIP(text));
  const bool ipv6Text = text.find(':') != std::string_view::npos;
  if (ipv6Text && parsed.ip.Version() == 4 && parsed.net.mask.Size() == net::kIPv6Len &&
      parsed.net.mask.PrefixSize().first < 96) {
    return Error::Make<net::ParseError>("CIDR address", std::string(text));
  }
  return parsed;
}

bool IsStrictlyMasked(const net::ParsedCIDR& parsed) { return parsed.net.ip.Equal(parsed.ip); }

}  // namespace internal

namespace {

Result<void> CheckNetwork(std::string_view text, int version, bool strict, std::string_view message) {
  NEROVA_TRY(const net::ParsedCIDR parsed, internal::ParseNetwork(text));
  if (parsed.ip.Version() != version || (strict && !internal::IsStrictlyMasked(parsed))) {
    return Error::New(fmt::format(fmt::runtime(message), stdx::gofmt::Excerpt(text)));
  }
  return Ok();
}

// Go's net.SplitHostPort for the texts the two address-with-port patterns admit: the host is
// what comes before the last colon, without the brackets around it.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']' || host.size() < 2) {
      return false;
    }
    host = host.substr(1, host.size() - 2);
    return host.find_first_of("[]") == std::string_view::npos;
  }
  return host.find_first_of("[]:") == std::string_view::npos;
}

}  // namespace

Result<void> ValidateIPv4Network(std::string_view text) {
  return CheckNetwork(text, 4, true, "Invalid IPv4 network {}");
}

Result<void> ValidateIPv6Network(std::string_view text) {
  return CheckNetwork(text, 6, true, "Invalid IPv6 network {}");
}

Result<void> ValidateCIDRv4(std::string_view text) { return CheckNetwork(text, 4, false, "Invalid IPv4 CIDR: {}"); }

Result<void> ValidateCIDRv6(std::string_view text) { return CheckNetwork(text, 6, false, "Invalid IPv6 CIDR: {}"); }

Result<void> ValidateMAC(std::string_view text) {
  NEROVA_TRY(net::MAC mac, net::ParseMAC(text));
  (void)mac;
  return Ok();
}

std::optional<IPPort> ProcessIPPort(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const internal::Patterns& patterns = internal::GetPatterns();
  std::string_view host = text;
  uint16_t port = 0;
  if (RE2::PartialMatch(text, patterns.ipv4WithPort) || RE2::PartialMatch(text, patterns.ipv6WithPort)) {
    std::string_view portText;
    if (!SplitHostPort(text, host, portText)) {
      log::Debug("PeerIP value is invalid, it should either be \"<IP>\" or \"<IPv4>:<port>\" or \"[<IPv6>]:<port>\".");
      return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0) {
      log::Debug("PeerIP value has invalid port.");
      return std::nullopt;
    }
  }
  if (!net::ParseIP(host)) {
    log::Debug("PeerIP value is invalid.");
    return std::nullopt;
  }
  return IPPort{.host = std::string(host), .port = port};
}

}  // namespace nerova::validator::v3

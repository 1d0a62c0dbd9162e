// lib/validator/v3/addresses.cc: peer addresses.

#include "lib/validator/v3/addresses_internal.h"

#include "lib/net/ip.h"
#include "lib/validator/v3/patterns_internal.h"
#include "lib/validator/v3/validator.h"
#include "platform/log/log.h"

#include <charconv>

namespace nerova::validator::v3 {

namespace log = platform::log;

namespace {

// Go's net.SplitHostPort for the texts the two address-with-port patterns admit: the host is
// what comes before the last colon, without the brackets around it.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  // Splitting at the last colon keeps those inside an IPv6 host: "[fe80::1]:179" gives "[fe80::1]"
  // and "179".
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
  // An unbracketed host may hold no colon, so "fe80::1:179" is refused instead of being split into
  // "fe80::1" and port 179.
  return host.find_first_of("[]:") == std::string_view::npos;
}

}  // namespace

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
    // from_chars stops at the first character that is no digit and reports values beyond 16 bits,
    // so "80x" fails on the end pointer and "65536" on the error code. Zero is refused because a
    // result with port 0 means that the text carried no port.
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0) {
      log::Debug("PeerIP value has invalid port.");
      return std::nullopt;
    }
  }
  // Text that matched neither pattern arrives here whole, so a bare address is parsed as it stands
  // and keeps port 0.
  if (!net::ParseIP(host)) {
    log::Debug("PeerIP value is invalid.");
    return std::nullopt;
  }
  return IPPort{.host = std::string(host), .port = port};
}

}  // namespace nerova::validator::v3

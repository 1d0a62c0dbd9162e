/*
 * Parses endpoint URLs one by one: the scheme is cut off and noted as a flag, one trailing slash
 * is dropped, user information and paths are refused, and what remains must pass as host and port.
 * The surviving "host:port" text is kept as it was written, so the URL can be rebuilt from it and
 * the flag. The first bad entry ends the whole parse.
 */
#include "platform/etcd/endpoints.h"

#include "platform/log/log.h"

#include <fmt/format.h>

#include <charconv>

namespace nerova::platform::etcd {
namespace {

// Checks "host:port" (host a name, an IPv4 address or a bracketed IPv6 address).
Result<void> CheckHostPort(std::string_view hostPort, size_t position) {
  const auto bad = [position](std::string_view what) {
    return Error::New(fmt::format("etcd endpoint {}: {}", position, what));
  };
  size_t colon = std::string_view::npos;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') {
      return bad("an IPv6 address must be bracketed and followed by \":port\"");
    }
    // Searching from the closing bracket keeps the address's own colons out of play: "[::1]:2379"
    // splits at index 5 into "[::1]" and "2379".
    colon = close + 1;
  } else {
    colon = hostPort.rfind(':');
  }
  if (colon == std::string_view::npos || colon == 0) {
    return bad("missing host or port (want scheme://host:port)");
  }
  const std::string_view host = hostPort.substr(0, colon);
  const std::string_view port = hostPort.substr(colon + 1);
  // An unbracketed "::1:2379" was split at its last colon, which leaves the host "::1"; the colon
  // still in it gives the mistake away.
  if (host.find(':') != std::string_view::npos && host.front() != '[') {
    return bad("an IPv6 address must be bracketed");
  }
  for (char c : host) {
    if (c == '@' || c == '/' || c == '?' || c == '#' || c == ' ') {
      return bad("the host holds a character that has no place there");
    }
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so "2379x" yields 2379 without an
  // error; comparing end with the end of the text refuses it.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return bad("the port is not a number from 1 to 65535");
  }
  return Ok();
}

}  // namespace

std::string Endpoint::Url() const {
  return (secure ? "https://" : "http://") + hostPort;
}

Result<std::vector<Endpoint>> ParseEndpoints(const std::vector<std::string>& urls) {
  std::vector<Endpoint> out;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string_view url = urls[i];
    if (url.empty()) {
      log::WithField("position", i).Warn("Skipping an empty etcd endpoint");
      continue;
    }
    Endpoint ep;
    if (url.starts_with("https://")) {
      ep.secure = true;
      url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
      url.remove_prefix(7);
    } else {
      return Error::New(fmt::format("etcd endpoint {}: the scheme must be http:// or https://", i));
    }
    if (url.ends_with('/')) {
      url.remove_suffix(1);
    }
    if (url.find('@') != std::string_view::npos) {
      return Error::New(fmt::format("etcd endpoint {}: user information in an endpoint URL is refused", i));
    }
    if (url.find_first_of("/?#") != std::string_view::npos) {
      return Error::New(fmt::format("etcd endpoint {}: an endpoint URL takes no path, query or fragment", i));
    }
    NEROVA_CHECK(CheckHostPort(url, i));
    ep.hostPort = std::string(url);
    // Comparing with the first kept entry is enough, since those between have passed the same
    // test. The position i also counts skipped empty entries, so it matches the caller's list.
    if (!out.empty() && out.front().secure != ep.secure) {
      return Error::New(fmt::format(
          "etcd endpoints mix http and https (endpoint {} differs from the first); use one scheme for all", i));
    }
    out.push_back(std::move(ep));
  }
  if (out.empty()) {
    return Error::New("no etcd endpoint given");
  }
  return out;
}

}  // namespace nerova::platform::etcd

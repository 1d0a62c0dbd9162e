/*
 * Turns the raw text of list and port-range parameters into typed values. The list parsers cut the
 * text at a delimiter, check and convert the pieces in order, and return the collected vector; the
 * first bad piece ends the parse with ParseFailed, so no partial list is returned. Port, endpoint,
 * CIDR and string lists trim blanks and skip empty pieces, while pattern lists and port ranges
 * take each piece exactly as written. The parsers are const and keep no state between calls.
 */
#include "tovak/config/list_params.h"

#include "api/numorstring/port.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/url/url.h"
#include "platform/log/log.h"
#include "tovak/config/list_params_internal.h"

#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::config {
namespace internal {

namespace gofmt = stdx::gofmt;

// The result is a view into the caller's text, so it is valid only as long as that text. Tabs and
// line breaks are kept: "c\n" comes back unchanged.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == ' ') {
    s.remove_suffix(1);
  }
  return s;
}

// Reads into 64 bits so that a number such as 70000 or -1 still parses and the caller can report
// it as out of range rather than as no integer.
Result<int64_t> ReadDecimal(std::string_view s) { return gofmt::ParseInt(s, 10, 64); }

}  // namespace internal

namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using api::numorstring::Port;
using internal::ReadDecimal;
using internal::Split;
using internal::TrimBlanks;

// A port of PortFromString that is no port name, or the message naming the entry.
Result<Port> ReadPortRange(std::string_view entry) {
  auto port = api::numorstring::PortFromString(entry);
  if (!port) {
    return Error::New(gofmt::Sprintf("%s is not a valid port range", entry));
  }
  // A text such as "web" reads successfully as a named port, so names have to be turned away by a
  // check of their own.
  if (!port->portName.empty()) {
    return Error::New(gofmt::Sprintf("%s has port name set", entry));
  }
  return *port;
}

}  // namespace

Result<ParamValue> RegexpPatternListParam::Parse(std::string_view raw) const {
  std::vector<Regexp> patterns;
  // Splitting an empty text gives one empty element, not none, so whether an empty text is
  // accepted depends on the two element patterns.
  for (std::string_view element : Split(raw, delimiter)) {
    std::string source;
    // The /pattern/ form is tried first. The size check keeps the slice meaningful: a lone "/" has
    // no closing slash to remove, and for fewer than two characters size() - 2 would wrap around.
    // A null pattern switches its form off.
    if (regexpElemRegexp != nullptr && stdx::regexp::Matches(regexpElemRegexp, element) && element.size() >= 2) {
      source = std::string(element.substr(1, element.size() - 2));
    } else if (nonRegexpElemRegexp != nullptr && stdx::regexp::Matches(nonRegexpElemRegexp, element)) {
      // Escaping and anchoring make a plain name match only itself: "a.b" becomes "^a\.b$", which
      // does not match "axb".
      source = "^" + stdx::regexp::QuoteMeta(element) + "$";
    } else {
      return ParseFailed(raw, msg);
    }
    // An element can look like a pattern and still not compile, as "/(/" does, whose source is
    // "(".
    auto re = stdx::regexp::Compile(source);
    if (!re) {
      return ParseFailed(raw, msg);
    }
    patterns.push_back(*std::move(re));
  }
  return ParamValue(std::move(patterns));
}

Result<ParamValue> PortListParam::Parse(std::string_view raw) const {
  std::vector<api::ProtoPort> ports;
  for (std::string_view piece : Split(raw, ",")) {
    const std::string_view trimmed = TrimBlanks(piece);
    // Lets stray commas pass: " 80 ,,+81," gives two ports, and an empty text gives an empty list.
    if (trimmed.empty()) {
      continue;
    }
    std::string entry(trimmed);
    std::optional<std::string> network;
    // The bracketed network is lifted out before the split at ":", since an IPv6 address has
    // colons of its own. For "udp:[fd00::1]:53" the network becomes "fd00::1" and the entry
    // shrinks to "udp:53".
    const size_t open = entry.find('[');
    if (open != std::string::npos && entry.find(']') != std::string::npos) {
      // The search starts at the opening bracket so that close lies after open and the length
      // below cannot wrap; "udp:]:[x" is thus reported as malformed.
      const size_t close = entry.find("]:", open);
      if (close == std::string::npos) {
        return ParseFailed(raw, gofmt::Sprintf("malformed bracketed network in %q: expected [<cidr>]:<port>", entry));
      }
      network = entry.substr(open + 1, close - open - 1);
      entry = entry.substr(0, open) + entry.substr(close + 2);
    }
    // The parts, and portText below, are views into entry, so entry must not change from here on.
    const std::vector<std::string_view> parts = Split(entry, ":");
    if (parts.size() > 3) {
      return ParseFailed(raw, "ports should be <protocol>:<net>:<number> or <protocol>:<number> or <number>");
    }
    std::string protocol = "tcp";
    std::string_view portText = parts.back();
    if (parts.size() >= 2) {
      protocol = gofmt::ToLower(parts[0]);
    }
    if (parts.size() == 3) {
      network = std::string(parts[1]);
    }
    if (protocol != "tcp" && protocol != "udp") {
      return ParseFailed(raw, "unknown protocol: " + protocol);
    }
    auto port = ReadDecimal(portText);
    if (!port) {
      return ParseFailed(raw, "ports should be integers");
    }
    // Has to come before the cast to uint16_t below, which would silently turn 70000 into 4464.
    if (*port < 0 || *port > 65535) {
      return ParseFailed(raw, "ports must be in range 0-65535");
    }
    std::string netText;
    // An empty network, as in "tcp::80", counts as none and leaves netText empty.
    if (network && !network->empty()) {
      auto parsed = net::ParseCIDROrIP(*network);
      if (!parsed) {
        return ParseFailed(raw, "invalid CIDR or IP " + *network);
      }
      netText = parsed->net.String();
    }
    ports.push_back(
        api::ProtoPort{.protocol = std::move(protocol), .port = static_cast<uint16_t>(*port), .net = netText});
  }
  return ParamValue(std::move(ports));
}

std::string PortListParam::SchemaDescription() const {
  return "Comma-delimited list of numeric ports with optional protocol and CIDR:`(tcp|udp):<cidr>:<port>`, "
         "`(tcp|udp):<port>` or `<port>`. IPv6 CIDRs must be enclosed in square brackets.";
}

Result<ParamValue> PortRangeParam::Parse(std::string_view raw) const {
  auto port = ReadPortRange(raw);
  if (!port) {
    return ParseFailed(raw, port.error().Message());
  }
  return ParamValue(*std::move(port));
}

std::string PortRangeParam::SchemaDescription() const {
  return "Port range: either a single number in [0,65535] or a range of numbers `n:m`";
}

Result<ParamValue> PortRangeListParam::Parse(std::string_view raw) const {
  std::vector<Port> ports;
  for (std::string_view entry : Split(raw, ",")) {
    // The entry goes in untrimmed, so "80, 81" fails on " 81", and its message keeps the blank.
    auto port = ReadPortRange(entry);
    if (!port) {
      return ParseFailed(raw, port.error().Message());
    }
    ports.push_back(*std::move(port));
  }
  return ParamValue(std::move(ports));
}

std::string PortRangeListParam::SchemaDescription() const {
  return "List of port ranges: comma-delimited list of either single numbers in range [0,65535] or a ranges of "
         "numbers `n:m`";
}

Result<ParamValue> EndpointListParam::Parse(std::string_view raw) const {
  std::vector<std::string> endpoints;
  for (std::string_view piece : Split(raw, ",")) {
    const std::string_view entry = TrimBlanks(piece);
    if (entry.empty()) {
      continue;
    }
    auto url = stdx::url::Parse(entry);
    if (!url) {
      return ParseFailed(raw, gofmt::Sprintf("%v is not a valid URL", entry));
    }
    if (url->path.empty()) {
      url->path = "/";
    }
    // A bare "?" leaves rawQuery empty and shows only in forceQuery. An entry like "host:2379"
    // reads as scheme "host" with the rest opaque, so the opaque test is what rejects it.
    if (!url->opaque.empty() || url->user || url->path != "/" || !url->rawQuery.empty() || url->forceQuery ||
        !url->fragment.empty()) {
      log::WithField("url", url->host).Error("Unsupported URL part");
      return ParseFailed(raw, "endpoint contained unsupported URL part; expected http(s)://hostname:port only.");
    }
    // The URL's text form: "scheme://host:port/", and for an entry without a scheme (which no
    // endpoint should be) the form a URL text takes then ("//host:port/", or "/").
    std::string text = url->scheme.empty() ? "" : url->scheme + ":";
    if (!url->scheme.empty() || !url->host.empty()) {
      text += "//" + stdx::url::EscapeHost(url->host);
    }
    endpoints.push_back(text + "/");
  }
  return ParamValue(std::move(endpoints));
}

std::string EndpointListParam::SchemaDescription() const {
  return "List of HTTP endpoints: comma-delimited list of `http(s)://hostname:port`";
}

Result<ParamValue> CIDRListParam::Parse(std::string_view raw) const {
  log::WithField("CIDRs raw", raw).Info("CIDRList");
  std::vector<std::string> cidrs;
  for (std::string_view piece : Split(raw, ",")) {
    const std::string_view entry = TrimBlanks(piece);
    if (entry.empty()) {
      continue;
    }
    auto parsed = net::ParseCIDROrIP(entry);
    if (!parsed) {
      // Passes the piece rather than the whole text, so the failure quotes the one bad entry with
      // its blanks.
      return ParseFailed(piece, "invalid CIDR or IP " + std::string(entry));
    }
    cidrs.push_back(parsed->net.String());
  }
  return ParamValue(std::move(cidrs));
}

std::string CIDRListParam::SchemaDescription() const { return "Comma-delimited list of CIDRs"; }

Result<ParamValue> StringSliceParam::Parse(std::string_view raw) const {
  log::WithField("StringSliceParam raw", raw).Info("StringSliceParam");
  std::vector<std::string> entries;
  for (std::string_view piece : Split(raw, ",")) {
    const std::string_view entry = TrimBlanks(piece);
    if (entry.empty()) {
      continue;
    }
    // Tests the trimmed entry, so blanks around a comma never cause a mismatch; with no pattern,
    // any non-empty entry is accepted.
    if (validationRegex != nullptr && !stdx::regexp::Matches(validationRegex, entry)) {
      return ParseFailed(raw, "invalid entry does not match regex " + stdx::regexp::Source(validationRegex));
    }
    entries.emplace_back(entry);
  }
  return ParamValue(std::move(entries));
}

std::string StringSliceParam::SchemaDescription() const {
  // Uses the same null test as Parse, so the description mentions a pattern exactly when one is
  // enforced.
  if (validationRegex == nullptr) {
    return "Comma-delimited list of strings";
  }
  return "Comma-delimited list of strings, each matching the regex `" + stdx::regexp::Source(validationRegex) + "`";
}

}  // namespace nerova::tovak::config

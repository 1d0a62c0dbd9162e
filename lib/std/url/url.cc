#include "lib/std/url/url.h"

#include "lib/std/gofmt/quote.h"
#include "lib/std/hash/encoding.h"

#include <absl/strings/ascii.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::stdx::url {
namespace {

// Which part of a URL a text belongs to: it decides which bytes must be escaped.
enum class Part { kHost, kZone, kPath, kUserPassword, kFragment };

int HexValue(char c) { return hash::HexDigitValue(c); }

// Whether byte c must be %-escaped when written into part (RFC 3986 §2 with the extra
// characters a host may carry unescaped).
bool ShouldEscape(unsigned char c, Part part) {
  if (absl::ascii_isalnum(static_cast<char>(c))) {
    return false;
  }
  const std::string_view unreserved = "-_.~";
  if (unreserved.find(static_cast<char>(c)) != std::string_view::npos) {
    return false;
  }
  if (part == Part::kHost || part == Part::kZone) {
    // Sub-delimiters, the port colon, the IPv6 brackets and a few characters some hosts use.
    return std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos;
  }
  const std::string_view reserved = "$&+,/:;=?@";
  if (reserved.find(static_cast<char>(c)) != std::string_view::npos) {
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::kFragment:
        return false;
      case Part::kHost:
      case Part::kZone:
        break;
    }
    return true;
  }
  if (part == Part::kFragment && std::string_view("!()*").find(static_cast<char>(c)) != std::string_view::npos) {
    return false;
  }
  return true;
}

Error EscapeFailure(std::string_view escape) { return Error::New("invalid URL escape " + gofmt::Quote(escape)); }

// s with its %XX escapes decoded, or the escape or host character that part refuses.
Result<std::string> Unescape(std::string_view s, Part part) {
  const bool hostLike = part == Part::kHost || part == Part::kZone;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return EscapeFailure(s.substr(i, 3));
      }
      const std::string_view escape = s.substr(i, 3);
      const auto value = static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      // A host may escape only bytes of multi-byte characters, and "%25" (the zone's '%').
      if (part == Part::kHost && value < 0x80 && escape != "%25") {
        return EscapeFailure(escape);
      }
      if (part == Part::kZone && escape != "%25" && value != ' ' && ShouldEscape(value, Part::kHost)) {
        return EscapeFailure(escape);
      }
      i += 3;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (hostLike && c < 0x80 && ShouldEscape(c, part)) {
      return Error::New("invalid character " + gofmt::Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "" or ':' followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port[0] != ':') {
    return false;
  }
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

Error BadPort(std::string_view colonPort) {
  return Error::New("invalid port " + gofmt::Quote(colonPort) + " after host");
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Error::New("missing ']' in host");
    }
    const std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      return BadPort(colonPort);
    }
    // An IPv6 zone ("[fe80::1%25en0]") follows the rules of a zone, not of a host name.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      NEROVA_TRY(std::string before, Unescape(host.substr(0, zone), Part::kHost));
      NEROVA_TRY(std::string zoneText, Unescape(host.substr(zone, close - zone), Part::kZone));
      NEROVA_TRY(std::string after, Unescape(host.substr(close), Part::kHost));
      return before + zoneText + after;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) {
      return BadPort(colonPort);
    }
  }
  return Unescape(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (const char c : s) {
    if (!absl::ascii_isalnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Result<void> ParseAuthority(std::string_view authority, URL& url) {
  const size_t at = authority.rfind('@');
  NEROVA_TRY(url.host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) {
    return Ok();
  }
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) {
    return Error::New("net/url: invalid userinfo");
  }
  Userinfo user;
  const size_t colon = userinfo.find(':');
  NEROVA_TRY(user.username, Unescape(userinfo.substr(0, colon), Part::kUserPassword));
  if (colon != std::string_view::npos) {
    NEROVA_TRY(std::string password, Unescape(userinfo.substr(colon + 1), Part::kUserPassword));
    user.password = SecretString(std::move(password));
    user.passwordSet = true;
  }
  url.user = std::move(user);
  return Ok();
}

// The scheme before the first ':' when the text begins with a letter followed by letters,
// digits, '+', '-' or '.'; nothing when it has no such prefix.
Result<std::optional<size_t>> SchemeEnd(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        return std::optional<size_t>();
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return Error::New("missing protocol scheme");
      }
      return std::optional<size_t>(i);
    }
    return std::optional<size_t>();
  }
  return std::optional<size_t>();
}

// The reference without its fragment.
Result<URL> ParseReference(std::string_view raw) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  URL url;
  std::string_view rest = raw;
  NEROVA_TRY(const std::optional<size_t> schemeEnd, SchemeEnd(raw));
  if (schemeEnd) {
    url.scheme = std::string(raw.substr(0, *schemeEnd));
    for (char& c : url.scheme) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    rest = raw.substr(*schemeEnd + 1);
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // A colon in the first segment would read as a scheme when written back.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    const std::string_view afterSlashes = rest.substr(2);
    const size_t slash = afterSlashes.find('/');
    NEROVA_CHECK(ParseAuthority(afterSlashes.substr(0, slash), url));
    rest = slash == std::string_view::npos ? std::string_view() : afterSlashes.substr(slash);
  }
  NEROVA_TRY(url.path, Unescape(rest, Part::kPath));
  return url;
}

Error ParseFailure(std::string_view text, const Error& cause) {
  return Error::New("parse " + gofmt::Quote(text) + ": " + cause.Message());
}

}  // namespace

Result<URL> Parse(std::string_view rawURL) {
  const size_t hash = rawURL.find('#');
  const std::string_view reference = rawURL.substr(0, hash);
  auto url = ParseReference(reference);
  if (!url) {
    return ParseFailure(reference, url.error());
  }
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(rawURL.substr(hash + 1), Part::kFragment);
    if (!fragment) {
      return ParseFailure(rawURL, fragment.error());
    }
    url->fragment = *std::move(fragment);
  }
  return url;
}

std::string EscapeHost(std::string_view host) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(host.size());
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (ShouldEscape(b, Part::kHost)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace nerova::stdx::url

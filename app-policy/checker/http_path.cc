// The request path and principal forms the checker compares rules against.

#include "app-policy/checker/http_path.h"
#include "lib/std/path/path.h"
#include "lib/std/regexp/regexp.h"
#include "platform/log/log.h"

#include <re2/re2.h>

#include <optional>
#include <vector>

namespace nerova::app_policy::checker {

namespace log = platform::log;

namespace {

// Gives -1 for a non-digit, which PathUnescape turns into a refusal.
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/// Percent-decoding of one URL path segment, as Go's url.PathUnescape: every "%" must begin
/// two hexadecimal digits; "+" stays "+".
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: in "/abc%4" the "%" is at 4 and the size is 6, so 4 +
    // 2 >= 6 refuses it.
    if (i + 2 >= s.size()) {
      return std::nullopt;
    }
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps over the digits so that output is not decoded again: "%2541" gives "%41", not "A".
    i += 2;
  }
  return out;
}

/// Each "/"-separated segment cut at its first ";".
std::string stripMatrixParams(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out.append(segment.substr(0, segment.find(';')));
    if (slash == std::string_view::npos) {
      break;
    }
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

// Compiled on first use and deliberately not destroyed, so it stays usable while the process shuts
// down.
const stdx::regexp::Regexp& EncodedSeparator() {
  static const auto* re = new stdx::regexp::Regexp(stdx::regexp::MustCompile("(?i)%(2e|2f|5c)"));
  return *re;
}

const stdx::regexp::Regexp& PrincipalPattern() {
  static const auto* re = new stdx::regexp::Regexp(stdx::regexp::MustCompile("^spiffe://[^/]+/ns/([^/]+)/sa/([^/]+)$"));
  return *re;
}

}  // namespace

std::pair<std::string, bool> NormalizeHTTPPath(std::string_view path) {
  // Cut before decoding, so an encoded "%3F" stays part of the path.
  path = path.substr(0, path.find_first_of("?#"));
  std::optional<std::string> decoded = PathUnescape(path);
  if (!decoded) {
    return {"", false};
  }
  // One decoding has been done, so an escape found here was encoded twice: "%252f" has become
  // "%2f".
  if (stdx::regexp::Matches(EncodedSeparator(), *decoded) || decoded->find('\0') != std::string::npos) {
    return {"", false};
  }
  // Must come before the absolute check and Clean, which look for "/".
  for (char& c : *decoded) {
    if (c == '\\')
      c = '/';
  }
  if (decoded->empty() || (*decoded)[0] != '/') {
    return {"", false};
  }
  // Must come before Clean: "/a/..;x/b" becomes "/a/../b" and then "/b", whereas "..;x" would pass
  // through Clean as an ordinary name.
  if (decoded->find(';') != std::string::npos) {
    *decoded = stripMatrixParams(*decoded);
  }
  return {stdx::path::Clean(*decoded), true};
}

Result<Peer> ParseSpiffeID(std::string_view principal) {
  if (principal.empty()) {
    log::Debug("empty spiffe/plain text request");
    return Peer{};
  }
  std::string ns;
  std::string name;
  if (!RE2::FullMatch(re2::StringPiece(principal.data(), principal.size()), *PrincipalPattern(), &ns, &name)) {
    return Error::New("expected match " + stdx::regexp::Source(PrincipalPattern()) + ", got " + std::string(principal));
  }
  // The pattern captures the namespace first, while Peer starts with the name. Labels stay empty
  // for the caller to fill.
  return Peer{std::move(name), std::move(ns), {}};
}

}  // namespace nerova::app_policy::checker

#pragma once
// lib/std/url/url.h: URL references read the way Go's net/url.Parse reads them.
//
//   URL          the parts of a reference: scheme (lower-cased), opaque part, user information,
//                host (with its port), path, query and fragment, escapes decoded
//   Parse        the URL of a text, or Go's error text ("parse \"x\": missing protocol scheme")
//   EscapeHost   a host written back for a URL text, non-ASCII and unsafe bytes %-escaped
//
//   NEROVA_TRY(URL u, Parse("HTTPS://10.0.0.1:2379"));   // scheme "https", host "10.0.0.1:2379"
//   Parse("10.0.0.1:2379");   // error: first path segment in URL cannot contain colon
//   Parse("host:2379");       // scheme "host", opaque "2379"
//
// The quirks that callers see, as Go has them: a text that starts with letters and a colon
// has a scheme, so "host:port" reads as a scheme with an opaque part; a scheme-less text whose
// first path segment holds a colon is refused; a '?' that ends the text with no other '?'
// sets forceQuery; the host's port, when present, must be digits; a host may %-escape only
// non-ASCII bytes (and "%25" before an IPv6 zone). Control bytes before the fragment are
// refused. Parse reads outside text: it never throws and reads only the bytes of its view.

#include "lib/std/errors/errors.h"
#include "lib/std/secret/secret_string.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::stdx::url {

/// The user information of a URL: a name and an optional password, which prints as
/// "<redacted>" in every form.
struct Userinfo {
  std::string username;
  SecretString password;
  bool passwordSet = false;  // whether the text had a ':' after the name

  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

/// A parsed URL reference. Texts are decoded, except the query, which is kept raw.
struct URL {
  std::string scheme;            // lower-cased; empty for a relative reference
  std::string opaque;            // what follows "scheme:" when that is not "/..." (mailto:x)
  std::optional<Userinfo> user;  // present when the authority has an '@'
  std::string host;              // host or host:port, decoded ("[::1]:80" keeps brackets)
  std::string path;
  bool forceQuery = false;  // the text ended in a lone '?'
  std::string rawQuery;     // without the '?'
  std::string fragment;     // without the '#'

  friend bool operator==(const URL&, const URL&) = default;
};

/// rawURL read as Go's url.Parse reads it. Errors are worded as Go's *url.Error:
/// parse "<text>": <reason>, with the text quoted as strconv.Quote writes it (the text before
/// any '#' for a fault there, the whole text for a fault in the fragment).
Result<URL> Parse(std::string_view rawURL);

/// host as a URL text writes it: letters, digits, "-._~" and "!$&'()*+,;=:[]<>\"" kept, every
/// other byte written "%XX" in upper-case hexadecimal.
std::string EscapeHost(std::string_view host);

}  // namespace nerova::stdx::url

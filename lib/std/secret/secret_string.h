#pragma once
// lib/std/secret/secret_string.h: text that must never be shown (passwords, private keys,
// bearer tokens).
//
//   SecretString token(ReadFile(path).value());
//   gofmt::Sprintf("%v", token)   -> "<redacted>"
//   json::Encode(config)          -> {"etcdPassword":"\u003credacted\u003e"} (Go's escaping of "<redacted>")
//   curl.SetBearer(token.Reveal());
//   json::Encode(tokenRequest)    -> {"status":{"token":"eyJhbGci..."}} (a WireSecretString member)
//
// Every text form of a SecretString is the fixed placeholder "<redacted>", or "" when it is
// empty: Go-style formatting with any verb, operator<<, String() (so a log field prints the
// placeholder), and its JSON form. A secret therefore cannot reach a log line, an error, a
// test failure message or a written document by being printed. JSON input is read in full,
// so a configuration file still gives the secret; only Reveal() hands it out.
// WireSecretString is the one exception, for records whose JSON goes to the peer that issued or
// needs the secret (an API object's token or secret values): its JSON form is the secret
// itself, and every other form is still the placeholder.

#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace nerova::stdx::json {
class Value;
class Writer;
}  // namespace nerova::stdx::json

namespace nerova::stdx::secret {

class SecretString {
 public:
  /// What every text form of a non-empty secret prints.
  static constexpr std::string_view kRedacted = "<redacted>";

  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}

  /// The secret itself, for the one place that must send or use it.
  const std::string& Reveal() const { return value_; }
  bool Empty() const { return value_.empty(); }
  /// kRedacted, or "" when empty.
  std::string String() const { return value_.empty() ? std::string() : std::string(kRedacted); }

  bool operator==(const SecretString&) const = default;

 private:
  std::string value_;
};

/// A secret that a record carries to or from its peer (a token an API server issues, a value of
/// a stored secret): the peer must receive it as it is, so its JSON form is the secret itself.
/// Every other text form is SecretString's placeholder, so printing or logging the record still
/// shows "<redacted>".
class WireSecretString : public SecretString {
 public:
  /// Decode errors name it as the plain string it stands for.
  static constexpr std::string_view kJsonTypeName = "string";

  using SecretString::SecretString;
};

/// Prints String(), whatever the verb.
void FormatGo(gofmt::Printer& p, const SecretString& secret);
std::string GoTypeName(std::type_identity<SecretString>);
std::ostream& operator<<(std::ostream& out, const SecretString& secret);

/// Writes String() as a JSON string; omitempty leaves out an empty secret.
void JsonEncode(json::Writer& w, const SecretString& secret);
bool JsonIsEmpty(const SecretString& secret);
/// Reads a JSON string (null leaves the secret as it was, as for a plain string).
Result<void> JsonDecode(const json::Value& node, SecretString& secret);
/// Writes the secret itself as a JSON string; reading and omitempty are SecretString's.
void JsonEncode(json::Writer& w, const WireSecretString& secret);

}  // namespace nerova::stdx::secret

namespace nerova {
// Vocabulary every component writes unqualified, as Result and Error.
using stdx::secret::SecretString;
using stdx::secret::WireSecretString;
}  // namespace nerova

#pragma once
// platform/k8s/rest/secret_string.h: text that must never be shown.
//
//   SecretString token(ReadFile(path).value());
//   Sprintf("%v", token)        -> "<redacted>"
//   curl.SetBearer(token.Reveal());
//
// Every text form of a SecretString (Sprintf with any verb, operator<<, String()) is the
// fixed placeholder "<redacted>", or "" when it is empty, so a secret cannot reach a log
// line, an error or a test failure message by being printed. Only Reveal() gives the text.

#include "lib/std/gofmt/format.h"

#include <iosfwd>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::rest {

class SecretString {
 public:
  /// What every text form of a non-empty secret prints.
  static constexpr std::string_view kRedacted = "<redacted>";

  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}

  /// The secret itself, for the one place that must send it.
  const std::string& Reveal() const { return value_; }
  bool Empty() const { return value_.empty(); }
  /// kRedacted, or "" when empty.
  std::string String() const { return value_.empty() ? std::string() : std::string(kRedacted); }

  bool operator==(const SecretString&) const = default;

 private:
  std::string value_;
};

/// Prints String(), whatever the verb.
void FormatGo(stdx::gofmt::Printer& p, const SecretString& secret);
std::string GoTypeName(std::type_identity<SecretString>);
std::ostream& operator<<(std::ostream& out, const SecretString& secret);

}  // namespace nerova::platform::k8s::rest

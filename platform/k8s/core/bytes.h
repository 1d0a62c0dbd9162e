#pragma once
// platform/k8s/core/bytes.h: a byte string written as base64 text, as Kubernetes writes the
// binary members of config maps and secrets.
//
//   Bytes b{.data = "secret"};
//   json::Encode(b);  // "c2VjcmV0"
//
// The standard alphabet with padding; an empty string is "" and null reads as empty. Bytes has
// no text form for logs or formatting on purpose. SecretBytes, the values of a Secret, are the
// same on the wire and a SecretString everywhere else: every text form is "<redacted>".

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"
#include "lib/std/secret/secret_string.h"

#include <string>
#include <string_view>

namespace nerova::platform::k8s::core {

/// Raw bytes held in a std::string; JSON as base64 text.
struct Bytes {
  std::string data{};

  static constexpr std::string_view kJsonTypeName = "[]uint8";

  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// JSON hooks (lib/std/json). A value that is not valid base64 fails naming the field.
void JsonEncode(stdx::json::Writer& w, const Bytes& value);
Result<void> JsonDecode(const stdx::json::Value& node, Bytes& value);
/// Empty bytes are left out under omitempty, as Go leaves out an empty []byte.
inline bool JsonIsEmpty(const Bytes& value) { return value.data.empty(); }

/// A secret byte string: base64 in JSON, as Bytes, and "<redacted>" in every text form.
class SecretBytes : public SecretString {
 public:
  static constexpr std::string_view kJsonTypeName = "[]uint8";

  using SecretString::SecretString;
};

// JSON hooks, as those of Bytes.
void JsonEncode(stdx::json::Writer& w, const SecretBytes& value);
Result<void> JsonDecode(const stdx::json::Value& node, SecretBytes& value);
inline bool JsonIsEmpty(const SecretBytes& value) { return value.Empty(); }

}  // namespace nerova::platform::k8s::core

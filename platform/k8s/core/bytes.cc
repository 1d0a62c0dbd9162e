/*
 * Converts plain and secret byte strings to and from base64 JSON text, with both decoders sharing
 * one helper so that they treat null and malformed input alike.
 */
#include "platform/k8s/core/bytes.h"

#include "lib/std/hash/encoding.h"
#include "lib/std/json/reader.h"

#include <string>
#include <utility>

namespace nerova::platform::k8s::core {

namespace {

// The bytes of a base64 JSON string; null is Go's nil slice, empty.
Result<std::string> DecodeBase64(const stdx::json::Value& node) {
  // Handled before the string decode; the caller then assigns the empty result, so null clears
  // bytes the target already held.
  if (node.IsNull()) {
    return std::string();
  }
  std::string text;
  NEROVA_CHECK(stdx::json::DecodeValue(node, text));
  return stdx::hash::Base64Decode(text);
}

}  // namespace

void JsonEncode(stdx::json::Writer& w, const Bytes& value) { w.String(stdx::hash::Base64Encode(value.data)); }

Result<void> JsonDecode(const stdx::json::Value& node, Bytes& value) {
  NEROVA_TRY(value.data, DecodeBase64(node));
  return Ok();
}

// Reveal supplies the real bytes, as the redacted text form would lose the value on the wire.
void JsonEncode(stdx::json::Writer& w, const SecretBytes& value) { w.String(stdx::hash::Base64Encode(value.Reveal())); }

Result<void> JsonDecode(const stdx::json::Value& node, SecretBytes& value) {
  NEROVA_TRY(std::string data, DecodeBase64(node));
  value = SecretBytes(std::move(data));
  return Ok();
}

}  // namespace nerova::platform::k8s::core

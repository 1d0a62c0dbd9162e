#include "platform/k8s/core/bytes.h"

#include "lib/std/hash/encoding.h"
#include "lib/std/json/reader.h"

#include <string>
#include <utility>

namespace nerova::platform::k8s::core {

void JsonEncode(stdx::json::Writer& w, const Bytes& value) { w.String(stdx::hash::Base64Encode(value.data)); }

Result<void> JsonDecode(const stdx::json::Value& node, Bytes& value) {
  if (node.IsNull()) {
    value.data.clear();  // Go's nil slice
    return Ok();
  }
  std::string text;
  NEROVA_CHECK(stdx::json::DecodeValue(node, text));
  NEROVA_TRY(std::string data, stdx::hash::Base64Decode(text));
  value.data = std::move(data);
  return Ok();
}

}  // namespace nerova::platform::k8s::core

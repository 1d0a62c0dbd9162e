/*
 * Prints, writes and reads a value that is a number or a text; type selects the field that counts,
 * and on reading the JSON kind selects type.
 */
#include "platform/k8s/meta/int_or_string.h"

#include "lib/std/json/reader.h"

#include <string>

namespace nerova::platform::k8s::meta {

std::string IntOrString::String() const {
  if (type == IntOrStringType::kString) {
    return strVal;
  }
  return std::to_string(intVal);
}

void JsonEncode(stdx::json::Writer& w, const IntOrString& value) {
  if (value.type == IntOrStringType::kString) {
    w.String(value.strVal);
    return;
  }
  w.Int(value.intVal);
}

Result<void> JsonDecode(const stdx::json::Value& node, IntOrString& value) {
  if (node.IsNull()) {
    return Ok();  // null keeps the value, as it does for every other field
  }
  if (node.GetKind() == stdx::json::Kind::kString) {
    value.type = IntOrStringType::kString;
    value.strVal.assign(node.AsString());
    return Ok();
  }
  // Decoding into a local first means that a failure, such as 2147483648 being out of range,
  // leaves value untouched.
  int32_t n = 0;
  NEROVA_CHECK(stdx::json::DecodeValue(node, n));
  value.type = IntOrStringType::kInt;
  value.intVal = n;
  return Ok();
}

}  // namespace nerova::platform::k8s::meta

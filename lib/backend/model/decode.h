#pragma once
// lib/backend/model/decode.h: the decoders every key's ParseValue calls.
//
//   ParseJSONPointer<T>(key, bytes)   a new T decoded from JSON; a failure is logged at warning
//                                     level with the key, the bytes and the partly filled record
//                                     (a value over the decoded-size budget: an error naming
//                                     the key)
//   ParseJSONValue<T>(key, bytes)     the same for a value that is not a record (a label map)
//   ParseRawString(bytes)             the bytes as text; never fails
//   ParseRawBool(bytes)               true exactly for the four bytes "true"; never fails
//
//   Result<Value> TierKey::ParseValue(std::string_view bytes) const {
//     return ParseJSONPointer<Tier>(*this, bytes);
//   }

#include "lib/backend/model/key.h"
#include "lib/std/json/json.h"

#include <memory>
#include <string>
#include <string_view>

namespace nerova::backend::model {

namespace internal {

// Logs "Failed to unmarshal %v %#v into value %#v": the key's text, the bytes quoted, and the
// record as its type name followed by its fields in braces.
void LogUnmarshalFailure(const std::string& key, std::string_view bytes, std::string_view typeName,
                         const std::string& fields);

// err, or for a value over the decoded-size budget err wrapped with the key's text.
Error OverBudgetNamed(const std::string& key, Error err);

template <class T>
std::string RenderPartial(const T& value) {
  // The fields of a partly filled record, as its JSON members (never pinned by callers).
  auto encoded = stdx::json::Encode(value);
  return encoded ? *encoded : std::string("{?}");
}

// Decodes bytes into a new T where the Value will hold it (no copy of a large record), then
// lets fixup(T&) -> Result<void> finish it; a decoding failure is logged and returned.
template <class T, class K, class Fixup>
Result<Value> ParseJSONThen(const K& key, std::string_view bytes, Fixup&& fixup) {
  auto value = std::make_shared<T>();
  if (auto decoded = stdx::json::DecodeInto(bytes, *value); !decoded) {
    LogUnmarshalFailure(key.String(), bytes, ValueType::Of<T>().Name(), RenderPartial(*value));
    return OverBudgetNamed(key.String(), std::move(decoded).error());
  }
  NEROVA_CHECK(fixup(*value));
  return Value::Share<T>(std::move(value));
}

template <class T, class K>
Result<Value> ParseJSON(const K& key, std::string_view bytes) {
  return ParseJSONThen<T>(key, bytes, [](T&) { return stdx::errors::Ok(); });
}

}  // namespace internal

/// A new T, every field at its zero value, decoded from bytes; on failure the warning is logged
/// and the decoding error returned.
template <class T, class K>
Result<Value> ParseJSONPointer(const K& key, std::string_view bytes) {
  return internal::ParseJSON<T>(key, bytes);
}

/// As ParseJSONPointer, for a value that is itself a reference type (a map, absent when the
/// JSON is null).
template <class T, class K>
Result<Value> ParseJSONValue(const K& key, std::string_view bytes) {
  return internal::ParseJSON<T>(key, bytes);
}

/// The stored bytes as text.
inline Value ParseRawString(std::string_view bytes) { return Value::Make(std::string(bytes)); }

/// True exactly when the bytes are "true".
inline Value ParseRawBool(std::string_view bytes) { return Value::Make(bytes == "true"); }

}  // namespace nerova::backend::model

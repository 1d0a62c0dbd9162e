#pragma once
// lib/std/json/json.h: the record codec, byte-compatible with Go's encoding/json.
//
//   Encode / EncodeTo      a value as the exact bytes json.Marshal writes for it
//   Decode / DecodeInto    a value from JSON text, read as json.Unmarshal reads it
//
//   NEROVA_TRY(std::string text, json::Encode(pool));
//   NEROVA_TRY(Pool copy, json::Decode<Pool>(text));
//   NEROVA_CHECK(json::DecodeInto(patch, pool));   // keeps fields the patch leaves out
//
// Values are records (fields.h), scalars, optionals, lists, string maps, RawJson and types with
// their own hooks, nested freely: a top-level list of records or a bare int32 work as well.
// Writing rules are in writer.h, reading rules in reader.h and document.h, errors in error.h.

#include <string>
#include <string_view>

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/error.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/reader.h"
#include "lib/std/json/writer.h"

namespace nerova::stdx::json {

/// Appends the JSON form of value to out; on failure (NaN, infinity, an invalid RawJson or a
/// hook's failure) out is left as it was.
template <class T>
Result<void> EncodeTo(std::string& out, const T& value) {
  const size_t mark = out.size();
  Writer writer(out);
  writer.Write(value);
  if (writer.Failed()) {
    out.resize(mark);
    return writer.Failure();
  }
  return Ok();
}

/// The JSON form of value.
template <class T>
Result<std::string> Encode(const T& value) {
  std::string out;
  NEROVA_CHECK(EncodeTo(out, value));
  return out;
}

/// Decodes text into value, keeping what the text does not set (Go's Unmarshal into an existing
/// value). On failure value may be partly decoded. A text larger than options allow is refused
/// with a LimitError (the defaults serve network and datastore input).
template <class T>
Result<void> DecodeInto(std::string_view text, T& value, const DecodeOptions& options = {}) {
  NEROVA_TRY(const Document document, Document::Parse(text, options));
  return DecodeValue(document.Root(), value);
}

/// A fresh T decoded from text.
template <class T>
Result<T> Decode(std::string_view text, const DecodeOptions& options = {}) {
  T value{};
  NEROVA_CHECK(DecodeInto(text, value, options));
  return value;
}

}  // namespace nerova::stdx::json

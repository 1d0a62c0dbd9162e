/*
 * Edits one level of a JSON object while the members it does not touch stay as raw text.
 * ParseObject splits a level into a sorted map, SetString and SetObject replace entries with
 * freshly encoded text, and EncodeObject joins the map again. A nested object is edited by parsing
 * its raw text as a level of its own and storing it back with SetObject.
 */
#include "cni-plugin/internal/pkg/rawconf/rawconf.h"

#include "lib/std/json/json.h"

#include <string>

namespace nerova::cni_plugin::rawconf {

Result<Object> ParseObject(std::string_view text) {
  NEROVA_TRY(const stdx::json::Document doc, stdx::json::Document::Parse(text));
  // Valid JSON of another kind, such as [1], is refused here with its text in the error.
  if (doc.Root().GetKind() != stdx::json::Kind::kObject) {
    return Error::New("was expecting a JSON object, not: " + std::string(text));
  }
  Object object;
  NEROVA_CHECK(stdx::json::DecodeValue(doc.Root(), object));
  return object;
}

Result<std::string> EncodeObject(const Object& object) { return stdx::json::Encode(object); }

stdx::json::Kind KindOf(const stdx::json::RawJson& value) {
  auto doc = stdx::json::Document::Parse(value.text);
  return doc ? doc->Root().GetKind() : stdx::json::Kind::kNull;
}

std::optional<std::string> StringOf(const stdx::json::RawJson& value) {
  auto doc = stdx::json::Document::Parse(value.text);
  if (!doc || doc->Root().GetKind() != stdx::json::Kind::kString) {
    return std::nullopt;
  }
  return std::string(doc->Root().AsString());
}

stdx::json::RawJson StringValue(std::string_view text) {
  // A string always encodes.
  return {stdx::json::Encode(std::string(text)).value_or("\"\"")};
}

void SetString(Object& object, std::string_view key, std::string_view text) {
  object.insert_or_assign(std::string(key), StringValue(text));
}

Result<void> SetObject(Object& object, std::string_view key, const Object& member) {
  // Encoded first, so a failure leaves object unchanged.
  NEROVA_TRY(std::string text, EncodeObject(member));
  object.insert_or_assign(std::string(key), stdx::json::RawJson{std::move(text)});
  return Ok();
}

}  // namespace nerova::cni_plugin::rawconf

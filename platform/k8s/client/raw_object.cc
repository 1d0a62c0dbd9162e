// platform/k8s/client/raw_object.cc: edits of whole JSON documents.

#include "platform/k8s/client/raw_object.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nerova::platform::k8s::client {
namespace {

using Json = nlohmann::ordered_json;

// The parser's own message quotes the text it read last, which may be any part of the
// document; only the position is reported.
Error NotJson(std::string_view what, const Json::exception& e) {
  if (const auto* parse = dynamic_cast<const Json::parse_error*>(&e)) {
    return Error::New(std::string(what) + " is not valid JSON (at byte " + std::to_string(parse->byte) + ")");
  }
  return Error::New(std::string(what) + " is not valid JSON");
}

Result<Json> ParseObject(std::string_view text, std::string_view what) {
  try {
    Json doc = Json::parse(text);
    if (!doc.is_object()) {
      return Error::New(std::string(what) + " is not a JSON object");
    }
    return doc;
  } catch (const Json::exception& e) {
    return NotJson(what, e);
  }
}

// Strings that are not UTF-8 are written with U+FFFD in place of their bad bytes, as the
// JSON encoder does, instead of throwing.
std::string Dump(const Json& doc) { return doc.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Result<std::string> ApplyMergePatch(std::string_view doc, std::string_view patch) {
  NEROVA_TRY(Json target, ParseObject(doc, "object"));
  Json change;
  try {
    change = Json::parse(patch);
  } catch (const Json::exception& e) {
    return NotJson("merge patch", e);
  }
  target.merge_patch(change);
  if (!target.is_object()) {
    return Error::New("merge patch does not leave an object");
  }
  return Dump(target);
}

Result<std::string> SetAnnotations(std::string_view doc, const stdx::sortedmap::StringMap& annotations) {
  NEROVA_TRY(Json target, ParseObject(doc, "object"));
  Json& metadata = target["metadata"];
  if (metadata.is_null()) {
    metadata = Json::object();
  }
  if (!metadata.is_object()) {
    return Error::New("object metadata is not a JSON object");
  }
  if (annotations.empty()) {
    metadata.erase("annotations");
  } else {
    Json values = Json::object();
    for (const auto& [key, value] : annotations) {
      values[key] = value;
    }
    metadata["annotations"] = std::move(values);
  }
  return Dump(target);
}

}  // namespace nerova::platform::k8s::client

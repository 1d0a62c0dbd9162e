#pragma once
// cni-plugin/internal/pkg/rawconf/rawconf.h: a network configuration rewritten member by
// member, every member it does not touch kept as written.
//
//   Object      one JSON object level: member names to their raw JSON
//   ParseObject / EncodeObject   a level from and back to text (keys written in sorted order)
//   KindOf      the JSON kind of a raw value
//   StringOf    a raw value's text when it is a JSON string
//   SetString   a member set to a JSON string
//
//   NEROVA_TRY(Object conf, ParseObject(args.stdinData));
//   NEROVA_TRY(Object ipam, ParseObject(conf["ipam"].text));
//   NEROVA_CHECK(SetString(ipam, "subnet", "10.0.0.0/24"));
//   NEROVA_CHECK(SetObject(conf, "ipam", ipam));
//   NEROVA_TRY(args.stdinData, EncodeObject(conf));
//
// Numbers keep their exact digits and nested values their bytes: only the level rewritten is
// re-encoded.

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/fields.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::cni_plugin::rawconf {

using Object = std::map<std::string, stdx::json::RawJson, std::less<>>;

/// The members of text, which must be a JSON object: "was expecting a JSON object, not: %s"
/// (the text) otherwise, or the JSON fault.
Result<Object> ParseObject(std::string_view text);
/// The object's text, members in key order.
Result<std::string> EncodeObject(const Object& object);

/// The kind of value; an unparsable value (never one read by ParseObject) counts as null.
stdx::json::Kind KindOf(const stdx::json::RawJson& value);
/// value's text when it is a JSON string.
std::optional<std::string> StringOf(const stdx::json::RawJson& value);
/// The JSON string of text.
stdx::json::RawJson StringValue(std::string_view text);

/// object[key] as the JSON string text.
void SetString(Object& object, std::string_view key, std::string_view text);
/// object[key] as member's encoded text.
Result<void> SetObject(Object& object, std::string_view key, const Object& member);

}  // namespace nerova::cni_plugin::rawconf

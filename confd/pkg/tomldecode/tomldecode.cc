/*
 * Turns TOML text into values written straight into a caller's record through untyped member
 * addresses. Decode parses the whole text first; DecodeTable then walks a table's keys, Match
 * finds the field for each, and SetField checks the value's type and stores it, going back into
 * DecodeTable for a nested table. The path grows by one dotted part per level so that an error can
 * name its key. The first error ends the walk. No state is kept between calls.
 */
#include "confd/pkg/tomldecode/tomldecode.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/duration.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>

namespace nerova::confd::tomldecode::internal {
namespace {

std::string_view TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::none:
      return "none";
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators will point out
  // a new node type; this line covers values outside the enumeration.
  return "unknown";
}

// The destination is given by its Go type name, such as "[]string" or "time.Duration", and the
// tests compare the whole message.
Error Incompatible(std::string_view path, const toml::node& value, std::string_view destination) {
  return Error::New(fmt::format("toml: key \"{}\": incompatible types: TOML value has type {}; destination has type {}",
                                path, TypeName(value.type()), destination));
}

// The field a key of the text sets: an exact match first, then one in any letter case.
const Field* Match(const FieldList& fields, std::string_view key) {
  // The exact pass must finish before the other starts: with the fields "name" and "Name", in that
  // order, a single pass ignoring case would hand the key "Name" to "name".
  for (const Field& f : fields.fields) {
    if (f.key == key) {
      return &f;
    }
  }
  // Here the order of registration decides: "NAME" goes to whichever of "name" and "Name" was
  // added first.
  for (const Field& f : fields.fields) {
    if (stdx::ascii::EqualsIgnoreCase(f.key, key)) {
      return &f;
    }
  }
  return nullptr;
}

// Declared ahead because SetField and DecodeTable call each other for nested tables.
Result<void> DecodeTable(const toml::table& table, const std::string& prefix, const FieldList& fields, void* record);

Result<void> SetField(const Field& field, const std::string& path, const toml::node& value, void* record) {
  // The address has lost its type, so each cast below relies on field.kind agreeing with the
  // member's real type. The methods of Fields pair the two; a new kind needs a matching method
  // there and a case here.
  void* member = field.member(record);
  switch (field.kind) {
    case Kind::kText:
      if (const auto* s = value.as_string()) {
        *static_cast<std::string*>(member) = s->get();
        return Ok();
      }
      return Incompatible(path, value, "string");
    case Kind::kBool:
      if (const auto* b = value.as_boolean()) {
        *static_cast<bool*>(member) = b->get();
        return Ok();
      }
      return Incompatible(path, value, "bool");
    case Kind::kInt:
    case Kind::kInt64: {
      const auto* i = value.as_integer();
      if (i == nullptr) {
        return Incompatible(path, value, field.kind == Kind::kInt ? "int" : "int64");
      }
      const int64_t n = i->get();
      if (field.kind == Kind::kInt64) {
        *static_cast<int64_t*>(member) = n;
        return Ok();
      }
      // The range is checked on the 64-bit value, before narrowing: with a 32-bit int, 3000000000
      // is above 2147483647 and is refused instead of wrapping to a negative number.
      if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
        return Error::New(fmt::format("toml: key \"{}\": value {} is out of range for int", path, n));
      }
      *static_cast<int*>(member) = static_cast<int>(n);
      return Ok();
    }
    case Kind::kDuration: {
      auto* d = static_cast<std::chrono::nanoseconds*>(member);
      // An integer is taken as nanoseconds, so 5000000000 is five seconds. Anything that is
      // neither integer nor text, such as 1.5, is reported as incompatible.
      if (const auto* i = value.as_integer()) {
        *d = std::chrono::nanoseconds(i->get());
        return Ok();
      }
      const auto* s = value.as_string();
      if (s == nullptr) {
        return Incompatible(path, value, "time.Duration");
      }
      auto parsed = stdx::gofmt::ParseDuration(s->get());
      if (!parsed) {
        return Error::Wrap(std::move(parsed).error(), fmt::format("toml: key \"{}\"", path));
      }
      *d = *parsed;
      return Ok();
    }
    case Kind::kTextList: {
      const auto* array = value.as_array();
      if (array == nullptr) {
        return Incompatible(path, value, "[]string");
      }
      // Items are collected aside and moved in at the end, so a bad item leaves the member's old
      // list whole, and a good list replaces the old one instead of extending it.
      std::vector<std::string> items;
      for (const toml::node& item : *array) {
        const auto* s = item.as_string();
        if (s == nullptr) {
          // The path is that of the list while the type is that of the item: keys = ["a", 1]
          // reports key "keys" with type integer.
          return Incompatible(path, item, "string");
        }
        items.push_back(s->get());
      }
      *static_cast<std::vector<std::string>*>(member) = std::move(items);
      return Ok();
    }
    case Kind::kTable:
      if (const auto* t = value.as_table()) {
        // The nested fields work on the address of the nested member, not of the outer record.
        // field.table must be set for this kind, which Fields::Table does right after adding the
        // field.
        return DecodeTable(*t, path + ".", *field.table, member);
      }
      return Incompatible(path, value, "table");
  }
  return Ok();
}

Result<void> DecodeTable(const toml::table& table, const std::string& prefix, const FieldList& fields, void* record) {
  // toml++ keeps a table's keys sorted, so the order in the text doesn't matter. If both "NAME"
  // and "name" fall to one field, "name" sorts later and its value stays.
  for (const auto& entry : table) {
    const std::string_view key = entry.first.str();
    const Field* field = Match(fields, key);
    // An unknown key is skipped with everything beneath it, so its value is never checked for
    // type.
    if (field == nullptr) {
      continue;
    }
    // The path uses the key as the text spells it, so a file with [inner] sees "inner.timeout"
    // even where the field is "Inner".
    NEROVA_CHECK(SetField(*field, prefix + std::string(key), entry.second, record));
  }
  return Ok();
}

}  // namespace

Result<void> Decode(std::string_view text, std::string_view source, const FieldList& fields, void* record) {
  toml::table table;
  // toml++ reports syntax errors by throwing; they become an Error here. Since no member is
  // written before the parse succeeds, a syntax error leaves the record untouched.
  try {
    table = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return Error::New(fmt::format("toml: {}: line {}, column {}: {}", source, e.source().begin.line,
                                  e.source().begin.column, e.description()));
  }
  return DecodeTable(table, "", fields, record);
}

}  // namespace nerova::confd::tomldecode::internal

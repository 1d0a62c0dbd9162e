// platform/crd/validation.cc: structural defaulting, OpenAPI validation and the list-type checks.

#include "lib/std/inet/inet.h"
#include "platform/crd/schema.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

namespace nerova::platform::crd {
namespace {

using k8s::field::ErrorList;
using k8s::field::ErrorType;
using k8s::field::FieldError;

// The root has the empty path, so its members get no leading dot: first "spec", then "spec.cidr".
std::string Join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::string Item(const std::string& path, size_t index) { return fmt::format("{}[{}]", path, index); }

// How a path names itself in a finding's text; the object itself has none.
std::string Subject(const std::string& path) { return path.empty() ? "body" : path + " in body"; }

// fmt prints the shortest form of a double, so a bound of 20.0 appears in messages as 20.
std::string Bound(double d) { return fmt::format("{}", d); }

// The value is written out as JSON right away, so a finding does not depend on the checked object
// staying alive or unchanged.
void Add(ErrorList& out, ErrorType type, const std::string& path, const Value& value, std::string detail) {
  out.push_back({.type = type, .path = path, .badValue = ToJson(value), .detail = std::move(detail)});
}

// Counts the bytes that are not UTF-8 continuation bytes, which have the form 10xxxxxx. "é" is the
// bytes C3 A9: the first counts and the second does not, giving length 1.
size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return n;
}

bool HasFormat(std::string_view format, std::string_view text) {
  namespace inet = stdx::inet;
  if (format == "cidr") {
    return inet::ParsePrefix(text, inet::LeadingZeros::kRefused).has_value();
  }
  if (format == "ipv4" || format == "ipv6" || format == "ip") {
    // For "ip" parsing is the whole test, so it passes both checks below and reaches the final
    // return.
    const std::optional<inet::Address> address = inet::ParseAddress(text);
    if (!address) {
      return false;
    }
    if (format == "ipv4") return address->writtenAsIPv4;
    if (format == "ipv6") return !address->writtenAsIPv4;
  }
  return true;  // formats this system does not use are not checked
}

// Strings appear without quotes and other values as JSON, separated by spaces, as in [Never
// Always].
std::string EnumText(const std::vector<Value>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += values[i].IsString() ? values[i].AsString() : ToJson(values[i]);
  }
  return out + "]";
}

// Appends findings for v and everything below it. Apart from a null that is allowed and a type
// mismatch, both of which end the checks on a value, the rules add up, so one value can yield
// several findings. Defaults are not considered: a required field that has one is still reported
// as missing unless ApplyDefaults ran before.
void Validate(const Schema& s, const Value& v, const std::string& path, ErrorList& out) {
  if (v.IsNull() && s.nullable) {
    return;
  }
  if (!HasSchemaType(s, v)) {
    // An int-or-string node may have an empty type, so the message names both accepted types
    // itself.
    const std::string expected = s.intOrString ? "integer,string" : s.type;
    Add(out, ErrorType::kInvalid, path, v,
        fmt::format("{} must be of type {}: \"{}\"", Subject(path), expected, v.TypeName()));
    return;
  }
  if (!s.enumValues.empty() && std::find(s.enumValues.begin(), s.enumValues.end(), v) == s.enumValues.end()) {
    Add(out, ErrorType::kNotSupported, path, v,
        fmt::format("{} should be one of {}", Subject(path), EnumText(s.enumValues)));
  }
  if (v.IsString()) {
    const std::string& text = v.AsString();
    // The cast is sound because conversion refuses negative limits.
    if (s.maxLength && CodePoints(text) > static_cast<size_t>(*s.maxLength)) {
      Add(out, ErrorType::kTooLong, path, v,
          fmt::format("{} should be at most {} chars long", Subject(path), *s.maxLength));
    }
    if (s.minLength && CodePoints(text) < static_cast<size_t>(*s.minLength)) {
      Add(out, ErrorType::kInvalid, path, v,
          fmt::format("{} should be at least {} chars long", Subject(path), *s.minLength));
    }
    // PartialMatch accepts a match anywhere in the text, so anchoring is up to the schema:
    // '^[a-z]+$' refuses "No", while '[a-z]+' would accept it for its "o".
    if (s.compiledPattern && !re2::RE2::PartialMatch(text, *s.compiledPattern)) {
      Add(out, ErrorType::kInvalid, path, v, fmt::format("{} should match '{}'", Subject(path), s.pattern));
    }
    if (!s.format.empty() && !HasFormat(s.format, text)) {
      Add(out, ErrorType::kInvalid, path, v, fmt::format("{} must be of type {}", Subject(path), s.format));
    }
  }
  if (v.IsNumber()) {
    const double n = v.AsNumber();
    // With minimum 20, the value 20 passes, but it fails once exclusiveMinimum is set; the message
    // drops "or equal to" in that case.
    if (s.minimum && (s.exclusiveMinimum ? n <= *s.minimum : n < *s.minimum)) {
      Add(out, ErrorType::kInvalid, path, v,
          fmt::format("{} should be greater than {}{}", Subject(path), s.exclusiveMinimum ? "" : "or equal to ",
                      Bound(*s.minimum)));
    }
    if (s.maximum && (s.exclusiveMaximum ? n >= *s.maximum : n > *s.maximum)) {
      Add(out, ErrorType::kInvalid, path, v,
          fmt::format("{} should be less than {}{}", Subject(path), s.exclusiveMaximum ? "" : "or equal to ",
                      Bound(*s.maximum)));
    }
  }
  if (v.IsArray()) {
    const Value::Array& items = v.AsArray();
    if (s.maxItems && items.size() > static_cast<size_t>(*s.maxItems)) {
      Add(out, ErrorType::kTooMany, path, v, fmt::format("{} should have at most {} items", Subject(path), *s.maxItems));
    }
    if (s.minItems && items.size() < static_cast<size_t>(*s.minItems)) {
      Add(out, ErrorType::kInvalid, path, v,
          fmt::format("{} should have at least {} items", Subject(path), *s.minItems));
    }
    if (s.uniqueItems) {
      std::unordered_set<std::string> seen;
      seen.reserve(items.size());
      for (const Value& item : items) {
        // Items are compared by their JSON text, so 1 and "1" stay distinct. The loop stops at the
        // first repeat because the finding is about the whole list, not an entry.
        if (!seen.insert(ToJson(item)).second) {
          Add(out, ErrorType::kDuplicate, path, v, fmt::format("{} shouldn't contain duplicates", Subject(path)));
          break;
        }
      }
    }
    if (s.items) {
      for (size_t i = 0; i < items.size(); ++i) {
        Validate(*s.items, items[i], Item(path, i), out);
      }
    }
  }
  if (v.IsObject()) {
    const size_t members = v.AsObject().size();
    if (s.maxProperties && members > static_cast<size_t>(*s.maxProperties)) {
      Add(out, ErrorType::kTooMany, path, v,
          fmt::format("{} should have at most {} properties", Subject(path), *s.maxProperties));
    }
    if (s.minProperties && members < static_cast<size_t>(*s.minProperties)) {
      Add(out, ErrorType::kInvalid, path, v,
          fmt::format("{} should have at least {} properties", Subject(path), *s.minProperties));
    }
    for (const std::string& name : s.required) {
      // Only presence counts. A member that is present but null passes here and is judged by its
      // own schema below.
      if (v.Find(name) == nullptr) {
        // Built without Add because there is no bad value to show. The path is that of the missing
        // member, not of the object around it.
        out.push_back({.type = ErrorType::kRequired,
                       .path = Join(path, name),
                       .detail = fmt::format("{} in body is required", Join(path, name))});
      }
    }
    // Walks the members the object has, so declared but absent properties cost nothing. A declared
    // property takes precedence over additionalProperties, and a member covered by neither is left
    // alone without a finding.
    for (const auto& [name, member] : v.AsObject()) {
      if (const Schema* child = s.Property(name)) {
        Validate(*child, member, Join(path, name), out);
      } else if (s.additionalProperties) {
        Validate(*s.additionalProperties, member, Join(path, name), out);
      }
    }
  }
}

// Descends through declared properties and list items, so an embedded resource nested inside
// another one is checked as well.
void Embedded(const Schema& s, const Value& v, const std::string& path, ErrorList& out) {
  if (v.IsObject()) {
    if (s.embeddedResource) {
      for (const std::string_view key : {"apiVersion", "kind"}) {
        // The order of the tests matters: the pointer, then the type, then the text. A missing,
        // mistyped or empty value all give the same finding.
        if (const Value* member = v.Find(key); member == nullptr || !member->IsString() || member->AsString().empty()) {
          out.push_back({.type = ErrorType::kRequired, .path = Join(path, key), .detail = "must not be empty"});
        }
      }
      // metadata may be absent, but when present it must be an object, so a null is refused too.
      if (const Value* metadata = v.Find("metadata"); metadata != nullptr && !metadata->IsObject()) {
        Add(out, ErrorType::kInvalid, Join(path, "metadata"), *metadata, "must be an object");
      }
    }
    for (const auto& [name, member] : v.AsObject()) {
      if (const Schema* child = s.Property(name)) {
        Embedded(*child, member, Join(path, name), out);
      }
    }
  } else if (v.IsArray() && s.items) {
    const Value::Array& items = v.AsArray();
    for (size_t i = 0; i < items.size(); ++i) {
      Embedded(*s.items, items[i], Item(path, i), out);
    }
  }
}

// Objects only pass the walk on to their members, lists are checked and then descended into, and
// scalars end it.
void ListTypes(const Schema& s, const Value& v, const std::string& path, ErrorList& out) {
  if (v.IsObject()) {
    for (const auto& [name, member] : v.AsObject()) {
      if (const Schema* child = s.Property(name)) {
        ListTypes(*child, member, Join(path, name), out);
      } else if (s.additionalProperties) {
        ListTypes(*s.additionalProperties, member, Join(path, name), out);
      }
    }
    return;
  }
  if (!v.IsArray()) {
    return;
  }
  const Value::Array& items = v.AsArray();
  if (s.listType == "set" || s.listType == "map") {
    // The hash set keeps the check linear in the number of entries. Unlike uniqueItems, every
    // repeat gets its own finding, at its own index.
    std::unordered_set<std::string> seen;
    seen.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      std::string key;
      Value shown = items[i];
      if (s.listType == "set") {
        key = ToJson(items[i]);
      } else {
        // Reduces the entry to its key fields: {"name":"x","state":"down"} with key name becomes
        // {"name":"x"}, which serves both for comparing and for display.
        Value::Object keys;
        for (const std::string& k : s.listMapKeys) {
          const Value* part = items[i].Find(k);
          // A missing key field is replaced by a default Value, so two entries that lack the same
          // field and otherwise agree still collide.
          keys.insert_or_assign(k, part != nullptr ? *part : Value());
        }
        shown = Value(std::move(keys));
        key = ToJson(shown);
      }
      // key is moved into the set here, so the finding has to use shown.
      if (!seen.insert(std::move(key)).second) {
        Add(out, ErrorType::kDuplicate, Item(path, i), shown, "");
      }
    }
  }
  // Runs whatever the list type, since entries may hold sets or map lists of their own.
  if (s.items) {
    for (size_t i = 0; i < items.size(); ++i) {
      ListTypes(*s.items, items[i], Item(path, i), out);
    }
  }
}

}  // namespace

bool HasSchemaType(const Schema& s, const Value& v) {
  // Has to come first: an int-or-string node usually names no type, and the next line would then
  // accept anything. Null fits neither this nor any named type.
  if (s.intOrString) return v.IsInt() || v.IsString();
  if (s.type.empty()) return true;
  if (s.type == "string") return v.IsString();
  if (s.type == "integer") return v.IsInt();
  if (s.type == "number") return v.IsNumber();
  if (s.type == "boolean") return v.IsBool();
  if (s.type == "array") return v.IsArray();
  if (s.type == "object") return v.IsObject();
  // Not reached for converted schemas, as Convert admits only the type names tested above.
  return true;
}

// Changes object in place. The default of the schema passed in is not applied to object itself;
// each default is written by the call for the enclosing object.
void ApplyDefaults(const Schema& schema, Value& object) {
  if (object.IsObject()) {
    Value::Object& members = object.AsObject();
    for (const auto& [name, child] : schema.properties) {
      auto it = members.find(name);
      // A member that is present but null counts as present and keeps its null.
      if (it == members.end()) {
        if (!child->defaultValue) {
          continue;
        }
        // The inserted copy is then visited like any existing member, so a default of {} still
        // receives the defaults of its own properties.
        it = members.emplace(name, *child->defaultValue).first;
      }
      ApplyDefaults(*child, it->second);
    }
    if (schema.additionalProperties) {
      for (auto& [name, member] : members) {
        // Declared properties were already handled by the loop above.
        if (schema.Property(name) == nullptr) {
          ApplyDefaults(*schema.additionalProperties, member);
        }
      }
    }
  } else if (object.IsArray() && schema.items) {
    for (Value& item : object.AsArray()) {
      ApplyDefaults(*schema.items, item);
    }
  }
}

// The empty path marks the root, which findings then call "body".
ErrorList ValidateSchema(const Schema& schema, const Value& object) {
  ErrorList out;
  Validate(schema, object, "", out);
  return out;
}

// Starts at the members rather than at object, so a resource marker on the root schema has no
// effect. An object that is not a JSON object yields no findings.
ErrorList ValidateEmbeddedMetadata(const Schema& schema, const Value& object) {
  ErrorList out;
  if (object.IsObject()) {
    for (const auto& [name, member] : object.AsObject()) {
      if (const Schema* child = schema.Property(name)) {
        Embedded(*child, member, name, out);
      }
    }
  }
  return out;
}

ErrorList ValidateListTypes(const Schema& schema, const Value& object) {
  ErrorList out;
  ListTypes(schema, object, "", out);
  return out;
}

}  // namespace nerova::platform::crd

/*
 * Turns JSON and YAML texts into one tree of Value nodes and writes such a tree back as JSON. Each
 * parser lets its library read the whole text first; then a recursive walk, FromDocument or
 * FromYaml, copies the result into Values. Writing is the reverse walk, Append, which adds to a
 * single string passed down by reference. The parsers leave 5.0 a floating-point number, so a
 * caller that wants integral numbers as integers runs NormalizeNumbers on the tree afterwards.
 */
#include "platform/crd/value.h"

#include "lib/std/json/document.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace nerova::platform::crd {
namespace {

namespace json = stdx::json;

Value FromDocument(const json::Value& v) {
  switch (v.GetKind()) {
    case json::Kind::kNull:
      return nullptr;
    case json::Kind::kBool:
      return v.AsBool();
    // The node's form tells which field holds the literal. 9223372036854775807 still fits int64
    // and stays an integer; 9223372036854775808 is one too many and becomes a double, where larger
    // literals may lose their low digits.
    case json::Kind::kNumber: {
      const json::internal::Node& node = v.GetNode();
      if (node.form == json::internal::NumberForm::kNegative) {
        return node.integer;
      }
      if (node.form == json::internal::NumberForm::kUnsigned &&
          node.unsignedInteger <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(node.unsignedInteger);
      }
      if (node.form == json::internal::NumberForm::kUnsigned) {
        return static_cast<double>(node.unsignedInteger);
      }
      return node.number;
    }
    case json::Kind::kString:
      // Copied into a string of its own, since ParseJson's document is gone once it returns.
      return std::string(v.AsString());
    case json::Kind::kArray: {
      Value::Array array;
      array.reserve(v.Size());
      v.ForEachElement([&](json::Value element) { array.push_back(FromDocument(element)); });
      return array;
    }
    case json::Kind::kObject: {
      Value::Object object;
      v.ForEachMember([&](std::string_view key, json::Value member) {
        object.insert_or_assign(std::string(key), FromDocument(member));
      });
      return object;
    }
  }
  return nullptr;
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative, count
        // as below 0x20 and be escaped. With it, byte 0x01 is written as a four-digit escape,
        // 0001, and bytes from 0x80 up pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void Append(std::string& out, const Value& value) {
  if (value.IsNull()) {
    out += "null";
  } else if (value.IsBool()) {
    out += value.AsBool() ? "true" : "false";
  } else if (value.IsInt()) {
    fmt::format_to(std::back_inserter(out), "{}", value.AsInt());
  } else if (value.IsFloat()) {
    const double d = value.AsFloat();
    // The generic form never holds NaN or infinity: JSON has neither, and YAML's are refused.
    fmt::format_to(std::back_inserter(out), "{}", std::isfinite(d) ? d : 0.0);
  } else if (value.IsString()) {
    AppendString(out, value.AsString());
  } else if (value.IsArray()) {
    out += '[';
    bool first = true;
    for (const Value& element : value.AsArray()) {
      if (!first) {
        out += ',';
      }
      first = false;
      Append(out, element);
    }
    out += ']';
  } else {
    // An object is the one alternative left. Its map is sorted by key, so the text does not depend
    // on the order in which members were inserted.
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.AsObject()) {
      if (!first) {
        out += ',';
      }
      first = false;
      AppendString(out, key);
      out += ':';
      Append(out, member);
    }
    out += '}';
  }
}

// A plain YAML scalar typed by the core schema: null, booleans, integers and floats; anything
// else is a text.
Result<Value> PlainScalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Value(nullptr);
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    return Value(true);
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    return Value(false);
  }
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes a leading minus but no plus, so the plus is stepped over: +7 reads as 7.
  const char* digits = (*begin == '+') ? begin + 1 : begin;
  int64_t integer = 0;
  if (auto [ptr, ec] = std::from_chars(digits, end, integer); ec == std::errc() && ptr == end) {
    return Value(integer);
  }
  double number = 0;
  if (auto [ptr, ec] = std::from_chars(digits, end, number); ec == std::errc() && ptr == end) {
    if (!std::isfinite(number)) {
      return Error::New(fmt::format("number {} is out of range", text));
    }
    return Value(number);
  }
  if (text == ".inf" || text == "-.inf" || text == ".nan" || text == ".NaN" || text == ".Inf") {
    return Error::New(fmt::format("{} has no JSON form", text));
  }
  return Value(text);
}

Result<Value> FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value(nullptr);
    case YAML::NodeType::Scalar:
      if (node.Tag() == "!") {  // quoted
        return Value(node.Scalar());
      }
      return PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Value::Array array;
      for (const YAML::Node& element : node) {
        NEROVA_TRY(Value v, FromYaml(element));
        array.push_back(std::move(v));
      }
      return Value(std::move(array));
    }
    case YAML::NodeType::Map: {
      Value::Object object;
      for (const auto& member : node) {
        if (!member.first.IsScalar()) {
          // yaml-cpp counts lines from zero, so the first line is reported as 1.
          return Error::New(fmt::format("line {}: a mapping key must be a scalar", member.first.Mark().line + 1));
        }
        NEROVA_TRY(Value v, FromYaml(member.second));
        // A repeated key overwrites the earlier value, as in FromDocument. Keys are not typed: an
        // unquoted 1 or true becomes the key text "1" or "true".
        object.insert_or_assign(member.first.Scalar(), std::move(v));
      }
      return Value(std::move(object));
    }
  }
  return Value(nullptr);
}

}  // namespace

// The pointer leads into this value's own map, so it holds only until that member is removed or
// the value is replaced.
const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) {
    return nullptr;
  }
  const Object& object = AsObject();
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

Value* Value::Find(std::string_view key) {
  // Casting const away is allowed because this overload runs only on a non-const Value.
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

std::string_view Value::TypeName() const {
  if (IsNull()) return "null";
  if (IsBool()) return "boolean";
  if (IsInt()) return "integer";
  // The stored type decides, not the number: 5.0 is a "number" until NormalizeNumbers makes it an
  // "integer".
  if (IsFloat()) return "number";
  if (IsString()) return "string";
  if (IsArray()) return "array";
  return "object";
}

Result<Value> ParseJson(std::string_view text) {
  NEROVA_TRY(const json::Document document, json::Document::Parse(text));
  return FromDocument(document.Root());
}

std::string ToJson(const Value& value) {
  std::string out;
  Append(out, value);
  return out;
}

Result<Value> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    // Syntax errors surface as exceptions from Load; the catch turns them into an Error, so
    // callers handle them like those of FromYaml.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  }
  return FromYaml(root);
}

void NormalizeNumbers(Value& value) {
  if (value.IsFloat()) {
    const double d = value.AsFloat();
    // 2^63 is the first double beyond int64; -2^63 is the last one within it.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      // The range test before this cast keeps it defined. NaN fails the trunc comparison, while
      // infinity and 1e300 pass it but fail the range, so all three would stay floating point.
      value = Value(static_cast<int64_t>(d));
    }
  } else if (value.IsArray()) {
    for (Value& element : value.AsArray()) {
      NormalizeNumbers(element);
    }
  } else if (value.IsObject()) {
    for (auto& [key, member] : value.AsObject()) {
      NormalizeNumbers(member);
    }
  }
}

}  // namespace nerova::platform::crd

#pragma once
// platform/crd/value.h: the generic form of an API object, a tree of JSON values.
//
//   Value                null, bool, integer, floating-point number, text, list or object
//   ParseJson / ToJson   a JSON text to its generic form and back
//   ParseYaml            a YAML document to its generic form (plain scalars typed as YAML 1.2
//                        core types, quoted ones always texts)
//   NormalizeNumbers     integral floating-point numbers within int64 become integers
//
//   NEROVA_TRY(Value object, ParseJson(R"({"spec":{"blockSize":26}})"));
//   object.Find("spec")->Find("blockSize")->IsInt();  // true

#include "lib/std/errors/errors.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nerova::platform::crd {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int64_t i) : data_(i) {}
  Value(int i) : data_(int64_t{i}) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool IsBool() const { return std::holds_alternative<bool>(data_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(data_); }
  bool IsFloat() const { return std::holds_alternative<double>(data_); }
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsString() const { return std::holds_alternative<std::string>(data_); }
  bool IsArray() const { return std::holds_alternative<Array>(data_); }
  bool IsObject() const { return std::holds_alternative<Object>(data_); }

  bool AsBool() const { return std::get<bool>(data_); }
  int64_t AsInt() const { return std::get<int64_t>(data_); }
  double AsFloat() const { return std::get<double>(data_); }
  /// An integer or floating-point number as a double.
  double AsNumber() const { return IsInt() ? static_cast<double>(AsInt()) : AsFloat(); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  const Array& AsArray() const { return std::get<Array>(data_); }
  Array& AsArray() { return std::get<Array>(data_); }
  const Object& AsObject() const { return std::get<Object>(data_); }
  Object& AsObject() { return std::get<Object>(data_); }

  /// The member key of an object; null when absent or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  /// JSON's word for the value's type, as schema errors name it: "null", "boolean", "integer",
  /// "number", "string", "array" or "object".
  std::string_view TypeName() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> data_;
};

/// The generic form of a JSON text: integer literals within int64 are integers, other numbers
/// floating point. Duplicate keys keep the last value.
Result<Value> ParseJson(std::string_view text);
/// The JSON text of value, object members in key order.
std::string ToJson(const Value& value);
/// The generic form of a single YAML document.
Result<Value> ParseYaml(std::string_view text);
/// Replaces, throughout value, every floating-point number that is integral and representable
/// as an int64 by that integer.
void NormalizeNumbers(Value& value);

}  // namespace nerova::platform::crd

#pragma once
// platform/gotemplate/value.h: the dynamic values that templates read and functions take.
//
//   Value      nil, bool, int, float, string, list, map, object (a record or a handle) or
//              function; cheap to copy (lists, maps and objects are shared, immutable).
//   Object     anything with named fields and methods; Record is the ready-made one.
//   Function   a callable with Go-style parameter types, so that templates get the same
//              argument checks (count, type, constant conversion) as Go's executor.
//   ParseJson  JSON text to a Value as Go decodes it into interface{} (numbers become
//              floats, objects maps, arrays lists of interface values).
//
//   Map data{{"name", "node1"}, {"peers", List{Value("10.0.0.1"), Value("10.0.0.2")}}};
//   auto peer = std::make_shared<Record>("routing.Peer");
//   peer->Add("Address", "10.0.0.1").Add("ASNumber", 64512);
//   FuncMap funcs{{"toUpper", MakeFunction([](std::string s) { return Upper(s); })}};

#include "lib/std/errors/errors.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nerova::platform::gotemplate {

class Value;
class Object;
struct Function;

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

/// The dynamic kind of a Value.
enum class Kind {
  kNil,       // the absent value (Go's nil interface)
  kBool,      // bool
  kInt,       // int (64 bits)
  kFloat,     // float64
  kString,    // string
  kList,      // []interface {} or []string
  kMap,       // map[string]interface {}
  kObject,    // a record or handle with fields and methods
  kFunction,  // a callable value (for the call built-in)
};

/// A template value. Copies share lists, maps, objects and functions, which never change
/// once built.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: nil
  Value(bool v) : rep_(v) {}  // NOLINT
  Value(int v) : rep_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(long v) : rep_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(long long v) : rep_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(unsigned v) : rep_(static_cast<int64_t>(v)) {}  // NOLINT
  // Sizes and other unsigned numbers become int; values above INT64_MAX wrap.
  Value(unsigned long v) : rep_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(unsigned long long v) : rep_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(double v) : rep_(v) {}  // NOLINT
  Value(const char* v) : rep_(std::string(v)) {}  // NOLINT
  Value(std::string_view v) : rep_(std::string(v)) {}  // NOLINT
  Value(std::string v) : rep_(std::move(v)) {}  // NOLINT
  Value(List v);  // NOLINT: a []interface {}
  Value(Map v);  // NOLINT
  Value(std::shared_ptr<const Object> v);  // NOLINT: nullptr gives nil
  template <class T>
    requires std::is_base_of_v<Object, T>
  Value(std::shared_ptr<T> v) : Value(std::shared_ptr<const Object>(std::move(v))) {}  // NOLINT
  Value(Function v);  // NOLINT

  /// A []string: functions declared to take a list of texts accept only this form.
  static Value StringList(std::vector<std::string> items);

  Kind GetKind() const;
  bool IsNil() const { return GetKind() == Kind::kNil; }

  // Accessors; each requires the matching kind (a Panic otherwise).
  bool AsBool() const;
  int64_t AsInt() const;
  double AsFloat() const;
  const std::string& AsString() const;
  const List& AsList() const;
  /// True for a list made by StringList.
  bool IsStringList() const;
  const Map& AsMap() const;
  const Object& AsObject() const;
  const std::shared_ptr<const Object>& ObjectPtr() const;
  const Function& AsFunction() const;

  /// Go's name of the value's type: "bool", "int", "float64", "string", "[]string",
  /// "[]interface {}", "map[string]interface {}", an object's TypeName, "func"; "<nil>".
  std::string TypeName() const;

 private:
  struct ListRep {
    std::shared_ptr<const List> items;
    bool strings = false;
  };
  std::variant<std::monostate, bool, int64_t, double, std::string, ListRep, std::shared_ptr<const Map>,
               std::shared_ptr<const Object>, std::shared_ptr<const Function>>
      rep_;
};

/// Go's truth: false, 0, nil and empty strings, lists and maps are false; objects and
/// functions are true.
bool Truth(const Value& v);

/// Go's %v text of v ("[a b]", "map[k:v]", "<nil>", "{f1 f2}" for records).
std::string ToText(const Value& v);

/// The parameter types a Function declares.
enum class Type {
  kAny,         // interface {}: any value, nil included
  kBool,        // bool
  kInt,         // int
  kFloat,       // float64
  kString,      // string
  kStringList,  // []string
  kList,        // []interface {}
  kMap,         // map[string]interface {}
};

/// Go's name of t ("interface {}", "int", "[]string", ...).
std::string_view TypeName(Type t);

/// A function callable from templates. The executor checks the argument count and each
/// argument against params (and variadic, for a trailing ...T) before call runs, so call
/// sees only well-typed arguments. An Error from call stops the execution.
struct Function {
  std::vector<Type> params;
  std::optional<Type> variadic;
  std::function<Result<Value>(std::span<const Value> args)> call;
};

/// Named functions a template may call; they take precedence over the built-ins.
using FuncMap = std::map<std::string, Function, std::less<>>;

/// Something with named fields and methods: a record, or a handle to a service such as a
/// datastore client that templates pass back to functions.
class Object {
 public:
  virtual ~Object() = default;
  /// Go-style name of the type, for messages and %T ("routing.BirdBGPConfig").
  virtual std::string TypeName() const = 0;
  /// The field called name, or nullopt when there is no such field.
  virtual std::optional<Value> Field(std::string_view name) const = 0;
  /// The method called name, or nullptr. Methods are looked up before fields.
  virtual const Function* Method(std::string_view /*name*/) const { return nullptr; }
  /// The fields in declaration order, for printing as "{v1 v2}"; none by default.
  virtual std::vector<std::pair<std::string, Value>> Fields() const { return {}; }
  /// The object's own text (Go's String method, as a time value has): when set, printing
  /// with %v, %s, %q or %x uses it instead of the fields.
  virtual std::optional<std::string> Text() const { return std::nullopt; }
};

/// A record: fields in declaration order and optional methods.
class Record : public Object {
 public:
  explicit Record(std::string typeName) : typeName_(std::move(typeName)) {}

  /// Appends (or replaces) a field.
  Record& Add(std::string name, Value value);
  /// Adds a method, called with the record's arguments only.
  Record& AddMethod(std::string name, Function fn);

  // Object
  std::string TypeName() const override { return typeName_; }
  std::optional<Value> Field(std::string_view name) const override;
  const Function* Method(std::string_view name) const override;
  std::vector<std::pair<std::string, Value>> Fields() const override { return fields_; }

 private:
  std::string typeName_;
  std::vector<std::pair<std::string, Value>> fields_;
  std::map<std::string, Function, std::less<>> methods_;
};

/// JSON text as Go's encoding/json decodes it into interface{}: objects to maps, arrays to
/// lists, numbers to floats, null to nil. Malformed text is an error naming the position.
Result<Value> ParseJson(std::string_view text);

namespace internal {

template <class T>
struct TypeOf;
template <>
struct TypeOf<Value> {
  static constexpr Type kType = Type::kAny;
  static const Value& From(const Value& v) { return v; }
};
template <>
struct TypeOf<bool> {
  static constexpr Type kType = Type::kBool;
  static bool From(const Value& v) { return v.AsBool(); }
};
template <>
struct TypeOf<int64_t> {
  static constexpr Type kType = Type::kInt;
  static int64_t From(const Value& v) { return v.AsInt(); }
};
template <>
struct TypeOf<int> {
  static constexpr Type kType = Type::kInt;
  static int From(const Value& v) { return static_cast<int>(v.AsInt()); }
};
template <>
struct TypeOf<double> {
  static constexpr Type kType = Type::kFloat;
  static double From(const Value& v) { return v.AsFloat(); }
};
template <>
struct TypeOf<std::string> {
  static constexpr Type kType = Type::kString;
  static const std::string& From(const Value& v) { return v.AsString(); }
};
template <>
struct TypeOf<std::vector<std::string>> {
  static constexpr Type kType = Type::kStringList;
  static std::vector<std::string> From(const Value& v);
};
template <>
struct TypeOf<List> {
  static constexpr Type kType = Type::kList;
  static const List& From(const Value& v) { return v.AsList(); }
};
template <>
struct TypeOf<Map> {
  static constexpr Type kType = Type::kMap;
  static const Map& From(const Value& v) { return v.AsMap(); }
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R>
Result<Value> ToResult(R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return Value::StringList(std::forward<R>(r));
  } else if constexpr (std::is_same_v<U, Result<std::vector<std::string>>>) {
    if (!r) {
      return std::forward<R>(r).error();
    }
    return Value::StringList(std::forward<R>(r).value());
  } else if constexpr (IsResult<U>::value) {
    if (!r) {
      return std::forward<R>(r).error();
    }
    return Value(std::forward<R>(r).value());
  } else {
    return Value(std::forward<R>(r));
  }
}

template <class F, class R, class... Args>
Function MakeFunctionImpl(F fn, R (*)(Args...)) {
  Function f;
  f.params = {TypeOf<std::remove_cvref_t<Args>>::kType...};
  f.call = [fn = std::move(fn)](std::span<const Value> args) -> Result<Value> {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return ToResult(fn(TypeOf<std::remove_cvref_t<Args>>::From(args[I])...));
    }(std::index_sequence_for<Args...>{});
  };
  return f;
}

template <class T>
struct Signature;
template <class C, class R, class... Args>
struct Signature<R (C::*)(Args...) const> {
  using Pointer = R (*)(Args...);
};
template <class C, class R, class... Args>
struct Signature<R (C::*)(Args...)> {
  using Pointer = R (*)(Args...);
};

}  // namespace internal

/// A Function from a lambda whose parameters are Value, bool, int, int64_t, double,
/// std::string, std::vector<std::string>, List or Map, and whose result is one of those
/// (or a Result of one):
///
///   MakeFunction([](std::string s, std::string sep) { return absl::StrSplit(...); })
template <class F>
Function MakeFunction(F fn) {
  using Pointer = typename internal::Signature<decltype(&F::operator())>::Pointer;
  return internal::MakeFunctionImpl(std::move(fn), Pointer{});
}

}  // namespace nerova::platform::gotemplate

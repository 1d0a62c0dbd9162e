#pragma once
// platform/validator/type_info.h: what the validator knows of a C++ type, built once per type
// from the record descriptors of lib/std/json.
//
//   Kind        the shape a value has for the walk and the built-in rules
//   TypeInfo    one type's description: its kind, accessors, element type, record fields
//   FieldInfo   one record field: message name, JSON key, tag text (parsed once), accessor
//   TypeOf<T>   T's description, made on first use and kept for the life of the process
//   Value       a view of one value with its description
//   OwnedValue  a copy of one value with its description, printable as Go's %v prints it
//
//   Value v = Value::Of(pool);            // pool must outlive v
//   v.Kind();                              // Kind::kRecord
//   v.FieldAt(0).Name();                   // "TypeMeta"
//
// How member types map onto Go's kinds, as the walk sees them:
//   bool, integers, float and double, std::string    bool, int/uint of their width, float, string
//   std::optional<T> (T no list or map)               *T: a reference, absent or present
//   a type derived from std::optional<T>               *T likewise, whatever T is
//   std::vector<T>, std::optional<std::vector<T>>     []T: the optional form is nil when absent,
//                                                      the plain form when empty
//   string-keyed maps and their optional form         map[string]T, nil likewise
//   a record (JsonFields, or ValidationFields for a      a struct, walked field by field
//   type with its own JSON form)
//   any other type (its own JSON hooks)                a struct without fields: walked (so a rule
//                                                      registered for its type runs), its tags not
//                                                      run; zero when equal to a default T{}
//
// TypeOf may be called from any thread; descriptions never change once made.

#include "lib/std/boxed/optional.h"
#include "lib/std/compactstr/text.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/writer.h"

#include <any>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nerova::platform::validator {

/// The shape of a value.
enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  /// A Go pointer: absent or referring to a value of the element type.
  kReference,
  kList,
  kMap,
  /// A struct: a record with fields, or a type of its own with none.
  kRecord,
};

struct TypeInfo;
using TypeFn = const TypeInfo& (*)();

namespace internal {
struct TagChain;
// The parsed form of tag text; null for empty text. Parsed once per field.
std::shared_ptr<const TagChain> ParseTags(std::string_view tags);
// The Go-style name of a JSON key: first letter raised, a leading initialism upper-cased.
std::string GoFieldName(std::string_view key);
}  // namespace internal

/// One record field.
struct FieldInfo {
  /// The name failures are reported under ("CIDR").
  std::string name;
  /// The JSON key; empty for an inline record.
  std::string_view key;
  /// The validation tag text exactly as the descriptor gives it.
  std::string_view tags;
  /// The tags parsed (internal form); null when there are none.
  std::shared_ptr<const internal::TagChain> chain;
  /// An inline (embedded) record.
  bool inlined = false;
  const void* (*get)(const void* record) = nullptr;
  TypeFn type = nullptr;
};

/// One type's description. Accessors not meaningful for the kind are null.
struct TypeInfo {
  Kind kind = Kind::kRecord;
  /// A record's descriptor name, a scalar's Go name ("string", "int32"); empty for references,
  /// lists and maps (whose element may be the record being described).
  std::string name;
  /// Integers: the width in bits.
  int bits = 0;
  /// A record type with no descriptor (its own JSON hooks).
  bool opaque = false;

  bool (*getBool)(const void*) = nullptr;
  int64_t (*getInt)(const void*) = nullptr;
  uint64_t (*getUint)(const void*) = nullptr;
  double (*getFloat)(const void*) = nullptr;
  std::string_view (*getString)(const void*) = nullptr;

  /// References, lists and maps: the element (map value) type.
  TypeFn elem = nullptr;
  /// References: the referred value, or null when absent.
  const void* (*deref)(const void*) = nullptr;
  /// Lists and maps: whether the container is nil (absent, or a plain one that is empty).
  bool (*isNil)(const void*) = nullptr;
  size_t (*size)(const void*) = nullptr;
  /// Lists: element i (i < size).
  const void* (*at)(const void*, size_t) = nullptr;
  /// Maps: calls fn(ctx, key, value) for each entry in key order.
  void (*forEach)(const void*, void* ctx, void (*fn)(void* ctx, std::string_view key, const void* value)) = nullptr;

  /// Records with a descriptor: the fields in declaration order.
  std::vector<FieldInfo> fields;

  /// Opaque records: zero test, equality (null when not comparable). Go %v text: for opaque
  /// records, and for records with fields that print themselves (a FormatGo hook, as a Go type
  /// with a String method prints itself); null for the others, printed field by field.
  bool (*opaqueIsZero)(const void*) = nullptr;
  bool (*opaqueEqual)(const void*, const void*) = nullptr;
  void (*opaquePrint)(stdx::gofmt::Printer&, const void*) = nullptr;

  /// A copy of the value, the value inside such a copy, and the copy's Go %v text.
  std::any (*copy)(const void*) = nullptr;
  const void* (*held)(const std::any&) = nullptr;
  void (*printHeld)(stdx::gofmt::Printer&, const std::any&) = nullptr;
};

template <class T>
const TypeInfo& TypeOf();

/// A view of one value: it must not outlive the value.
class Value {
 public:
  /// No value (IsValid() false).
  Value() = default;
  Value(const void* value, const TypeInfo& type) : value_(value), type_(&type) {}
  template <class T>
  static Value Of(const T& value) {
    return Value(&value, TypeOf<T>());
  }

  bool IsValid() const { return type_ != nullptr && value_ != nullptr; }
  const TypeInfo& Type() const { return *type_; }
  validator::Kind Kind() const { return type_->kind; }
  const void* Address() const { return value_; }
  /// The value as a T when it is one, else null.
  template <class T>
  const T* As() const {
    return type_ == &TypeOf<T>() ? static_cast<const T*>(value_) : nullptr;
  }

  bool Bool() const { return type_->getBool(value_); }
  int64_t Int() const { return type_->getInt(value_); }
  uint64_t Uint() const { return type_->getUint(value_); }
  double Float() const { return type_->getFloat(value_); }
  std::string_view String() const { return type_->getString(value_); }

  /// References: whether one is there; Deref() is the referred value (invalid when absent).
  bool IsPresent() const { return type_->deref(value_) != nullptr; }
  Value Deref() const;
  /// The value with every present reference followed (an absent one stays as it is).
  Value Indirect() const;

  /// Lists and maps.
  bool IsNil() const { return type_->isNil(value_); }
  size_t Len() const { return type_->size(value_); }
  Value Index(size_t i) const { return Value(type_->at(value_, i), type_->elem()); }
  /// Maps: fn(std::string_view key, Value value) for each entry in key order.
  template <class Fn>
  void ForEachEntry(Fn&& fn) const {
    struct Context {
      std::remove_reference_t<Fn>* fn;
      const TypeInfo* elem;
    } context{&fn, &type_->elem()};
    type_->forEach(value_, &context, [](void* ctx, std::string_view key, const void* value) {
      auto* c = static_cast<Context*>(ctx);
      (*c->fn)(key, Value(value, *c->elem));
    });
  }

  /// Records with a descriptor.
  size_t NumFields() const { return type_->fields.size(); }
  const FieldInfo& FieldAt(size_t i) const { return type_->fields[i]; }
  Value FieldValue(size_t i) const {
    const FieldInfo& f = type_->fields[i];
    return Value(f.get(value_), f.type());
  }

  /// Go's zero value: false, 0, "", an absent reference, a nil list or map, a record whose
  /// every field is zero.
  bool IsZero() const;
  /// Go's %v text.
  std::string Text() const;

 private:
  const void* value_ = nullptr;
  const TypeInfo* type_ = nullptr;
};

/// Whether two values of one type are equal; false for types without equality.
bool Equal(const Value& a, const Value& b);
/// Prints value as Go's %v prints it; records as "{" fields "}", references as their value.
void PrintValue(stdx::gofmt::Printer& p, const Value& value);

/// A copy of one value, with its description; printable with gofmt (%v).
class OwnedValue {
 public:
  OwnedValue() = default;
  explicit OwnedValue(const Value& value) : held_(value.IsValid() ? value.Type().copy(value.Address()) : std::any()),
                                            type_(value.IsValid() ? &value.Type() : nullptr) {}
  template <class T>
  static OwnedValue Of(const T& value) {
    return OwnedValue(Value::Of(value));
  }

  bool HasValue() const { return type_ != nullptr; }
  /// A view of the copy; valid while this OwnedValue lives and is not moved from.
  Value View() const { return HasValue() ? Value(type_->held(held_), *type_) : Value(); }
  /// The copy as a T when it is one, else null.
  template <class T>
  const T* Get() const {
    return std::any_cast<T>(&held_);
  }
  /// The copy itself and its printer, for handing on as a type-erased value.
  const std::any& Held() const { return held_; }
  auto HeldPrinter() const { return type_ == nullptr ? nullptr : type_->printHeld; }

  friend void FormatGo(stdx::gofmt::Printer& p, const OwnedValue& value) {
    if (!value.HasValue()) {
      p.Nil();
      return;
    }
    PrintValue(p, value.View());
  }

 private:
  std::any held_;
  const TypeInfo* type_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// How descriptions are made (only TypeOf needs this).

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Element = T;
};
template <class T>
struct IsOptional<stdx::boxed::Optional<T>> : std::true_type {
  using Element = T;
};

template <class T>
concept ListType = requires(const T& v) {
  typename T::value_type;
  { v.size() } -> std::convertible_to<size_t>;
  { v[size_t{0}] } -> std::convertible_to<const typename T::value_type&>;
  v.data();
} && !std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept MapType = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  { m.size() } -> std::convertible_to<size_t>;
  m.begin();
  m.end();
} && std::is_convertible_v<const typename T::key_type&, std::string_view>;

template <class T>
concept Container = ListType<T> || MapType<T>;

// A type of its own built on std::optional (a Go pointer to a slice or map, for one): a
// reference to its value type.
template <class T>
concept DerivedOptional = !IsOptional<T>::value && requires { typename T::value_type; } &&
                          std::derived_from<T, std::optional<typename T::value_type>>;

// An optional list or map: a Go slice or map that may be nil.
template <class T>
struct IsOptionalContainer : std::false_type {};
template <Container C>
struct IsOptionalContainer<std::optional<C>> : std::true_type {};
template <Container C>
struct IsOptionalContainer<stdx::boxed::Optional<C>> : std::true_type {};

template <class T>
concept IntegerType = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
std::any CopyOf(const void* p) {
  return std::any(*static_cast<const T*>(p));
}
template <class T>
const void* HeldIn(const std::any& a) {
  return std::any_cast<T>(&a);
}

template <class T>
void PrintHeld(stdx::gofmt::Printer& p, const std::any& a) {
  PrintValue(p, Value(std::any_cast<T>(&a), TypeOf<T>()));
}

template <class T>
void SetCopy(TypeInfo& info) {
  info.copy = &CopyOf<T>;
  info.held = &HeldIn<T>;
  info.printHeld = &PrintHeld<T>;
}

// The container inside T (T itself, or the optional's element).
template <class T>
const auto& Inner(const void* p) {
  if constexpr (IsOptional<T>::value) {
    return **static_cast<const T*>(p);
  } else {
    return *static_cast<const T*>(p);
  }
}

template <class T>
bool ContainerIsNil(const void* p) {
  if constexpr (IsOptional<T>::value) {
    return !static_cast<const T*>(p)->has_value();
  } else {
    return static_cast<const T*>(p)->size() == 0;
  }
}

template <class T>
size_t ContainerSize(const void* p) {
  if constexpr (IsOptional<T>::value) {
    const T& opt = *static_cast<const T*>(p);
    return opt.has_value() ? opt->size() : 0;
  } else {
    return static_cast<const T*>(p)->size();
  }
}

template <class T>
TypeInfo MakeListInfo() {
  using L = std::remove_cvref_t<decltype(Inner<T>(nullptr))>;
  using E = typename L::value_type;
  TypeInfo info;
  info.kind = Kind::kList;
  info.elem = &TypeOf<E>;
  info.isNil = &ContainerIsNil<T>;
  info.size = &ContainerSize<T>;
  info.at = [](const void* p, size_t i) -> const void* { return &Inner<T>(p)[i]; };
  return info;
}

template <class T>
TypeInfo MakeMapInfo() {
  using M = std::remove_cvref_t<decltype(Inner<T>(nullptr))>;
  using E = typename M::mapped_type;
  TypeInfo info;
  info.kind = Kind::kMap;
  info.elem = &TypeOf<E>;
  info.isNil = &ContainerIsNil<T>;
  info.size = &ContainerSize<T>;
  info.forEach = [](const void* p, void* ctx, void (*fn)(void*, std::string_view, const void*)) {
    if (ContainerSize<T>(p) == 0) {
      return;
    }
    for (const auto& [key, value] : Inner<T>(p)) {
      fn(ctx, std::string_view(key), &value);
    }
  };
  return info;
}

// A type with its own JSON form may still describe its fields for validation, in the same form
// as JsonFields(): static constexpr auto ValidationFields().
template <class T>
concept ValidationDescribed = requires { T::ValidationFields(); };
template <class T>
concept Walkable = stdx::json::Record<T> || ValidationDescribed<T>;

template <Walkable T>
inline constexpr auto kWalkDescriptor = [] {
  if constexpr (ValidationDescribed<T>) {
    return T::ValidationFields();
  } else {
    return T::JsonFields();
  }
}();

template <Walkable T>
inline constexpr size_t kWalkFieldCount = std::remove_cvref_t<decltype(kWalkDescriptor<T>)>::kSize;

// What the descriptor says of one field, as a constant: the description is built from a table
// of these by one function (BuildRecordInfo) rather than by code generated per field.
struct FieldSeed {
  std::string_view key;
  std::string_view tags;
  /// The message name; empty: derived from the key (or, inline, the member record's name).
  std::string_view name;
  bool inlined = false;
  const void* (*get)(const void* record) = nullptr;
  TypeFn type = nullptr;
};

template <class T, size_t I>
const void* GetField(const void* record) {
  constexpr auto member = kWalkDescriptor<T>.template Entry<I>().member;
  return &(static_cast<const T*>(record)->*member);
}

template <class T, size_t I>
constexpr FieldSeed SeedOf() {
  constexpr auto entry = kWalkDescriptor<T>.template Entry<I>();
  using Entry = std::remove_cvref_t<decltype(entry)>;
  using Member = typename Entry::MemberType;
  if constexpr (Entry::kInline) {
    return {{}, entry.tags, kWalkDescriptor<Member>.name, true, &GetField<T, I>, &TypeOf<Member>};
  } else {
    return {entry.key, entry.tags, entry.name, false, &GetField<T, I>, &TypeOf<Member>};
  }
}

template <Walkable T>
inline constexpr auto kFieldSeeds = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldSeed, sizeof...(I)>{SeedOf<T, I>()...};
}(std::make_index_sequence<kWalkFieldCount<T>>{});

// The fields of a record from its seeds, names derived and tags parsed (type_info.cc).
std::vector<FieldInfo> BuildFields(std::span<const FieldSeed> seeds);

template <class T>
concept GoPrintable = requires(stdx::gofmt::Printer& p, const T& v) { FormatGo(p, v); };
template <class T>
concept GoNamed = requires {
  { GoTypeName(std::type_identity<T>{}) } -> std::convertible_to<std::string>;
};

template <class T>
void PrintOpaque(stdx::gofmt::Printer& p, const void* value) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (GoPrintable<T>) {
    p.Value(v);
  } else if constexpr (requires(stdx::json::Writer& w) { JsonEncode(w, v); }) {
    std::string text;
    stdx::json::Writer w(text);
    JsonEncode(w, v);
    p.String(text);
  } else {
    p.String("{}");
  }
}

template <Walkable T>
TypeInfo MakeRecordInfo() {
  TypeInfo info;
  info.kind = Kind::kRecord;
  info.name = std::string(kWalkDescriptor<T>.name);
  SetCopy<T>(info);
  info.fields = BuildFields(kFieldSeeds<T>);
  if constexpr (GoPrintable<T>) {
    info.opaquePrint = &PrintOpaque<T>;
  }
  return info;
}

template <class T>
TypeInfo MakeOpaqueInfo() {
  TypeInfo info;
  info.kind = Kind::kRecord;
  info.opaque = true;
  if constexpr (GoNamed<T>) {
    info.name = GoTypeName(std::type_identity<T>{});
  }
  SetCopy<T>(info);
  if constexpr (std::equality_comparable<T>) {
    info.opaqueEqual = [](const void* a, const void* b) {
      return *static_cast<const T*>(a) == *static_cast<const T*>(b);
    };
    if constexpr (std::is_default_constructible_v<T>) {
      info.opaqueIsZero = [](const void* a) { return *static_cast<const T*>(a) == T{}; };
    }
  }
  info.opaquePrint = &PrintOpaque<T>;
  return info;
}

template <class T>
TypeInfo MakeTypeInfo() {
  TypeInfo info;
  if constexpr (std::is_same_v<T, bool>) {
    info.kind = Kind::kBool;
    info.name = "bool";
    info.getBool = [](const void* p) { return *static_cast<const bool*>(p); };
  } else if constexpr (IntegerType<T> && std::is_signed_v<T>) {
    info.kind = Kind::kInt;
    info.bits = sizeof(T) * 8;
    info.name = "int" + std::to_string(info.bits);
    info.getInt = [](const void* p) { return static_cast<int64_t>(*static_cast<const T*>(p)); };
  } else if constexpr (IntegerType<T>) {
    info.kind = Kind::kUint;
    info.bits = sizeof(T) * 8;
    info.name = "uint" + std::to_string(info.bits);
    info.getUint = [](const void* p) { return static_cast<uint64_t>(*static_cast<const T*>(p)); };
  } else if constexpr (std::is_floating_point_v<T>) {
    info.kind = Kind::kFloat;
    info.bits = sizeof(T) * 8;
    info.name = "float" + std::to_string(info.bits);
    info.getFloat = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    info.kind = Kind::kString;
    info.name = "string";
    info.getString = [](const void* p) { return std::string_view(*static_cast<const std::string*>(p)); };
  } else if constexpr (std::is_same_v<T, stdx::compactstr::Text>) {
    info.kind = Kind::kString;
    info.name = "string";
    info.getString = [](const void* p) { return static_cast<const stdx::compactstr::Text*>(p)->view(); };
  } else if constexpr (IsOptionalContainer<T>::value) {
    if constexpr (MapType<typename T::value_type>) {
      info = MakeMapInfo<T>();
    } else {
      info = MakeListInfo<T>();
    }
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::Element;
    info.kind = Kind::kReference;
    info.elem = &TypeOf<E>;
    info.deref = [](const void* p) -> const void* {
      const T& opt = *static_cast<const T*>(p);
      return opt.has_value() ? &*opt : nullptr;
    };
  } else if constexpr (DerivedOptional<T>) {
    using E = typename T::value_type;
    info.kind = Kind::kReference;
    info.elem = &TypeOf<E>;
    info.deref = [](const void* p) -> const void* {
      const std::optional<E>& opt = *static_cast<const T*>(p);
      return opt.has_value() ? &*opt : nullptr;
    };
  } else if constexpr (MapType<T>) {
    info = MakeMapInfo<T>();
  } else if constexpr (ListType<T>) {
    info = MakeListInfo<T>();
  } else if constexpr (Walkable<T>) {
    return MakeRecordInfo<T>();
  } else {
    return MakeOpaqueInfo<T>();
  }
  SetCopy<T>(info);
  return info;
}

}  // namespace internal

/// T's description, made on first use (thread-safe) and never changed.
template <class T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = internal::MakeTypeInfo<std::remove_cv_t<T>>();
  return info;
}

}  // namespace nerova::platform::validator

#pragma once
// lib/std/gofmt/format.h: printf-style formatting with Go's fmt verbs and value forms.
//
//   Sprintf("pool %q has %d blocks", name, 3)        -> `pool "a" has 3 blocks`
//   Sprintf("%v", std::vector<std::string>{"a", "b"}) -> "[a b]"
//   Sprintf("%+v", rule)                             -> "{Action:Allow Ports:[80 443]}"
//   Errorf("listing pools: %w", err)                 -> an Error exposing err to As and Is
//
// Verbs: %v %+v %#v %s %q %d %b %o %O %x %X %c %U %t %g %G %e %E %f %F %T and %%, with
// the flags '+' '-' '#' ' ' '0', a width and a precision (%5d, %-10s, %.2f, %02x, %08b).
// A width or precision may be '*', taken from an integer operand (%*d, %-*s, %.*f; a
// negative width pads on the right), and an operand may be chosen by its 1-based index
// before a '*' or the verb (%[2]d %[1]d, %[3]*.[2]*[1]f); later directives go on from it.
// Floats also take %x %X (hexadecimal mantissa, binary exponent: 0x1.8p+01) and %b
// (4503599627370496p-52). %#v prints Go syntax: strings quoted, unsigned integers in hex,
// lists and maps with their type ([]string{"a", "b"}, map[string]int{"a":1}), records
// with their type and field names.
// Misuse prints as in Go instead of failing: %!d(string=x), %!v(MISSING),
// %!(EXTRA int=3), %!(NOVERB), %!d(BADINDEX), %!(BADWIDTH), %!(BADPREC); an Error operand
// names its type "error" there. Not supported: %p and '#' on floats (ignored). Under %#v
// an Error or a String-like FormatGo prints its text quoted, an empty optional "<nil>".
//
// Built-in values: bool, integers, float and double, strings (std::string, string_view,
// const char*), Error (its message), std::optional (empty prints "<nil>"),
// std::chrono::duration (Go's Duration text for %v and %s, its nanoseconds for %d),
// sequences ("[a b]"; std::vector<uint8_t> is also a byte string for %s %q %x), and maps
// ("map[k:v k2:v2]", keys sorted). Plain char is refused: pass a string or an integer.
//
// A type of one's own prints through an overload of FormatGo found by argument-dependent
// lookup, and may name its Go type for %T and %!verb(type=value):
//
//   void FormatGo(gofmt::Printer& p, const WorkloadKey& key) { p.String(key.String()); }
//   std::string GoTypeName(std::type_identity<WorkloadKey>) { return "model.WorkloadKey"; }
//   void FormatGo(gofmt::Printer& p, const Rule& r) {
//     p.Struct(gofmt::Field("Action", r.action), gofmt::Field("Ports", r.ports));
//   }

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::gofmt {

/// One directive: %[flags][width][.precision]verb.
struct FormatSpec {
  char32_t verb = 'v';
  bool plus = false;   // '+': a sign on positive numbers; ASCII-only %q
  bool minus = false;  // '-': pad on the right
  bool sharp = false;  // '#': alternate form (0x, 0, 0b prefixes; back quotes for %q; rune for %U)
  bool space = false;  // ' ': a space where a '+' would go; spaces between bytes for %x
  bool zero = false;   // '0': pad with leading zeros (after the sign for numbers)
  bool plusV = false;  // %+v: records print their field names
  bool sharpV = false; // %#v: values print in Go syntax
  int width = -1;      // -1 when absent
  int precision = -1;  // -1 when absent
};

class Printer;
struct FormatArg;

namespace internal {
std::string Format(std::string_view format, std::span<const FormatArg> args, std::vector<Error>* causes);
std::string Print(std::span<const FormatArg> args, bool line);
}  // namespace internal

/// A type-erased reference to one operand; it must not outlive the value it refers to.
struct FormatArg {
  const void* value = nullptr;
  void (*print)(Printer&, const void*) = nullptr;
  std::string (*typeName)() = nullptr;
  bool isNil = false;            // an empty optional: prints "<nil>"
  bool isString = false;         // a string operand (Sprint puts no space next to one)
  const Error* error = nullptr;  // the operand as an Error, for %w
};

/// A record field for Printer::Struct.
template <class T>
struct Field {
  Field(std::string_view name, const T& value) : name(name), value(value) {}
  std::string_view name;
  const T& value;
};

template <class T>
FormatArg MakeFormatArg(const T& value);

/// Writes operands under one directive; FormatGo overloads receive it.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  /// The directive being applied.
  const FormatSpec& Spec() const { return spec_; }
  /// True while a bad verb's operand is printed with %v (Go then skips String methods).
  bool Erroring() const { return erroring_; }

  /// s as Go prints a string, or a String method's result: %v %s %q %x %X, else a bad verb.
  void String(std::string_view s);
  /// Integers: %v %d %b %o %O %x %X %c %q %U, else a bad verb. %#v prints an unsigned
  /// value as 0x hex. Called once and alone by a FormatGo, it also lets the operand serve
  /// as a '*' width or precision.
  void Int(int64_t v);
  void Uint(uint64_t v);
  /// Floating point: %v %g %G %e %E %f %F %x %X %b, else a bad verb. bitSize 32 takes
  /// float's shortest digits (and its mantissa and exponent for %b).
  void Float(double v, int bitSize = 64);
  /// %v %t, else a bad verb.
  void Bool(bool v);
  /// An absent value: "<nil>" for %v, else %!verb(<nil>).
  void Nil();
  /// Bytes as a string for %s %q %x %X, as a list of numbers for the other verbs.
  void Bytes(std::span<const uint8_t> bytes);
  /// Any supported value, under the current directive (elements, fields).
  template <class T>
  void Value(const T& value) {
    const FormatArg arg = MakeFormatArg(value);
    PrintArg(arg);
  }
  /// "{v1 v2}", "{Name1:v1 Name2:v2}" for %+v, or "type{Name1:v1, Name2:v2}" for %#v
  /// (the operand's TypeName), each field under the current directive.
  template <class... T>
  void Struct(const Field<T>&... fields) {
    if (spec_.sharpV) {
      Write(current_ != nullptr ? current_->typeName() : "?");
    }
    Write("{");
    bool first = true;
    (StructField(fields, first), ...);
    Write("}");
  }
  /// %!verb(type=value) for the operand being printed, its value printed with %v.
  void BadVerb();
  /// Raw text, no padding.
  void Write(std::string_view text) { out_ += text; }

 private:
  friend std::string internal::Format(std::string_view, std::span<const FormatArg>, std::vector<Error>*);
  friend std::string internal::Print(std::span<const FormatArg>, bool);

  // Prints arg under spec, or under the current directive.
  void Print(const FormatSpec& spec, const FormatArg& arg);
  void PrintArg(const FormatArg& arg);
  template <class T>
  void StructField(const Field<T>& field, bool& first) {
    if (!first) {
      Write(spec_.sharpV ? ", " : " ");
    }
    first = false;
    if (spec_.plusV || spec_.sharpV) {
      Write(field.name);
      Write(":");
    }
    Value(field.value);
  }
  void Pad(std::string_view body, bool zeroAllowed);
  void Integer(uint64_t magnitude, bool negative);
  // The operand's value when it prints as one integer alone, for a '*' width or precision.
  static std::optional<int64_t> IntOperand(const FormatArg& arg);

  // Collects what Int and Uint are given instead of printing it (IntOperand).
  struct IntProbe {
    int calls = 0;
    bool negative = false;
    uint64_t magnitude = 0;
  };

  std::string& out_;
  FormatSpec spec_;
  const FormatArg* current_ = nullptr;
  bool erroring_ = false;
  IntProbe* probe_ = nullptr;
};

namespace internal {

// Ordinary lookup stops here, so FormatGo and GoTypeName are found only by ADL.
void FormatGo() = delete;
void GoTypeName() = delete;

template <class T>
concept HasFormatGo = requires(Printer& p, const T& v) { FormatGo(p, v); };
template <class T>
concept HasGoTypeName = requires { { GoTypeName(std::type_identity<T>{}) } -> std::convertible_to<std::string>; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
constexpr bool kIsString = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                           std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                           (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);
template <class T>
concept MapLike = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

void PrintError(Printer& p, const Error& err);
void PrintDuration(Printer& p, std::chrono::nanoseconds d);

template <class T>
std::string_view AsStringView(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return v == nullptr ? std::string_view() : std::string_view(v);
  } else {
    return std::string_view(v);
  }
}

template <class T>
void PrintValue(Printer& p, const T& v);

template <class T>
void PrintErased(Printer& p, const void* v) {
  PrintValue(p, *static_cast<const T*>(v));
}

}  // namespace internal

/// Go's name of T's type, for %T and bad verbs: "int", "int64", "uint8", "float64",
/// "string", "bool", "[]string", "map[string]int", "time.Duration", "error"; an
/// optional has its value's name; a type of one's own gives GoTypeName or is "?".
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (internal::HasGoTypeName<U>) {
    return std::string(GoTypeName(std::type_identity<U>{}));
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char32_t>) {
    return "int32";
  } else if constexpr (std::is_integral_v<U>) {
    std::string name = std::is_signed_v<U> ? "int" : "uint";
    if constexpr (sizeof(U) != sizeof(int)) {
      name += std::to_string(sizeof(U) * 8);
    }
    return name;
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (internal::kIsString<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else if constexpr (internal::IsOptional<U>::value) {
    return TypeName<typename U::value_type>();
  } else if constexpr (internal::IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (internal::MapLike<U>) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (std::ranges::range<U>) {
    return "[]" + TypeName<std::ranges::range_value_t<U>>();
  } else {
    return "?";
  }
}

template <class T>
FormatArg MakeFormatArg(const T& value) {
  using U = std::remove_cvref_t<T>;
  FormatArg arg;
  arg.value = &value;
  arg.print = &internal::PrintErased<U>;
  arg.typeName = &TypeName<U>;
  arg.isString = internal::kIsString<U>;
  if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
    arg.isNil = true;
  } else if constexpr (internal::IsOptional<U>::value) {
    arg.isNil = !value.has_value();
    arg.isString = value.has_value() && internal::kIsString<typename U::value_type>;
    if constexpr (std::is_same_v<typename U::value_type, Error>) {
      arg.error = value ? &*value : nullptr;
    }
  } else if constexpr (std::is_same_v<U, Error>) {
    arg.error = &value;
  }
  return arg;
}

namespace internal {

template <class T>
void PrintValue(Printer& p, const T& v) {
  if constexpr (HasFormatGo<T>) {
    FormatGo(p, v);
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    p.Nil();
  } else if constexpr (std::is_same_v<T, bool>) {
    p.Bool(v);
  } else if constexpr (std::is_same_v<T, char>) {
    static_assert(!std::is_same_v<T, char>, "pass a char as a string or as an integer");
  } else if constexpr (std::is_integral_v<T>) {
    // char32_t is Go's rune, a signed int32.
    if constexpr (std::is_signed_v<T> || std::is_same_v<T, char32_t>) {
      p.Int(static_cast<int64_t>(v));
    } else {
      p.Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_enum_v<T>) {
    p.Value(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    p.Float(v, 32);
  } else if constexpr (std::is_floating_point_v<T>) {
    p.Float(static_cast<double>(v), 64);
  } else if constexpr (kIsString<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        p.Nil();
        return;
      }
    }
    p.String(AsStringView(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    PrintError(p, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      p.Value(*v);
    } else {
      p.Nil();
    }
  } else if constexpr (IsDuration<T>::value) {
    PrintDuration(p, std::chrono::nanoseconds(v));
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    p.Bytes(v);
  } else if constexpr (MapLike<T>) {
    std::vector<const typename T::value_type*> entries;
    for (const auto& entry : v) {
      entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    // %#v: map[string]int{"a":1, "b":2}.
    const bool goSyntax = p.Spec().sharpV;
    p.Write(goSyntax ? TypeName<T>() + "{" : "map[");
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) {
        p.Write(goSyntax ? ", " : " ");
      }
      p.Value(entries[i]->first);
      p.Write(":");
      p.Value(entries[i]->second);
    }
    p.Write(goSyntax ? "}" : "]");
  } else if constexpr (std::ranges::range<T>) {
    // %#v: []string{"a", "b"}.
    const bool goSyntax = p.Spec().sharpV;
    p.Write(goSyntax ? TypeName<T>() + "{" : "[");
    bool first = true;
    for (const auto& element : v) {
      if (!first) {
        p.Write(goSyntax ? ", " : " ");
      }
      first = false;
      p.Value(element);
    }
    p.Write(goSyntax ? "}" : "]");
  } else {
    static_assert(HasFormatGo<T>, "no FormatGo(gofmt::Printer&, const T&) found for this type");
  }
}

Error MakeFormattedError(std::string message, std::vector<Error> causes);

}  // namespace internal

/// fmt.Sprintf.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> erased{MakeFormatArg(args)...};
  return internal::Format(format, erased, nullptr);
}

/// Sprintf over operands erased by the caller (for wrappers that forward their operands).
inline std::string VSprintf(std::string_view format, std::span<const FormatArg> args) {
  return internal::Format(format, args, nullptr);
}

/// fmt.Sprint: each operand with %v, a space between two operands when neither is a string.
template <class... Args>
std::string Sprint(const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> erased{MakeFormatArg(args)...};
  return internal::Print(erased, false);
}

/// fmt.Sprintln: each operand with %v, spaces between them, a newline at the end.
template <class... Args>
std::string Sprintln(const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> erased{MakeFormatArg(args)...};
  return internal::Print(erased, true);
}

/// fmt.Errorf: an Error whose message is the Sprintf text, %w printing an Error like %v.
/// Each %w operand becomes a cause seen by errors::As and errors::Is (several %w give an
/// error exposing all of them). A %w operand that is not an Error is a bad verb.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> erased{MakeFormatArg(args)...};
  std::vector<Error> causes;
  std::string message = internal::Format(format, erased, &causes);
  return internal::MakeFormattedError(std::move(message), std::move(causes));
}

/// The error of an Errorf with several %w: its text, exposing every wrapped error.
class WrappedErrors : public errors::ErrorInfo {
 public:
  WrappedErrors(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::span<const Error> Unwrap() const override { return causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

}  // namespace nerova::stdx::gofmt

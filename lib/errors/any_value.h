#pragma once
// lib/errors/any_value.h: a copy of any printable value, or none.
//
//   AnyValue   holds a datastore key, a resource key, a name, a number, a rule ... by value,
//              prints it as Go's "%v" would ("<nil>" when empty), and gives it back by type.
//
//   AnyValue id = model::ResourceKey{...};
//   id.String();                            // the key's text form
//   if (const auto* key = id.Get<model::ResourceKey>()) { ... }
//
// A value is printable when lib/std/gofmt can print it: scalars, strings, Errors, containers
// and types with their own FormatGo.

#include "lib/std/gofmt/format.h"

#include <any>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nerova::errors {

class AnyValue {
 public:
  /// No value; prints "<nil>".
  AnyValue() = default;
  /// A copy of value. Texts (string literals, string_view) are held as std::string.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, AnyValue>)
  AnyValue(const T& value) {  // NOLINT: implicit, as Go's interface{} takes any value
    using Held = std::conditional_t<std::is_convertible_v<const T&, std::string_view>, std::string, T>;
    value_ = Held(value);
    format_ = [](stdx::gofmt::Printer& p, const std::any& held) { p.Value(*std::any_cast<Held>(&held)); };
  }

  /// A value already type-erased elsewhere: held, printed by format (which receives held).
  static AnyValue Erased(std::any held, void (*format)(stdx::gofmt::Printer&, const std::any&)) {
    AnyValue value;
    value.value_ = std::move(held);
    value.format_ = format;
    return value;
  }

  bool HasValue() const { return value_.has_value(); }
  /// The held value when it is of type T (texts are std::string), else nullptr.
  template <class T>
  const T* Get() const {
    return std::any_cast<T>(&value_);
  }
  /// Go's "%v" text of the value; "<nil>" when empty.
  std::string String() const { return stdx::gofmt::Sprintf("%v", *this); }

  /// Prints the held value under the current directive (so %+v reaches its fields).
  friend void FormatGo(stdx::gofmt::Printer& p, const AnyValue& value) {
    if (!value.HasValue()) {
      p.Nil();
      return;
    }
    value.format_(p, value.value_);
  }

 private:
  std::any value_;
  void (*format_)(stdx::gofmt::Printer&, const std::any&) = nullptr;
};

}  // namespace nerova::errors

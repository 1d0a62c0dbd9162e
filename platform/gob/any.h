#pragma once
// platform/gob/any.h: a value of any registered type, Go's interface{} in a record.
//
//   envelope.message = MsgPing{.timestamp = now};      // the type must be registered
//   if (const auto* ping = envelope.message.Get<MsgPing>()) { ... }
//
// An empty Any is Go's nil interface: a record field holding one is left out. Registration
// (registry.h) ties a C++ type to the name that travels with the value.

#include <any>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace nerova::platform::gob {

class Any {
 public:
  /// The nil interface.
  Any() = default;
  /// Holds value (a copy or the moved value).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Any> && !std::is_same_v<std::decay_t<T>, const char*>)
  Any(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit, as Go assigns to interface{}
  /// A string literal is held as std::string.
  Any(const char* text) : value_(std::string(text)) {}  // NOLINT

  bool HasValue() const { return value_.has_value(); }
  /// typeid(void) when nil.
  const std::type_info& Type() const { return value_.type(); }

  /// The held value when it is a T, else nullptr.
  template <class T>
  const T* Get() const {
    return std::any_cast<T>(&value_);
  }
  template <class T>
  T* Get() {
    return std::any_cast<T>(&value_);
  }

  const std::any& Raw() const { return value_; }
  std::any& Raw() { return value_; }

 private:
  std::any value_;
};

}  // namespace nerova::platform::gob

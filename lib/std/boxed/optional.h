#pragma once
// lib/std/boxed/optional.h: an optional value held out of line, for records with many members
// that are mostly absent.
//
//   Optional<T>  reads and writes like std::optional<T>, in one pointer: absent, it holds
//                nothing else; present, its value sits in an allocation of its own.
//
//   boxed::Optional<std::vector<Port>> ports;       // 8 bytes, absent
//   ports = std::vector{Port::Single(80)};           // present: one allocation for the vector
//   if (ports) { for (const Port& port : *ports) { ... } }
//   std::optional<std::vector<Port>> copy = ports;   // an ordinary optional of the same value
//
// A std::optional<std::vector<T>> takes 32 bytes whether or not it holds a list; a record with
// ten of them, most absent, spends 240 bytes on nothing. Optional<T> is a value like
// std::optional: a copy copies the value, a moved-from Optional is absent, and comparisons
// compare values (absent equals absent and std::nullopt, and is less than any value). The
// json codec reads and writes it as it does std::optional (a Go pointer).

#include <compare>
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace nerova::stdx::boxed {

template <class T>
class Optional {
 public:
  using value_type = T;

  Optional() noexcept = default;
  Optional(std::nullopt_t) noexcept {}  // NOLINT: implicit, as std::optional
  Optional(const Optional& other) : value_(other.value_ != nullptr ? new T(*other.value_) : nullptr) {}
  Optional(Optional&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Optional(const std::optional<T>& other)  // NOLINT: implicit, the same value
      : value_(other.has_value() ? new T(*other) : nullptr) {}
  Optional(std::optional<T>&& other)  // NOLINT: implicit, the same value
      : value_(other.has_value() ? new T(std::move(*other)) : nullptr) {}
  /// Present, holding a T made from value.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Optional> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> && std::is_constructible_v<T, U &&>)
  Optional(U&& value) : value_(new T(std::forward<U>(value))) {}  // NOLINT: implicit, as std::optional
  template <class... Args>
  explicit Optional(std::in_place_t, Args&&... args) : value_(new T(std::forward<Args>(args)...)) {}
  ~Optional() { delete value_; }

  Optional& operator=(const Optional& other) {
    if (this != &other) {
      if (other.value_ == nullptr) {
        reset();
      } else if (value_ != nullptr) {
        *value_ = *other.value_;
      } else {
        value_ = new T(*other.value_);
      }
    }
    return *this;
  }
  Optional& operator=(Optional&& other) noexcept {
    if (this != &other) {
      delete value_;
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  Optional& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  Optional& operator=(const std::optional<T>& other) {
    if (other.has_value()) {
      Assign(*other);
    } else {
      reset();
    }
    return *this;
  }
  Optional& operator=(std::optional<T>&& other) {
    if (other.has_value()) {
      Assign(std::move(*other));
    } else {
      reset();
    }
    return *this;
  }
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Optional> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> && std::is_constructible_v<T, U &&> &&
             std::is_assignable_v<T&, U &&>)
  Optional& operator=(U&& value) {
    Assign(std::forward<U>(value));
    return *this;
  }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  /// The value; only when present.
  T& operator*() & noexcept { return *value_; }
  const T& operator*() const& noexcept { return *value_; }
  T&& operator*() && noexcept { return std::move(*value_); }
  T* operator->() noexcept { return value_; }
  const T* operator->() const noexcept { return value_; }

  /// The value; std::bad_optional_access when absent.
  T& value() & { return *Checked(); }
  const T& value() const& { return *Checked(); }
  T&& value() && { return std::move(*Checked()); }
  template <class U>
  T value_or(U&& fallback) const& {
    return value_ != nullptr ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

  /// Makes it present with a T made from args (replacing any value).
  template <class... Args>
  T& emplace(Args&&... args) {
    T* made = new T(std::forward<Args>(args)...);
    delete value_;
    value_ = made;
    return *value_;
  }
  void reset() noexcept {
    delete value_;
    value_ = nullptr;
  }
  void swap(Optional& other) noexcept { std::swap(value_, other.value_); }

  /// The same value as a std::optional.
  operator std::optional<T>() const {  // NOLINT: implicit, the same value
    return value_ != nullptr ? std::optional<T>(*value_) : std::nullopt;
  }

  friend bool operator==(const Optional& a, const Optional& b) {
    return a.value_ == nullptr || b.value_ == nullptr ? a.value_ == b.value_ : *a.value_ == *b.value_;
  }
  friend bool operator==(const Optional& a, std::nullopt_t) noexcept { return a.value_ == nullptr; }
  friend bool operator==(const Optional& a, const std::optional<T>& b) {
    return a.value_ == nullptr || !b.has_value() ? (a.value_ == nullptr) == !b.has_value() : *a.value_ == *b;
  }
  friend bool operator==(const Optional& a, const T& b) { return a.value_ != nullptr && *a.value_ == b; }
  friend auto operator<=>(const Optional& a, const Optional& b)
    requires std::three_way_comparable<T>
  {
    if (a.value_ == nullptr || b.value_ == nullptr) {
      return std::compare_three_way_result_t<T>(a.has_value() <=> b.has_value());
    }
    return std::compare_three_way_result_t<T>(*a.value_ <=> *b.value_);
  }

 private:
  template <class U>
  void Assign(U&& value) {
    if (value_ != nullptr) {
      *value_ = std::forward<U>(value);
    } else {
      value_ = new T(std::forward<U>(value));
    }
  }
  T* Checked() const {
    if (value_ == nullptr) {
      throw std::bad_optional_access();
    }
    return value_;
  }

  T* value_ = nullptr;
};

}  // namespace nerova::stdx::boxed

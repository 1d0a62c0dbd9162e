#pragma once
// lib/std/errors/errors.h: failures as values.
//
//   Error      a shared, immutable error: a message and the causes it exposes.
//   Result<T>  a value or an Error; [[nodiscard]]. Result<void> carries only the Error.
//   As<T>      finds the first error of type T along the cause chain.
//   Is         finds one particular error (a sentinel) along the cause chain.
//
//   Result<Pool> Load(std::string_view path) {
//     auto text = ReadFile(path);
//     if (!text) return Error::Wrap(std::move(text).error(), fmt::format("loading pool {}", path));
//     return ParsePool(*text);
//   }
//   if (const auto* conflict = errors::As<UpdateConflict>(r.error())) { ... }
//
// Error types are classes derived from ErrorInfo. Their message is the exact
// text a caller or peer sees; callers branch on the type, never on the text.

#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nerova::stdx::errors {

class Error;

/// Base of every error type. Subclasses are immutable once built.
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  /// The full text of the error, causes included where the type prints them.
  virtual std::string Message() const = 0;
  /// The causes this error exposes to As and Is: none, one (a wrap) or several (a join).
  virtual std::span<const Error> Unwrap() const { return {}; }
};

/// A shared immutable error. Copies share the same object; Is compares that identity.
class Error {
 public:
  /// An error with this text and no cause.
  static Error New(std::string message);
  /// "context: cause" with cause exposed to As and Is (Go's "%s: %w").
  static Error Wrap(Error cause, std::string_view context);
  /// An error with exactly this text that exposes cause (Go's fmt.Errorf with %w).
  static Error WithCause(std::string message, Error cause);
  /// All the errors, messages joined by "\n", each exposed (Go's errors.Join).
  static Error Join(std::vector<Error> errors);
  /// An error of type T built from args.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    static_assert(std::is_base_of_v<ErrorInfo, T>);
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit Error(std::shared_ptr<const ErrorInfo> info);

  std::string Message() const { return info_->Message(); }
  const ErrorInfo& Info() const { return *info_; }
  std::span<const Error> Unwrap() const { return info_->Unwrap(); }
  /// True when both refer to the same error object (not merely the same text).
  bool SameAs(const Error& other) const { return info_ == other.info_; }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

/// Walks err and its causes depth first, as Go's errors.As does.
template <class T>
const T* As(const Error& err) {
  if (const auto* typed = dynamic_cast<const T*>(&err.Info())) {
    return typed;
  }
  for (const Error& cause : err.Unwrap()) {
    if (const T* found = As<T>(cause)) {
      return found;
    }
  }
  return nullptr;
}

/// True when err or any of its causes is the very error target.
bool Is(const Error& err, const Error& target);

/// The message; lets tests and logs show an Error.
std::string ToString(const Error& err);
std::ostream& operator<<(std::ostream& out, const Error& err);

/// The plain message-only error behind Error::New.
class TextError : public ErrorInfo {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

/// An error with its own text that exposes one cause.
class WrappedError : public ErrorInfo {
 public:
  WrappedError(std::string message, Error cause) : message_(std::move(message)), cause_{std::move(cause)} {}
  std::string Message() const override { return message_; }
  std::span<const Error> Unwrap() const override { return {&cause_, 1}; }

 private:
  std::string message_;
  Error cause_;
};

/// Several errors as one.
class JoinedError : public ErrorInfo {
 public:
  explicit JoinedError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  /// The joined errors' messages, one per line.
  std::string Message() const override;
  std::span<const Error> Unwrap() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

/// A value of type T or an Error.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is not meaningful");

 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}  // NOLINT: implicit by design
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args) : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// The value, or fallback when this holds an error.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

/// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

/// Success for Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace nerova::stdx::errors

namespace nerova {
// The vocabulary every component writes unqualified.
using stdx::errors::Error;
using stdx::errors::Ok;
using stdx::errors::Result;
}  // namespace nerova

namespace nerova::errors {
// Every folder tests errors by type as errors::As<T>(err) and errors::Is(err, target); the
// datastore's own error kinds (lib/errors) join this namespace.
using stdx::errors::As;
using stdx::errors::ErrorInfo;
using stdx::errors::Is;
}  // namespace nerova::errors

// Return early with the error of a Result-producing expression, or bind its value.
//   NEROVA_TRY(auto pool, LoadPool(path));
#define NEROVA_TRY_CONCAT_INNER(a, b) a##b
#define NEROVA_TRY_CONCAT(a, b) NEROVA_TRY_CONCAT_INNER(a, b)
#define NEROVA_TRY(decl, expr) NEROVA_TRY_IMPL(NEROVA_TRY_CONCAT(nerova_try_, __LINE__), decl, expr)
#define NEROVA_TRY_IMPL(tmp, decl, expr)  \
  auto tmp = (expr);                      \
  if (!tmp) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
// Return early with the error of a Result<void>-producing expression.
#define NEROVA_CHECK(expr)                                                          \
  do {                                                                               \
    if (auto nerova_check_result = (expr); !nerova_check_result) {                   \
      return std::move(nerova_check_result).error();                                 \
    }                                                                                \
  } while (0)

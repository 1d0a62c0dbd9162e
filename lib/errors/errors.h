#pragma once
// lib/errors/errors.h: the typed errors of the datastore layer.
//
// Every layer that touches the datastore reports its failures as one of these types, and
// callers decide what to do by type, through the chain of wrapped errors:
//
//   auto got = client.Get(ctx, key, "");
//   if (!got && errors::IsResourceDoesNotExist(got.error())) { ... }   // create it
//   return Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, key);
//
// Each type is a small record: build it with its fields, wrap it with Error::Make. Its
// Message() is its exact text; the five types that carry a backend error expose it to As and
// Is (ErrorResourceDoesNotExist, ErrorResourceAlreadyExists, ErrorResourceUpdateConflict,
// ErrorConnectionUnauthorized, ErrorDatastoreError); ErrorPartialFailure and
// ErrorParsingDatastoreEntry print theirs without exposing it.
//
// The policy-conversion errors are in conversion.h; PanicIfErrored in panic_if_errored.h.

#include "lib/errors/any_value.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/meta/status.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nerova::errors {

// errors::As, errors::Is and ErrorInfo come from the kit (lib/std/errors/errors.h).

/// The shape of the errors about one stored identifier: the backend's error (optional,
/// exposed to As and Is) and the identifier (a key, a resource key or a name).
class IdentifierError : public ErrorInfo {
 public:
  std::span<const Error> Unwrap() const override;
  const std::optional<Error>& Err() const { return err_; }
  const AnyValue& Identifier() const { return identifier_; }

 protected:
  IdentifierError(std::optional<Error> cause, AnyValue id) : err_(std::move(cause)), identifier_(std::move(id)) {}

  std::optional<Error> err_;
  AnyValue identifier_;
};

/// Nothing is stored under the identifier. Retrying does not help; create the resource first.
class ErrorResourceDoesNotExist : public IdentifierError {
 public:
  ErrorResourceDoesNotExist(std::optional<Error> cause, AnyValue id) : IdentifierError(std::move(cause), std::move(id)) {}
  /// "resource does not exist: %v with error: %v".
  std::string Message() const override;
};

/// A create found the identifier already present. Read it, or update instead.
class ErrorResourceAlreadyExists : public IdentifierError {
 public:
  ErrorResourceAlreadyExists(std::optional<Error> cause, AnyValue id) : IdentifierError(std::move(cause), std::move(id)) {}
  /// "resource already exists: %v with error: %v".
  std::string Message() const override;
};

/// A compare-and-swap write found a newer revision. Re-read and retry.
class ErrorResourceUpdateConflict : public IdentifierError {
 public:
  ErrorResourceUpdateConflict(std::optional<Error> cause, AnyValue id) : IdentifierError(std::move(cause), std::move(id)) {}
  /// "update conflict: %v" with the identifier only; err is not printed.
  std::string Message() const override;
};

/// The datastore refused the client's credentials. Retrying with the same ones does not help.
class ErrorConnectionUnauthorized : public ErrorInfo {
 public:
  explicit ErrorConnectionUnauthorized(std::optional<Error> cause) : err_(std::move(cause)) {}
  /// "connection is unauthorized: %v".
  std::string Message() const override;
  std::span<const Error> Unwrap() const override;
  const std::optional<Error>& Err() const { return err_; }

 private:
  std::optional<Error> err_;
};

/// Any other failure of the datastore, about identifier.
class ErrorDatastoreError : public ErrorInfo {
 public:
  ErrorDatastoreError(Error cause, AnyValue id) : err_(std::move(cause)), identifier_(std::move(id)) {}
  /// The text of err_, unchanged.
  std::string Message() const override { return err_.Message(); }
  std::span<const Error> Unwrap() const override { return {&err_, 1}; }
  /// err's own API status when err is an APIStatusError; otherwise status "Failure", code
  /// 400, reason "Invalid", err's text as message and details naming identifier_ ("%v").
  platform::k8s::meta::Status Status() const;
  const Error& Err() const { return err_; }
  const AnyValue& Identifier() const { return identifier_; }

 private:
  Error err_;
  AnyValue identifier_;
};

/// The operation cannot be done on identifier (by this backend, or at all).
class ErrorOperationNotSupported : public ErrorInfo {
 public:
  ErrorOperationNotSupported(std::string op, AnyValue id, std::string why = {})
      : operation_(std::move(op)), identifier_(std::move(id)), reason_(std::move(why)) {}
  /// "operation %s is not supported on %v", then ": %s" with the reason when there is one.
  std::string Message() const override;
  const std::string& Operation() const { return operation_; }
  const AnyValue& Identifier() const { return identifier_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string operation_;
  AnyValue identifier_;
  std::string reason_;
};

/// One field that failed validation.
struct ErroredField {
  std::string name{};
  /// The offending value; may be empty.
  AnyValue value{};
  std::string reason{};

  /// "%s = '%v'" (or the name alone without a value), then " (%s)" with the reason.
  std::string String() const;
};

/// Prints String() (so lists of fields print as Go prints them).
void FormatGo(stdx::gofmt::Printer& p, const ErroredField& field);

/// A value failed validation; the fields in the order found.
class ErrorValidation : public ErrorInfo {
 public:
  explicit ErrorValidation(std::vector<ErroredField> fields = {}) : erroredFields_(std::move(fields)) {}
  /// "unknown validation error", "error with field %s", or "error with the following
  /// fields:\n" and "-  %s\n" for each field.
  std::string Message() const override;
  const std::vector<ErroredField>& ErroredFields() const { return erroredFields_; }

 private:
  std::vector<ErroredField> erroredFields_;
};

/// A key or name lacks an identifying field ("name", "node", "host", ...).
class ErrorInsufficientIdentifiers : public ErrorInfo {
 public:
  explicit ErrorInsufficientIdentifiers(std::string missing) : name_(std::move(missing)) {}
  /// "insufficient identifiers, missing '%s'".
  std::string Message() const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

/// An IPAM release named another handle than the one recorded for the address.
class ErrorBadHandle : public ErrorInfo {
 public:
  ErrorBadHandle(std::string given, std::string recorded) : requested_(std::move(given)), expected_(std::move(recorded)) {}
  /// "the given handle (%s) does not match (%s) when attempting to release IP".
  std::string Message() const override;
  const std::string& Requested() const { return requested_; }
  const std::string& Expected() const { return expected_; }

 private:
  std::string requested_;
  std::string expected_;
};

/// An IPAM release gave another allocation sequence number than the one recorded.
class ErrorBadSequenceNumber : public ErrorInfo {
 public:
  ErrorBadSequenceNumber(uint64_t given, uint64_t recorded) : requested_(given), expected_(recorded) {}
  /// "the given sequence number (%d) does not match (%d) when attempting to release IP".
  std::string Message() const override;
  uint64_t Requested() const { return requested_; }
  uint64_t Expected() const { return expected_; }

 private:
  uint64_t requested_;
  uint64_t expected_;
};

/// Part of the operation took effect before err. err is printed, not exposed.
class ErrorPartialFailure : public ErrorInfo {
 public:
  explicit ErrorPartialFailure(std::optional<Error> cause) : err_(std::move(cause)) {}
  /// "operation partially failed: %v".
  std::string Message() const override;
  const std::optional<Error>& Err() const { return err_; }

 private:
  std::optional<Error> err_;
};

/// A stored entry could not be parsed. err is printed, not exposed.
class ErrorParsingDatastoreEntry : public ErrorInfo {
 public:
  ErrorParsingDatastoreEntry(std::string key, std::string value, std::optional<Error> cause)
      : rawKey_(std::move(key)), rawValue_(std::move(value)), err_(std::move(cause)) {}
  /// "failed to parse datastore entry key=%s; value=%s: %v", the value cut as the kit's
  /// excerpts cut it.
  std::string Message() const override;
  const std::string& RawKey() const { return rawKey_; }
  const std::string& RawValue() const { return rawValue_; }
  const std::optional<Error>& Err() const { return err_; }

 private:
  std::string rawKey_;
  std::string rawValue_;
  std::optional<Error> err_;
};

/// The address was released recently and may not be handed out again yet.
class ErrorIPInCooldown : public ErrorInfo {
 public:
  explicit ErrorIPInCooldown(std::string address) : ip_(std::move(address)) {}
  /// "address %s is in cooldown".
  std::string Message() const override;
  const std::string& IP() const { return ip_; }

 private:
  std::string ip_;
};

// Testers: whether err, or an error it wraps, is of the type.
bool IsResourceDoesNotExist(const Error& err);
bool IsResourceAlreadyExists(const Error& err);
bool IsResourceUpdateConflict(const Error& err);
bool IsConnectionUnauthorized(const Error& err);
bool IsDatastoreError(const Error& err);
bool IsOperationNotSupported(const Error& err);

}  // namespace nerova::errors

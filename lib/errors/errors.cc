// lib/errors/errors.cc: the texts of the datastore errors and the API status of a datastore error.

#include "lib/errors/errors.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"

namespace nerova::errors {
namespace {

namespace gofmt = stdx::gofmt;
namespace meta = platform::k8s::meta;

// Views the optional as a list of zero or one error without copying it. The span points into the
// caller's optional, so it is valid only while that optional lives and keeps its value; taking the
// parameter by value would leave the span dangling.
std::span<const Error> Exposed(const std::optional<Error>& err) {
  if (!err) {
    return {};
  }
  return {&*err, 1};
}

}  // namespace

std::span<const Error> IdentifierError::Unwrap() const { return Exposed(err_); }

std::string ErrorResourceDoesNotExist::Message() const {
  return gofmt::Sprintf("resource does not exist: %v with error: %v", identifier_, err_);
}

std::string ErrorResourceAlreadyExists::Message() const {
  return gofmt::Sprintf("resource already exists: %v with error: %v", identifier_, err_);
}

// The cause is missing from this text but still reachable through the Unwrap() inherited from
// IdentifierError.
std::string ErrorResourceUpdateConflict::Message() const { return gofmt::Sprintf("update conflict: %v", identifier_); }

std::string ErrorConnectionUnauthorized::Message() const {
  return gofmt::Sprintf("connection is unauthorized: %v", err_);
}
std::span<const Error> ErrorConnectionUnauthorized::Unwrap() const { return Exposed(err_); }

meta::Status ErrorDatastoreError::Status() const {
  // Only err itself is consulted, not errors it wraps in turn.
  if (const auto* api = dynamic_cast<const meta::APIStatusError*>(&err_.Info())) {
    return api->GetStatus();
  }
  // Built only when the cause carries no API status of its own, so that callers still get a
  // complete failure status.
  meta::Status status;
  status.status = std::string(meta::kStatusFailure);
  status.code = 400;
  status.reason = std::string(meta::kStatusReasonInvalid);
  status.message = err_.Message();
  // The name is the identifier's "%v" text, so an empty identifier gives "<nil>".
  status.details = meta::StatusDetails{.name = identifier_.String()};
  return status;
}

std::string ErrorOperationNotSupported::Message() const {
  if (reason_.empty()) {
    return gofmt::Sprintf("operation %s is not supported on %v", operation_, identifier_);
  }
  return gofmt::Sprintf("operation %s is not supported on %v: %s", operation_, identifier_, reason_);
}

std::string ErroredField::String() const {
  // The test is whether a value is held, not whether it is blank: a held empty string gives "name
  // = ''", while no value gives the bare name.
  std::string text = value.HasValue() ? gofmt::Sprintf("%s = '%v'", name, value) : name;
  if (!reason.empty()) {
    text = gofmt::Sprintf("%s (%s)", text, reason);
  }
  return text;
}

// Goes through String() so that a field prints as its one-line text instead of as a struct.
void FormatGo(stdx::gofmt::Printer& p, const ErroredField& field) { p.String(field.String()); }

std::string ErrorValidation::Message() const {
  if (erroredFields_.empty()) {
    return "unknown validation error";
  }
  // A single field stays on one line; the list form below is for two or more and ends with a
  // newline.
  if (erroredFields_.size() == 1) {
    return "error with field " + erroredFields_.front().String();
  }
  std::string text = "error with the following fields:\n";
  for (const ErroredField& field : erroredFields_) {
    text += "-  " + field.String() + "\n";
  }
  return text;
}

std::string ErrorInsufficientIdentifiers::Message() const {
  return gofmt::Sprintf("insufficient identifiers, missing '%s'", name_);
}

std::string ErrorBadHandle::Message() const {
  // The caller's handle comes first and the recorded one second. Both are strings, so swapping
  // them would still compile and reverse the meaning.
  return gofmt::Sprintf("the given handle (%s) does not match (%s) when attempting to release IP", requested_, expected_);
}

std::string ErrorBadSequenceNumber::Message() const {
  return gofmt::Sprintf("the given sequence number (%d) does not match (%d) when attempting to release IP", requested_,
                        expected_);
}

std::string ErrorPartialFailure::Message() const { return gofmt::Sprintf("operation partially failed: %v", err_); }

std::string ErrorParsingDatastoreEntry::Message() const {
  // A stored value can be megabytes long: the text shows its start.
  return gofmt::Sprintf("failed to parse datastore entry key=%s; value=%s: %v", rawKey_, gofmt::ExcerptOf{rawValue_},
                        err_);
}

std::string ErrorIPInCooldown::Message() const { return gofmt::Sprintf("address %s is in cooldown", ip_); }

// As searches the wrapped errors too, so these testers do not exclude one another: an
// ErrorDatastoreError around an ErrorResourceDoesNotExist satisfies both IsDatastoreError and this
// one. Callers that branch on several should test the more specific type first. A cause held by
// ErrorPartialFailure is not found, because that type does not expose it.
bool IsResourceDoesNotExist(const Error& err) { return As<ErrorResourceDoesNotExist>(err) != nullptr; }
bool IsResourceAlreadyExists(const Error& err) { return As<ErrorResourceAlreadyExists>(err) != nullptr; }
bool IsResourceUpdateConflict(const Error& err) { return As<ErrorResourceUpdateConflict>(err) != nullptr; }
bool IsConnectionUnauthorized(const Error& err) { return As<ErrorConnectionUnauthorized>(err) != nullptr; }
bool IsDatastoreError(const Error& err) { return As<ErrorDatastoreError>(err) != nullptr; }
bool IsOperationNotSupported(const Error& err) { return As<ErrorOperationNotSupported>(err) != nullptr; }

}  // namespace nerova::errors

// platform/k8s/client/status_error.cc: status errors from responses, and their predicates.

#include "platform/k8s/client/status_error.h"

#include "lib/std/json/json.h"

#include <fmt/format.h>

#include <array>

namespace nerova::platform::k8s::client {
namespace {

// Turns refused API responses into errors carrying a status, and answers questions about such
// errors. StatusErrorFromResponse and NewStatusError build them; StatusOf finds the status again,
// and the predicates read it through ReasonOrCode or HasReason. A reason listed in this array
// settles the matter by itself, while one outside it lets the HTTP code decide. Leaving out a
// reason therefore changes other predicates: without AlreadyExists here, a 409 with that reason
// would also pass IsConflict.
constexpr std::array kDefinedReasons = {
    kReasonUnauthorized,    kReasonForbidden,          kReasonNotFound,
    kReasonAlreadyExists,   kReasonConflict,           kReasonGone,
    kReasonInvalid,         kReasonServerTimeout,      kReasonTimeout,
    kReasonTooManyRequests, kReasonBadRequest,         kReasonMethodNotAllowed,
    kReasonNotAcceptable,   kReasonRequestEntityTooLarge, kReasonUnsupportedMediaType,
    kReasonInternalError,   kReasonExpired,            kReasonServiceUnavailable,
};

// The reason matches, or the reason is undefined and the code is the one of that reason.
bool ReasonOrCode(const Error& err, std::string_view reason, int32_t code) {
  const meta::Status* status = StatusOf(err);
  if (status == nullptr) {
    return false;
  }
  if (status->reason == reason) {
    return true;
  }
  // With code 404, reason "SomethingNew" is not in the array, so the code decides and IsNotFound
  // holds; reason "Expired" is in it, so IsNotFound fails. Passing 0 as code turns this fallback
  // off.
  return code != 0 && !IsDefinedReason(status->reason) && status->code == code;
}

// For reasons whose code alone is ambiguous: a bare 409 counts as a conflict, not as already
// exists, and a bare 410 as gone, not as expired.
bool HasReason(const Error& err, std::string_view reason) {
  const meta::Status* status = StatusOf(err);
  return status != nullptr && status->reason == reason;
}

}  // namespace

bool IsDefinedReason(std::string_view reason) {
  for (std::string_view defined : kDefinedReasons) {
    if (defined == reason) {
      return true;
    }
  }
  return false;
}

Error StatusErrorFromResponse(const HttpResponse& response) {
  auto decoded = stdx::json::Decode<meta::Status>(response.body);
  // Being valid JSON is not enough: {"kind":"Pod"} must end in the fallback below.
  if (decoded && decoded->typeMeta.kind == "Status") {
    meta::Status status = std::move(decoded).value();
    // A nonzero code in the body wins over the response's own; 0 is filled in so that the code
    // fallback of the predicates has something to compare.
    if (status.code == 0) {
      status.code = response.status;
    }
    return Error::Make<StatusError>(std::move(status));
  }
  // The reason stays empty here, which is what lets IsNotFound hold for a 404 with an HTML page as
  // its body.
  meta::Status status;
  status.status = std::string(meta::kStatusFailure);
  status.code = response.status;
  status.message =
      fmt::format("the server responded with the status code {} but did not return more information", response.status);
  return Error::Make<StatusError>(std::move(status));
}

// Code and reason are not checked against each other: 500 with "Conflict" is accepted, and
// IsConflict then holds by reason.
Error NewStatusError(int32_t code, std::string_view reason, std::string_view message) {
  meta::Status status;
  status.typeMeta.kind = "Status";
  status.typeMeta.apiVersion = "v1";
  status.status = std::string(meta::kStatusFailure);
  status.code = code;
  status.reason = std::string(reason);
  status.message = std::string(message);
  return Error::Make<StatusError>(std::move(status));
}

const meta::Status* StatusOf(const Error& err) {
  const auto* statusError = errors::As<StatusError>(err);
  // Points at the status inside the error, not at a copy, so the error has to outlive its use.
  return statusError == nullptr ? nullptr : &statusError->GetStatus();
}

std::string ReasonOf(const Error& err) {
  const meta::Status* status = StatusOf(err);
  return status == nullptr ? std::string() : status->reason;
}

// A result of 0 can also come from a status whose code is 0; StatusOf tells the two apart.
int32_t CodeOf(const Error& err) {
  const meta::Status* status = StatusOf(err);
  return status == nullptr ? 0 : status->code;
}

bool IsUnauthorized(const Error& err) { return ReasonOrCode(err, kReasonUnauthorized, 401); }
bool IsForbidden(const Error& err) { return ReasonOrCode(err, kReasonForbidden, 403); }
bool IsNotFound(const Error& err) { return ReasonOrCode(err, kReasonNotFound, 404); }
bool IsAlreadyExists(const Error& err) { return HasReason(err, kReasonAlreadyExists); }
bool IsConflict(const Error& err) { return ReasonOrCode(err, kReasonConflict, 409); }
bool IsInvalid(const Error& err) { return ReasonOrCode(err, kReasonInvalid, 422); }
bool IsExpired(const Error& err) { return HasReason(err, kReasonExpired); }
bool IsGone(const Error& err) { return ReasonOrCode(err, kReasonGone, 410); }
// Both halves are needed: 410 with "Expired" fails IsGone because that reason is defined, and a
// bare 410 fails IsExpired.
bool IsResourceExpired(const Error& err) { return IsExpired(err) || IsGone(err); }
bool IsBadRequest(const Error& err) { return ReasonOrCode(err, kReasonBadRequest, 400); }
bool IsMethodNotSupported(const Error& err) { return ReasonOrCode(err, kReasonMethodNotAllowed, 405); }
bool IsTooManyRequests(const Error& err) { return ReasonOrCode(err, kReasonTooManyRequests, 429); }
bool IsServerTimeout(const Error& err) { return HasReason(err, kReasonServerTimeout); }
// A 504 whose reason is "ServerTimeout" is not a timeout here, since that defined reason blocks
// the code match.
bool IsTimeout(const Error& err) { return ReasonOrCode(err, kReasonTimeout, 504); }
bool IsInternalError(const Error& err) { return ReasonOrCode(err, kReasonInternalError, 500); }
bool IsServiceUnavailable(const Error& err) { return ReasonOrCode(err, kReasonServiceUnavailable, 503); }
bool IsUnsupportedMediaType(const Error& err) { return ReasonOrCode(err, kReasonUnsupportedMediaType, 415); }
bool IsRequestEntityTooLarge(const Error& err) { return ReasonOrCode(err, kReasonRequestEntityTooLarge, 413); }

}  // namespace nerova::platform::k8s::client

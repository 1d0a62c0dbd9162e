#pragma once
// platform/k8s/client/status_error.h: refused API requests as errors, and the tests callers
// apply to them.
//
//   StatusError            the API's Status carried as an error (meta::APIStatusError)
//   StatusErrorFromResponse  the error of a non-2xx answer
//   ReasonOf / CodeOf      the status reason and HTTP code found along an error's wrap chain
//   IsNotFound, IsConflict, ...  one predicate per reason, each also matching a bare code
//
//   auto got = client.Get(ctx, "default", "pods", "web");
//   if (!got && IsNotFound(got.error())) { ... }
//
// A predicate holds for the error's reason, or, when the reason is not one the API defines
// (an empty one included), for the HTTP code that goes with that reason.

#include "lib/std/errors/errors.h"
#include "platform/k8s/client/transport.h"
#include "platform/k8s/meta/status.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::client {

/// The error a refused request gives; its text is the server's message.
using StatusError = meta::APIStatusError;

/// The status reasons the API defines.
inline constexpr std::string_view kReasonUnauthorized = "Unauthorized";
inline constexpr std::string_view kReasonForbidden = "Forbidden";
inline constexpr std::string_view kReasonNotFound = "NotFound";
inline constexpr std::string_view kReasonAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kReasonConflict = "Conflict";
inline constexpr std::string_view kReasonGone = "Gone";
inline constexpr std::string_view kReasonInvalid = "Invalid";
inline constexpr std::string_view kReasonServerTimeout = "ServerTimeout";
inline constexpr std::string_view kReasonTimeout = "Timeout";
inline constexpr std::string_view kReasonTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kReasonBadRequest = "BadRequest";
inline constexpr std::string_view kReasonMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kReasonNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kReasonRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view kReasonUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kReasonInternalError = "InternalError";
inline constexpr std::string_view kReasonExpired = "Expired";
inline constexpr std::string_view kReasonServiceUnavailable = "ServiceUnavailable";

/// Whether reason is one of the reasons above; "" is not.
bool IsDefinedReason(std::string_view reason);

/// The error of a non-2xx response. A body that is a Status (kind "Status") gives that status,
/// with the response's code when the body has none; any other body gives reason "" and the
/// code, with a message naming the code (never the body, which may echo what was sent).
Error StatusErrorFromResponse(const HttpResponse& response);

/// A StatusError of the given parts, as tests and fakes build them.
Error NewStatusError(int32_t code, std::string_view reason, std::string_view message);

/// The status carried by err or by an error it wraps; nullptr when there is none.
const meta::Status* StatusOf(const Error& err);
/// The reason of StatusOf(err), "" without one.
std::string ReasonOf(const Error& err);
/// The code of StatusOf(err), 0 without one.
int32_t CodeOf(const Error& err);

bool IsUnauthorized(const Error& err);
bool IsForbidden(const Error& err);
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsInvalid(const Error& err);
/// Reason "Expired" (a continue token or watch revision that is too old); code 410 alone does
/// not make it.
bool IsExpired(const Error& err);
/// Reason "Gone", or code 410 with an undefined reason.
bool IsGone(const Error& err);
/// Expired or gone: the revision the request named can no longer be served.
bool IsResourceExpired(const Error& err);
bool IsBadRequest(const Error& err);
bool IsMethodNotSupported(const Error& err);
bool IsTooManyRequests(const Error& err);
bool IsServerTimeout(const Error& err);
bool IsTimeout(const Error& err);
bool IsInternalError(const Error& err);
bool IsServiceUnavailable(const Error& err);
bool IsUnsupportedMediaType(const Error& err);
bool IsRequestEntityTooLarge(const Error& err);

}  // namespace nerova::platform::k8s::client

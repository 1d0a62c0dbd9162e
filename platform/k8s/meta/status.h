#pragma once
// platform/k8s/meta/status.h: the Kubernetes API status record and the error that carries it.
//
//   Status           the API's Status object: outcome, code, reason, message, details
//   StatusDetails    what the status is about (name, group, kind, uid, causes, retry delay)
//   APIStatusError   an Error carrying a Status, as the API client returns for a refused request
//
// TypeMeta and ListMeta come from type_meta.h and list_meta.h.
//
//   Status status{.status = std::string(kStatusFailure), .message = "pool is invalid",
//                 .reason = std::string(kStatusReasonInvalid), .code = 400};
//   Error err = Error::Make<APIStatusError>(status);
//   if (const auto* api = errors::As<APIStatusError>(err)) { Use(api->GetStatus().code); }
//
// JSON forms are the API server's: {"kind":"Status","apiVersion":"v1","metadata":{},
// "status":"Failure","message":"...","reason":"Invalid","details":{"name":"x"},"code":400}.

#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::meta {

/// Status.status values.
inline constexpr std::string_view kStatusSuccess = "Success";
inline constexpr std::string_view kStatusFailure = "Failure";
/// Status.reason: the request's content was refused.
inline constexpr std::string_view kStatusReasonInvalid = "Invalid";

/// One cause of a failure, often naming the field at fault.
struct StatusCause {
  std::string type{};  // "reason"
  std::string message{};
  std::string field{};

  friend bool operator==(const StatusCause&, const StatusCause&) = default;
  NEROVA_JSON_CODEC(StatusCause);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("StatusCause", json::Field("reason", &StatusCause::type, json::kOmitEmpty),
                        json::Field("message", &StatusCause::message, json::kOmitEmpty),
                        json::Field("field", &StatusCause::field, json::kOmitEmpty));
  }
};

/// What a status is about.
struct StatusDetails {
  std::string name{};
  std::string group{};
  std::string kind{};
  std::string uid{};
  std::vector<StatusCause> causes{};
  int32_t retryAfterSeconds = 0;

  friend bool operator==(const StatusDetails&, const StatusDetails&) = default;
  NEROVA_JSON_CODEC(StatusDetails);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("StatusDetails", json::Field("name", &StatusDetails::name, json::kOmitEmpty),
                        json::Field("group", &StatusDetails::group, json::kOmitEmpty),
                        json::Field("kind", &StatusDetails::kind, json::kOmitEmpty),
                        json::Field("uid", &StatusDetails::uid, json::kOmitEmpty),
                        json::Field("causes", &StatusDetails::causes, json::kOmitEmpty),
                        json::Field("retryAfterSeconds", &StatusDetails::retryAfterSeconds, json::kOmitEmpty));
  }
};

/// The API's Status object.
struct Status {
  TypeMeta typeMeta{};
  ListMeta metadata{};
  /// kStatusSuccess or kStatusFailure.
  std::string status{};
  /// A description for people.
  std::string message{};
  /// A machine-readable word (kStatusReasonInvalid, ...); empty when none applies.
  std::string reason{};
  std::optional<StatusDetails> details{};
  /// The HTTP status code; 0 when not set.
  int32_t code = 0;

  friend bool operator==(const Status&, const Status&) = default;
  NEROVA_JSON_CODEC(Status);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Status", json::Inline(&Status::typeMeta),
                        json::Field("metadata", &Status::metadata, json::kOmitEmpty),
                        json::Field("status", &Status::status, json::kOmitEmpty),
                        json::Field("message", &Status::message, json::kOmitEmpty),
                        json::Field("reason", &Status::reason, json::kOmitEmpty),
                        json::Field("details", &Status::details, json::kOmitEmpty),
                        json::Field("code", &Status::code, json::kOmitEmpty));
  }
};

/// An error carrying an API status; its text is the status message.
class APIStatusError : public stdx::errors::ErrorInfo {
 public:
  explicit APIStatusError(Status status) : status_(std::move(status)) {}
  /// The status's message, as the server wrote it.
  std::string Message() const override;
  const Status& GetStatus() const { return status_; }

 private:
  Status status_;
};

}  // namespace nerova::platform::k8s::meta

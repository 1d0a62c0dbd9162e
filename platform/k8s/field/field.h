#pragma once
// platform/k8s/field/field.h: the API server's field errors, as schema validation reports them.
//
//   FieldError  {type, path, bad value, detail}; Body() prints the type and bad value the way
//               the API server does ("Required value", "Invalid value: \"x\"")
//
//   FieldError e{.type = ErrorType::kRequired, .path = "spec.cidr",
//                .detail = "spec.cidr in body is required"};
//   e.Error();  // "spec.cidr: Required value: spec.cidr in body is required"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::field {

enum class ErrorType {
  kNotFound,
  kRequired,
  kDuplicate,
  kInvalid,
  kNotSupported,
  kForbidden,
  kTooLong,
  kTooMany,
  kInternal,
  kTypeInvalid,
};

/// The type's wire text ("FieldValueRequired").
std::string_view ErrorTypeReason(ErrorType type);
/// The type's text in an error body ("Required value").
std::string_view ErrorTypeText(ErrorType type);

struct FieldError {
  ErrorType type = ErrorType::kInvalid;
  /// From the object's root, "spec.nets[2]"; empty for the object itself.
  std::string path{};
  /// The offending value in JSON form; none where the error carries none.
  std::optional<std::string> badValue{};
  std::string detail{};

  /// The type's text and, where the type shows one, the bad value: "Invalid value: \"x\"".
  std::string Body() const;
  /// "<path>: <body>[: <detail>]"; the path and its colon are left out when empty.
  std::string Error() const;
};

using ErrorList = std::vector<FieldError>;

}  // namespace nerova::platform::k8s::field

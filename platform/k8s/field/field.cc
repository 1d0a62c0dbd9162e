/*
 * Turns a field error into text. Error() builds the full message around Body(), which starts from
 * the type's text and adds the bad value only for some types. The reason texts stand apart from
 * that path and serve as the machine-readable form.
 */
#include "platform/k8s/field/field.h"

namespace nerova::platform::k8s::field {

std::string_view ErrorTypeReason(ErrorType type) {
  switch (type) {
    case ErrorType::kNotFound:
      return "FieldValueNotFound";
    case ErrorType::kRequired:
      return "FieldValueRequired";
    case ErrorType::kDuplicate:
      return "FieldValueDuplicate";
    case ErrorType::kInvalid:
      return "FieldValueInvalid";
    case ErrorType::kNotSupported:
      return "FieldValueNotSupported";
    case ErrorType::kForbidden:
      return "FieldValueForbidden";
    case ErrorType::kTooLong:
      return "FieldValueTooLong";
    case ErrorType::kTooMany:
      return "FieldValueTooMany";
    case ErrorType::kInternal:
      return "InternalError";
    case ErrorType::kTypeInvalid:
      return "FieldValueTypeInvalid";
  }
  // Reached only by a value outside the enumerators, which then reads as an invalid value.
  return "FieldValueInvalid";
}

std::string_view ErrorTypeText(ErrorType type) {
  switch (type) {
    case ErrorType::kNotFound:
      return "Not found";
    case ErrorType::kRequired:
      return "Required value";
    case ErrorType::kDuplicate:
      return "Duplicate value";
    case ErrorType::kInvalid:
      return "Invalid value";
    case ErrorType::kNotSupported:
      return "Unsupported value";
    case ErrorType::kForbidden:
      return "Forbidden";
    case ErrorType::kTooLong:
      return "Too long";
    case ErrorType::kTooMany:
      return "Too many";
    case ErrorType::kInternal:
      return "Internal error";
    // Shares its text with kInvalid, so only the reason tells the two types apart.
    case ErrorType::kTypeInvalid:
      return "Invalid value";
  }
  return "Invalid value";
}

std::string FieldError::Body() const {
  std::string body(ErrorTypeText(type));
  // The other types print their text alone even when badValue is set: kTooLong gives just "Too
  // long".
  const bool showsValue = type == ErrorType::kNotFound || type == ErrorType::kDuplicate ||
                          type == ErrorType::kInvalid || type == ErrorType::kNotSupported ||
                          type == ErrorType::kTypeInvalid;
  if (showsValue && badValue) {
    body += ": ";
    // Appended as it stands, since it is already JSON; a string brings its own quotes.
    body += *badValue;
  }
  return body;
}

// With an empty path, type kForbidden and detail "no", the result is "Forbidden: no".
std::string FieldError::Error() const {
  std::string out;
  if (!path.empty()) {
    out = path + ": ";
  }
  out += Body();
  if (!detail.empty()) {
    out += ": " + detail;
  }
  return out;
}

}  // namespace nerova::platform::k8s::field

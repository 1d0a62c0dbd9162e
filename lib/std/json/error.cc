/*
 * Builds each JSON error's message from the values the error holds.
 */
#include "lib/std/json/error.h"

namespace nerova::stdx::json {

std::string SyntaxError::Message() const {
  return "json: invalid JSON at byte " + std::to_string(offset_) + ": " + detail_;
}

std::string LimitError::Message() const {
  if (bound_ == Bound::kInputBytes) {
    return "json: input of " + std::to_string(size_) + " bytes is over the limit of " + std::to_string(limit_) +
           " bytes";
  }
  if (bound_ == Bound::kValues) {
    return "json: input holds more than " + std::to_string(limit_) + " values";
  }
  // Every bound not handled above ends here, so a new one needs its own branch.
  return "json: decoded value would hold more than " + std::to_string(limit_) + " bytes";
}

std::string TypeError::Message() const {
  std::string text = "json: cannot unmarshal " + value_;
  // One name is enough for this form: "string", "Tier", "id" and "int" give "json: cannot
  // unmarshal string into Go struct field Tier.id of type int".
  if (!structName_.empty() || !field_.empty()) {
    text += " into Go struct field " + structName_ + "." + field_;
  } else {
    text += " into Go value";
  }
  text += " of type " + type_;
  return text;
}

// The cause's whole message follows, its own prefix included.
std::string FieldError::Message() const {
  return "json: cannot unmarshal into Go struct field " + structName_ + "." + field_ + ": " + cause_.Message();
}

}  // namespace nerova::stdx::json

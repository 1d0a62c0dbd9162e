/*
 * Gives a CNI error its text and JSON forms and chooses the one a failed handler is reported as.
 * Printing builds on the compact encoding, which it indents before writing.
 */
#include "platform/cni/error.h"

#include "lib/std/json/json.h"
#include "platform/cni/indent_internal.h"

namespace nerova::platform::cni {
namespace {

namespace json = stdx::json;

// The JSON shape of the error object.
struct ErrorObject {
  uint32_t code = 0;
  std::string msg;
  std::string details;

  // The order here is the order in the output. Only details is marked to be omitted, so an empty
  // msg or a zero code is still written.
  static constexpr auto JsonFields() {
    return json::Fields("Error", json::Field("code", &ErrorObject::code), json::Field("msg", &ErrorObject::msg),
                        json::Field("details", &ErrorObject::details, json::kOmitEmpty));
  }
};

}  // namespace

std::string CniError::Message() const {
  if (details_.empty()) {
    return msg_;
  }
  return msg_ + "; " + details_;
}

Error NewCniError(uint32_t code, std::string msg, std::string details) {
  return Error::Make<CniError>(code, std::move(msg), std::move(details));
}

const CniError* FindCniError(const Error& err) { return errors::As<CniError>(err); }

CniError ErrorFromCause(const Error& err) {
  if (const CniError* found = FindCniError(err)) {
    // A copy, since found points into err's chain. Text added by wrappers is not carried over.
    return *found;
  }
  return CniError(kErrInternal, err.Message());
}

std::string EncodeError(const CniError& error) {
  const ErrorObject object{error.Code(), error.Msg(), error.Details()};
  // Strings and an integer always encode.
  return json::Encode(object).value();
}

Result<void> PrintError(const CniError& error, std::ostream& out) {
  return internal::WriteAll(out, internal::IndentJson(EncodeError(error), "    "), "error JSON to stdout");
}

}  // namespace nerova::platform::cni

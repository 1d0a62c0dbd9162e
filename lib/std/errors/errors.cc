/*
 * Builds plain, wrapped and joined errors through Make, then renders their text and searches their
 * causes recursively.
 */
#include "lib/std/errors/errors.h"

#include <ostream>

namespace nerova::stdx::errors {

Error::Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

Error Error::New(std::string message) { return Make<TextError>(std::move(message)); }

Error Error::Wrap(Error cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  // The text must be read before cause is moved below; context "load" over "no file" gives "load:
  // no file".
  message += cause.Message();
  return Make<WrappedError>(std::move(message), std::move(cause));
}

Error Error::WithCause(std::string message, Error cause) {
  return Make<WrappedError>(std::move(message), std::move(cause));
}

Error Error::Join(std::vector<Error> errors) { return Make<JoinedError>(std::move(errors)); }

std::string JoinedError::Message() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    // Separators go only between messages: "a" and "b" give "a\nb", and an empty list gives "".
    if (i > 0) {
      out += '\n';
    }
    out += errors_[i].Message();
  }
  return out;
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) {
    return true;
  }
  // Recursion goes depth first, so a sentinel wrapped inside one branch of a join is still found.
  for (const Error& cause : err.Unwrap()) {
    if (Is(cause, target)) {
      return true;
    }
  }
  return false;
}

std::string ToString(const Error& err) { return err.Message(); }

std::ostream& operator<<(std::ostream& out, const Error& err) { return out << err.Message(); }

}  // namespace nerova::stdx::errors

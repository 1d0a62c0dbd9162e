// platform/gob/encoder.cc: framing of the encoded messages.

#include "platform/gob/encoder.h"

namespace nerova::platform::gob {

Result<void> Encoder::Finish() {
  if (state_.failure) {
    // Only broken_ blocks later calls, so this error ends just the current Encode.
    state_.Rollback();
    return *state_.failure;
  }
  out_.clear();
  for (const std::string& definition : state_.pending) {
    internal::PutUint(out_, definition.size());
    out_ += definition;
  }
  // When a value spans several messages, the earlier ones must precede body, which holds its last
  // part.
  for (const std::string& message : state_.finished) {
    internal::PutUint(out_, message.size());
    out_ += message;
  }
  internal::PutUint(out_, state_.body.size());
  out_ += state_.body;
  auto written = writer_.Write(out_);
  if (!written) {
    // Some bytes may already be out, leaving the peer mid-message, so nothing can follow.
    broken_ = Error::Wrap(std::move(written).error(), "gob: writing");
    return *broken_;
  }
  return Ok();
}

}  // namespace nerova::platform::gob

#pragma once
// platform/gob/encoder.h: writes values as a gob stream, the byte format of Go's encoding/gob.
//
//   gob::StringWriter out;
//   gob::Encoder encoder(out);
//   NEROVA_CHECK(encoder.Encode(envelope));
//
// Each Encode writes one message, preceded by the descriptions of the types that the stream
// has not described yet; all of it reaches the Writer in one Write call. The descriptions
// belong to this encoder: a peer reading what a new Encoder writes needs a new Decoder.

#include "lib/std/errors/errors.h"
#include "platform/gob/codec_internal.h"
#include "platform/gob/fields.h"
#include "platform/gob/io.h"

namespace nerova::platform::gob {

/// Not safe for concurrent use. The writer must outlive the encoder.
class Encoder {
 public:
  explicit Encoder(Writer& writer) : writer_(writer) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  /// Writes value. A value that cannot be encoded (an Any holding an unregistered type, a
  /// time whose zone offset Go cannot carry) fails before anything is written, and the stream
  /// stays usable; a failed Write breaks the encoder, and every later call returns that error.
  template <class T>
  Result<void> Encode(const T& value) {
    if (broken_) {
      return *broken_;
    }
    state_.Begin();
    const internal::TypeId id = internal::Codec<T>::Describe(state_);
    internal::PutInt(state_.body, id);
    internal::EncodeTop(state_, value);
    return Finish();
  }

 private:
  Result<void> Finish();

  Writer& writer_;
  internal::EncoderState state_;
  std::string out_;
  std::optional<Error> broken_;
};

}  // namespace nerova::platform::gob

#pragma once
// platform/gob/decoder.h: reads values from a gob stream written by Go's encoding/gob or by
// our Encoder.
//
//   gob::Decoder decoder(connection);
//   Envelope envelope;
//   NEROVA_CHECK(decoder.Decode(envelope));
//
// Fields are matched by name; fields the local record lacks are skipped and fields the stream
// leaves out keep their value. The decoder reads exactly the bytes of the messages it
// decodes, nothing beyond, so another reader (a new Decoder after the peer restarted its
// encoder) can take over the stream at any message boundary.
//
// The stream is untrusted: a message above the size limit, a count larger than the bytes that
// may follow, nesting beyond the depth limit, type descriptions or decoded data beyond their
// budgets, an unknown type id or interface name, and truncation are errors. After any error the
// decoder stays failed.

#include "lib/std/errors/errors.h"
#include "platform/gob/codec_internal.h"
#include "platform/gob/fields.h"
#include "platform/gob/io.h"

#include <cstddef>
#include <optional>
#include <string>

namespace nerova::platform::gob {

struct DecoderOptions {
  /// The largest message accepted (bytes after the length prefix).
  size_t maxMessageSize = size_t{64} << 20;
  /// The deepest nesting of structs, lists, maps and interface values.
  int maxDepth = 100;
  /// The most types one stream may define.
  size_t maxTypes = 10000;
  /// The most memory the type descriptions of one stream may take (their names and fields).
  size_t maxTypeBytes = size_t{16} << 20;
  /// The most memory one value's list and map elements may take once decoded. When the value
  /// goes on in further messages (Go's encoder ends a message after a type defined inside an
  /// interface value), their bytes count here too.
  size_t maxDecodedBytes = size_t{256} << 20;
  /// The most bytes asked of the Reader in one call.
  size_t readSize = size_t{64} << 10;
};

/// The stream ended cleanly at a message boundary (Go's io.EOF). Test with errors::As.
class EndOfStream : public stdx::errors::ErrorInfo {
 public:
  std::string Message() const override { return "EOF"; }
};

/// Not safe for concurrent use. The reader must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(Reader& reader, DecoderOptions options = {});
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  /// Reads type definitions and then one value into value. EndOfStream when the stream ends
  /// before the first of them starts (an end after a definition is an error); on other errors
  /// value may be partly decoded.
  template <class T>
  Result<void> Decode(T& value) {
    if (failed_) {
      return *failed_;
    }
    for (bool first = true;; first = false) {
      NEROVA_CHECK(NextMessage(first));
      int64_t id = 0;
      if (!state_.ReadInt(id)) {
        return Failed();
      }
      if (id < 0) {
        NEROVA_CHECK(Define(id));
        continue;
      }
      if (id == 0 || id > std::numeric_limits<internal::TypeId>::max()) {
        state_.Fail("gob: invalid type id " + std::to_string(id) + " for a value");
        return Failed();
      }
      if (!internal::DecodeTop(state_, static_cast<internal::TypeId>(id), value)) {
        return Failed();
      }
      if (state_.Remaining() != 0) {
        state_.Fail("gob: extra data after the value");
        return Failed();
      }
      return Ok();
    }
  }

 private:
  Result<void> NextMessage(bool first);
  Result<void> ReadMessage();
  Result<void> Define(int64_t negatedId);
  Result<void> Failed();
  Result<void> Fail(Error error);
  Result<bool> ReadFull(char* out, size_t size, bool atStart);

  Reader& reader_;
  DecoderOptions options_;
  internal::DecoderState state_;
  std::string message_;
  std::optional<Error> failed_;
};

}  // namespace nerova::platform::gob

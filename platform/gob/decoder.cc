// platform/gob/decoder.cc: reading messages off the stream.

#include "platform/gob/decoder.h"

#include <algorithm>
#include <span>

namespace nerova::platform::gob {

Decoder::Decoder(Reader& reader, DecoderOptions options)
    : reader_(reader),
      options_(options),
      state_(options.maxDepth, options.maxTypes, options.maxTypeBytes, options.maxDecodedBytes) {
  if (options_.readSize == 0) {
    options_.readSize = 1;
  }
  // A value that goes on in the next message: the stream may not end there, and the bytes of
  // every further message count against the value's budget, so that a peer cannot grow one
  // value without bound by defining a new type in each message.
  state_.SetPuller([this] {
    auto read = ReadMessage();
    if (!read) {
      if (errors::As<EndOfStream>(read.error()) != nullptr) {
        return state_.Fail("gob: unexpected EOF");
      }
      return state_.Fail(std::move(read).error());
    }
    if (!state_.Charge(message_.size())) {
      return false;
    }
    state_.Continue(message_);
    return true;
  });
}

Result<void> Decoder::Fail(Error error) {
  failed_ = std::move(error);
  return *failed_;
}

Result<void> Decoder::Failed() { return Fail(state_.Failure()); }

// Reads exactly size bytes. False (no error) when the stream ends before the first byte and
// atStart is set; a stream ending anywhere else is an error.
Result<bool> Decoder::ReadFull(char* out, size_t size, bool atStart) {
  size_t have = 0;
  while (have < size) {
    auto n = reader_.Read(std::span<char>(out + have, std::min(size - have, options_.readSize)));
    if (!n) {
      return Error::Wrap(std::move(n).error(), "gob: reading");
    }
    if (*n == 0) {
      if (have == 0 && atStart) {
        return false;
      }
      return Error::New("gob: unexpected EOF");
    }
    have += *n;
  }
  return true;
}

// first: whether this message starts a Decode; elsewhere the definitions read so far need
// a value to follow, so the stream may not end.
Result<void> Decoder::NextMessage(bool first) {
  auto read = ReadMessage();
  if (!read) {
    if (!first && errors::As<EndOfStream>(read.error()) != nullptr) {
      return Fail(Error::New("gob: unexpected EOF"));
    }
    return Fail(std::move(read).error());
  }
  state_.Start(message_);
  return Ok();
}

// Reads one length-prefixed message into message_.
Result<void> Decoder::ReadMessage() {
  char first = 0;
  auto got = ReadFull(&first, 1, true);
  if (!got) {
    return std::move(got).error();
  }
  if (!*got) {
    return Error::Make<EndOfStream>();
  }
  uint64_t length = static_cast<uint8_t>(first);
  if (length >= 0x80) {
    const size_t bytes = 256 - length;
    if (bytes > 8) {
      return Error::New("gob: invalid message length prefix");
    }
    char prefix[8];
    got = ReadFull(prefix, bytes, false);
    if (!got) {
      return std::move(got).error();
    }
    length = 0;
    for (size_t i = 0; i < bytes; ++i) {
      length = (length << 8) | static_cast<uint8_t>(prefix[i]);
    }
  }
  if (length == 0) {
    return Error::New("gob: empty message");
  }
  if (length > options_.maxMessageSize) {
    return Error::New("gob: message of " + std::to_string(length) + " bytes exceeds the limit of " +
                      std::to_string(options_.maxMessageSize));
  }
  // Grow with the bytes that actually arrive, never by the declared length up front.
  message_.clear();
  while (message_.size() < length) {
    const size_t have = message_.size();
    const size_t step = std::min<uint64_t>(length - have, options_.readSize);
    message_.resize(have + step);
    got = ReadFull(message_.data() + have, step, false);
    if (!got) {
      return std::move(got).error();
    }
  }
  return Ok();
}

Result<void> Decoder::Define(int64_t negatedId) {
  if (negatedId < -int64_t{std::numeric_limits<internal::TypeId>::max()}) {
    state_.Fail("gob: invalid type id " + std::to_string(negatedId));
    return Failed();
  }
  if (!state_.ReadDefinition(-negatedId)) {
    return Failed();
  }
  if (state_.Remaining() != 0) {
    state_.Fail("gob: extra data after a type definition");
    return Failed();
  }
  return Ok();
}

}  // namespace nerova::platform::gob

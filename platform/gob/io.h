#pragma once
// platform/gob/io.h: the byte streams an Encoder writes to and a Decoder reads from.
//
//   Reader        a source of bytes (a socket, a decompressing reader, a string)
//   Writer        a sink of bytes
//   StringReader  a Reader over a fixed text, optionally handing out few bytes per call
//   StringWriter  a Writer appending to a string

#include "lib/std/errors/errors.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace nerova::platform::gob {

/// A byte source. Read fills at most out.size() bytes and returns how many it stored; 0 means
/// the stream has ended (it never returns 0 for a non-empty out otherwise).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

/// A byte sink. Write takes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::string_view data) = 0;
};

/// Reads a fixed text; maxChunk > 0 limits each Read, to exercise callers' short-read paths.
/// The text must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data, size_t maxChunk = 0) : data_(data), maxChunk_(maxChunk) {}

  // Reader
  Result<size_t> Read(std::span<char> out) override;

  /// The bytes not read yet.
  std::string_view Remaining() const { return data_; }

 private:
  std::string_view data_;
  size_t maxChunk_;
};

/// Appends everything written to a string it owns.
class StringWriter final : public Writer {
 public:
  // Writer
  Result<void> Write(std::string_view data) override {
    data_.append(data);
    return Ok();
  }

  const std::string& Data() const { return data_; }
  std::string& Data() { return data_; }

 private:
  std::string data_;
};

}  // namespace nerova::platform::gob

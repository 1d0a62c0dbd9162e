#pragma once
// lib/std/json/error.h: the codec's typed errors, each named after the Go error it stands for.
//
//   SyntaxError            the input is not one JSON value (with the byte offset)
//   LimitError             the input is larger than the decoder's options allow
//   TypeError              a value that does not fit its field (Go's UnmarshalTypeError)
//   FieldError             a type's own decode hook failed on a field
//   UnsupportedValueError  NaN or an infinity cannot be written

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::json {

/// The input is not one JSON value. Offset is the number of bytes read when the fault was found.
class SyntaxError : public errors::ErrorInfo {
 public:
  SyntaxError(std::string detail, size_t offset) : detail_(std::move(detail)), offset_(offset) {}
  /// "json: invalid JSON at byte N: <detail>", the detail being the tokenizer's (Go's words
  /// "unexpected end of JSON input" when the text ends early).
  std::string Message() const override;
  const std::string& Detail() const { return detail_; }
  size_t Offset() const { return offset_; }

 private:
  std::string detail_;
  size_t offset_;
};

/// The input is longer, or holds more values, than DecodeOptions allow.
class LimitError : public errors::ErrorInfo {
 public:
  enum class Bound : uint8_t { kInputBytes, kValues, kDecodedBytes };
  LimitError(Bound bound, size_t limit, size_t size) : bound_(bound), limit_(limit), size_(size) {}
  /// "json: input of N bytes is over the limit of M bytes",
  /// "json: input holds more than M values" or
  /// "json: decoded value would hold more than M bytes".
  std::string Message() const override;
  Bound GetBound() const { return bound_; }
  size_t Limit() const { return limit_; }
  /// The input's length; for kValues and kDecodedBytes, the limit (the count stops there).
  size_t Size() const { return size_; }

 private:
  Bound bound_;
  size_t limit_;
  size_t size_;
};

/// A JSON value that does not fit the type it is decoded into, in Go's words:
///   json: cannot unmarshal string into Go struct field PoolSpec.spec.blockSize of type int32
///   json: cannot unmarshal number 6.0 into Go value of type int32
/// value is "string", "number", "bool", "object" or "array", or "number <literal>" for a
/// number that is not an integer or is out of range for a numeric field. field is the path of
/// JSON keys from the top record (list indexes and map keys are not part of it, as in Go);
/// structName is the innermost record holding the field. type is Go's name for the C++ type
/// ("int32", "[]string", "map[string]PoolSpec"), records named by their descriptor, without the
/// package prefix Go would add.
class TypeError : public errors::ErrorInfo {
 public:
  TypeError(std::string value, std::string type, size_t offset, std::string structName, std::string field)
      : value_(std::move(value)),
        type_(std::move(type)),
        offset_(offset),
        structName_(std::move(structName)),
        field_(std::move(field)) {}
  std::string Message() const override;
  const std::string& Value() const { return value_; }
  const std::string& Type() const { return type_; }
  /// Bytes read up to the end of the offending value.
  size_t Offset() const { return offset_; }
  const std::string& StructName() const { return structName_; }
  const std::string& Field() const { return field_; }

 private:
  std::string value_;
  std::string type_;
  size_t offset_;
  std::string structName_;
  std::string field_;
};

/// A type's own decode hook failed while decoding field (a path of JSON keys) of structName.
/// The hook's error is the cause.
class FieldError : public errors::ErrorInfo {
 public:
  FieldError(std::string structName, std::string field, Error cause)
      : structName_(std::move(structName)), field_(std::move(field)), cause_(std::move(cause)) {}
  /// "json: cannot unmarshal into Go struct field T.a.b: <cause>".
  std::string Message() const override;
  std::span<const Error> Unwrap() const override { return {&cause_, 1}; }
  const std::string& StructName() const { return structName_; }
  const std::string& Field() const { return field_; }

 private:
  std::string structName_;
  std::string field_;
  Error cause_;
};

/// A value JSON cannot hold: "json: unsupported value: NaN" (also "+Inf", "-Inf").
class UnsupportedValueError : public errors::ErrorInfo {
 public:
  explicit UnsupportedValueError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return "json: unsupported value: " + text_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace nerova::stdx::json

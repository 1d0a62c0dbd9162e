#pragma once
// lib/std/json/document.h: a parsed JSON text, the input of the decoder and of decode hooks.
//
//   Document  one JSON value parsed from a text, as a flat tree: object members stay in
//             document order, duplicates included, and every value keeps its input bytes.
//   Value     a view of one value of a Document.
//
// The tokenizer is nlohmann's, in strict mode. It refuses, besides what Go refuses:
//   - invalid UTF-8 and unpaired surrogate escapes ("\ud800") inside strings, which Go would
//     replace with U+FFFD (our encoder never writes either);
//   - numbers beyond the range of float64 (1e400), even where Go would skip them;
//   - a leading byte order mark, as Go does.
// Nesting deeper than 10000 arrays and objects is refused, as Go refuses it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

namespace internal {

enum class NumberForm : uint8_t {
  kNone,
  kUnsigned,  // an integer literal without '-', in range for uint64
  kNegative,  // an integer literal with '-', in range for int64 ("-0" included)
  kFloat,     // any other number literal (a fraction, an exponent, or an integer out of range)
};

struct Node {
  Kind kind = Kind::kNull;
  NumberForm form = NumberForm::kNone;
  bool textInSource = false;  // a string without escapes: its text is read from the input
  uint32_t count = 0;  // elements of an array, members of an object
  uint32_t span = 1;   // nodes of this subtree, itself included; an object member is a key node
                       // followed by its value's nodes
  uint32_t textBegin = 0;  // strings and keys: the decoded text, in the input or the string store
  uint32_t textSize = 0;
  uint32_t sourceBegin = 0;  // the value's bytes in the input
  uint32_t sourceEnd = 0;
  union {
    bool boolean;
    int64_t integer;
    uint64_t unsignedInteger;
    double number;
  };
  Node() : unsignedInteger(0) {}
};

}  // namespace internal

class Document;

/// One value of a Document; valid while the Document lives.
class Value {
 public:
  Value(const Document& document, const internal::Node& node) : document_(&document), node_(&node) {}

  Kind GetKind() const { return node_->kind; }
  bool IsNull() const { return node_->kind == Kind::kNull; }
  /// The literal; only for Kind::kBool.
  bool AsBool() const { return node_->boolean; }
  /// The decoded text; only for Kind::kString.
  std::string_view AsString() const;
  /// The value's bytes exactly as in the input (for a number, its literal).
  std::string_view Raw() const;
  /// The byte offset of the value in the input.
  size_t Offset() const { return node_->sourceBegin; }
  /// Go's word for the value's kind in error texts: "string", "number", "bool", "object",
  /// "array" or "null".
  std::string_view Describe() const;
  /// Elements of an array or members of an object; 0 otherwise.
  size_t Size() const { return node_->count; }
  /// Calls fn(Value) for each element of an array.
  template <class Fn>
  void ForEachElement(Fn&& fn) const;
  /// Calls fn(std::string_view key, Value) for each member of an object, in input order.
  template <class Fn>
  void ForEachMember(Fn&& fn) const;

  const Document& GetDocument() const { return *document_; }
  const internal::Node& GetNode() const { return *node_; }

 private:
  const Document* document_;
  const internal::Node* node_;
};

/// A parsed text. It refers to the text, which must outlive it and every Value taken from it.
class Document {
 public:
  /// The single JSON value of text (blanks around it allowed), or a SyntaxError.
  static Result<Document> Parse(std::string_view text);

  Value Root() const { return Value(*this, nodes_.front()); }
  /// The decoded text of a string or key node.
  std::string_view Text(const internal::Node& node) const {
    return {(node.textInSource ? source_.data() : strings_.data()) + node.textBegin, node.textSize};
  }
  /// The input bytes of a value node.
  std::string_view Source(const internal::Node& node) const {
    return source_.substr(node.sourceBegin, node.sourceEnd - node.sourceBegin);
  }

 private:
  Document() = default;

  std::string_view source_;
  std::vector<internal::Node> nodes_;
  std::string strings_;
};

inline std::string_view Value::AsString() const { return document_->Text(*node_); }
inline std::string_view Value::Raw() const { return document_->Source(*node_); }

template <class Fn>
void Value::ForEachElement(Fn&& fn) const {
  if (node_->kind != Kind::kArray) {
    return;
  }
  const internal::Node* at = node_ + 1;
  for (uint32_t i = 0; i < node_->count; ++i) {
    fn(Value(*document_, *at));
    at += at->span;
  }
}

template <class Fn>
void Value::ForEachMember(Fn&& fn) const {
  if (node_->kind != Kind::kObject) {
    return;
  }
  const internal::Node* at = node_ + 1;
  for (uint32_t i = 0; i < node_->count; ++i) {
    const internal::Node* value = at + 1;
    fn(document_->Text(*at), Value(*document_, *value));
    at = value + value->span;
  }
}

}  // namespace nerova::stdx::json

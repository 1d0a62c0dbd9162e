#pragma once
// lib/std/json/document.h: a parsed JSON text, the input of the decoder and of decode hooks.
//
//   Document       one JSON value parsed from a text, as a flat tree: object members stay in
//                  document order, duplicates included, and every value keeps its input bytes.
//   Value          a view of one value of a Document.
//   DecodeOptions  the bounds on what one text may cost: its size, its number of values and
//                  the memory its decoded value may hold.
//   SharedDecodeBudget  the memory the decoded values of several texts may hold together.
//
// Texts are indexed by simdjson (their structural characters found, their UTF-8 checked), and
// the index walked once into the flat tree. A text the walk refuses is read again by nlohmann's
// tokenizer in strict mode, whose error is the one returned (and which also reads the rare
// documents nested too deep for the fast walk). The two accept the same texts and build the
// same tree. Both refuse, besides what Go refuses:
//   - invalid UTF-8 and unpaired surrogate escapes ("\ud800") inside strings, which Go would
//     replace with U+FFFD (our encoder never writes either);
//   - numbers beyond the range of float64 (1e400), even where Go would skip them;
//   - a leading byte order mark, as Go does.
// Nesting deeper than 10000 arrays and objects is refused, as Go refuses it. Texts and trees
// larger than the options allow are refused with a LimitError before they cost more memory.
//
// Parse and ParsePadded may be called from any thread; a Document is safe to read from several.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::json {

/// The default bound on the size of one text: far above any stored value or API page, and
/// below what a hostile peer could use to exhaust memory.
inline constexpr size_t kDefaultMaxInputBytes = size_t{64} << 20;
/// The default bound on the values (keys included) of one text: 128 MiB of tree at most.
inline constexpr size_t kDefaultMaxValues = size_t{4} << 20;
/// The default bound on the memory one decoded value may hold (strings, list and map elements,
/// out-of-line optionals): a small text of empty records can otherwise decode to gigabytes.
inline constexpr size_t kDefaultMaxDecodedBytes = size_t{128} << 20;
/// Spare bytes a buffer given to Document::ParsePadded holds after its text.
inline constexpr size_t kPadding = 64;

/// What one text may cost. The defaults serve every reader of network or datastore input;
/// a reader of a known larger input raises them for that call only.
struct DecodeOptions {
  /// Longer texts are refused with a LimitError before they are read.
  size_t maxInputBytes = kDefaultMaxInputBytes;
  /// A text with more values (object keys count as values) is refused with a LimitError.
  size_t maxValues = kDefaultMaxValues;
  /// Decoding a value of the text that would hold more bytes fails with a LimitError.
  size_t maxDecodedBytes = kDefaultMaxDecodedBytes;
};

/// While one lives, every value decoded on its thread also draws on its bytes, so the values
/// of one batch (a fan-out message's updates) are bounded together; the innermost one counts
/// when they nest. Each value still keeps its own text's bound.
class SharedDecodeBudget {
 public:
  explicit SharedDecodeBudget(size_t bytes);
  ~SharedDecodeBudget();
  SharedDecodeBudget(const SharedDecodeBudget&) = delete;
  SharedDecodeBudget& operator=(const SharedDecodeBudget&) = delete;

  /// The bytes not yet drawn.
  size_t Left() const { return left_; }
  /// Draws bytes (at most what is left).
  void Draw(size_t bytes) { left_ -= bytes < left_ ? bytes : left_; }
  /// The budget of this thread now; nullptr when there is none.
  static SharedDecodeBudget* Current();

 private:
  size_t left_;
  SharedDecodeBudget* outer_;
};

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

namespace internal {
Document MakeDocument(std::string_view source, std::vector<Node>&& nodes, std::string&& strings);
void SetMaxDecodedBytes(Document& document, size_t bytes);
}  // namespace internal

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
  /// The single JSON value of text (blanks around it allowed), or a SyntaxError; a LimitError
  /// when text or its tree is larger than options allow. The bytes are copied once into a
  /// padded buffer the thread keeps for the next text.
  static Result<Document> Parse(std::string_view text, const DecodeOptions& options = {});
  /// As Parse, reading text in its own buffer: text's capacity is first grown to hold
  /// kPadding spare bytes when it lacks them (a single reallocation, none when it has them).
  /// text must not change while the Document lives.
  static Result<Document> ParsePadded(std::string& text, const DecodeOptions& options = {});

  Value Root() const { return Value(*this, nodes_.front()); }
  /// The decoded text of a string or key node.
  std::string_view Text(const internal::Node& node) const {
    return {(node.textInSource ? source_.data() : strings_.data()) + node.textBegin, node.textSize};
  }
  /// The most bytes a value decoded from this document may hold (DecodeOptions).
  size_t MaxDecodedBytes() const { return maxDecodedBytes_; }
  /// The input bytes of a value node.
  std::string_view Source(const internal::Node& node) const {
    return source_.substr(node.sourceBegin, node.sourceEnd - node.sourceBegin);
  }

 private:
  friend Document internal::MakeDocument(std::string_view, std::vector<internal::Node>&&, std::string&&);
  friend void internal::SetMaxDecodedBytes(Document&, size_t);
  Document() = default;

  std::string_view source_;
  std::vector<internal::Node> nodes_;
  std::string strings_;
  size_t maxDecodedBytes_ = kDefaultMaxDecodedBytes;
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

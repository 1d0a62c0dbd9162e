#include "lib/std/json/document.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>

#include "lib/std/json/error.h"

namespace nerova::stdx::json {
namespace {

using internal::Node;
using internal::NumberForm;

constexpr size_t kMaxDepth = 10000;

// An iterator over the input whose position is shared by all its copies. The tokenizer
// advances its own copy; the builder reads the shared position to learn how far it has read.
class CursorIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CursorIterator() = default;
  // A moving iterator over *cursor, or (cursor null) the fixed end position.
  CursorIterator(const char** cursor, const char* fixed) : cursor_(cursor), fixed_(fixed) {}

  reference operator*() const { return *Position(); }
  CursorIterator& operator++() {
    ++*cursor_;
    return *this;
  }
  CursorIterator operator++(int) {
    CursorIterator before = *this;
    ++*cursor_;
    return before;
  }
  bool operator==(const CursorIterator& other) const { return Position() == other.Position(); }

 private:
  const char* Position() const { return cursor_ != nullptr ? *cursor_ : fixed_; }

  const char** cursor_ = nullptr;
  const char* fixed_ = nullptr;
};

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool NumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// nlohmann's parse_error text without its "[json.exception...] parse error at line L, column C: "
// prefix; Go's wording for the end of input.
std::string ParseErrorDetail(const std::string& what) {
  if (what.find("unexpected end of input") != std::string::npos) {
    return "unexpected end of JSON input";
  }
  const size_t column = what.find(", column ");
  if (column != std::string::npos) {
    const size_t colon = what.find(": ", column);
    if (colon != std::string::npos) {
      return what.substr(colon + 2);
    }
  }
  if (what.starts_with("[json.exception.")) {
    const size_t close = what.find("] ");
    if (close != std::string::npos) {
      return what.substr(close + 2);
    }
  }
  return what;
}

// nlohmann SAX handler that appends every event to a flat list of nodes.
class TapeBuilder {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  explicit TapeBuilder(std::string_view text) : text_(text), cursor_(text.data()) {
    // Typical documents have a value every eight bytes or so; growing the list costs more.
    nodes_.reserve(text.size() / 8 + 16);
  }

  bool null() {
    const uint32_t begin = ValueBegin();
    Add(Kind::kNull, begin, Consumed());
    return true;
  }

  bool boolean(bool value) {
    const uint32_t begin = ValueBegin();
    Add(Kind::kBool, begin, Consumed()).boolean = value;
    return true;
  }

  bool number_integer(int64_t value) {
    Node& node = AddNumber(NumberForm::kNegative);
    node.integer = value;
    return true;
  }

  bool number_unsigned(uint64_t value) {
    Node& node = AddNumber(NumberForm::kUnsigned);
    node.unsignedInteger = value;
    return true;
  }

  bool number_float(double value, const std::string& /*literal*/) {
    Node& node = AddNumber(NumberForm::kFloat);
    node.number = value;
    return true;
  }

  bool string(std::string& value) {
    const uint32_t begin = ValueBegin();
    SetText(Add(Kind::kString, begin, Consumed()), value);
    return true;
  }

  bool binary(binary_t& /*value*/) { return false; }  // not produced by the JSON tokenizer

  bool start_object(size_t /*elements*/) { return Open(Kind::kObject); }

  bool key(std::string& value) {
    ++nodes_[open_.back()].count;
    const uint32_t begin = ValueBegin();
    Node& node = nodes_.emplace_back();
    node.kind = Kind::kString;
    node.sourceBegin = begin;
    node.sourceEnd = Consumed();
    lastEnd_ = node.sourceEnd;
    SetText(node, value);
    return true;
  }

  bool end_object() { return Close(); }

  bool start_array(size_t /*elements*/) { return Open(Kind::kArray); }

  bool end_array() { return Close(); }

  bool parse_error(size_t position, const std::string& /*lastToken*/, const nlohmann::json::exception& ex) {
    if (!error_) {
      // nlohmann counts the end of input as a byte read; Go's offset stops at the text's end.
      const size_t offset = std::min(position, text_.size());
      // The tokenizer also takes a NUL byte for the end of the input.
      std::string detail =
          offset > 0 && text_[offset - 1] == '\0' ? "invalid character '\\x00'" : ParseErrorDetail(ex.what());
      error_ = Error::Make<SyntaxError>(std::move(detail), offset);
    }
    return false;
  }

  std::optional<Error>& error() { return error_; }
  std::vector<Node>& nodes() { return nodes_; }
  std::string& strings() { return strings_; }
  CursorIterator Begin() { return CursorIterator(&cursor_, nullptr); }
  CursorIterator End() const { return CursorIterator(nullptr, text_.data() + text_.size()); }

 private:
  uint32_t Consumed() const { return static_cast<uint32_t>(cursor_ - text_.data()); }

  // Where the value (or key) just read starts: after the previous token, blanks, one ':' or
  // ',' and blanks again.
  uint32_t ValueBegin() const {
    uint32_t at = lastEnd_;
    while (at < text_.size() && Blank(text_[at])) {
      ++at;
    }
    if (at < text_.size() && (text_[at] == ':' || text_[at] == ',')) {
      ++at;
      while (at < text_.size() && Blank(text_[at])) {
        ++at;
      }
    }
    return at;
  }

  Node& Add(Kind kind, uint32_t begin, uint32_t end) {
    if (!open_.empty() && nodes_[open_.back()].kind == Kind::kArray) {
      ++nodes_[open_.back()].count;
    }
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.sourceBegin = begin;
    node.sourceEnd = end;
    lastEnd_ = end;
    return node;
  }

  // The tokenizer has read one byte past a number, so its end is found in the input.
  Node& AddNumber(NumberForm form) {
    const uint32_t begin = ValueBegin();
    uint32_t end = begin;
    while (end < text_.size() && NumberByte(text_[end])) {
      ++end;
    }
    Node& node = Add(Kind::kNumber, begin, end);
    node.form = form;
    return node;
  }

  // Text with escapes is kept in the string store; text without them is the input's own.
  void SetText(Node& node, const std::string& value) {
    node.textSize = static_cast<uint32_t>(value.size());
    if (node.sourceEnd - node.sourceBegin == value.size() + 2) {
      node.textInSource = true;
      node.textBegin = node.sourceBegin + 1;
      return;
    }
    node.textBegin = static_cast<uint32_t>(strings_.size());
    strings_.append(value);
  }

  bool Open(Kind kind) {
    if (open_.size() >= kMaxDepth) {
      error_ = Error::Make<SyntaxError>("exceeded max depth", Consumed());
      return false;
    }
    const uint32_t begin = Consumed() - 1;  // the '[' or '{' just read
    Add(kind, begin, begin);
    lastEnd_ = Consumed();
    open_.push_back(static_cast<uint32_t>(nodes_.size() - 1));
    return true;
  }

  bool Close() {
    Node& node = nodes_[open_.back()];
    open_.pop_back();
    node.sourceEnd = Consumed();
    node.span = static_cast<uint32_t>(nodes_.size() - (&node - nodes_.data()));
    lastEnd_ = node.sourceEnd;
    return true;
  }

  std::string_view text_;
  const char* cursor_;
  uint32_t lastEnd_ = 0;
  std::vector<Node> nodes_;
  std::vector<uint32_t> open_;
  std::string strings_;
  std::optional<Error> error_;
};

}  // namespace

Result<Document> Document::Parse(std::string_view text) {
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return Error::Make<SyntaxError>("document larger than 4 GiB", 0);
  }
  // nlohmann skips a byte order mark; Go refuses it, and so do we.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error::Make<SyntaxError>("invalid character '\xC3\xAF' looking for beginning of value", 1);
  }
  TapeBuilder builder(text);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(builder.Begin(), builder.End(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return Error::Make<SyntaxError>(ParseErrorDetail(ex.what()), 0);
  }
  if (!parsed || builder.error()) {
    if (builder.error()) {
      return std::move(*builder.error());
    }
    return Error::Make<SyntaxError>("invalid JSON", 0);
  }
  // The tokenizer takes a NUL byte after the value for the end of the input; it refuses one
  // anywhere else.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::Make<SyntaxError>("invalid character '\\x00' after top-level value", nul + 1);
  }
  Document document;
  document.source_ = text;
  document.nodes_ = std::move(builder.nodes());
  document.strings_ = std::move(builder.strings());
  return document;
}

std::string_view Value::Describe() const {
  switch (node_->kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace nerova::stdx::json

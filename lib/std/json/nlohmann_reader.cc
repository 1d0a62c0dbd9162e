#include "lib/std/json/document_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/error.h"

namespace nerova::stdx::json::internal {
namespace {

bool NumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// nlohmann quotes the token it stopped at whole ("last read: '...'", "parsing '...'"), raw
// invalid bytes included: only a bounded excerpt of it, in valid UTF-8, is kept.
std::string BoundToken(std::string detail) {
  for (const std::string_view marker : {std::string_view("last read: '"), std::string_view("parsing '")}) {
    const size_t at = detail.find(marker);
    if (at == std::string::npos) {
      continue;
    }
    const size_t open = at + marker.size();
    const size_t close = detail.rfind('\'');
    if (close == std::string::npos || close < open) {
      continue;
    }
    return detail.substr(0, open) + gofmt::Excerpt(std::string_view(detail).substr(open, close - open)) +
           detail.substr(close);
  }
  return detail;
}

// nlohmann's parse_error text without its "[json.exception...] parse error at line L, column C: "
// prefix; Go's wording for the end of input.
std::string RawParseErrorDetail(const std::string& what) {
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

std::string ParseErrorDetail(const std::string& what) { return BoundToken(RawParseErrorDetail(what)); }

// nlohmann SAX handler that appends every event to a flat list of nodes.
//
// The tokenizer reads the input as a plain pointer range and does not say where its tokens
// are, so each node's bytes are found in the input: an event arrives only once the tokenizer
// has accepted its token, so the input between the previous token and this one holds blanks
// and at most one ':' or ',', and the token itself is well formed.
class TapeBuilder {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  TapeBuilder(std::string_view text, const DecodeOptions& options) : text_(text), options_(options) {
    nodes_.reserve(ExpectedNodes(text.size(), options));
    open_.reserve(16);
  }

  bool null() {
    if (!Room()) {
      return false;
    }
    const uint32_t begin = ValueBegin();
    Add(Kind::kNull, begin, begin + 4);
    return true;
  }

  bool boolean(bool value) {
    if (!Room()) {
      return false;
    }
    const uint32_t begin = ValueBegin();
    Add(Kind::kBool, begin, begin + (value ? 4 : 5)).boolean = value;
    return true;
  }

  bool number_integer(int64_t value) {
    if (!Room()) {
      return false;
    }
    Node& node = AddNumber(NumberForm::kNegative);
    node.integer = value;
    return true;
  }

  bool number_unsigned(uint64_t value) {
    if (!Room()) {
      return false;
    }
    Node& node = AddNumber(NumberForm::kUnsigned);
    node.unsignedInteger = value;
    return true;
  }

  bool number_float(double value, const std::string& /*literal*/) {
    if (!Room()) {
      return false;
    }
    Node& node = AddNumber(NumberForm::kFloat);
    node.number = value;
    return true;
  }

  bool string(std::string& value) {
    if (!Room()) {
      return false;
    }
    const uint32_t begin = ValueBegin();
    Node& node = Add(Kind::kString, begin, begin);
    SetText(node, value);
    lastEnd_ = node.sourceEnd;
    return true;
  }

  bool binary(binary_t& /*value*/) { return false; }  // not produced by the JSON tokenizer

  bool start_object(size_t /*elements*/) { return Open(Kind::kObject); }

  bool key(std::string& value) {
    if (!Room()) {
      return false;
    }
    ++nodes_[open_.back()].count;
    const uint32_t begin = ValueBegin();
    Node& node = nodes_.emplace_back();
    node.kind = Kind::kString;
    node.sourceBegin = begin;
    SetText(node, value);
    lastEnd_ = node.sourceEnd;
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

 private:
  // Whether one more node fits the options; records the limit's error when not.
  bool Room() {
    if (nodes_.size() < options_.maxValues) {
      return true;
    }
    if (!error_) {
      error_ = TooManyValues(options_);
    }
    return false;
  }

  uint32_t SkipBlanks(uint32_t at) const {
    while (at < text_.size() && Blank(text_[at])) {
      ++at;
    }
    return at;
  }

  // Where the value (or key) just read starts: after the previous token, blanks, one ':' or
  // ',' and blanks again.
  uint32_t ValueBegin() const {
    uint32_t at = SkipBlanks(lastEnd_);
    if (at < text_.size() && (text_[at] == ':' || text_[at] == ',')) {
      at = SkipBlanks(at + 1);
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

  // A number ends at the first byte that cannot be part of its literal.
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

  // Sets the end of the string or key starting at node.sourceBegin (its opening quote) and its
  // text. Text with escapes is kept in the string store; text without them is the input's own.
  void SetText(Node& node, const std::string& value) {
    const uint32_t open = node.sourceBegin + 1;
    uint32_t at = open;
    while (text_[at] != '"' && text_[at] != '\\') {
      ++at;
    }
    node.textSize = static_cast<uint32_t>(value.size());
    if (text_[at] == '"') {
      node.sourceEnd = at + 1;
      node.textInSource = true;
      node.textBegin = open;
      return;
    }
    // Past each escape (its second byte may be a quote or a backslash) to the closing quote;
    // the tokenizer has seen it, so the loop stays inside the input.
    while (text_[at] != '"') {
      at += text_[at] == '\\' ? 2 : 1;
    }
    node.sourceEnd = at + 1;
    node.textBegin = static_cast<uint32_t>(strings_.size());
    strings_.append(value);
  }

  bool Open(Kind kind) {
    if (!Room()) {
      return false;
    }
    const uint32_t begin = ValueBegin();  // the '[' or '{' just read
    if (open_.size() >= kMaxDepth) {
      error_ = Error::Make<SyntaxError>("exceeded max depth", begin + 1);
      return false;
    }
    Add(kind, begin, begin);
    lastEnd_ = begin + 1;
    open_.push_back(static_cast<uint32_t>(nodes_.size() - 1));
    return true;
  }

  // The ']' or '}' just read follows the last element (or the opening bracket) and blanks.
  bool Close() {
    Node& node = nodes_[open_.back()];
    open_.pop_back();
    node.sourceEnd = SkipBlanks(lastEnd_) + 1;
    node.span = static_cast<uint32_t>(nodes_.size() - (&node - nodes_.data()));
    lastEnd_ = node.sourceEnd;
    return true;
  }

  std::string_view text_;
  const DecodeOptions& options_;
  uint32_t lastEnd_ = 0;
  std::vector<Node> nodes_;
  std::vector<uint32_t> open_;
  std::string strings_;
  std::optional<Error> error_;
};

}  // namespace

Result<Document> ReadWithNlohmann(std::string_view text, const DecodeOptions& options) {
  // nlohmann skips a byte order mark; Go refuses it, and so do we.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error::Make<SyntaxError>("invalid character '\xC3\xAF' looking for beginning of value", 1);
  }
  TapeBuilder builder(text, options);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                       nlohmann::json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return Error::Make<SyntaxError>(ParseErrorDetail(ex.what()), 0);
  }
  if (builder.error()) {
    return std::move(*builder.error());
  }
  if (!parsed) {
    return Error::Make<SyntaxError>("invalid JSON", 0);
  }
  // The tokenizer takes a NUL byte after the value for the end of the input; it refuses one
  // anywhere else.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::Make<SyntaxError>("invalid character '\\x00' after top-level value", nul + 1);
  }
  return MakeDocument(text, std::move(builder.nodes()), std::move(builder.strings()));
}

}  // namespace nerova::stdx::json::internal

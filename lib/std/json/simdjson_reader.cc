#include "lib/std/json/document_internal.h"

#include <simdjson.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace nerova::stdx::json::internal {
namespace {

namespace ondemand = simdjson::ondemand;

static_assert(kPadding >= simdjson::SIMDJSON_PADDING, "the padding must cover what simdjson reads past the end");

// Texts up to this size are read by the parser each thread keeps; a larger one gets a parser of
// its own, so that one large text does not leave every thread holding buffers its size.
constexpr size_t kKeptParserCapacity = size_t{1} << 20;

std::string_view TrimEnd(std::string_view token) {
  while (!token.empty() && Blank(token.back())) {
    token.remove_suffix(1);
  }
  return token;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of eight, each 0x80 where the byte of bytes at its place is zero; exact for the lowest
// zero byte (a borrow can only mark bytes above it).
uint64_t ZeroBytes(uint64_t bytes) { return (bytes - 0x0101010101010101) & ~bytes & 0x8080808080808080; }

// The first '"' or '\\' at or after text, eight bytes at a time. The input is padded, so the
// bytes read past the one found are readable.
const char* QuoteOrBackslash(const char* text) {
  for (;; text += 8) {
    uint64_t bytes = 0;
    std::memcpy(&bytes, text, sizeof(bytes));
    const uint64_t hits = ZeroBytes(bytes ^ 0x2222222222222222) | ZeroBytes(bytes ^ 0x5C5C5C5C5C5C5C5C);
    if (hits != 0) {
      return text + std::countr_zero(hits) / 8;
    }
  }
}

// Whether the eight bytes at text are all decimal digits, and their value, read at once: each
// byte's digit, then pairs, fours and the eight combined by multiplications (bytes in memory
// order, so the first is the most significant digit).
bool EightDigits(const char* text, uint64_t& value) {
  static_assert(std::endian::native == std::endian::little, "the bytes are read least significant first");
  uint64_t bytes = 0;
  std::memcpy(&bytes, text, sizeof(bytes));
  // '0'..'9' are 0x30..0x39: the high half of each byte is 3, and adding 6 keeps it 3.
  if ((bytes & 0xF0F0F0F0F0F0F0F0) != 0x3030303030303030 ||
      ((bytes + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) != 0x3030303030303030) {
    return false;
  }
  bytes -= 0x3030303030303030;
  bytes = (bytes * 10) + (bytes >> 8);  // each even byte: two digits
  bytes = (((bytes & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
           (((bytes >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
          32;
  value = static_cast<uint32_t>(bytes);
  return true;
}

// Whether text is exactly one JSON number literal; integer tells whether it has neither a
// fraction nor an exponent.
bool JsonNumber(std::string_view text, bool& integer) {
  size_t at = 0;
  const auto digits = [&] {
    const size_t start = at;
    while (at < text.size() && Digit(text[at])) {
      ++at;
    }
    return at > start;
  };
  if (at < text.size() && text[at] == '-') {
    ++at;
  }
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  integer = true;
  if (at < text.size() && text[at] == '.') {
    ++at;
    integer = false;
    if (!digits()) {
      return false;
    }
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    integer = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      ++at;
    }
    if (!digits()) {
      return false;
    }
  }
  return at == text.size();
}

enum class Walked : uint8_t { kOk, kRefused, kTooDeep, kTooMany };

// Walks a document in input order, appending one node per value and key, as the reference
// reader does. simdjson has checked the text's UTF-8 and its unescaped control bytes before
// the walk; each value is checked when it is read.
//
// Only containers carry their end in the iterator's terms; every node's bytes are found from
// simdjson's token views, which start at a value and run to the next token: a scalar ends at
// the last non-blank byte of its token, and a container at the first byte that is not blank
// after its last child (or its opening bracket).
class Walker {
 public:
  Walker(std::string_view text, const DecodeOptions& options, std::vector<Node>& nodes, std::string& strings)
      : base_(text.data()), size_(text.size()), options_(options), nodes_(nodes), strings_(strings) {}

  Walked Root(ondemand::document& document) {
    ondemand::json_type type;
    if (document.type().get(type)) {
      return Walked::kRefused;
    }
    if (type == ondemand::json_type::object || type == ondemand::json_type::array) {
      std::string_view token;
      if (document.raw_json_token().get(token)) {
        return Walked::kRefused;
      }
      if (type == ondemand::json_type::object) {
        ondemand::object object;
        return document.get_object().get(object) ? Walked::kRefused : Object(object, Offset(token), 1);
      }
      ondemand::array array;
      return document.get_array().get(array) ? Walked::kRefused : Array(array, Offset(token), 1);
    }
    std::string_view token;
    if (document.raw_json_token().get(token)) {
      return Walked::kRefused;
    }
    // A scalar's token runs to the next token, so only blanks follow it when it runs to the end.
    rootScalar_ = true;
    if (Offset(token) + token.size() != size_) {
      return Walked::kRefused;
    }
    return Scalar(document, type, TrimEnd(token));
  }

  bool RootIsScalar() const { return rootScalar_; }

 private:
  uint32_t Offset(std::string_view token) const { return static_cast<uint32_t>(token.data() - base_); }

  uint32_t SkipBlanks(uint32_t at) const {
    while (at < size_ && Blank(base_[at])) {
      ++at;
    }
    return at;
  }

  bool Room() const { return nodes_.size() < options_.maxValues; }

  Node& Add(Kind kind, uint32_t begin, uint32_t end) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.sourceBegin = begin;
    node.sourceEnd = end;
    return node;
  }

  Walked Value(ondemand::value& value, size_t depth) {
    ondemand::json_type type;
    if (value.type().get(type)) {
      return Walked::kRefused;
    }
    const std::string_view token = value.raw_json_token();
    switch (type) {
      case ondemand::json_type::object: {
        ondemand::object object;
        return value.get_object().get(object) ? Walked::kRefused : Object(object, Offset(token), depth + 1);
      }
      case ondemand::json_type::array: {
        ondemand::array array;
        return value.get_array().get(array) ? Walked::kRefused : Array(array, Offset(token), depth + 1);
      }
      case ondemand::json_type::number:
      case ondemand::json_type::string:
      case ondemand::json_type::boolean:
      case ondemand::json_type::null:
        break;
    }
    return Scalar(value, type, TrimEnd(token));
  }

  Walked Object(ondemand::object& object, uint32_t begin, size_t depth) {
    const size_t at = nodes_.size();
    if (const Walked opened = Open(Kind::kObject, begin, depth); opened != Walked::kOk) {
      return opened;
    }
    uint32_t count = 0;
    uint32_t lastEnd = begin + 1;
    for (auto member : object) {
      ondemand::field field;
      if (std::move(member).get(field)) {
        return Walked::kRefused;
      }
      if (const Walked key = Key(field); key != Walked::kOk) {
        return key;
      }
      const size_t valueAt = nodes_.size();
      if (const Walked walked = Value(field.value(), depth); walked != Walked::kOk) {
        return walked;
      }
      lastEnd = nodes_[valueAt].sourceEnd;
      ++count;
    }
    return Close(at, count, lastEnd, '}');
  }

  Walked Array(ondemand::array& array, uint32_t begin, size_t depth) {
    const size_t at = nodes_.size();
    if (const Walked opened = Open(Kind::kArray, begin, depth); opened != Walked::kOk) {
      return opened;
    }
    uint32_t count = 0;
    uint32_t lastEnd = begin + 1;
    for (auto element : array) {
      ondemand::value value;
      if (std::move(element).get(value)) {
        return Walked::kRefused;
      }
      const size_t valueAt = nodes_.size();
      if (const Walked walked = Value(value, depth); walked != Walked::kOk) {
        return walked;
      }
      lastEnd = nodes_[valueAt].sourceEnd;
      ++count;
    }
    return Close(at, count, lastEnd, ']');
  }

  // Adds the node of a container at depth, unless the walk must stop there.
  Walked Open(Kind kind, uint32_t begin, size_t depth) {
    if (depth > kFastWalkDepth) {
      return Walked::kTooDeep;
    }
    if (!Room()) {
      return Walked::kTooMany;
    }
    Add(kind, begin, 0);
    return Walked::kOk;
  }

  Walked Close(size_t at, uint32_t count, uint32_t lastEnd, char bracket) {
    const uint32_t close = SkipBlanks(lastEnd);
    if (close >= size_ || base_[close] != bracket) {
      return Walked::kRefused;
    }
    Node& node = nodes_[at];
    node.count = count;
    node.sourceEnd = close + 1;
    node.span = static_cast<uint32_t>(nodes_.size() - at);
    return Walked::kOk;
  }

  // The key's text, in the input unless it has escapes. simdjson gives where the key's text
  // starts; it ends at the first quote that is not escaped.
  Walked Key(ondemand::field& field) {
    if (!Room()) {
      return Walked::kTooMany;
    }
    const char* open = field.key().raw();
    const char* at = QuoteOrBackslash(open);
    const bool escaped = *at == '\\';
    while (*at != '"') {
      if (*at == '\\') {
        ++at;
      }
      ++at;
    }
    const auto begin = static_cast<uint32_t>(open - base_ - 1);
    const auto end = static_cast<uint32_t>(at - base_ + 1);
    if (!escaped) {
      Node& node = Add(Kind::kString, begin, end);
      node.textInSource = true;
      node.textBegin = begin + 1;
      node.textSize = end - begin - 2;
      return Walked::kOk;
    }
    std::string_view text;
    if (field.unescaped_key().get(text)) {
      return Walked::kRefused;
    }
    Node& node = Add(Kind::kString, begin, end);
    node.textBegin = static_cast<uint32_t>(strings_.size());
    node.textSize = static_cast<uint32_t>(text.size());
    strings_.append(text);
    return Walked::kOk;
  }

  // A number, string or literal read from source (a value, or a document whose root it is);
  // token is its literal.
  template <class Source>
  Walked Scalar(Source& source, ondemand::json_type type, std::string_view token) {
    if (!Room()) {
      return Walked::kTooMany;
    }
    const uint32_t begin = Offset(token);
    const auto end = static_cast<uint32_t>(begin + token.size());
    switch (type) {
      case ondemand::json_type::string:
        return String(source, token, begin, end);
      case ondemand::json_type::number:
        return Number(token, begin, end);
      case ondemand::json_type::boolean: {
        bool value = false;
        if (source.get_bool().get(value) || token.size() != (value ? 4u : 5u)) {
          return Walked::kRefused;
        }
        Add(Kind::kBool, begin, end).boolean = value;
        return Walked::kOk;
      }
      case ondemand::json_type::null: {
        bool null = false;
        if (source.is_null().get(null) || !null || token.size() != 4) {
          return Walked::kRefused;
        }
        Add(Kind::kNull, begin, end);
        return Walked::kOk;
      }
      case ondemand::json_type::object:
      case ondemand::json_type::array:
        break;
    }
    return Walked::kRefused;
  }

  template <class Source>
  Walked String(Source& source, std::string_view token, uint32_t begin, uint32_t end) {
    if (token.size() < 2 || token.back() != '"') {
      return Walked::kRefused;
    }
    const std::string_view inner = token.substr(1, token.size() - 2);
    if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) {
      ondemand::raw_json_string raw;
      if (source.get_raw_json_string().get(raw)) {
        return Walked::kRefused;
      }
      Node& node = Add(Kind::kString, begin, end);
      node.textInSource = true;
      node.textBegin = begin + 1;
      node.textSize = static_cast<uint32_t>(inner.size());
      return Walked::kOk;
    }
    std::string_view text;
    if (source.get_string().get(text)) {
      return Walked::kRefused;
    }
    Node& node = Add(Kind::kString, begin, end);
    node.textBegin = static_cast<uint32_t>(strings_.size());
    node.textSize = static_cast<uint32_t>(text.size());
    strings_.append(text);
    return Walked::kOk;
  }

  // Integer literals in range for int64 (with '-') or uint64 (without) keep their integer;
  // every other number is read as a float64. The literal is checked and converted here:
  // simdjson's own conversion misreads some long fractions. Literals beyond float64's range,
  // and those so small they round to zero, are left to the reference reader.
  Walked Number(std::string_view token, uint32_t begin, uint32_t end) {
    if (ShortInteger(token, begin, end)) {
      return Walked::kOk;
    }
    bool integer = false;
    if (!JsonNumber(token, integer)) {
      return Walked::kRefused;
    }
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (integer && token.front() == '-') {
      int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        Node& node = Add(Kind::kNumber, begin, end);
        node.form = NumberForm::kNegative;
        node.integer = value;
        return Walked::kOk;
      }
    } else if (integer) {
      uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        Node& node = Add(Kind::kNumber, begin, end);
        node.form = NumberForm::kUnsigned;
        node.unsignedInteger = value;
        return Walked::kOk;
      }
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec != std::errc()) {
      return Walked::kRefused;
    }
    Node& node = Add(Kind::kNumber, begin, end);
    node.form = NumberForm::kFloat;
    node.number = value;
    return Walked::kOk;
  }

  // Most stored numbers are integers (ordinals, ports, orders, sequence numbers): read in one
  // pass, eight digits at a time. 19 digits never overflow uint64; a literal with a leading zero,
  // anything but digits, more digits or a negative one beyond int64 is left to the general
  // reading above (which also refuses "01").
  bool ShortInteger(std::string_view token, uint32_t begin, uint32_t end) {
    const bool negative = token.front() == '-';
    const std::string_view digits = token.substr(negative ? 1 : 0);
    if (digits.empty() || digits.size() > 19 || (digits.front() == '0' && digits.size() > 1)) {
      return false;
    }
    uint64_t value = 0;
    size_t at = 0;
    for (; at + 8 <= digits.size(); at += 8) {
      uint64_t eight = 0;
      if (!EightDigits(digits.data() + at, eight)) {
        return false;
      }
      value = value * 100000000 + eight;
    }
    for (; at < digits.size(); ++at) {
      if (!Digit(digits[at])) {
        return false;
      }
      value = value * 10 + static_cast<uint64_t>(digits[at] - '0');
    }
    constexpr uint64_t kMostNegative = uint64_t{1} << 63;
    if (negative && value > kMostNegative) {
      return false;
    }
    Node& node = Add(Kind::kNumber, begin, end);
    if (negative) {
      node.form = NumberForm::kNegative;
      node.integer = static_cast<int64_t>(0 - value);  // two's complement: -2^63 included
    } else {
      node.form = NumberForm::kUnsigned;
      node.unsignedInteger = value;
    }
    return true;
  }

  const char* base_;
  size_t size_;
  const DecodeOptions& options_;
  std::vector<Node>& nodes_;
  std::string& strings_;
  bool rootScalar_ = false;
};

Walked Walk(ondemand::parser& parser, std::string_view bytes, const DecodeOptions& options,
            std::vector<Node>& nodes, std::string& strings) {
  ondemand::document document;
  if (parser.iterate(bytes.data(), bytes.size(), bytes.size() + kPadding).get(document)) {
    return Walked::kRefused;
  }
  Walker walker(bytes, options, nodes, strings);
  const Walked walked = walker.Root(document);
  // Only blanks may follow a container: the iterator is then past the last token.
  const char* next = nullptr;
  if (walked == Walked::kOk && !walker.RootIsScalar() &&
      document.current_location().get(next) != simdjson::OUT_OF_BOUNDS) {
    return Walked::kRefused;
  }
  return walked;
}

}  // namespace

FastRead ReadWithSimdjson(std::string_view text, const char* bytes, const DecodeOptions& options) {
  FastRead read;
  // simdjson would skip a byte order mark, which Go refuses.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return read;
  }
  std::vector<Node> nodes;
  nodes.reserve(ExpectedNodes(text.size(), options));
  std::string strings;
  Walked walked = Walked::kRefused;
  if (text.size() <= kKeptParserCapacity) {
    thread_local ondemand::parser kept;
    walked = Walk(kept, {bytes, text.size()}, options, nodes, strings);
  } else {
    ondemand::parser own;
    walked = Walk(own, {bytes, text.size()}, options, nodes, strings);
  }
  switch (walked) {
    case Walked::kOk:
      read.document = MakeDocument(text, std::move(nodes), std::move(strings));
      break;
    case Walked::kTooMany:
      read.error = TooManyValues(options);
      break;
    case Walked::kTooDeep:
      read.tooDeep = true;
      break;
    case Walked::kRefused:
      break;
  }
  return read;
}

}  // namespace nerova::stdx::json::internal

#include "lib/std/json/document_internal.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace nerova::stdx::json::internal {
namespace {

static_assert(kPadding >= simdjson::SIMDJSON_PADDING, "the padding must cover what simdjson reads past the end");

// Texts up to this size are indexed by the index each thread keeps; a larger one gets an index
// of its own, so that one large text does not leave every thread holding buffers its size.
constexpr size_t kKeptParserCapacity = size_t{1} << 20;
// The smallest text size an index is made for; a thread's index then grows by doubling, up to
// kKeptParserCapacity, and one of its own fits its text.
constexpr size_t kFirstIndexCapacity = size_t{64} << 10;
// The walk keeps its own depth: the index's nesting bound is never used.
constexpr size_t kIndexDepth = 1;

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

// Walks a document in input order over simdjson's structural index, appending one node per
// value and key, as the reference reader does. Indexing has checked the text's UTF-8, its
// unescaped control bytes and that every string is closed; the walk checks the grammar and
// each value as it reads it.
//
// The index holds the position of every bracket, brace, colon and comma outside strings and
// of the first byte of every other token (a string's opening quote, a number, a literal), in
// input order. A token other than a bracket or separator runs to the next indexed position:
// its literal is that run less the blanks at its end, and bytes that would start another token
// right after a scalar (as in `1"a"` or `true1`) stay inside its run, so the scalar's check
// refuses them.
class Walker {
 public:
  Walker(std::string_view text, const simdjson::internal::dom_parser_implementation& index,
         const DecodeOptions& options, std::vector<Node>& nodes, std::string& strings)
      : base_(text.data()),
        size_(text.size()),
        index_(index),
        positions_(index.structural_indexes.get()),
        count_(index.n_structural_indexes),
        options_(options),
        nodes_(nodes),
        strings_(strings) {}

  // The whole text: one value, then nothing but blanks.
  Walked Root() {
    const Walked walked = Value(0);
    if (walked == Walked::kOk && next_ != count_) {
      return Walked::kRefused;
    }
    return walked;
  }

 private:
  // The position of the next token, which the walk then passes; false at the end of the text.
  bool Take(uint32_t& position) {
    if (next_ >= count_) {
      return false;
    }
    position = positions_[next_++];
    return true;
  }

  // Whether the next token is c, passing it when it is.
  bool TakeIf(char c, uint32_t& position) {
    if (next_ < count_ && base_[positions_[next_]] == c) {
      position = positions_[next_++];
      return true;
    }
    return false;
  }
  bool TakeIf(char c) {
    uint32_t position = 0;
    return TakeIf(c, position);
  }

  // The end of the literal of the token that starts at begin, the one just taken: the next
  // indexed position (or the text's end), less the blanks before it.
  uint32_t TokenEnd(uint32_t begin) const {
    uint32_t end = next_ < count_ ? positions_[next_] : static_cast<uint32_t>(size_);
    while (end > begin && Blank(base_[end - 1])) {
      --end;
    }
    return end;
  }

  bool Room() const { return nodes_.size() < options_.maxValues; }

  Node& Add(Kind kind, uint32_t begin, uint32_t end) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.sourceBegin = begin;
    node.sourceEnd = end;
    return node;
  }

  Walked Value(size_t depth) {
    uint32_t begin = 0;
    if (!Take(begin)) {
      return Walked::kRefused;
    }
    switch (base_[begin]) {
      case '{':
        return Object(begin, depth + 1);
      case '[':
        return Array(begin, depth + 1);
      case '"':
        return Room() ? String(begin, TokenEnd(begin)) : Walked::kTooMany;
      case 't':
        return Literal(begin, "true", Kind::kBool, true);
      case 'f':
        return Literal(begin, "false", Kind::kBool, false);
      case 'n':
        return Literal(begin, "null", Kind::kNull, false);
      default:
        if (base_[begin] == '-' || Digit(base_[begin])) {
          return Room() ? Number(begin, TokenEnd(begin)) : Walked::kTooMany;
        }
        return Walked::kRefused;
    }
  }

  Walked Object(uint32_t begin, size_t depth) {
    const size_t at = nodes_.size();
    if (const Walked opened = Open(Kind::kObject, begin, depth); opened != Walked::kOk) {
      return opened;
    }
    uint32_t count = 0;
    uint32_t close = 0;
    if (!TakeIf('}', close)) {
      for (;;) {
        if (const Walked key = Key(); key != Walked::kOk) {
          return key;
        }
        if (!TakeIf(':')) {
          return Walked::kRefused;
        }
        if (const Walked walked = Value(depth); walked != Walked::kOk) {
          return walked;
        }
        ++count;
        if (TakeIf(',')) {
          continue;
        }
        if (TakeIf('}', close)) {
          break;
        }
        return Walked::kRefused;
      }
    }
    Close(at, count, close);
    return Walked::kOk;
  }

  Walked Array(uint32_t begin, size_t depth) {
    const size_t at = nodes_.size();
    if (const Walked opened = Open(Kind::kArray, begin, depth); opened != Walked::kOk) {
      return opened;
    }
    uint32_t count = 0;
    uint32_t close = 0;
    if (!TakeIf(']', close)) {
      for (;;) {
        if (const Walked walked = Value(depth); walked != Walked::kOk) {
          return walked;
        }
        ++count;
        if (TakeIf(',')) {
          continue;
        }
        if (TakeIf(']', close)) {
          break;
        }
        return Walked::kRefused;
      }
    }
    Close(at, count, close);
    return Walked::kOk;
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

  void Close(size_t at, uint32_t count, uint32_t close) {
    Node& node = nodes_[at];
    node.count = count;
    node.sourceEnd = close + 1;
    node.span = static_cast<uint32_t>(nodes_.size() - at);
  }

  // An object's key: a string, in the input unless it has escapes. Its text ends at the first
  // quote, unless a backslash comes first.
  Walked Key() {
    uint32_t begin = 0;
    if (!Take(begin)) {
      return Walked::kRefused;
    }
    if (base_[begin] != '"') {
      return Walked::kRefused;
    }
    if (!Room()) {
      return Walked::kTooMany;
    }
    const uint32_t end = TokenEnd(begin);
    const char* first = QuoteOrBackslash(base_ + begin + 1);
    if (*first == '"') {
      if (first != base_ + end - 1) {
        return Walked::kRefused;
      }
      Node& node = Add(Kind::kString, begin, end);
      node.textInSource = true;
      node.textBegin = begin + 1;
      node.textSize = end - begin - 2;
      return Walked::kOk;
    }
    return Unescaped(begin, end);
  }

  // A string value whose literal runs from begin to end.
  Walked String(uint32_t begin, uint32_t end) {
    if (end - begin < 2 || base_[end - 1] != '"') {
      return Walked::kRefused;
    }
    if (std::memchr(base_ + begin + 1, '\\', end - begin - 2) == nullptr) {
      Node& node = Add(Kind::kString, begin, end);
      node.textInSource = true;
      node.textBegin = begin + 1;
      node.textSize = end - begin - 2;
      return Walked::kOk;
    }
    return Unescaped(begin, end);
  }

  // A string or key with escapes, its literal running from begin to end: its text, unescaped
  // into the string store, must end at the literal's last quote.
  Walked Unescaped(uint32_t begin, uint32_t end) {
    if (end - begin < 2 || base_[end - 1] != '"') {
      return Walked::kRefused;
    }
    const size_t stored = strings_.size();
    // The unescaping writes in blocks: room for the literal's bytes and a block more.
    strings_.resize(stored + (end - begin) + simdjson::SIMDJSON_PADDING);
    auto* out = reinterpret_cast<uint8_t*>(strings_.data() + stored);
    const uint8_t* written = index_.parse_string(reinterpret_cast<const uint8_t*>(base_ + begin + 1), out);
    if (written == nullptr) {
      return Walked::kRefused;
    }
    const auto size = static_cast<uint32_t>(written - out);
    strings_.resize(stored + size);
    Node& node = Add(Kind::kString, begin, end);
    node.textBegin = static_cast<uint32_t>(stored);
    node.textSize = size;
    return Walked::kOk;
  }

  // true, false or null: the token's literal is exactly the word.
  Walked Literal(uint32_t begin, std::string_view word, Kind kind, bool value) {
    if (!Room()) {
      return Walked::kTooMany;
    }
    const uint32_t end = TokenEnd(begin);
    if (std::string_view(base_ + begin, end - begin) != word) {
      return Walked::kRefused;
    }
    Add(kind, begin, end).boolean = value;
    return Walked::kOk;
  }

  // Integer literals in range for int64 (with '-') or uint64 (without) keep their integer;
  // every other number is read as a float64. The literal is checked and converted here:
  // simdjson's own conversion misreads some long fractions. Literals beyond float64's range,
  // and those so small they round to zero, are left to the reference reader.
  Walked Number(uint32_t begin, uint32_t end) {
    const std::string_view token(base_ + begin, end - begin);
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
  const simdjson::internal::dom_parser_implementation& index_;
  const uint32_t* positions_;
  uint32_t count_;
  uint32_t next_ = 0;
  const DecodeOptions& options_;
  std::vector<Node>& nodes_;
  std::string& strings_;
};

// Indexes bytes with index (made, or grown, when it is smaller than the text) and walks it.
Walked Walk(std::unique_ptr<simdjson::internal::dom_parser_implementation>& index, std::string_view bytes,
            const DecodeOptions& options, std::vector<Node>& nodes, std::string& strings) {
  if (index == nullptr || index->capacity() < bytes.size()) {
    const size_t doubled = index == nullptr ? 0 : std::min(2 * index->capacity(), kKeptParserCapacity);
    std::unique_ptr<simdjson::internal::dom_parser_implementation> grown;
    if (simdjson::get_active_implementation()->create_dom_parser_implementation(
            std::max({bytes.size(), kFirstIndexCapacity, doubled}), kIndexDepth, grown) != simdjson::SUCCESS) {
      return Walked::kRefused;
    }
    index = std::move(grown);
  }
  if (index->stage1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), simdjson::stage1_mode::regular) !=
      simdjson::SUCCESS) {
    return Walked::kRefused;
  }
  return Walker(bytes, *index, options, nodes, strings).Root();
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
    thread_local std::unique_ptr<simdjson::internal::dom_parser_implementation> kept;
    walked = Walk(kept, {bytes, text.size()}, options, nodes, strings);
  } else {
    std::unique_ptr<simdjson::internal::dom_parser_implementation> own;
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

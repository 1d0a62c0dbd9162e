#include "lib/std/json/go_syntax.h"

#include "lib/std/gofmt/quote.h"

#include <absl/strings/ascii.h>

#include <vector>

namespace nerova::stdx::json {
namespace {

// Go's decoder refuses a container nested deeper than this.
constexpr size_t kMaxDepth = 10000;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte as Go's messages show it: quoted in single quotes, escaped as Go quotes the rune of
// that byte's value.
std::string QuoteByte(unsigned char c) {
  if (c == '\'') {
    return "'\\''";
  }
  if (c == '"') {
    return "'\"'";
  }
  std::string rune;
  if (c < 0x80) {
    rune.push_back(static_cast<char>(c));
  } else {
    rune.push_back(static_cast<char>(0xc0 | (c >> 6)));
    rune.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  const std::string quoted = stdx::gofmt::Quote(rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

enum class Context { kObjectKey, kObjectValue, kArray };

// A recursive-descent check with an explicit stack; each fault names the byte and the place
// as Go's scanner words it.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  std::optional<std::string> Run() {
    SkipBlanks();
    if (!Value()) {
      return fault_;
    }
    SkipBlanks();
    if (at_ < text_.size()) {
      Invalid(text_[at_], "after top-level value");
      return fault_;
    }
    return std::nullopt;
  }

 private:
  // Parses one value, containers iteratively.
  bool Value() {
    std::vector<Context> stack;
    while (true) {
      // A value begins here.
      if (at_ >= text_.size()) {
        return Eof();
      }
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) {
          return Invalid(c, "exceeded max depth");
        }
        ++at_;
        SkipBlanks();
        if (at_ >= text_.size()) {
          return Eof();
        }
        if (c == '{') {
          if (text_[at_] == '}') {
            ++at_;
          } else {
            if (!Key()) {
              return false;
            }
            stack.push_back(Context::kObjectValue);
            continue;
          }
        } else if (text_[at_] == ']') {
          ++at_;
        } else {
          stack.push_back(Context::kArray);
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // A value ended: close containers as far as the text says.
      while (true) {
        if (stack.empty()) {
          return true;
        }
        SkipBlanks();
        if (at_ >= text_.size()) {
          return Eof();
        }
        const char next = text_[at_];
        const bool object = stack.back() == Context::kObjectValue;
        if (next == ',') {
          ++at_;
          SkipBlanks();
          if (object && !Key()) {
            return false;
          }
          break;
        }
        if ((object && next == '}') || (!object && next == ']')) {
          ++at_;
          stack.pop_back();
          continue;
        }
        return Invalid(next, object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // An object key and its colon, leaving at_ on the value (blanks skipped).
  bool Key() {
    if (at_ >= text_.size()) {
      return Eof();
    }
    if (text_[at_] != '"') {
      return Invalid(text_[at_], "looking for beginning of object key string");
    }
    if (!String()) {
      return false;
    }
    SkipBlanks();
    if (at_ >= text_.size()) {
      return Eof();
    }
    if (text_[at_] != ':') {
      return Invalid(text_[at_], "after object key");
    }
    ++at_;
    SkipBlanks();
    return true;
  }

  bool Scalar() {
    const char c = text_[at_];
    if (c == '"') {
      return String();
    }
    if (c == '-' || absl::ascii_isdigit(c)) {
      return Number();
    }
    if (c == 't') {
      return Literal("true");
    }
    if (c == 'f') {
      return Literal("false");
    }
    if (c == 'n') {
      return Literal("null");
    }
    return Invalid(c, "looking for beginning of value");
  }

  bool String() {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) {
        return Invalid(static_cast<char>(c), "in string literal");
      }
      if (c != '\\') {
        ++at_;
        continue;
      }
      ++at_;
      // At the end of the text Go's scanner sees a blank, which no escape accepts.
      const char escape = at_ < text_.size() ? text_[at_] : ' ';
      if (escape == 'u') {
        ++at_;
        for (int i = 0; i < 4; ++i, ++at_) {
          const char digit = at_ < text_.size() ? text_[at_] : ' ';
          if (!absl::ascii_isxdigit(static_cast<unsigned char>(digit))) {
            return Invalid(digit, "in \\u hexadecimal character escape");
          }
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
        return Invalid(escape, "in string escape code");
      }
      ++at_;
    }
    return Eof();
  }

  // A number; what follows it is checked by the caller's context. At the end of the text a
  // number that needs more digits reports the blank Go feeds its scanner there.
  bool Number() {
    auto need = [&](bool (*ok)(unsigned char), std::string_view where) {
      const char c = at_ < text_.size() ? text_[at_] : ' ';
      if (!ok(c)) {
        return Invalid(c, where);
      }
      return true;
    };
    if (text_[at_] == '-') {
      ++at_;
      if (!need(absl::ascii_isdigit, "in numeric literal")) {
        return false;
      }
    }
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && absl::ascii_isdigit(text_[at_])) {
        ++at_;
      }
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!need(absl::ascii_isdigit, "after decimal point in numeric literal")) {
        return false;
      }
      while (at_ < text_.size() && absl::ascii_isdigit(text_[at_])) {
        ++at_;
      }
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
        ++at_;
      }
      if (!need(absl::ascii_isdigit, "in exponent of numeric literal")) {
        return false;
      }
      while (at_ < text_.size() && absl::ascii_isdigit(text_[at_])) {
        ++at_;
      }
    }
    return true;
  }

  bool Literal(std::string_view word) {
    ++at_;
    for (size_t i = 1; i < word.size(); ++i, ++at_) {
      // At the end of the text Go's scanner sees a blank.
      const char c = at_ < text_.size() ? text_[at_] : ' ';
      if (c != word[i]) {
        return Invalid(c, "in literal " + std::string(word) + " (expecting " + QuoteByte(word[i]) + ")");
      }
    }
    return true;
  }

  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_])) {
      ++at_;
    }
  }

  bool Invalid(char c, std::string_view where) {
    fault_ = "invalid character " + QuoteByte(static_cast<unsigned char>(c)) + " " + std::string(where);
    return false;
  }

  bool Eof() {
    fault_ = "unexpected end of JSON input";
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string fault_;
};

}  // namespace

std::optional<std::string> JsonSyntaxFault(std::string_view text) { return Checker(text).Run(); }

}  // namespace nerova::stdx::json

/*
 * Splits template text into a flat list of items for the parser, switching between plain text and
 * the actions held in double braces. Run drives it: LexText takes text up to the next left
 * delimiter, LexAfterLeftDelim takes the comment or action found there, and the two repeat until
 * one returns false. The offsets start_ and pos_ bound the item being read; Emit closes it and
 * moves start_ up. Fail appends an error item and its false result stops the run, so the list ends
 * with an EOF item or an error item.
 */
#include "platform/gotemplate/parse_internal.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"

#include <algorithm>

namespace nerova::platform::gotemplate::internal {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up count as letters, so a UTF-8 name passes byte by byte without being decoded.
// The cast is needed because plain char may be signed, which would make those bytes negative.
bool IsAlphaNumeric(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80;
}

// The space is part of the marker: "{{- 3}}" trims, while in "{{-3}}" the minus belongs to the
// number.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-'; }

// n can reach s.size(), so text made of whitespace alone is trimmed away whole.
size_t RightTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpace(s[s.size() - 1 - n])) {
    ++n;
  }
  return n;
}

size_t LeftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpace(s[n])) {
    ++n;
  }
  return n;
}

// kError doubles as the answer for a word that is not a keyword, and LexIdentifier tests for it.
// The match is exact, so "ends" stays an identifier.
ItemType Keyword(std::string_view word) {
  static const std::pair<std::string_view, ItemType> kKeywords[] = {
      {".", ItemType::kDot},          {"block", ItemType::kBlock},   {"break", ItemType::kBreak},
      {"continue", ItemType::kContinue}, {"define", ItemType::kDefine}, {"else", ItemType::kElse},
      {"end", ItemType::kEnd},        {"if", ItemType::kIf},         {"range", ItemType::kRange},
      {"nil", ItemType::kNil},        {"template", ItemType::kTemplate}, {"with", ItemType::kWith},
  };
  for (const auto& [name, type] : kKeywords) {
    if (name == word) {
      return type;
    }
  }
  return ItemType::kError;
}

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  std::vector<Item> Run() {
    while (true) {
      if (!LexText()) {
        break;
      }
      if (!LexAfterLeftDelim()) {
        break;
      }
    }
    return std::move(items_);
  }

 private:
  // The '\0' given at the end of input looks the same as a NUL byte in the text, so code that must
  // tell them apart also asks AtEnd.
  char Peek() const { return pos_ < input_.size() ? input_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ >= input_.size(); }

  int LineAt(size_t pos) {
    while (lineScan_ < pos && lineScan_ < input_.size()) {
      if (input_[lineScan_] == '\n') {
        ++line_;
      }
      ++lineScan_;
    }
    return line_;
  }

  // The line is taken at start_, so a raw string spread over three lines reports the line it opens
  // on.
  void Emit(ItemType type) {
    Item item;
    item.type = type;
    item.pos = start_;
    item.val = input_.substr(start_, pos_ - start_);
    item.line = LineAt(start_);
    items_.push_back(std::move(item));
    start_ = pos_;
  }

  // The error is placed at start_, so an unterminated string is reported where it opens. The false
  // result lets callers write "return Fail(...)".
  bool Fail(std::string message) {
    Item item;
    item.type = ItemType::kError;
    item.pos = start_;
    item.line = LineAt(start_);
    item.message = std::move(message);
    items_.push_back(std::move(item));
    return false;
  }

  // Text up to the next left delimiter; false at the end of input.
  bool LexText() {
    const size_t at = input_.find(kLeftDelim, pos_);
    if (at == std::string_view::npos) {
      pos_ = input_.size();
      // Text of length zero gives no item, so an empty template yields the EOF item alone.
      if (pos_ > start_) {
        Emit(ItemType::kText);
      }
      start_ = pos_;
      Emit(ItemType::kEOF);
      return false;
    }
    // In "a  {{- .X}}" the delimiter is at 3 and trim becomes 2, so the text item ends at 1 and
    // holds just "a".
    size_t trim = 0;
    if (HasLeftTrimMarker(input_.substr(at + kLeftDelim.size()))) {
      trim = RightTrimLength(input_.substr(start_, at - start_));
    }
    pos_ = at - trim;
    if (pos_ > start_) {
      Emit(ItemType::kText);
    }
    // Both offsets jump to the delimiter; otherwise the trimmed whitespace would become part of
    // the left delimiter item.
    pos_ = at;
    start_ = pos_;
    return true;
  }

  // At a left delimiter: a comment or an action.
  bool LexAfterLeftDelim() {
    pos_ += kLeftDelim.size();
    const bool trim = HasLeftTrimMarker(input_.substr(pos_));
    const size_t afterMarker = trim ? 2 : 0;
    if (input_.substr(pos_ + afterMarker).starts_with("/*")) {
      pos_ += afterMarker;
      start_ = pos_;
      return LexComment();
    }
    // Emitted before the marker is skipped, so the item holds just the two braces.
    Emit(ItemType::kLeftDelim);
    pos_ += afterMarker;
    start_ = pos_;
    parenDepth_ = 0;
    return LexInsideAction();
  }

  bool LexComment() {
    pos_ += 2;
    const size_t end = input_.find("*/", pos_);
    if (end == std::string_view::npos) {
      return Fail("unclosed comment");
    }
    pos_ = end + 2;
    bool trim = false;
    if (!AtRightDelim(trim)) {
      return Fail("comment ends before closing delimiter");
    }
    if (trim) {
      pos_ += 2;
    }
    pos_ += kRightDelim.size();
    if (trim) {
      pos_ += LeftTrimLength(input_.substr(pos_));
    }
    start_ = pos_;
    return true;
  }

  // Looks ahead without moving pos_, and sets trim on either outcome. The marked form is a
  // whitespace byte, a minus and the braces.
  bool AtRightDelim(bool& trim) {
    const std::string_view rest = input_.substr(pos_);
    if (HasRightTrimMarker(rest) && rest.substr(2).starts_with(kRightDelim)) {
      trim = true;
      return true;
    }
    trim = false;
    return rest.starts_with(kRightDelim);
  }

  // The marker is skipped before the item is emitted and the whitespace after the braces is
  // dropped afterwards. start_ has to follow pos_ both times, or the skipped bytes would join the
  // next item.
  void LexRightDelim(bool trim) {
    if (trim) {
      pos_ += 2;
      start_ = pos_;
    }
    pos_ += kRightDelim.size();
    Emit(ItemType::kRightDelim);
    if (trim) {
      pos_ += LeftTrimLength(input_.substr(pos_));
      start_ = pos_;
    }
  }

  // Tells whether a name may end at pos_. Since ':' is listed, "$x:=1" splits without spaces,
  // while "$x+1" is rejected as a bad character.
  bool AtTerminator() {
    const char c = Peek();
    if (AtEnd() || IsSpace(c)) {
      return true;
    }
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        break;
    }
    return input_.substr(pos_).starts_with(kRightDelim);
  }

  // Multi-byte runes count as letters (IsAlphaNumeric), so the offending rune is ASCII.
  bool BadCharacter() {
    return Fail(stdx::gofmt::Sprintf("bad character %#U", static_cast<int64_t>(static_cast<unsigned char>(Peek()))));
  }

  // Inside an action, up to and including its right delimiter.
  bool LexInsideAction() {
    while (true) {
      bool trim = false;
      // This test has to come before the one for whitespace. LexSpace hands a single space in
      // front of "-}}" back without moving, and the loop gets past it only here.
      if (AtRightDelim(trim)) {
        if (parenDepth_ != 0) {
          return Fail("unclosed left paren");
        }
        LexRightDelim(trim);
        return true;
      }
      if (AtEnd()) {
        return Fail("unclosed action");
      }
      const char c = input_[pos_];
      if (IsSpace(c)) {
        LexSpace();
        continue;
      }
      // The character is consumed up front; branches whose helper wants to see it again step back
      // by one.
      ++pos_;
      bool ok = true;
      switch (c) {
        case '=':
          Emit(ItemType::kAssign);
          break;
        case ':':
          if (Peek() != '=') {
            return Fail("expected :=");
          }
          ++pos_;
          Emit(ItemType::kDeclare);
          break;
        case '|':
          Emit(ItemType::kPipe);
          break;
        case '"':
          ok = LexQuote();
          break;
        case '`':
          ok = LexRawQuote();
          break;
        case '$':
          ok = LexFieldOrVariable(ItemType::kVariable);
          break;
        case '\'':
          ok = LexChar();
          break;
        case '(':
          Emit(ItemType::kLeftParen);
          ++parenDepth_;
          break;
        case ')':
          Emit(ItemType::kRightParen);
          --parenDepth_;
          // The ')' item is already in the list at this point, ahead of the error item.
          if (parenDepth_ < 0) {
            return Fail("unexpected right paren U+0029 ')'");
          }
          break;
        default:
          // A dot before a digit starts a number such as .5; otherwise it starts a field or stands
          // alone as the dot.
          if (c == '.' && !(Peek() >= '0' && Peek() <= '9')) {
            ok = LexFieldOrVariable(ItemType::kField);
          } else if (c == '.' || c == '+' || c == '-' || (c >= '0' && c <= '9')) {
            --pos_;
            ok = LexNumber();
          } else if (IsAlphaNumeric(c)) {
            --pos_;
            ok = LexIdentifier();
          } else if (c > ' ' && c < 0x7f) {
            // Other printable ASCII passes as a one-character item. The parser takes the comma
            // between range variables this way and rejects the rest.
            Emit(ItemType::kChar);
          } else {
            --pos_;
            return Fail(stdx::gofmt::Sprintf("unrecognized character in action: %#U",
                                              static_cast<int64_t>(static_cast<unsigned char>(c))));
          }
          break;
      }
      if (!ok) {
        return false;
      }
    }
  }

  // Whitespace becomes an item because it separates arguments: ".A .B" is two operands and ".A.B"
  // is one. The caller has seen a space at pos_, so pos_ - 1 below is valid.
  void LexSpace() {
    size_t spaces = 0;
    while (!AtEnd() && IsSpace(input_[pos_])) {
      ++pos_;
      ++spaces;
    }
    // The last space may belong to a trim-marked closing delimiter.
    if (HasRightTrimMarker(input_.substr(pos_ - 1)) && input_.substr(pos_ + 1).starts_with(kRightDelim)) {
      // With two spaces before "-}}", one is emitted and the last is left for AtRightDelim. With
      // one space there is nothing to emit.
      --pos_;
      if (spaces == 1) {
        return;
      }
    }
    Emit(ItemType::kSpace);
  }

  // The opening quote is already consumed. The byte after a backslash is skipped unchecked, so \"
  // does not end the string; whether the escape is valid is settled by Unquote in the parser.
  bool LexQuote() {
    while (true) {
      if (AtEnd()) {
        return Fail("unterminated quoted string");
      }
      const char c = input_[pos_++];
      if (c == '\\') {
        if (!AtEnd() && input_[pos_] != '\n') {
          ++pos_;
          continue;
        }
        return Fail("unterminated quoted string");
      }
      if (c == '\n') {
        return Fail("unterminated quoted string");
      }
      if (c == '"') {
        break;
      }
    }
    Emit(ItemType::kString);
    return true;
  }

  // A backslash has no meaning here and newlines are allowed.
  bool LexRawQuote() {
    const size_t end = input_.find('`', pos_);
    if (end == std::string_view::npos) {
      return Fail("unterminated raw quoted string");
    }
    pos_ = end + 1;
    Emit(ItemType::kRawString);
    return true;
  }

  // Scans like LexQuote and accepts several characters; the parser's Number insists on exactly
  // one.
  bool LexChar() {
    while (true) {
      if (AtEnd()) {
        return Fail("unterminated character constant");
      }
      const char c = input_[pos_++];
      if (c == '\\') {
        if (!AtEnd() && input_[pos_] != '\n') {
          ++pos_;
          continue;
        }
        return Fail("unterminated character constant");
      }
      if (c == '\n') {
        return Fail("unterminated character constant");
      }
      if (c == '\'') {
        break;
      }
    }
    Emit(ItemType::kCharConstant);
    return true;
  }

  // After '.' or '$'.
  bool LexFieldOrVariable(ItemType type) {
    // "$.X" becomes the variable "$" followed by the field ".X", because the dot ends the name at
    // once.
    if (AtTerminator()) {
      Emit(type == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
      return true;
    }
    while (!AtEnd() && IsAlphaNumeric(input_[pos_])) {
      ++pos_;
    }
    if (!AtTerminator()) {
      return BadCharacter();
    }
    Emit(type);
    return true;
  }

  bool LexIdentifier() {
    while (!AtEnd() && IsAlphaNumeric(input_[pos_])) {
      ++pos_;
    }
    if (!AtTerminator()) {
      return BadCharacter();
    }
    const std::string_view word = input_.substr(start_, pos_ - start_);
    const ItemType keyword = Keyword(word);
    if (keyword != ItemType::kError) {
      Emit(keyword);
    } else if (word == "true" || word == "false") {
      Emit(ItemType::kBool);
    } else {
      Emit(ItemType::kIdentifier);
    }
    return true;
  }

  bool Accept(std::string_view valid) {
    if (!AtEnd() && valid.find(input_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }

  // Checks the rough shape only; the value is worked out in the parser's Number.
  bool LexNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) {
      AcceptRun(digits);
    }
    // The size tells which digit set is in use: 11 for decimal, 23 for hexadecimal. So "1e5" and
    // "0x1p4" take exponents, while the e in "0x1e5" is a digit. Editing the digit strings means
    // editing these tests.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    // A letter straight after a number is an error and not a new item: "12ab" fails quoting "12a".
    if (!AtEnd() && IsAlphaNumeric(input_[pos_])) {
      // The offending character is quoted whole, even when it takes several bytes.
      pos_ += std::max<size_t>(1, stdx::gofmt::DecodeRune(input_.substr(pos_)).size);
      return Fail(
          stdx::gofmt::Sprintf("bad number syntax: %q", stdx::gofmt::ExcerptOf{input_.substr(start_, pos_ - start_)}));
    }
    Emit(ItemType::kNumber);
    return true;
  }

  std::string_view input_;
  size_t start_ = 0;
  size_t pos_ = 0;
  int parenDepth_ = 0;
  // line_ is one more than the number of newlines before lineScan_; LineAt moves the two together.
  size_t lineScan_ = 0;
  int line_ = 1;
  std::vector<Item> items_;
};

}  // namespace

// The Lexer serves a single text, since Run moves the items out of it.
std::vector<Item> Lex(std::string_view text) { return Lexer(text).Run(); }

}  // namespace nerova::platform::gotemplate::internal

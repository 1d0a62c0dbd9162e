/*
 * Turns typed arguments into PowerShell command text. Names and bare words are checked against a
 * small character set and panic at the call, while free text goes through QuoteLiteral, whose
 * refusal is kept inside the Command and comes out at Build. A chain of calls therefore runs to
 * its end even after a refused value. JoinScript takes the finished texts.
 */
#include "platform/windows/script.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/utf8.h"

namespace nerova::platform::windows {

namespace {

bool IsConstantName(std::string_view name, bool dashes) {
  // An empty name needs its own test, because the loop below would accept it.
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    if (!absl::ascii_isalnum(c) && !(dashes && c == '-')) {
      return false;
    }
  }
  return true;
}

void CheckScriptName(std::string_view what, std::string_view name, bool dashes) {
  if (!IsConstantName(name, dashes)) {
    throw Panic(stdx::gofmt::Sprintf("powershell command: %s %q is not a constant name", what, name));
  }
}

// Has to cover the marks PowerShell takes as single quotes: one left out would not be doubled and
// could end the literal early.
bool IsQuoteMark(char32_t r) { return r == U'\'' || (r >= 0x2018 && r <= 0x201B); }

bool IsControl(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

}  // namespace

Result<std::string> QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    const stdx::gofmt::DecodedRune decoded = stdx::gofmt::DecodeRune(text.substr(i));
    const char32_t rune = decoded.rune;
    const size_t len = decoded.size;
    if (stdx::gofmt::IsInvalid(decoded)) {
      return Error::New(stdx::gofmt::Sprintf("powershell literal: invalid UTF-8 at byte %d", i));
    }
    if (IsControl(rune)) {
      return Error::New(stdx::gofmt::Sprintf("powershell literal: control character at byte %d", i));
    }
    // Copies the original bytes instead of encoding the rune again, so a three-byte U+2019 goes
    // out as six bytes once doubled.
    const std::string_view piece = text.substr(i, len);
    out += piece;
    if (IsQuoteMark(rune)) {
      out += piece;  // a doubled quotation mark stands for itself
    }
    i += len;
  }
  out += '\'';
  return out;
}

Command::Command(std::string_view cmdlet) : cmdlet_(cmdlet), text_(cmdlet) {
  CheckScriptName("cmdlet", cmdlet, /*dashes=*/true);
}

Command& Command::Text(std::string_view param, std::string_view value) {
  CheckScriptName("parameter", param, /*dashes=*/false);
  auto literal = QuoteLiteral(value);
  if (!literal) {
    // Returns before text_ is touched, so a refused value leaves no parameter name without its
    // argument.
    errors_.push_back(Error::Wrap(std::move(literal).error(), stdx::gofmt::Sprintf("%s -%s", cmdlet_, param)));
    return *this;
  }
  text_ += " -";
  text_ += param;
  text_ += ' ';
  text_ += *literal;
  return *this;
}

Command& Command::Number(std::string_view param, int64_t value) {
  CheckScriptName("parameter", param, /*dashes=*/false);
  text_ += stdx::gofmt::Sprintf(" -%s %d", param, value);
  return *this;
}

Command& Command::Word(std::string_view param, std::string_view word) {
  CheckScriptName("parameter", param, /*dashes=*/false);
  CheckScriptName("word", word, /*dashes=*/false);
  text_ += " -";
  text_ += param;
  text_ += ' ';
  text_ += word;
  return *this;
}

Result<std::string> Command::Build() const {
  if (!errors_.empty()) {
    return errors_.front();
  }
  return text_;
}

std::string JoinScript(const std::vector<std::string>& commands) {
  std::string script;
  for (size_t i = 0; i < commands.size(); ++i) {
    // An empty list gives an empty script, and no separator follows the last command.
    if (i > 0) {
      script += ';';
    }
    script += commands[i];
  }
  return script;
}

}  // namespace nerova::platform::windows

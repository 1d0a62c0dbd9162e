#include "lib/std/regexp/regexp.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/quote.h"

#include <re2/re2.h>

#include <optional>
#include <string>

namespace nerova::stdx::regexp {
namespace {

// Whether pattern uses \C (any single byte), which RE2 accepts and Go's syntax does not: it
// could split a character, so it is refused here too. Text between \Q and \E is literal.
bool UsesAnyByte(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') {
      continue;
    }
    if (pattern[i + 1] == 'C') {
      return true;
    }
    if (pattern[i + 1] == 'Q') {
      const size_t end = pattern.find("\\E", i + 2);
      if (end == std::string_view::npos) {
        return false;
      }
      i = end;
    }
    ++i;  // the escaped character
  }
  return false;
}

// text with each byte that is not part of valid UTF-8 replaced by U+FFFD, as Go reads text
// when matching; nothing when text is valid already.
std::optional<std::string> ValidUtf8(std::string_view text) {
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    const gofmt::DecodedRune r = gofmt::DecodeRune(text.substr(i));
    if (r.rune == U'\uFFFD' && r.size == 1) {  // a valid U+FFFD takes three bytes
      if (!changed) {
        out.assign(text.substr(0, i));
        changed = true;
      }
      out += "\uFFFD";
    } else if (changed) {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  if (!changed) {
    return std::nullopt;
  }
  return out;
}

RE2::Options DefaultOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace

Result<Regexp> Compile(std::string_view pattern) {
  if (UsesAnyByte(pattern)) {
    return Error::New("error parsing regexp: invalid escape sequence: `\\C`");
  }
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), DefaultOptions());
  if (!re->ok()) {
    return Error::New("error parsing regexp: " + re->error() + ": `" + std::string(pattern) + "`");
  }
  return Regexp(std::move(re));
}

Regexp MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re) {
    throw Panic(re.error().Message());
  }
  return *std::move(re);
}

bool Matches(const re2::RE2& re, std::string_view text) {
  if (const std::optional<std::string> valid = ValidUtf8(text)) {
    return RE2::PartialMatch(*valid, re);
  }
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

const std::string& Source(const re2::RE2& re) { return re.pattern(); }

std::string QuoteMeta(std::string_view text) {
  constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace nerova::stdx::regexp

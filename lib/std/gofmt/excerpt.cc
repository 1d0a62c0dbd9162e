#include "lib/std/gofmt/excerpt.h"

#include "lib/std/gofmt/quote.h"

namespace nerova::stdx::gofmt {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// The start of s that fits in kExcerptBytes without splitting a rune (an invalid byte
// counts as a rune of its own).
std::string_view Head(std::string_view s) {
  if (s.size() <= kExcerptBytes) {
    return s;
  }
  size_t n = 0;
  while (n < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(n));
    if (n + d.size > kExcerptBytes) {
      break;
    }
    n += d.size;
  }
  return s.substr(0, n);
}

void AppendCutMark(std::string& out, std::string_view s) {
  out += "... (";
  out += std::to_string(s.size());
  out += " bytes)";
}

}  // namespace

std::string QuoteExcerpt(std::string_view s) {
  const std::string_view head = Head(s);
  std::string out = Quote(head);
  if (head.size() < s.size()) {
    AppendCutMark(out, s);
  }
  return out;
}

std::string Excerpt(std::string_view s) {
  const std::string_view head = Head(s);
  std::string out;
  out.reserve(head.size() + 24);
  bool inInvalidRun = false;
  for (std::string_view rest = head; !rest.empty();) {
    const DecodedRune d = DecodeRune(rest);
    const bool invalid = d.rune == kRuneError && d.size == 1;
    if (!invalid) {
      out.append(rest.substr(0, d.size));
    } else if (!inInvalidRun) {
      AppendRune(out, kRuneError);
    }
    inInvalidRun = invalid;
    rest.remove_prefix(d.size);
  }
  if (head.size() < s.size()) {
    AppendCutMark(out, s);
  }
  return out;
}

}  // namespace nerova::stdx::gofmt

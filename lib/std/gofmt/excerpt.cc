/*
 * Splits text into a bounded head and a separate length mark; the quoted form, the plain form and
 * the Printer hook all join these two, so they cut at the same place.
 */
#include "lib/std/gofmt/excerpt.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/utf8.h"

namespace nerova::stdx::gofmt {
std::string_view ExcerptHead(std::string_view s) {
  if (s.size() <= kExcerptBytes) {
    return s;
  }
  size_t n = 0;
  while (n < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(n));
    // Checked before n grows: after 127 ASCII bytes, a 3-byte rune would reach 130, so the head
    // ends at 127.
    if (n + d.size > kExcerptBytes) {
      break;
    }
    n += d.size;
  }
  return s.substr(0, n);
}

std::string ExcerptMark(std::string_view s) {
  if (s.size() <= kExcerptBytes) {
    return std::string();
  }
  return "... (" + std::to_string(s.size()) + " bytes)";
}

std::string QuoteExcerpt(std::string_view s) { return Quote(ExcerptHead(s)) + ExcerptMark(s); }

std::string Excerpt(std::string_view s) {
  const std::string_view head = ExcerptHead(s);
  std::string out;
  out.reserve(head.size() + 24);
  bool inInvalidRun = false;
  for (std::string_view rest = head; !rest.empty();) {
    const DecodedRune d = DecodeRune(rest);
    // A U+FFFD really present in the input has size 3, so it is copied, not merged into a run.
    const bool invalid = d.rune == kRuneError && d.size == 1;
    if (!invalid) {
      out.append(rest.substr(0, d.size));
    } else if (!inInvalidRun) {
      AppendRune(out, kRuneError);
    }
    inInvalidRun = invalid;
    rest.remove_prefix(d.size);
  }
  out += ExcerptMark(s);
  return out;
}

void FormatGo(Printer& p, const ExcerptOf& excerpt) {
  // Under %q, width and precision apply to the head alone; otherwise they also cover the mark.
  if (p.Spec().verb == 'q') {
    p.String(ExcerptHead(excerpt.text));
    p.Write(ExcerptMark(excerpt.text));
    return;
  }
  p.String(Excerpt(excerpt.text));
}

}  // namespace nerova::stdx::gofmt

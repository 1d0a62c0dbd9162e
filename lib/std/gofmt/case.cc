#include "lib/std/gofmt/case.h"

#include "lib/std/gofmt/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace nerova::stdx::gofmt {
namespace {

// The runes that change under lower-casing, in runs.
struct LowerRun {
  char32_t lo;
  char32_t hi;
  char32_t stride;  // 1, or 2 when the runes in between stay as they are
  int32_t delta;    // the lower-case rune minus the rune
};

constexpr LowerRun kLowerRuns[] = {
#include "lib/std/gofmt/lower_table.inc"
};

}  // namespace

char32_t ToLowerRune(char32_t r) {
  const LowerRun* run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), r,
                                         [](char32_t rune, const LowerRun& x) { return rune < x.lo; });
  if (run == std::begin(kLowerRuns)) {
    return r;
  }
  --run;
  if (r > run->hi || (r - run->lo) % run->stride != 0) {
    return r;
  }
  return static_cast<char32_t>(static_cast<int32_t>(r) + run->delta);
}

std::string ToLower(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower;
  lower.reserve(s.size());
  if (ascii) {
    for (char c : s) {
      lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return lower;
  }
  while (!s.empty()) {
    const DecodedRune decoded = DecodeRune(s);
    AppendRune(lower, ToLowerRune(decoded.rune));
    s.remove_prefix(decoded.size);
  }
  return lower;
}

}  // namespace nerova::stdx::gofmt

#include "lib/std/gofmt/case.h"

#include "lib/std/gofmt/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>

namespace nerova::stdx::gofmt {
namespace {

// The runes that change under lower- or upper-casing, in runs.
struct CaseRun {
  char32_t lo;
  char32_t hi;
  char32_t stride;  // 1, or 2 when the runes in between stay as they are
  int32_t delta;    // the lower-case rune minus the rune
};

constexpr CaseRun kLowerRuns[] = {
#include "lib/std/gofmt/lower_table.inc"
};

constexpr CaseRun kUpperRuns[] = {
#include "lib/std/gofmt/upper_table.inc"
};

char32_t ChangeRune(std::span<const CaseRun> runs, char32_t r) {
  const CaseRun* run = std::upper_bound(runs.data(), runs.data() + runs.size(), r,
                                        [](char32_t rune, const CaseRun& x) { return rune < x.lo; });
  if (run == runs.data()) {
    return r;
  }
  --run;
  if (r > run->hi || (r - run->lo) % run->stride != 0) {
    return r;
  }
  return static_cast<char32_t>(static_cast<int32_t>(r) + run->delta);
}

// s with every rune changed by the runs; ASCII text by from..to letters alone.
std::string ChangeCase(std::span<const CaseRun> runs, char from, std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string changed;
  changed.reserve(s.size());
  if (ascii) {
    const char to = static_cast<char>(from + 25);
    for (char c : s) {
      changed.push_back(c >= from && c <= to ? static_cast<char>(c ^ 0x20) : c);
    }
    return changed;
  }
  while (!s.empty()) {
    const DecodedRune decoded = DecodeRune(s);
    AppendRune(changed, ChangeRune(runs, decoded.rune));
    s.remove_prefix(decoded.size);
  }
  return changed;
}

}  // namespace

char32_t ToLowerRune(char32_t r) { return ChangeRune(kLowerRuns, r); }

char32_t ToUpperRune(char32_t r) { return ChangeRune(kUpperRuns, r); }

std::string ToLower(std::string_view s) { return ChangeCase(kLowerRuns, 'A', s); }

std::string ToUpper(std::string_view s) { return ChangeCase(kUpperRuns, 'a', s); }

}  // namespace nerova::stdx::gofmt

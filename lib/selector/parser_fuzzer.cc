// Fuzz entry point: any text is parsed and validated. Both must agree (the same error text),
// a parsed selector's canonical text must parse to the same text and ID, and nothing may
// crash, exhaust the stack or trip the sanitizers.

#include "lib/selector/selector.h"

#include "lib/std/errors/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace selector = nerova::selector;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sel = selector::Parse(text);
  auto valid = selector::Validate(text, selector::kParseDepthLimit);
  Require(sel.ok() == valid.ok());
  if (!sel) {
    Require(sel.error().Message() == valid.error().Message());
    return 0;
  }
  auto again = selector::Parse((*sel)->String());
  if (!again) {
    // The canonical text parenthesises every && and || list, so it may nest up to twice as
    // deep as the text it came from (one || and one && per level of parentheses, and one more
    // of each at the top). Near the limit that is the one way it may fail to parse again.
    Require(nerova::errors::Is(again.error(), selector::ErrNestingTooDeep()));
    Require(selector::Validate((*sel)->String(), 2 * (selector::kParseDepthLimit + 1)).ok());
    return 0;
  }
  Require((*again)->String() == (*sel)->String());
  Require((*again)->UniqueID() == (*sel)->UniqueID());
  const std::map<std::string, std::string> labels = {{"a", "x"}, {"app", "web"}, {"b", ""}};
  Require((*sel)->Evaluate(labels) == (*again)->Evaluate(labels));
  (void)(*sel)->LabelRestrictions()->String();
  (void)selector::Normalise(text);
  return 0;
}

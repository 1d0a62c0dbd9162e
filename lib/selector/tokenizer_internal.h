#pragma once
// lib/selector/tokenizer_internal.h: the tokenizer's text-cutting helpers. Included only by
// lib/selector/*.cc and the folder's tests.

#include "lib/std/errors/errors.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace nerova::selector::internal {

/// The longest label name accepted, in bytes.
inline constexpr size_t kMaxLabelLength = 512;

/// A-Z a-z 0-9 _ . / -
inline bool IdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '-';
}

/// True when text is empty or does not begin with an identifier character.
inline bool IsWordBoundary(std::string_view text) { return text.empty() || !IdentifierChar(text.front()); }

/// text without its leading run of blanks (space, tab).
inline std::string_view TrimWhitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    ++i;
  }
  return text.substr(i);
}

struct CutResult {
  std::string_view identifier;  // empty on error
  std::string_view rest;        // what follows the identifier run, also on error
};

/// Splits the longest leading run of identifier characters off text. An empty run is the
/// error "expected identifier"; one longer than 512 bytes "label too long: <run>".
Result<CutResult> CutIdentifier(std::string_view text);

/// When text begins with word followed by a word boundary, text becomes what follows word and
/// the result is true; otherwise text is left unchanged and the result is false.
bool CutPrefixCheckBreak(std::string_view& text, std::string_view word);

/// Each word in turn must begin the remaining text; it is cut off with the blanks after it.
/// After the last word there must be a word boundary. On success text becomes the rest; on
/// any mismatch text is left unchanged and false returned.
bool CutMultiWordPrefixCheckBreak(std::string_view& text, std::initializer_list<std::string_view> words);

}  // namespace nerova::selector::internal

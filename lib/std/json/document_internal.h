#pragma once
// lib/std/json/document_internal.h: the two readers behind Document::Parse. Included only by
// lib/std/json/*.cc and the folder's tests and fuzzer.
//
//   ReadWithSimdjson   the fast reader: simdjson's structural index, walked once into the tree
//   ReadWithNlohmann   the reference reader: nlohmann's tokenizer in strict mode, for every
//                      text the fast one refuses, so that errors keep their words

#include <cstddef>
#include <optional>
#include <string_view>

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"

namespace nerova::stdx::json::internal {

/// Containers nested deeper than this are left to the reference reader, which walks them
/// without recursion; the fast walk recurses once per level.
inline constexpr size_t kFastWalkDepth = 256;
/// Go's limit on nesting, which both readers enforce.
inline constexpr size_t kMaxDepth = 10000;

/// What the fast reader made of a text.
struct FastRead {
  /// The tree, when the text was read.
  std::optional<Document> document;
  /// A bound of the options was passed: the answer for this text, as the reference gives it.
  std::optional<Error> error;
  /// Neither is set: the text was refused, or (tooDeep) it nests deeper than kFastWalkDepth.
  bool tooDeep = false;
};

/// Reads text from bytes, which hold text's bytes (bytes may be text.data() itself) followed by
/// at least kPadding readable bytes. The Document refers to text.
FastRead ReadWithSimdjson(std::string_view text, const char* bytes, const DecodeOptions& options);

/// Reads text with nlohmann's tokenizer: the Document, or the error for the text.
Result<Document> ReadWithNlohmann(std::string_view text, const DecodeOptions& options);

/// Whether c is white space between JSON tokens.
inline bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// The LimitError for a tree that would pass options.maxValues.
Error TooManyValues(const DecodeOptions& options);

/// Nodes to reserve for a text of size bytes: one value per eight bytes or so, within the limit.
size_t ExpectedNodes(size_t size, const DecodeOptions& options);

}  // namespace nerova::stdx::json::internal

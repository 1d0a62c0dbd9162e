/*
 * Turns a text into a Document. The size bounds are checked first, the bytes are then read from a
 * buffer with kPadding spare bytes after them, and the reference reader settles what the fast one
 * leaves open. The tree refers to the caller's text, not to a padded copy, so that copy can be
 * overwritten or freed after the read. The thread's current SharedDecodeBudget is also kept here.
 */
#include "lib/std/json/document.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "lib/std/json/document_internal.h"
#include "lib/std/json/error.h"

namespace nerova::stdx::json {
namespace {

// Texts up to this size are copied into the buffer each thread keeps; a larger one into a
// buffer of its own, freed after the read.
constexpr size_t kKeptBufferCapacity = size_t{1} << 20;

std::optional<Error> CheckSize(std::string_view text, const DecodeOptions& options) {
  if (text.size() > options.maxInputBytes) {
    return Error::Make<LimitError>(LimitError::Bound::kInputBytes, options.maxInputBytes, text.size());
  }
  // Nodes hold byte offsets as uint32_t, so this bound stands even when a caller raises
  // maxInputBytes past it.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return Error::Make<SyntaxError>("document larger than 4 GiB", 0);
  }
  return std::nullopt;
}

// Reads text from bytes (its own bytes or a copy, followed by kPadding readable bytes).
Result<Document> Read(std::string_view text, const char* bytes, const DecodeOptions& options) {
  internal::FastRead fast = internal::ReadWithSimdjson(text, bytes, options);
  if (fast.document) {
    internal::SetMaxDecodedBytes(*fast.document, options.maxDecodedBytes);
    return std::move(*fast.document);
  }
  // A passed bound is already the final answer; only a result with neither field set goes on to
  // the second reader.
  if (fast.error) {
    return std::move(*fast.error);
  }
  Result<Document> slow = internal::ReadWithNlohmann(text, options);
  if (slow) {
    internal::SetMaxDecodedBytes(*slow, options.maxDecodedBytes);
  }
  return slow;
}

thread_local SharedDecodeBudget* currentBudget = nullptr;

}  // namespace

namespace internal {

// nodes must not be empty, since Root() takes the first one.
Document MakeDocument(std::string_view source, std::vector<Node>&& nodes, std::string&& strings) {
  Document document;
  document.source_ = source;
  document.nodes_ = std::move(nodes);
  document.strings_ = std::move(strings);
  return document;
}

void SetMaxDecodedBytes(Document& document, size_t bytes) { document.maxDecodedBytes_ = bytes; }

// The limit also stands in for the size, which the message for kValues does not print.
Error TooManyValues(const DecodeOptions& options) {
  return Error::Make<LimitError>(LimitError::Bound::kValues, options.maxValues, options.maxValues);
}

// For example, 800 bytes give 116 nodes, or 100 when maxValues is 100.
size_t ExpectedNodes(size_t size, const DecodeOptions& options) {
  // Typical documents have a value every eight bytes or so; growing the list costs more.
  return std::min(size / 8 + 16, options.maxValues);
}

}  // namespace internal

Result<Document> Document::Parse(std::string_view text, const DecodeOptions& options) {
  if (std::optional<Error> refused = CheckSize(text, options)) {
    return std::move(*refused);
  }
  // The padding counts too, so the longest text that uses the kept buffer has 1048512 bytes.
  const size_t needed = text.size() + kPadding;
  if (needed > kKeptBufferCapacity) {
    const std::unique_ptr<char[]> own(new char[needed]);
    std::memcpy(own.get(), text.data(), text.size());
    return Read(text, own.get(), options);
  }
  thread_local std::unique_ptr<char[]> kept(new char[kKeptBufferCapacity]);
  // An empty view may have a null data(), which memcpy must not get even for zero bytes.
  if (!text.empty()) {
    std::memcpy(kept.get(), text.data(), text.size());
  }
  return Read(text, kept.get(), options);
}

Result<Document> Document::ParsePadded(std::string& text, const DecodeOptions& options) {
  if (std::optional<Error> refused = CheckSize(text, options)) {
    return std::move(*refused);
  }
  // Growing may move the bytes, so text.data() is taken only afterwards, and earlier pointers into
  // text no longer hold.
  if (text.capacity() - text.size() < kPadding) {
    text.reserve(text.size() + kPadding);
  }
  return Read(text, text.data(), options);
}

// Budgets form a stack through outer_, so they must end in reverse order, on the thread that made
// them.
SharedDecodeBudget::SharedDecodeBudget(size_t bytes) : left_(bytes), outer_(currentBudget) { currentBudget = this; }

SharedDecodeBudget::~SharedDecodeBudget() { currentBudget = outer_; }

SharedDecodeBudget* SharedDecodeBudget::Current() { return currentBudget; }

std::string_view Value::Describe() const {
  switch (node_->kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace nerova::stdx::json

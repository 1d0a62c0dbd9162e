/*
 * Turns texts into identifiers, either by hashing every input or by hashing only a suffix that
 * will not fit or could pass for a hashed one.
 */
#include "lib/hash/hash.h"

#include "lib/std/hash/digest.h"
#include "lib/std/hash/encoding.h"
#include "platform/log/log.h"

#include <algorithm>
#include <cstddef>

namespace nerova::hash {

namespace {

// Characters of the unpadded base64 text of a 32-byte digest.
constexpr int64_t kSha256TextLength = 43;

}  // namespace

std::string MakeUniqueID(std::string_view prefix, std::string_view content) {
  std::string input;
  input.reserve(prefix.size() + 1 + content.size());
  input.append(prefix);
  input.push_back(':');
  input.append(content);
  const stdx::hash::Sha224Digest digest = stdx::hash::Sha224(input);
  std::string id;
  // A SHA-224 digest has 28 bytes, which unpadded base64 writes as 38 characters; the colon makes
  // 39.
  id.reserve(prefix.size() + 39);
  id.append(prefix);
  id.push_back(':');
  id.append(stdx::hash::Base64RawUrlEncode(digest));
  return id;
}

std::string GetLengthLimitedID(std::string_view prefix, std::string_view suffix, int64_t maxLength) {
  if (suffix.empty()) {
    suffix = "_";
  }
  const auto prefixLength = static_cast<int64_t>(prefix.size());
  const int64_t n = prefixLength + static_cast<int64_t>(suffix.size());
  // With prefix "p-" and maxLength 10, "abcdefgh" fits exactly and is kept, but "_abcdefg" is
  // hashed, since it would look like a hashed ID.
  if (n < maxLength || (n == maxLength && suffix.front() != '_')) {
    std::string id(prefix);
    id.append(suffix);
    return id;
  }
  const std::string encoded = stdx::hash::Base64RawUrlEncode(stdx::hash::Sha256(suffix));
  const int64_t room = maxLength - prefixLength - 1;
  // Checked before the cast below, where a negative room would turn into a huge size_t.
  if (room <= 0) {
    // Throws nerova::Panic after writing the line.
    platform::log::Panicf("GetLengthLimitedID: maxLength %d is too small for prefix %q (length %d); need at least %d",
                          maxLength, prefix, prefixLength, prefixLength + 2);
  }
  std::string id(prefix);
  id.push_back('_');
  id.append(encoded, 0, static_cast<size_t>(std::min(kSha256TextLength, room)));
  return id;
}

}  // namespace nerova::hash

#pragma once
// lib/hash/hash.h: identifiers derived from texts by hashing.
//
//   MakeUniqueID        a stable, collision-resistant ID for a text under a short kind prefix:
//                       MakeUniqueID("s", "has(a)") -> "s:" + 38 URL-safe base64 characters.
//   GetLengthLimitedID  prefix + suffix when that fits a length limit, otherwise prefix, "_"
//                       and as much of a hash of the suffix as fits.
//
//   std::string id = hash::MakeUniqueID("s", selector->String());
//   std::string name = hash::GetLengthLimitedID("", longText, 42);
//
// Both are safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::hash {

/// prefix, ":" and the unpadded URL-safe base64 text of the SHA-224 digest of
/// prefix + ":" + content (always 38 characters). The digest covers the prefix too, so equal
/// contents under different prefixes give unrelated IDs. The result is len(prefix) + 39 bytes.
std::string MakeUniqueID(std::string_view prefix, std::string_view content);

/// prefix + suffix when it is shorter than maxLength, or exactly maxLength long with a suffix
/// that does not begin with "_" (an empty suffix counts as "_"). Otherwise prefix, "_" and the
/// first min(43, maxLength - len(prefix) - 1) characters of the unpadded URL-safe base64 text
/// of the SHA-256 digest of the suffix; never longer than maxLength. So an ID of exactly
/// maxLength whose part after the prefix begins with "_" is always a hashed one.
///
/// The caller must pass maxLength >= len(prefix) + 2 whenever the suffix may need hashing;
/// when hashing is needed and there is no room for a hash character, the call logs at panic
/// level, which throws nerova::Panic (a programming error).
std::string GetLengthLimitedID(std::string_view prefix, std::string_view suffix, int64_t maxLength);

}  // namespace nerova::hash

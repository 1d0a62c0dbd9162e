#pragma once
// tovak/idalloc/id_allocator.h: stable, non-zero 64-bit IDs for strings.
//
//   IDAllocator ids;
//   uint64_t a = ids.GetOrAlloc("API0|gnp/allow-dns");   // a hash of the text, never 0
//   ids.GetOrAlloc("API0|gnp/allow-dns") == a;           // the same ID while it is held
//   ids.GetReverse(a);                                   // "API0|gnp/allow-dns"
//   ids.GetAndRelease("API0|gnp/allow-dns");             // a, now free again
//
// A string's candidate IDs come from SHA-256 of a trial number and the string (TrialHash), so
// they are the same in every process; a string takes its first candidate that is neither 0
// nor held by another string. The two maps stay exact inverses. Not safe for concurrent use:
// the owner serialises calls.

#include "lib/std/errors/errors.h"

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::idalloc {

class IDAllocator {
 public:
  IDAllocator() = default;

  /// The ID s holds, else the first free candidate, which s then holds.
  uint64_t GetOrAlloc(std::string_view s);
  /// The ID s holds, else 0; never allocates.
  uint64_t GetNoAlloc(std::string_view s) const;
  /// The string holding id, or nothing.
  std::optional<std::string> GetReverse(uint64_t id) const;
  /// Frees id and its string; the error "release of unknown ID" (and no change) when no
  /// string holds id.
  Result<void> ReleaseUintID(uint64_t id);
  /// Frees s and returns the ID it held; 0, after a warning, when s holds none.
  uint64_t GetAndRelease(std::string_view s);
  /// Records s <-> id without hashing. id already held, or s already holding an ID, is a
  /// programming error, logged at panic level (which throws Panic).
  void ReserveWellKnownID(std::string_view s, uint64_t id);
  /// The candidate of s for trial n: the first 8 bytes, little-endian, of SHA-256 over the 8
  /// little-endian bytes of n followed by s.
  uint64_t TrialHash(std::string_view s, uint64_t n);

  size_t Len() const { return strToUint64_.size(); }

 private:
  void Record(std::string_view s, uint64_t id);

  absl::flat_hash_map<std::string, uint64_t> strToUint64_;
  absl::flat_hash_map<uint64_t, std::string> uint64ToStr_;
  // Scratch space of TrialHash, enlarged when too small and otherwise reused.
  std::vector<uint8_t> buf_;
};

}  // namespace nerova::tovak::idalloc

/*
 * Gives strings 64-bit IDs by hashing them with a rising trial number until a usable value turns
 * up. Two maps, string to ID and ID to string, hold the same pairs, so each path that adds or
 * removes one must change both. Zero is never handed out by allocation, which lets the look-up and
 * release calls return it for "no ID".
 */
#include "tovak/idalloc/id_allocator.h"

#include "lib/std/hash/digest.h"
#include "platform/log/log.h"

#include <cstring>
#include <limits>
#include <span>

namespace nerova::tovak::idalloc {

namespace log = platform::log;

namespace {
// The maps' heterogeneous look-up takes absl's view type.
absl::string_view Key(std::string_view s) { return {s.data(), s.size()}; }
}  // namespace

uint64_t IDAllocator::GetOrAlloc(std::string_view s) {
  if (auto it = strToUint64_.find(Key(s)); it != strToUint64_.end()) {
    if (log::DebugOn()) {
      log::WithFields({{"id", s}, {"uint64", it->second}}).Debug("Found existing IP set ID mapping");
    }
    return it->second;
  }
  if (log::DebugOn()) {
    log::WithField("id", s).Debug("No existing IP set ID mapping, allocating one...");
  }
  // The result depends on which IDs are held now: if another string holds the candidate of trial
  // 0, s gets that of trial 1, and may get trial 0's after both are released.
  for (uint64_t n = 0; n < std::numeric_limits<uint64_t>::max(); ++n) {
    const uint64_t candidate = TrialHash(s, n);
    if (candidate == 0) {
      if (log::DebugOn()) {
        log::WithField("id", s).Debug("Disallowing 0 as uint64 version of ID.");
      }
      continue;
    }
    if (uint64ToStr_.contains(candidate)) {
      if (log::DebugOn()) {
        log::WithFields({{"id", s}, {"n", n}}).Debug("ID collision, will try next candidate.");
      }
      continue;
    }
    Record(s, candidate);
    if (log::DebugOn()) {
      log::WithFields({{"id", s}, {"n", n}, {"uint64", candidate}}).Debug("Found unused ID.");
    }
    return candidate;
  }
  log::Panic("Ran out of candidates.");
  return 0;
}

uint64_t IDAllocator::GetNoAlloc(std::string_view s) const {
  auto it = strToUint64_.find(Key(s));
  if (it == strToUint64_.end()) {
    return 0;
  }
  if (log::DebugOn()) {
    log::WithFields({{"id", s}, {"uint64", it->second}}).Debug("Found existing IP set ID mapping");
  }
  return it->second;
}

std::optional<std::string> IDAllocator::GetReverse(uint64_t id) const {
  auto it = uint64ToStr_.find(id);
  if (it == uint64ToStr_.end()) {
    return std::nullopt;
  }
  return it->second;
}

Result<void> IDAllocator::ReleaseUintID(uint64_t id) {
  auto it = uint64ToStr_.find(id);
  if (it == uint64ToStr_.end()) {
    return Error::New("release of unknown ID");
  }
  // The string is read from the reverse entry, so that entry has to be erased last.
  strToUint64_.erase(it->second);
  uint64ToStr_.erase(it);
  return {};
}

uint64_t IDAllocator::GetAndRelease(std::string_view s) {
  auto it = strToUint64_.find(Key(s));
  if (it == strToUint64_.end()) {
    log::WithField("id", s).Warn("Asked to release unknown ID");
    return 0;
  }
  // The ID is copied out first, since erasing `it` destroys the entry it lives in.
  const uint64_t id = it->second;
  uint64ToStr_.erase(id);
  strToUint64_.erase(it);
  return id;
}

void IDAllocator::ReserveWellKnownID(std::string_view s, uint64_t id) {
  // Both checks come before Record, so a rejected reservation leaves the two maps unchanged.
  if (uint64ToStr_.contains(id)) {
    log::Panicf("ID %v already in use for well-known reservation '%v'", id, s);
  }
  if (strToUint64_.contains(Key(s))) {
    log::Panicf("Already have well-known reservation '%v'", s);
  }
  Record(s, id);
}

uint64_t IDAllocator::TrialHash(std::string_view s, uint64_t n) {
  const size_t size = 8 + s.size();
  // The buffer only grows, and bytes left from a longer string do no harm because just the first
  // `size` bytes are hashed.
  if (buf_.size() < size) {
    buf_.resize(size);
  }
  // Shifting fixes the byte order whatever the host's: n = 1 with "a" gives 01, seven zero bytes,
  // then 61.
  for (int i = 0; i < 8; ++i) {
    buf_[i] = static_cast<uint8_t>(n >> (8 * i));
  }
  std::memcpy(buf_.data() + 8, s.data(), s.size());
  const stdx::hash::Sha256Digest digest = stdx::hash::Sha256(std::span<const uint8_t>(buf_.data(), size));
  uint64_t value = 0;
  // Going from byte 7 down leaves digest[0] in the lowest 8 bits: a digest starting 01 02 and six
  // zero bytes yields 0x0201, or 513.
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | digest[i];
  }
  return value;
}

// emplace keeps an existing entry, so callers must first make sure that neither s nor id is held,
// or the maps would disagree.
void IDAllocator::Record(std::string_view s, uint64_t id) {
  strToUint64_.emplace(s, id);
  uint64ToStr_.emplace(id, std::string(s));
}

}  // namespace nerova::tovak::idalloc

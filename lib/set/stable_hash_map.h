#pragma once
// lib/set/stable_hash_map.h: hash tables whose walks survive changes made while they run.
//
//   StableHashMap<K, V>  an open-addressed table of K -> V
//   StableHashSet<K>     the same table holding keys only
//
// A walk (ForEach) visits every entry present throughout the walk exactly once, never
// visits an entry erased before the walk reaches it, and may or may not visit an entry
// inserted while it runs. Its callback may erase the entry it was given or any other one,
// insert entries, clear the table and start nested walks of the same table.
//
// How: the table never moves an entry while a walk runs. An entry erased during a walk is
// only marked; it stays constructed (so references handed to callbacks stay valid) and is
// destroyed when the outermost walk ends. An insertion during a walk takes a free slot of
// the table or, once the table is as full as it may get, goes to an overflow segment that
// the running walks do not visit (so every walk ends, even one that inserts on each
// visit). The deferred rehash merges the overflow when the outermost walk ends, also when
// it ends by an exception (a Panic from its callback).
//
//   StableHashSet<std::string> ids;
//   ids.Insert("a");
//   ids.ForEach([&](const std::string& id) {
//     if (Stale(id)) {
//       ids.Erase(id);  // safe, and `id` stays readable until the walk ends
//     }
//     return true;      // false stops the walk
//   });
//
// Walk order is unspecified. Pointers returned by Find stay valid until the entry is
// erased, the next insertion made outside any walk (which may rehash), or the end of a
// walk during which entries were inserted.
// Not thread-safe for changes: one task changes a table at a time, though several may
// read and walk it at once while none changes it. A table must not be assigned,
// moved from or destroyed while it is being walked.

#include "lib/std/errors/panic.h"

#include <absl/hash/hash.h>

#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace nerova::set {

/// The value type of a table that holds keys only.
struct EmptyValue {
  bool operator==(const EmptyValue&) const = default;
};

namespace internal {

// Control bytes, one per slot: 0x00..0x7f is a full slot holding the low 7 bits of its
// key's hash; the others have the high bit set.
inline constexpr uint8_t kEmpty = 0x80;
inline constexpr uint8_t kDeleted = 0xfe;   // free, but lookups probe past it
inline constexpr uint8_t kZombie = 0xfd;    // erased during a walk; entry still constructed
inline constexpr uint8_t kSentinel = 0xff;  // pads a table smaller than one group
inline constexpr size_t kGroupWidth = 8;
inline constexpr uint64_t kLowBits = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline bool IsFull(uint8_t ctrl) { return (ctrl & 0x80) == 0; }

// The eight control bytes of a group as one word, byte i in bits 8i..8i+7.
inline uint64_t LoadGroup(const uint8_t* ctrl) {
  uint64_t word;
  std::memcpy(&word, ctrl, sizeof(word));
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

// The high bit of every byte of word that equals b (exact: no false positives).
inline uint64_t MatchByte(uint64_t word, uint8_t b) {
  const uint64_t x = word ^ (kLowBits * b);
  return ~(((x & ~kHighBits) + ~kHighBits) | x | ~kHighBits);
}

// The slot offset within its group of the lowest match in mask.
inline size_t LowestSlot(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) >> 3; }

// Spreads a caller's own hash so that weak hashes (an identity hash of integers) still
// use every group; absl::Hash needs no help.
inline uint64_t Mix(size_t hash) {
  uint64_t x = hash;
  x ^= x >> 32;
  x *= 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  return x;
}

// Largest number of slots that may be used (full, deleted or zombie) at a capacity.
inline constexpr size_t MaxLoad(size_t capacity) { return capacity < kGroupWidth ? capacity : capacity - capacity / 8; }

// Smallest capacity (0, 1, 2, 4, then multiples of 8 by doubling) holding n entries.
inline constexpr size_t CapacityFor(size_t n) {
  if (n == 0) {
    return 0;
  }
  size_t capacity = 1;
  while (MaxLoad(capacity) < n) {
    capacity *= 2;
  }
  return capacity;
}

}  // namespace internal

/// A hash map from K to V whose walks tolerate every change made during them.
/// Hash must be a hash functor of K (absl::Hash covers the standard types and every
/// type with an AbslHashValue or std::hash); Eq its equality. K and V must be nothrow
/// movable: entries are moved when the table rehashes.
template <class K, class V, class Hash = absl::Hash<K>, class Eq = std::equal_to<K>>
class StableHashMap {
 public:
  using key_type = K;
  using mapped_type = V;

  StableHashMap() = default;
  StableHashMap(const StableHashMap& other) : hash_(other.hash_), eq_(other.eq_) { CopyFrom(other); }
  StableHashMap(StableHashMap&& other) noexcept { *this = std::move(other); }
  StableHashMap& operator=(const StableHashMap& other) {
    if (this != &other) {
      StableHashMap copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  /// Moving a table that is being walked, or onto one, is a programming error.
  StableHashMap& operator=(StableHashMap&& other) noexcept {
    assert(!Walking() && !other.Walking() && "StableHashMap moved while being walked");
    if (this != &other) {
      DestroyAll();
      main_ = std::exchange(other.main_, Segment{});
      deferred_ = std::move(other.deferred_);
      size_ = std::exchange(other.size_, 0);
      hash_ = std::move(other.hash_);
      eq_ = std::move(other.eq_);
    }
    return *this;
  }
  ~StableHashMap() { DestroyAll(); }

  /// Number of entries.
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  /// Slots of the main table (0 before the first insertion); for tests and benchmarks.
  size_t Capacity() const { return main_.capacity; }
  /// True while at least one walk of this table runs.
  bool Walking() const { return depth_.load(std::memory_order_relaxed) > 0; }

  bool Contains(const K& key) const { return FindEntry(key) != nullptr; }

  /// The value stored for key, or null.
  V* Find(const K& key) {
    Entry* entry = FindEntry(key);
    return entry == nullptr ? nullptr : &entry->value;
  }
  const V* Find(const K& key) const {
    const Entry* entry = FindEntry(key);
    return entry == nullptr ? nullptr : &entry->value;
  }

  /// Inserts key with a value built from args unless key is present; returns the
  /// stored value and whether it was inserted.
  template <class KeyArg, class... Args>
    requires std::is_constructible_v<K, KeyArg&&>
  std::pair<V*, bool> TryEmplace(KeyArg&& key, Args&&... args) {
    if constexpr (!std::is_same_v<std::remove_cvref_t<KeyArg>, K>) {
      return TryEmplace(K(std::forward<KeyArg>(key)), std::forward<Args>(args)...);
    } else {
      return TryEmplaceKey(std::forward<KeyArg>(key), std::forward<Args>(args)...);
    }
  }

  /// Removes key's entry; false when it was absent.
  bool Erase(const K& key) {
    const uint64_t hash = HashOf(key);
    if (Entry* found = FindIn(main_, key, hash, nullptr)) {
      EraseSlot(main_, 0, static_cast<size_t>(found - main_.slots));
      return true;
    }
    if (deferred_) {
      for (size_t s = 0; s < deferred_->spills.size(); ++s) {
        Segment& spill = deferred_->spills[s];
        if (Entry* found = FindIn(spill, key, hash, nullptr)) {
          EraseSlot(spill, s + 1, static_cast<size_t>(found - spill.slots));
          return true;
        }
      }
    }
    return false;
  }

  /// Removes every entry. Outside a walk the storage is released too.
  void Clear() {
    if (!Walking()) {
      DestroyAll();
      return;
    }
    ForEachSegment([&](Segment& segment, size_t index) {
      for (size_t i = 0; i < segment.capacity; ++i) {
        if (internal::IsFull(segment.ctrl[i])) {
          EraseSlot(segment, index, i);
        }
      }
    });
  }

  /// Makes room for n entries without rehashing; does nothing during a walk.
  void Reserve(size_t n) {
    if (!Walking() && internal::CapacityFor(n) > main_.capacity) {
      Rebuild(internal::CapacityFor(n));
    }
  }

  /// Calls f(key, value) for each entry until f returns false (a void f never stops
  /// the walk). Returns false when f stopped it.
  template <class F>
  bool ForEach(F&& f) {
    return Walk([&](Entry& entry) { return Visit(f, entry.key, entry.value); });
  }
  template <class F>
  bool ForEach(F&& f) const {
    // Only the walk bookkeeping changes; entries are passed as const.
    return const_cast<StableHashMap*>(this)->Walk(
        [&](Entry& entry) { return Visit(f, entry.key, static_cast<const V&>(entry.value)); });
  }

 private:
  struct Entry {
    K key;
    [[no_unique_address]] V value;
  };
  static_assert(std::is_nothrow_move_constructible_v<K> && std::is_nothrow_move_constructible_v<V>,
                "StableHashMap moves entries when it rehashes; K and V must be nothrow movable");

  // One allocation: the control bytes (at least one group), then the slots.
  struct Segment {
    uint8_t* ctrl = nullptr;
    Entry* slots = nullptr;
    size_t capacity = 0;
    size_t growthLeft = 0;  // empty slots that may still be filled
    size_t Groups() const { return capacity < internal::kGroupWidth ? 1 : capacity / 8; }
  };
  struct SlotRef {
    size_t segment;  // 0: main, s: spills[s - 1]
    size_t slot;
  };
  // State kept only while walks run and change the table.
  struct Deferred {
    std::vector<Segment> spills;
    std::vector<SlotRef> zombies;
  };
  // Finishes the walk bookkeeping however the walk ends. The count is atomic so that
  // several readers may walk one table at once (under a shared lock of its holder).
  class WalkGuard {
   public:
    explicit WalkGuard(StableHashMap& map) : map_(map) { map_.depth_.fetch_add(1, std::memory_order_relaxed); }
    ~WalkGuard() {
      if (map_.depth_.fetch_sub(1, std::memory_order_acq_rel) == 1 && map_.deferred_) {
        map_.FinishWalks();
      }
    }
    WalkGuard(const WalkGuard&) = delete;
    WalkGuard& operator=(const WalkGuard&) = delete;

   private:
    StableHashMap& map_;
  };

  static constexpr size_t kNone = ~size_t{0};
  static constexpr size_t kAlign = alignof(Entry) > alignof(uint64_t) ? alignof(Entry) : alignof(uint64_t);

  static size_t CtrlBytes(size_t capacity) {
    return capacity < internal::kGroupWidth ? internal::kGroupWidth : capacity;
  }
  static size_t SlotsOffset(size_t capacity) {
    return (CtrlBytes(capacity) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
  }
  static size_t AllocationBytes(size_t capacity) { return SlotsOffset(capacity) + capacity * sizeof(Entry); }

  static Segment Allocate(size_t capacity) {
    Segment segment;
    if (capacity == 0) {
      return segment;
    }
    auto* memory = static_cast<uint8_t*>(::operator new(AllocationBytes(capacity), std::align_val_t{kAlign}));
    segment.ctrl = memory;
    std::memset(memory, internal::kEmpty, capacity);
    std::memset(memory + capacity, internal::kSentinel, CtrlBytes(capacity) - capacity);
    segment.slots = reinterpret_cast<Entry*>(memory + SlotsOffset(capacity));
    segment.capacity = capacity;
    segment.growthLeft = internal::MaxLoad(capacity);
    return segment;
  }
  static void Free(Segment& segment) {
    if (segment.ctrl != nullptr) {
#if defined(__cpp_sized_deallocation)
      ::operator delete(segment.ctrl, AllocationBytes(segment.capacity), std::align_val_t{kAlign});
#else
      // clang before 19 declares the sized forms only under -fsized-deallocation.
      ::operator delete(segment.ctrl, std::align_val_t{kAlign});
#endif
    }
    segment = Segment{};
  }

  template <class KeyArg, class... Args>
  std::pair<V*, bool> TryEmplaceKey(KeyArg&& key, Args&&... args) {
    const uint64_t hash = HashOf(key);
    size_t available = kNone;
    if (Entry* found = FindIn(main_, key, hash, &available)) {
      return {&found->value, false};
    }
    if (deferred_) {
      for (Segment& spill : deferred_->spills) {
        if (Entry* found = FindIn(spill, key, hash, nullptr)) {
          return {&found->value, false};
        }
      }
    }
    Segment* target = &main_;
    const bool reuse = available != kNone && main_.ctrl[available] == internal::kDeleted;
    if (!reuse && main_.growthLeft == 0) {
      if (!Walking()) {
        Grow(size_ + 1);
        available = FindAvailable(main_, hash);
      } else {
        target = &SpillFor();
        available = FindAvailable(*target, hash);
      }
    }
    Entry* entry = Place(*target, available, hash, std::forward<KeyArg>(key), std::forward<Args>(args)...);
    return {&entry->value, true};
  }


  uint64_t HashOf(const K& key) const {
    if constexpr (std::is_same_v<Hash, absl::Hash<K>>) {
      return hash_(key);  // already well mixed
    } else {
      return internal::Mix(hash_(key));
    }
  }

  // The entry holding key in segment, or null. When available is given, it receives the
  // first free (empty or deleted) slot of the probe sequence, or kNone.
  Entry* FindIn(const Segment& segment, const K& key, uint64_t hash, size_t* available) const {
    if (available != nullptr) {
      *available = kNone;
    }
    if (segment.capacity == 0) {
      return nullptr;
    }
    const size_t groups = segment.Groups();
    const size_t mask = groups - 1;
    const auto tag = static_cast<uint8_t>(hash & 0x7f);
    size_t group = (hash >> 7) & mask;
    for (size_t probe = 0; probe < groups;) {
      const uint64_t word = internal::LoadGroup(segment.ctrl + group * internal::kGroupWidth);
      for (uint64_t match = internal::MatchByte(word, tag); match != 0; match &= match - 1) {
        const size_t slot = group * internal::kGroupWidth + internal::LowestSlot(match);
        if (eq_(segment.slots[slot].key, key)) {
          return &segment.slots[slot];
        }
      }
      const uint64_t empty = internal::MatchByte(word, internal::kEmpty);
      if (available != nullptr && *available == kNone) {
        const uint64_t free = empty | internal::MatchByte(word, internal::kDeleted);
        if (free != 0) {
          *available = group * internal::kGroupWidth + internal::LowestSlot(free);
        }
      }
      if (empty != 0) {
        return nullptr;
      }
      ++probe;
      group = (group + probe) & mask;  // triangular steps visit every group
    }
    return nullptr;
  }
  Entry* FindEntry(const K& key) const {
    if (size_ == 0) {
      return nullptr;
    }
    const uint64_t hash = HashOf(key);
    if (Entry* found = FindIn(main_, key, hash, nullptr)) {
      return found;
    }
    if (deferred_) {
      for (const Segment& spill : deferred_->spills) {
        if (Entry* found = FindIn(spill, key, hash, nullptr)) {
          return found;
        }
      }
    }
    return nullptr;
  }

  // The first free slot of hash's probe sequence; the segment must have one.
  static size_t FindAvailable(const Segment& segment, uint64_t hash) {
    const size_t groups = segment.Groups();
    const size_t mask = groups - 1;
    size_t group = (hash >> 7) & mask;
    for (size_t probe = 0; probe < groups;) {
      const uint64_t word = internal::LoadGroup(segment.ctrl + group * internal::kGroupWidth);
      const uint64_t free = internal::MatchByte(word, internal::kEmpty) | internal::MatchByte(word, internal::kDeleted);
      if (free != 0) {
        return group * internal::kGroupWidth + internal::LowestSlot(free);
      }
      ++probe;
      group = (group + probe) & mask;
    }
    throw Panic("StableHashMap: no free slot in a segment with room");
  }

  template <class KeyArg, class... Args>
  Entry* Place(Segment& segment, size_t slot, uint64_t hash, KeyArg&& key, Args&&... args) {
    Entry* entry = ::new (static_cast<void*>(&segment.slots[slot]))
        Entry{K(std::forward<KeyArg>(key)), V(std::forward<Args>(args)...)};
    if (segment.ctrl[slot] == internal::kEmpty) {
      --segment.growthLeft;
    }
    segment.ctrl[slot] = static_cast<uint8_t>(hash & 0x7f);
    ++size_;
    return entry;
  }

  // Frees a slot whose entry is already destroyed. A slot may turn empty again only
  // when its group still has an empty slot: then no probe sequence ever went past the
  // group, so no lookup can depend on the slot being occupied.
  static void ReleaseSlot(Segment& segment, size_t slot) {
    const size_t group = slot / internal::kGroupWidth;
    if (internal::MatchByte(internal::LoadGroup(segment.ctrl + group * internal::kGroupWidth), internal::kEmpty) != 0) {
      segment.ctrl[slot] = internal::kEmpty;
      ++segment.growthLeft;
    } else {
      segment.ctrl[slot] = internal::kDeleted;
    }
  }

  void EraseSlot(Segment& segment, size_t segmentIndex, size_t slot) {
    if (Walking()) {
      // Keep the entry alive and in place: walks skip it, and the callback that erased
      // it may still hold a reference to it.
      EnsureDeferred().zombies.push_back(SlotRef{segmentIndex, slot});
      segment.ctrl[slot] = internal::kZombie;
      --size_;
      return;
    }
    segment.slots[slot].~Entry();
    ReleaseSlot(segment, slot);
    --size_;
  }

  Deferred& EnsureDeferred() {
    if (!deferred_) {
      deferred_ = std::make_unique<Deferred>();
    }
    return *deferred_;
  }

  // The overflow segment that takes an insertion during a walk.
  Segment& SpillFor() {
    Deferred& deferred = EnsureDeferred();
    if (deferred.spills.empty() || deferred.spills.back().growthLeft == 0) {
      // Few walks insert much: start small and double, so lookups probe few segments.
      const size_t capacity = deferred.spills.empty() ? 16 : deferred.spills.back().capacity * 2;
      deferred.spills.push_back(Allocate(capacity));
    }
    return deferred.spills.back();
  }

  template <class Self, class F>
  static void ForEachSegmentOf(Self& self, F&& f) {
    f(self.main_, 0);
    if (self.deferred_) {
      for (size_t s = 0; s < self.deferred_->spills.size(); ++s) {
        f(self.deferred_->spills[s], s + 1);
      }
    }
  }
  template <class F>
  void ForEachSegment(F&& f) {
    ForEachSegmentOf(*this, f);
  }
  Segment& SegmentAt(size_t index) { return index == 0 ? main_ : deferred_->spills[index - 1]; }

  template <class Step>
  bool Walk(Step&& step) {
    WalkGuard guard(*this);
    // Only the segments that exist now: overflow segments made during this walk are left
    // out, so that a walk whose callback inserts on every visit still ends.
    const size_t segments = 1 + (deferred_ ? deferred_->spills.size() : 0);
    for (size_t s = 0; s < segments; ++s) {
      // Nothing reallocates a segment's storage while a walk runs (a vector of spills
      // may move the Segment records, not their storage), so local copies stay valid.
      const Segment& segment = SegmentAt(s);
      const uint8_t* ctrl = segment.ctrl;
      Entry* slots = segment.slots;
      const size_t capacity = segment.capacity;
      for (size_t i = 0; i < capacity; ++i) {
        if (internal::IsFull(ctrl[i]) && !step(slots[i])) {
          return false;
        }
      }
    }
    return true;
  }

  template <class F, class Value>
  static bool Visit(F& f, const K& key, Value& value) {
    if constexpr (std::is_invocable_v<F&, const K&, Value&>) {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const K&, Value&>>) {
        f(key, value);
        return true;
      } else {
        return static_cast<bool>(f(key, value));
      }
    } else {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const K&>>) {
        f(key);
        return true;
      } else {
        return static_cast<bool>(f(key));
      }
    }
  }

  // Runs when the outermost walk ends: destroys the entries erased during the walks and
  // merges the overflow segments back into one table.
  void FinishWalks() {
    std::unique_ptr<Deferred> deferred = std::move(deferred_);
    for (const SlotRef& ref : deferred->zombies) {
      Segment& segment = ref.segment == 0 ? main_ : deferred->spills[ref.segment - 1];
      segment.slots[ref.slot].~Entry();
      ReleaseSlot(segment, ref.slot);
    }
    if (deferred->spills.empty()) {
      return;
    }
    Segment merged = Allocate(internal::CapacityFor(size_));
    MoveEntries(main_, merged);
    for (Segment& spill : deferred->spills) {
      MoveEntries(spill, merged);
    }
    main_ = merged;
  }

  void MoveEntries(Segment& from, Segment& to) {
    for (size_t i = 0; i < from.capacity; ++i) {
      if (!internal::IsFull(from.ctrl[i])) {
        continue;
      }
      Entry& entry = from.slots[i];
      const uint64_t hash = HashOf(entry.key);
      const size_t slot = FindAvailable(to, hash);
      ::new (static_cast<void*>(&to.slots[slot])) Entry(std::move(entry));
      entry.~Entry();
      if (to.ctrl[slot] == internal::kEmpty) {
        --to.growthLeft;
      }
      to.ctrl[slot] = static_cast<uint8_t>(hash & 0x7f);
    }
    Free(from);
  }

  void Rebuild(size_t capacity) {
    Segment rebuilt = Allocate(capacity);
    MoveEntries(main_, rebuilt);
    main_ = rebuilt;
  }

  // Makes room for `needed` entries outside walks. A table that filled up mostly with
  // deleted slots is rebuilt at its size; a nearly full one doubles.
  void Grow(size_t needed) {
    const size_t capacity = main_.capacity;
    size_t target = internal::CapacityFor(needed);
    if (target < capacity) {
      target = capacity;
    }
    if (target == capacity && needed * 4 > internal::MaxLoad(capacity) * 3) {
      target = capacity * 2;
    }
    Rebuild(target);
  }

  void CopyFrom(const StableHashMap& other) {
    main_ = Allocate(internal::CapacityFor(other.size_));
    ForEachSegmentOf(other, [&](const Segment& segment, size_t) {
      for (size_t i = 0; i < segment.capacity; ++i) {
        if (internal::IsFull(segment.ctrl[i])) {
          const Entry& entry = segment.slots[i];
          const uint64_t hash = HashOf(entry.key);
          Place(main_, FindAvailable(main_, hash), hash, entry.key, entry.value);
        }
      }
    });
  }

  void DestroyAll() {
    ForEachSegment([](Segment& segment, size_t) {
      for (size_t i = 0; i < segment.capacity; ++i) {
        if (internal::IsFull(segment.ctrl[i])) {
          segment.slots[i].~Entry();
        }
      }
    });
    if (deferred_) {
      for (const SlotRef& ref : deferred_->zombies) {
        SegmentAt(ref.segment).slots[ref.slot].~Entry();
      }
      for (Segment& spill : deferred_->spills) {
        Free(spill);
      }
      deferred_.reset();
    }
    Free(main_);
    size_ = 0;
  }

  Segment main_;
  std::unique_ptr<Deferred> deferred_;
  size_t size_ = 0;
  // Walks running now. Mutable: a read-only walk of a const table counts itself here.
  mutable std::atomic<uint32_t> depth_{0};
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] Eq eq_;
};

/// A hash set of K with the walk guarantees of StableHashMap.
template <class K, class Hash = absl::Hash<K>, class Eq = std::equal_to<K>>
class StableHashSet {
 public:
  using key_type = K;
  using value_type = K;

  size_t Size() const { return map_.Size(); }
  bool Empty() const { return map_.Empty(); }
  size_t Capacity() const { return map_.Capacity(); }
  bool Walking() const { return map_.Walking(); }
  bool Contains(const K& key) const { return map_.Contains(key); }
  /// Adds key; false when it was already present.
  bool Insert(const K& key) { return map_.TryEmplace(key).second; }
  bool Insert(K&& key) { return map_.TryEmplace(std::move(key)).second; }
  /// Removes key; false when it was absent.
  bool Erase(const K& key) { return map_.Erase(key); }
  void Clear() { map_.Clear(); }
  void Reserve(size_t n) { map_.Reserve(n); }
  /// Calls f(key) for each key until f returns false; false when f stopped the walk.
  template <class F>
  bool ForEach(F&& f) const {
    return map_.ForEach([&](const K& key, const EmptyValue&) {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const K&>>) {
        f(key);
        return true;
      } else {
        return static_cast<bool>(f(key));
      }
    });
  }

 private:
  StableHashMap<K, EmptyValue, Hash, Eq> map_;
};

}  // namespace nerova::set

#pragma once
// lib/set/adaptive.h: Adaptive, the set for places that keep very many small sets.
//
//   Adaptive<T>     a two-word record: up to 16 items in one short array, more in a map
//   AdaptiveSet<T>  an Adaptive behind the Set<T> interface
//
//   set::Adaptive<std::string> ipSetIds;  // a zero record is an empty set; no allocation
//   ipSetIds.Add("s:abc");
//   if (ipSetIds.Contains("s:abc")) { ... }
//
// Storage: empty (size 0, no pointer); array form (size 1 to 16) with exactly
// CapacityForSize(size) slots, the first size of them holding the items; map form
// (size -1) from the 17th item on, back to the array form as soon as 16 items remain.
//
// Walks: an array-form walk runs over the items as they were when it started, so changes
// made during it (removals included) do not change what it visits; the set copies its
// array before changing it while a walk runs, and the walk frees the old array when it
// ends. A map-form walk runs over the live map; if the set returns to the array form
// meanwhile, the walk goes on over the old map, which then no longer changes. A set must
// not be moved, assigned or destroyed while it is being walked. Several tasks may read
// and walk one set at once while none changes it.

#include "lib/set/set.h"
#include "lib/set/stable_hash_map.h"
#include "lib/std/errors/errors.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nerova::set {

namespace internal {

/// Slots of the array for each array size 0 to 16.
inline constexpr std::array<int64_t, 17> kCapacityForSize = {0, 1, 2, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16};

[[noreturn]] void PanicSliceOutOfBounds();
[[noreturn]] void PanicMapNotStored();

}  // namespace internal

/// A set of T for very many small sets: two words, no allocation when empty, linear
/// scans up to 16 items. Items need == (and a hash for the map form). Deep copies.
/// Unlike Typed, Iter ignores callback errors other than IterStop and IterRemove.
template <class T>
class Adaptive {
 public:
  using value_type = T;

  /// The size field's value in the map form.
  static constexpr int64_t kSizeStoredInMap = -1;
  /// The largest array form.
  static constexpr int64_t kMaxArraySize = 16;

  /// Slots of the array that holds size items (size 0 to 16).
  static constexpr int64_t CapacityForSize(int64_t size) {
    return internal::kCapacityForSize[static_cast<size_t>(size)];
  }

  Adaptive() = default;
  Adaptive(const Adaptive& other) { AddSet(other); }
  Adaptive(Adaptive&& other) noexcept
      : size_(std::exchange(other.size_, 0)), p_(other.p_.exchange(0, std::memory_order_relaxed)) {}
  Adaptive& operator=(const Adaptive& other) {
    if (this != &other) {
      Adaptive copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Adaptive& operator=(Adaptive&& other) noexcept {
    if (this != &other) {
      Clear();
      size_ = std::exchange(other.size_, 0);
      SetPointer(reinterpret_cast<void*>(other.p_.exchange(0, std::memory_order_relaxed)));
    }
    return *this;
  }
  ~Adaptive() { Clear(); }

  // The operations of Set<T>, in its order.

  void Add(const T& item) {
    if (size_ == kSizeStoredInMap) {
      LoadMap().items.Insert(item);
      return;
    }
    if (size_ == 0) {
      BlockBuilder block(1);
      block.Push(item);
      SetPointer(block.Release());
      size_ = 1;
      return;
    }
    const std::span<T> items = LoadSlice();
    for (const T& present : items) {
      if (present == item) {
        return;
      }
    }
    if (size_ < kMaxArraySize) {
      AppendToArray(item);
      return;
    }
    ConvertToMap(item);
  }
  void AddAll(std::span<const T> items) {
    for (const T& item : items) {
      Add(item);
    }
  }
  /// Add of each item of other in the order of other's All walk.
  template <SetLike S>
  void AddSet(const S& other) {
    other.All([&](const T& item) {
      Add(item);
      return true;
    });
  }
  /// A walk function over this set; call it while the set lives.
  WalkFunc<T> All() const {
    return [this](Consumer<T> consumer) { Walk(consumer); };
  }
  /// Walks the items with a consumer returning false to stop.
  template <class F>
  void All(F&& consumer) const {
    Walk(consumer);
  }
  void Clear() {
    if (size_ == 0) {
      return;
    }
    if (size_ == kSizeStoredInMap) {
      DropMap(&LoadMap());
    } else {
      RetireBlock(LoadSlice().data(), size_, Pinned());
    }
    size_ = 0;
    SetPointer(nullptr);
  }
  bool Contains(const T& item) const {
    if (size_ == 0) {
      return false;
    }
    if (size_ == kSizeStoredInMap) {
      return LoadMap().items.Contains(item);
    }
    for (const T& present : LoadSlice()) {
      if (present == item) {
        return true;
      }
    }
    return false;
  }
  template <SetLike S>
  bool ContainsAll(const S& other) const {
    return internal::ContainsAll(*this, other);
  }
  /// A new Adaptive to which every item is added in walk order.
  Adaptive Copy() const { return Adaptive(*this); }
  void Discard(const T& item) {
    if (size_ == kSizeStoredInMap) {
      DiscardFromMap(item);
      return;
    }
    if (size_ == 0) {
      return;
    }
    const std::span<T> items = LoadSlice();
    size_t index = 0;
    while (index < items.size() && !(items[index] == item)) {
      ++index;
    }
    if (index == items.size()) {
      return;
    }
    RemoveFromArray(index);
  }
  template <SetLike S>
  bool Equals(const S& other) const {
    return internal::Equals(*this, other);
  }
  /// IterStop ends the walk and IterRemove discards the item; any other result, an
  /// error included, lets the walk go on.
  void Iter(IterFunc<T> callback) {
    Walk([&](const T& item) {
      Result<void> result = callback(item);
      if (!result.ok()) {
        if (result.error().SameAs(IterStop())) {
          return false;
        }
        if (result.error().SameAs(IterRemove())) {
          Discard(item);  // `item` lives in the walked storage, which stays until the walk ends
        }
      }
      return true;
    });
  }
  size_t Len() const {
    if (size_ >= 0) {
      return static_cast<size_t>(size_);
    }
    return LoadMap().items.Size();
  }
  /// The items: in array order in the array form, in map order in the map form.
  std::vector<T> Slice() const {
    std::vector<T> items;
    items.reserve(Len());
    Walk([&](const T& item) {
      items.push_back(item);
      return true;
    });
    return items;
  }
  std::string String() const { return internal::Stringify(*this); }

  /// The raw size field: 0 to 16, or kSizeStoredInMap.
  int64_t SizeFieldForTest() const { return size_; }

 private:
  // The map form's storage. A walk pins it; a cell dropped while pinned is freed by the
  // last walk that pinned it.
  struct MapCell {
    StableHashSet<T> items;
    std::atomic<uint32_t> pins{0};  // atomic: several readers may walk one set at once
  };

  // An array under construction; frees what it built unless released.
  class BlockBuilder {
   public:
    explicit BlockBuilder(int64_t capacity)
        : capacity_(static_cast<size_t>(capacity)), block_(std::allocator<T>().allocate(capacity_)) {}
    ~BlockBuilder() {
      if (block_ != nullptr) {
        std::destroy_n(block_, count_);
        std::allocator<T>().deallocate(block_, capacity_);
      }
    }
    BlockBuilder(const BlockBuilder&) = delete;
    BlockBuilder& operator=(const BlockBuilder&) = delete;
    template <class U>
    void Push(U&& value) {
      std::construct_at(block_ + count_, std::forward<U>(value));
      ++count_;
    }
    T* Release() { return std::exchange(block_, nullptr); }

   private:
    size_t capacity_;
    size_t count_ = 0;
    T* block_;
  };

  // The low bit of p_ marks an array that a walk is reading: the set must not change it
  // in place and must not free it.
  static constexpr uintptr_t kPinnedBit = 1;

  bool Pinned() const { return (p_.load(std::memory_order_relaxed) & kPinnedBit) != 0; }
  void* Pointer() const { return reinterpret_cast<void*>(p_.load(std::memory_order_relaxed)); }
  void SetPointer(void* p) { p_.store(reinterpret_cast<uintptr_t>(p), std::memory_order_relaxed); }

  // The array form's items (size 1 to 16).
  std::span<T> LoadSlice() const {
    if (size_ < 1 || size_ > kMaxArraySize) {
      internal::PanicSliceOutOfBounds();
    }
    auto* block = reinterpret_cast<T*>(p_.load(std::memory_order_relaxed) & ~kPinnedBit);
    return {block, static_cast<size_t>(size_)};
  }
  // The map form's cell (size -1).
  MapCell& LoadMap() const {
    if (size_ != kSizeStoredInMap) {
      internal::PanicMapNotStored();
    }
    return *static_cast<MapCell*>(Pointer());
  }

  static void FreeBlock(T* block, int64_t count) {
    std::destroy_n(block, static_cast<size_t>(count));
    std::allocator<T>().deallocate(block, static_cast<size_t>(CapacityForSize(count)));
  }
  // An array the set no longer uses: freed now, or by the walk that pinned it.
  static void RetireBlock(T* block, int64_t count, bool pinned) {
    if (!pinned) {
      FreeBlock(block, count);
    }
  }
  static void DropMap(MapCell* cell) {
    if (cell->pins.load(std::memory_order_acquire) == 0) {
      delete cell;
    }
  }

  // Adds an absent item to an array of fewer than 16 items.
  void AppendToArray(const T& item) {
    const std::span<T> items = LoadSlice();
    const bool pinned = Pinned();
    if (!pinned && CapacityForSize(size_ + 1) == CapacityForSize(size_)) {
      std::construct_at(items.data() + size_, item);
      ++size_;
      return;
    }
    // A full array grows; a pinned one is copied instead of changed in place.
    T value(item);
    BlockBuilder block(CapacityForSize(size_ + 1));
    for (T& present : items) {
      if (pinned) {
        block.Push(present);
      } else {
        block.Push(std::move(present));
      }
    }
    block.Push(std::move(value));
    RetireBlock(items.data(), size_, pinned);
    SetPointer(block.Release());
    ++size_;
  }

  // Adds an absent 17th item: the 16 items and the new one move to a map.
  void ConvertToMap(const T& item) {
    const std::span<T> items = LoadSlice();
    const bool pinned = Pinned();
    T value(item);
    auto cell = std::make_unique<MapCell>();
    cell->items.Reserve(kMaxArraySize + 1);  // the insertions below cannot allocate
    for (T& present : items) {
      if (pinned) {
        cell->items.Insert(present);
      } else {
        cell->items.Insert(std::move(present));
      }
    }
    cell->items.Insert(std::move(value));
    RetireBlock(items.data(), size_, pinned);
    SetPointer(cell.release());
    size_ = kSizeStoredInMap;
  }

  // Removes the item at index from the array form.
  void RemoveFromArray(size_t index) {
    const std::span<T> items = LoadSlice();
    const bool pinned = Pinned();
    const int64_t newSize = size_ - 1;
    const size_t last = items.size() - 1;
    if (newSize == 0) {
      RetireBlock(items.data(), size_, pinned);
      SetPointer(nullptr);
      size_ = 0;
      return;
    }
    const bool shrinks = CapacityForSize(newSize) < CapacityForSize(size_);
    if (!pinned && !shrinks) {
      // The last item takes the removed one's place.
      if (index != last) {
        items[index] = std::move(items[last]);
      }
      std::destroy_at(items.data() + last);
      size_ = newSize;
      return;
    }
    BlockBuilder block(CapacityForSize(newSize));
    for (size_t j = 0; j < static_cast<size_t>(newSize); ++j) {
      // Shrinking keeps the order; a copy of a pinned array reproduces the in-place form.
      size_t from = j < index ? j : j + 1;
      if (!shrinks) {
        from = j == index ? last : j;
      }
      if (pinned) {
        block.Push(items[from]);
      } else {
        block.Push(std::move(items[from]));
      }
    }
    RetireBlock(items.data(), size_, pinned);
    SetPointer(block.Release());
    size_ = newSize;
  }

  void DiscardFromMap(const T& item) {
    MapCell* cell = &LoadMap();
    if (!cell->items.Erase(item) || cell->items.Size() > static_cast<size_t>(kMaxArraySize)) {
      return;
    }
    const auto count = static_cast<int64_t>(cell->items.Size());
    BlockBuilder block(CapacityForSize(count));
    const bool pinned = cell->pins.load(std::memory_order_acquire) > 0;
    cell->items.ForEach([&](const T& present) {
      if (pinned) {
        block.Push(present);  // a walk still reads the map
      } else {
        block.Push(std::move(const_cast<T&>(present)));  // the map is dropped below
      }
    });
    SetPointer(block.Release());
    size_ = count;
    DropMap(cell);
  }

  // Feeds the items to f (returning false to stop) with the walk guarantees above.
  template <class F>
  void Walk(F&& f) const {
    if (size_ == 0) {
      return;
    }
    if (size_ == kSizeStoredInMap) {
      MapCell* cell = &LoadMap();
      cell->pins.fetch_add(1, std::memory_order_relaxed);
      const MapPin pin(*this, cell);
      cell->items.ForEach(f);
      return;
    }
    const std::span<T> items = LoadSlice();
    // The first walk to pin the array owns the pin; nested (or concurrent, read-only)
    // walks find it pinned and leave it to that walk.
    const bool owner = (p_.fetch_or(kPinnedBit, std::memory_order_acq_rel) & kPinnedBit) == 0;
    const ArrayPin pin(*this, items.data(), size_, owner);
    for (const T& item : items) {
      if (!f(item)) {
        return;
      }
    }
  }

  // Ends a map-form walk: frees the cell when it was dropped during the walk.
  class MapPin {
   public:
    MapPin(const Adaptive& set, MapCell* cell) : set_(set), cell_(cell) {}
    ~MapPin() {
      if (cell_->pins.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
          !(set_.size_ == kSizeStoredInMap && set_.Pointer() == cell_)) {
        delete cell_;
      }
    }
    MapPin(const MapPin&) = delete;
    MapPin& operator=(const MapPin&) = delete;

   private:
    const Adaptive& set_;
    MapCell* cell_;
  };

  // Ends an array-form walk: unpins the array, or frees it when the set replaced it.
  class ArrayPin {
   public:
    ArrayPin(const Adaptive& set, T* block, int64_t count, bool owner)
        : set_(set), block_(block), count_(count), owner_(owner) {}
    ~ArrayPin() {
      if (!owner_) {
        return;  // an outer walk pinned this array and will finish it
      }
      uintptr_t pinned = reinterpret_cast<uintptr_t>(block_) | kPinnedBit;
      if (!set_.p_.compare_exchange_strong(pinned, reinterpret_cast<uintptr_t>(block_), std::memory_order_acq_rel)) {
        FreeBlock(block_, count_);  // the set replaced the array during the walk
      }
    }
    ArrayPin(const ArrayPin&) = delete;
    ArrayPin& operator=(const ArrayPin&) = delete;

   private:
    const Adaptive& set_;
    T* block_;
    int64_t count_;
    bool owner_;
  };

  int64_t size_ = 0;
  // Empty: null. Array form: the first slot, with kPinnedBit while a walk reads it. Map
  // form: the MapCell. Walks of a const set update the pin, hence mutable; atomic so that
  // several readers may walk one set at once (under a shared lock of its holder).
  mutable std::atomic<uintptr_t> p_{0};
};

/// An Adaptive behind the Set<T> interface, for holders that keep a Set.
template <class T>
class AdaptiveSet final : public Set<T> {
 public:
  using value_type = T;

  AdaptiveSet() = default;
  explicit AdaptiveSet(Adaptive<T> set) : set_(std::move(set)) {}

  using Set<T>::AddSet;
  using Set<T>::ContainsAll;
  using Set<T>::Equals;

  // Set<T>
  void Add(const T& item) override { set_.Add(item); }
  void AddAll(std::span<const T> items) override { set_.AddAll(items); }
  void AddSet(const Set<T>& other) override { set_.AddSet(other); }
  WalkFunc<T> All() const override { return set_.All(); }
  void Clear() override { set_.Clear(); }
  bool Contains(const T& item) const override { return set_.Contains(item); }
  bool ContainsAll(const Set<T>& other) const override { return set_.ContainsAll(other); }
  SetPtr<T> Copy() const override { return std::make_unique<AdaptiveSet>(set_.Copy()); }
  void Discard(const T& item) override { set_.Discard(item); }
  bool Equals(const Set<T>& other) const override { return set_.Equals(other); }
  void Iter(IterFunc<T> callback) override { set_.Iter(callback); }
  size_t Len() const override { return set_.Len(); }
  std::vector<T> Slice() const override { return set_.Slice(); }
  std::string String() const override { return set_.String(); }

  template <class F>
  void All(F&& consumer) const {
    set_.All(consumer);
  }
  /// The record itself.
  Adaptive<T>& Record() { return set_; }
  const Adaptive<T>& Record() const { return set_; }

 private:
  Adaptive<T> set_;
};

}  // namespace nerova::set

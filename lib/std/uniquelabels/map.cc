#include "lib/std/uniquelabels/map.h"

#include "lib/std/errors/panic.h"
#include "lib/std/json/document.h"
#include "lib/std/json/reader.h"
#include "lib/std/json/writer.h"
#include "lib/std/uniquelabels/cache_internal.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <span>
#include <string_view>
#include <utility>

namespace nerova::stdx::uniquelabels {
namespace internal {

struct MapAccess {
  static Map Make(std::shared_ptr<const Pair[]> pairs, size_t size) { return Map(std::move(pairs), size); }
  static std::span<const Pair> Pairs(const Map& labels) { return {labels.pairs_.get(), labels.size_}; }
};

}  // namespace internal

namespace {

using internal::MapAccess;
using internal::Pair;
using internal::kRecentMapSlots;
using uniquestr::Handle;

// ---- The seeded hash of a label set ----

constexpr uint64_t kMul1 = 0x9e3779b97f4a7c15u;
constexpr uint64_t kMul2 = 0xc2b2ae3d27d4eb4fu;
constexpr uint64_t kMul3 = 0x165667b19e3779f9u;

// The full 128-bit product folded to 64 bits, so high and low input bits both mix in.
uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t Load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

uint32_t Load4(const char* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// Up to 8 bytes as one word, from fixed-size loads (overlapping when n is not 4 or 8).
uint64_t LoadShort(const char* p, size_t n) {
  if (n >= 4) {
    return (static_cast<uint64_t>(Load4(p)) << 32) | Load4(p + n - 4);
  }
  if (n > 0) {
    const auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    return (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1);
  }
  return 0;
}

// Mixes bytes (and their length, which keeps a name and a value apart) into state.
uint64_t AddBytes(uint64_t state, std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 8) {
    a = LoadShort(p, n);
  } else if (n <= 16) {
    a = Load8(p);
    b = Load8(p + n - 8);
  } else {
    while (n > 16) {
      state = Fold(Load8(p) ^ kMul1 ^ state, Load8(p + 8) ^ kMul2);
      p += 16;
      n -= 16;
    }
    // The last 16 bytes, overlapping bytes already mixed when fewer remain.
    a = Load8(p + n - 16);
    b = Load8(p + n - 8);
  }
  return Fold(a ^ kMul1 ^ state, b ^ kMul2 ^ bytes.size());
}

uint64_t Finish(uint64_t x) {
  x ^= x >> 32;
  x *= kMul3;
  x ^= x >> 29;
  return x;
}

uint64_t EntryHash(uint64_t seed, std::string_view name, std::string_view value) {
  return Finish(AddBytes(AddBytes(seed, name) ^ kMul3, value));
}

// The exclusive-or of the entry hashes, so the order of the entries does not matter.
uint64_t LabelsHash(uint64_t seed, const StringMap& labels) {
  uint64_t hash = 0;
  for (const auto& [name, value] : labels) {
    hash ^= EntryHash(seed, name, value);
  }
  return hash;
}

uint64_t RandomSeed() {
  uint64_t seed = 0;
  try {
    std::random_device device;
    for (int attempt = 0; attempt < 4 && seed == 0; ++attempt) {
      seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    }
  } catch (const std::exception&) {
    // No random device: fall back to the clock below.
  }
  if (seed == 0) {
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed = Finish(now ^ reinterpret_cast<uintptr_t>(&seed)) | 1;
  }
  return seed;
}

// ---- The recent-map cache ----

// The last Map made per slot. The lock covers the slots only; a cached Map is checked against
// the input after the lock is released, which is safe because Maps never change.
class RecentMapCache {
 public:
  explicit RecentMapCache(uint64_t seed) : seed_(seed) {}

  uint64_t Seed() const { return seed_.load(std::memory_order_relaxed); }

  // The Map in slot when its stored hash is hash; nil otherwise.
  Map Lookup(size_t slot, uint64_t hash) {
    std::lock_guard lock(mu_);
    const Slot& s = slots_[slot];
    return s.hash == hash ? s.map : Map();
  }

  void Store(size_t slot, uint64_t hash, const Map& map) {
    Map replaced;  // released after the lock
    std::lock_guard lock(mu_);
    slots_[slot].hash = hash;
    replaced = std::exchange(slots_[slot].map, map);
  }

  void Reset(uint64_t seed) {
    std::array<Slot, kRecentMapSlots> old;  // released after the lock
    std::lock_guard lock(mu_);
    seed_.store(seed, std::memory_order_relaxed);
    std::swap(old, slots_);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    Map map;  // nil while the slot is unused
  };

  std::atomic<uint64_t> seed_;
  std::mutex mu_;
  std::array<Slot, kRecentMapSlots> slots_;  // guarded by mu_
};

// Built on first use and never destroyed, like the intern table it refers to.
RecentMapCache& Cache() {
  static auto* cache = new RecentMapCache(RandomSeed());
  return *cache;
}

// ---- Building and reading pair arrays ----

// The one process-wide empty Map.
Map EmptyMap() {
  static const auto* empty = new Map(MapAccess::Make(std::make_shared<Pair[]>(0), 0));
  return *empty;
}

// A Map of pairs already in ascending byte order of their names (an empty list gives the
// process-wide empty Map).
Map FromSortedPairs(std::span<const Pair> pairs) {
  if (pairs.empty()) {
    return EmptyMap();
  }
  std::shared_ptr<Pair[]> array = std::make_shared<Pair[]>(pairs.size());
  std::copy(pairs.begin(), pairs.end(), array.get());
  return MapAccess::Make(std::move(array), pairs.size());
}

// A std::map iterates in ascending byte order of its names (std::string compares its bytes as
// unsigned char), the order a Map keeps; names and values are interned.
Map FromStrings(const StringMap& labels) {
  if (labels.empty()) {
    return EmptyMap();
  }
  std::shared_ptr<Pair[]> array = std::make_shared<Pair[]>(labels.size());
  Pair* at = array.get();
  for (const auto& [name, value] : labels) {
    *at++ = Pair{uniquestr::Make(name), uniquestr::Make(value)};
  }
  return MapAccess::Make(std::move(array), labels.size());
}

// Up to this many pairs a look-up by handle scans the pairs comparing identities; beyond it,
// it searches the sorted names.
constexpr size_t kScanLimit = 16;

const Pair* FindName(std::span<const Pair> pairs, Handle name) {
  if (pairs.size() <= kScanLimit) {
    for (const Pair& pair : pairs) {
      if (pair.name == name) {
        return &pair;
      }
    }
    return nullptr;
  }
  const std::string_view text = name.Value();
  const auto it = std::lower_bound(pairs.begin(), pairs.end(), text,
                                   [](const Pair& pair, std::string_view key) { return pair.name.Value() < key; });
  return it != pairs.end() && it->name == name ? &*it : nullptr;
}

const Pair* FindText(std::span<const Pair> pairs, std::string_view name) {
  const auto it = std::lower_bound(pairs.begin(), pairs.end(), name,
                                   [](const Pair& pair, std::string_view key) { return pair.name.Value() < key; });
  return it != pairs.end() && it->name.Value() == name ? &*it : nullptr;
}

// Both sides are in ascending byte order of their names, so equal sets line up pair by pair.
bool Equivalent(std::span<const Pair> pairs, const StringMap& labels) {
  if (pairs.size() != labels.size()) {
    return false;
  }
  auto it = labels.begin();
  for (const Pair& pair : pairs) {
    if (pair.name.Value() != it->first || pair.value.Value() != it->second) {
      return false;
    }
    ++it;
  }
  return true;
}

}  // namespace

namespace internal {

void ResetRecentMapCacheForTest(uint64_t seed) {
  if (seed == 0) {
    throw Panic("uniquelabels: the recent-map cache seed must not be 0");
  }
  Cache().Reset(seed);
}

uint64_t LabelsHashForTest(const StringMap& labels) { return LabelsHash(Cache().Seed(), labels); }

}  // namespace internal

bool Map::Equals(const Map& other) const {
  if (size_ != other.size_) {
    return false;
  }
  if (pairs_ == other.pairs_) {
    return true;
  }
  // Equal sets hold the same names in the same order.
  for (size_t i = 0; i < size_; ++i) {
    if (!(pairs_[i].name == other.pairs_[i].name) || !(pairs_[i].value == other.pairs_[i].value)) {
      return false;
    }
  }
  return true;
}

bool Map::EquivalentTo(const StringMap& labels) const {
  return pairs_ != nullptr && Equivalent(MapAccess::Pairs(*this), labels);
}

bool Map::EquivalentTo(const std::optional<StringMap>& labels) const {
  if (!labels.has_value()) {
    return pairs_ == nullptr;
  }
  return EquivalentTo(*labels);
}

std::optional<std::string_view> Map::GetString(std::string_view name) const {
  // Searching by text interns nothing: a name no Map holds does not grow the table.
  const Pair* pair = FindText(MapAccess::Pairs(*this), name);
  if (pair == nullptr) {
    return std::nullopt;
  }
  return pair->value.Value();
}

std::optional<Handle> Map::GetHandle(Handle name) const {
  const Pair* pair = FindName(MapAccess::Pairs(*this), name);
  if (pair == nullptr) {
    return std::nullopt;
  }
  return pair->value;
}

std::optional<StringMap> Map::RecomputeOriginalMap() const {
  if (pairs_ == nullptr) {
    return std::nullopt;
  }
  StringMap labels;
  for (const Pair& pair : MapAccess::Pairs(*this)) {
    labels.emplace_hint(labels.end(), pair.name.Value(), pair.value.Value());
  }
  return labels;
}

std::string Map::String() const {
  std::string out = "map[";
  bool first = true;
  for (const Pair& pair : MapAccess::Pairs(*this)) {
    if (!first) {
      out.push_back(' ');
    }
    first = false;
    out.append(pair.name.Value());
    out.push_back(':');
    out.append(pair.value.Value());
  }
  out.push_back(']');
  return out;
}

std::string Map::MarshalJSON() const {
  std::string out;
  json::Writer writer(out);
  JsonEncode(writer, *this);
  return out;
}

Result<void> Map::UnmarshalJSON(std::string_view text) {
  NEROVA_TRY(const json::Document document, json::Document::Parse(text));
  return JsonDecode(document.Root(), *this);
}

Map Make(const StringMap& labels) {
  if (labels.empty()) {
    return EmptyMap();
  }
  RecentMapCache& cache = Cache();
  const uint64_t hash = LabelsHash(cache.Seed(), labels);
  const size_t slot = hash % kRecentMapSlots;
  if (Map cached = cache.Lookup(slot, hash); !cached.IsNil() && Equivalent(MapAccess::Pairs(cached), labels)) {
    return cached;
  }
  Map made = FromStrings(labels);
  cache.Store(slot, hash, made);
  return made;
}

Map Make(const std::optional<StringMap>& labels) {
  if (!labels.has_value()) {
    return Map();
  }
  return Make(*labels);
}

Map IntersectAndFilter(const Map& a, const Map& b, const Filter& filter) {
  if (a.IsNil() || b.IsNil()) {
    return Map();
  }
  const Map& smaller = b.Len() < a.Len() ? b : a;
  const std::span<const Pair> small = MapAccess::Pairs(smaller);
  const std::span<const Pair> large = MapAccess::Pairs(b.Len() < a.Len() ? a : b);
  // The qualifying pairs keep the smaller map's order, so they stay sorted.
  absl::InlinedVector<Pair, kScanLimit> kept;
  for (const Pair& pair : small) {
    if (filter && !filter(pair.name, pair.value)) {
      continue;
    }
    const Pair* other = FindName(large, pair.name);
    if (other != nullptr && other->value == pair.value) {
      kept.push_back(pair);
    }
  }
  if (kept.size() == small.size()) {
    return smaller;
  }
  return FromSortedPairs(kept);
}

void JsonEncode(json::Writer& w, const Map& labels) {
  if (labels.IsNil()) {
    w.Null();
    return;
  }
  const std::span<const Pair> pairs = MapAccess::Pairs(labels);
  std::string& out = w.Out();
  out.reserve(out.size() + 40 * pairs.size());
  out.push_back('{');
  bool first = true;
  for (const Pair& pair : pairs) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    // The writer's string form: the text as is when every byte is printable ASCII other than
    // '"', '\\', '&', '<' and '>', else Go's escaping.
    w.String(pair.name.Value());
    out.push_back(':');
    w.String(pair.value.Value());
  }
  out.push_back('}');
}

Result<void> JsonDecode(const json::Value& node, Map& labels) {
  if (node.IsNull()) {
    labels = Map();
    return Ok();
  }
  // The members straight from the document, a null value read as "" (as Go reads it into a
  // string); anything else than an object of strings is read again the ordinary way, for the
  // decoder's own error.
  absl::InlinedVector<std::pair<std::string_view, std::string_view>, kScanLimit> members;
  bool strings = node.GetKind() == json::Kind::kObject;
  if (strings) {
    members.reserve(node.Size());
    node.ForEachMember([&](std::string_view name, const json::Value& value) {
      if (value.GetKind() == json::Kind::kString) {
        members.emplace_back(name, value.AsString());
      } else if (value.IsNull()) {
        members.emplace_back(name, std::string_view());
      } else {
        strings = false;
      }
    });
  }
  if (!strings) {
    std::optional<StringMap> decoded;
    NEROVA_CHECK(json::DecodeValue(node, decoded));
    labels = decoded.has_value() ? FromStrings(*decoded) : Map();
    return Ok();
  }
  if (members.empty()) {
    labels = EmptyMap();
    return Ok();
  }
  // Go writes names in order; other input is put in order, the last of equal names winning.
  const auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
  const auto notBefore = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  if (std::adjacent_find(members.begin(), members.end(), notBefore) != members.end()) {
    std::stable_sort(members.begin(), members.end(), before);
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) {
        continue;  // a later duplicate follows
      }
      members[kept++] = members[i];
    }
    members.resize(kept);
  }
  std::shared_ptr<Pair[]> array = std::make_shared<Pair[]>(members.size());
  Pair* at = array.get();
  for (const auto& [name, value] : members) {
    *at++ = Pair{uniquestr::Make(name), uniquestr::Make(value)};
  }
  labels = MapAccess::Make(std::move(array), members.size());
  return Ok();
}

}  // namespace nerova::stdx::uniquelabels

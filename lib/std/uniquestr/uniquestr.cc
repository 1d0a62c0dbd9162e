#include "lib/std/uniquestr/uniquestr.h"

#include "lib/std/errors/panic.h"
#include "lib/std/json/document.h"
#include "lib/std/json/error.h"
#include "lib/std/json/writer.h"

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace nerova::stdx::uniquestr {
namespace internal {

struct HandleAccess {
  static Handle FromText(const char* text) { return Handle(text); }
};

}  // namespace internal

namespace {

constexpr size_t kSizePrefix = sizeof(uint32_t);
constexpr int kShardBits = 6;
constexpr size_t kShardCount = size_t{1} << kShardBits;
// Each shard stores its texts in chunks that grow from the first size to the last; a text
// longer than a quarter of the current chunk gets an allocation of its own.
constexpr size_t kFirstChunkBytes = 4096;
constexpr size_t kLastChunkBytes = 64 * 1024;

// The empty text lives outside the table: a zero size and nothing after it.
alignas(uint32_t) constexpr char kEmptyEntry[kSizePrefix + 1] = {};
constexpr const char* kEmptyText = kEmptyEntry + kSizePrefix;

std::string_view TextAt(const char* text) {
  uint32_t size;
  std::memcpy(&size, text - kSizePrefix, kSizePrefix);
  return {text, size};
}

// One stored text, as the look-up set holds it.
struct StoredText {
  const char* text;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return absl::Hash<std::string_view>{}(text); }
  size_t operator()(StoredText stored) const { return (*this)(TextAt(stored.text)); }
};

struct TextEq {
  using is_transparent = void;
  static std::string_view View(std::string_view text) { return text; }
  static std::string_view View(StoredText stored) { return TextAt(stored.text); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return View(a) == View(b);
  }
};

// One part of the table: its texts, the chunks that hold them, and the mutex over both.
class alignas(64) Shard {
 public:
  const char* Intern(std::string_view text) {
    std::lock_guard lock(mu_);
    if (auto it = texts_.find(text); it != texts_.end()) {
      return it->text;
    }
    char* entry = Allocate(kSizePrefix + text.size());
    const auto size = static_cast<uint32_t>(text.size());
    std::memcpy(entry, &size, kSizePrefix);
    std::memcpy(entry + kSizePrefix, text.data(), text.size());
    const char* stored = entry + kSizePrefix;
    texts_.insert(StoredText{stored});
    textBytes_ += text.size();
    return stored;
  }

  const char* Find(std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = texts_.find(text);
    return it == texts_.end() ? nullptr : it->text;
  }

  void AddTo(Stats& stats) {
    std::lock_guard lock(mu_);
    stats.entries += texts_.size();
    stats.textBytes += textBytes_;
    stats.arenaBytes += arenaBytes_;
    // One slot and one control byte per capacity, plus the list of chunks.
    stats.tableBytes += texts_.capacity() * (sizeof(StoredText) + 1) + chunks_.capacity() * sizeof(chunks_[0]);
  }

 private:
  // Room for bytes more bytes that never moves (called under mu_).
  char* Allocate(size_t bytes) {
    if (bytes > chunkBytes_ / 4) {
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      arenaBytes_ += bytes;
      return chunks_.back().get();
    }
    if (bytes > left_) {
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunkBytes_));
      arenaBytes_ += chunkBytes_;
      next_ = chunks_.back().get();
      left_ = chunkBytes_;
      chunkBytes_ = std::min(chunkBytes_ * 2, kLastChunkBytes);
    }
    char* at = next_;
    next_ += bytes;
    left_ -= bytes;
    return at;
  }

  std::mutex mu_;
  absl::flat_hash_set<StoredText, TextHash, TextEq> texts_;  // guarded by mu_
  std::vector<std::unique_ptr<char[]>> chunks_;              // guarded by mu_
  char* next_ = nullptr;                                     // guarded by mu_
  size_t left_ = 0;                                          // guarded by mu_
  size_t chunkBytes_ = kFirstChunkBytes;                     // guarded by mu_
  size_t textBytes_ = 0;                                     // guarded by mu_
  size_t arenaBytes_ = 0;                                    // guarded by mu_
};

// The table is never destroyed, so handles stay valid while static destructors run.
std::array<Shard, kShardCount>& Shards() {
  static auto* shards = new std::array<Shard, kShardCount>();
  return *shards;
}

Shard& ShardFor(std::string_view text) {
  // The top bits pick the shard; the shard's own set positions entries by the lower bits.
  const uint64_t hash = absl::Hash<std::string_view>{}(text);
  return Shards()[static_cast<size_t>(hash >> (64 - kShardBits))];
}

}  // namespace

Handle::Handle() : text_(kEmptyText) {}

Handle Make(std::string_view text) {
  if (text.empty()) {
    return Handle();
  }
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    throw Panic("uniquestr: cannot intern a text of " + std::to_string(text.size()) + " bytes");
  }
  return internal::HandleAccess::FromText(ShardFor(text).Intern(text));
}

std::optional<Handle> Find(std::string_view text) {
  if (text.empty()) {
    return Handle();
  }
  const char* stored = ShardFor(text).Find(text);
  if (stored == nullptr) {
    return std::nullopt;
  }
  return internal::HandleAccess::FromText(stored);
}

std::string HandleSliceStringer::String() const {
  std::string out = "[";
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out.append(handles_[i].Value());
  }
  out.push_back(']');
  return out;
}

Stats GetStats() {
  Stats stats;
  for (Shard& shard : Shards()) {
    shard.AddTo(stats);
  }
  return stats;
}

void JsonEncode(json::Writer& w, const Handle& handle) { w.String(handle.Value()); }

Result<void> JsonDecode(const json::Value& node, Handle& handle) {
  switch (node.GetKind()) {
    case json::Kind::kNull:
      return Ok();
    case json::Kind::kString:
      handle = Make(node.AsString());
      return Ok();
    case json::Kind::kBool:
    case json::Kind::kNumber:
    case json::Kind::kArray:
    case json::Kind::kObject:
      break;
  }
  return Error::Make<json::TypeError>(std::string(node.Describe()), std::string(Handle::kJsonTypeName),
                                      node.Offset() + node.Raw().size(), "", "");
}

}  // namespace nerova::stdx::uniquestr

#pragma once
// lib/std/uniquestr/uniquestr.h: the process-wide intern table of texts.
//
//   Handle               the one canonical stored copy of a text; handles compare and hash by
//                        identity, so equal texts give equal handles and comparing them never
//                        reads the texts.
//   Make                 the handle of a text, adding the text to the table when it is new.
//   Find                 the handle of a text already in the table, without adding it.
//   HandleSliceStringer  prints a list of handles as "[a b c]" (for log lines).
//   GetStats             the table's size, for benchmarks and diagnostics.
//
//   uniquestr::Handle a = uniquestr::Make("app");
//   uniquestr::Handle b = uniquestr::Make(std::string("ap") + "p");
//   assert(a == b && a.Value() == "app");
//
// Entries are never released: a text stays in the table, at the same address, until the
// process ends, so a Handle (and the string_view its Value returns) is valid for ever. The
// table suits texts that repeat (label names and values); it grows with every distinct text.
// Safe from any number of threads: the table is split into shards, each behind its own mutex.
//
// In JSON a Handle is its text: written as a JSON string, read from one (interning it). The
// hooks below are found by the json codec (lib/std/json/json.h) through argument lookup.

#include "lib/std/errors/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::stdx::json {
class Value;
class Writer;
}  // namespace nerova::stdx::json

namespace nerova::stdx::uniquestr {

class Handle;

namespace internal {
struct HandleAccess;
}  // namespace internal

/// The handle of text, interning it when it is not yet in the table.
/// Texts of 4 GiB or more cannot be interned (a Panic: a programming error).
Handle Make(std::string_view text);

/// The handle of text when the table already holds it; nothing is added.
std::optional<Handle> Find(std::string_view text);

/// A reference to one canonical text of the intern table. Cheap to copy (one pointer).
/// A default-constructed Handle is the handle of the empty text (equal to Make("")).
class Handle {
 public:
  Handle();

  /// The text; the view stays valid for the life of the process.
  std::string_view Value() const {
    uint32_t size;
    std::memcpy(&size, text_ - sizeof(size), sizeof(size));
    return {text_, size};
  }

  /// The text's bytes (a Handle's text form).
  std::string_view MarshalText() const { return Value(); }
  /// Makes this the handle of text, interning it.
  void UnmarshalText(std::string_view text) { *this = Make(text); }

  friend bool operator==(Handle a, Handle b) { return a.text_ == b.text_; }

  template <class H>
  friend H AbslHashValue(H h, Handle handle) {
    return H::combine(std::move(h), handle.text_);
  }

  /// The identity of the canonical copy, for hashing outside absl.
  uintptr_t Identity() const { return reinterpret_cast<uintptr_t>(text_); }

  /// For error texts about lists or maps of handles.
  static constexpr std::string_view kJsonTypeName = "uniquestr.Handle";

 private:
  friend struct internal::HandleAccess;
  explicit Handle(const char* text) : text_(text) {}

  // The text's first byte inside the table; its size sits in the 4 bytes before it.
  const char* text_;
};

/// Writes a list of handles as "[" + texts separated by single blanks + "]". It views the
/// list and must not outlive it.
class HandleSliceStringer {
 public:
  explicit HandleSliceStringer(std::span<const Handle> handles) : handles_(handles) {}

  std::string String() const;

 private:
  std::span<const Handle> handles_;
};

/// The size of the intern table.
struct Stats {
  size_t entries = 0;     // distinct texts held
  size_t textBytes = 0;   // bytes of those texts
  size_t arenaBytes = 0;  // bytes allocated to store them (texts, sizes, unused chunk space)
  size_t tableBytes = 0;  // bytes of the look-up tables
  size_t TotalBytes() const { return arenaBytes + tableBytes; }
};

/// The current size of the table (each shard is read under its lock, one after another).
Stats GetStats();

/// JSON: a Handle is written as its text.
void JsonEncode(json::Writer& w, const Handle& handle);
/// JSON: a string is interned; null leaves the handle as it was; anything else is a TypeError.
Result<void> JsonDecode(const json::Value& node, Handle& handle);

}  // namespace nerova::stdx::uniquestr

template <> struct std::hash<nerova::stdx::uniquestr::Handle> {
  size_t operator()(nerova::stdx::uniquestr::Handle handle) const noexcept {
    return std::hash<uintptr_t>{}(handle.Identity());
  }
};

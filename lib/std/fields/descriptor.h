#pragma once
// lib/std/fields/descriptor.h: a record's description of its fields, as a constant expression.
//
//   Descriptor<Entries...>   the record's name and its entries in declaration order
//   Fields(name, entries...) builds one; Entry<I>() reaches the I-th entry
//
// Each codec (JSON, gob) defines its own entry types (key, member pointer, options) and uses
// this one container for them, so every codec walks records the same way.

#include <cstddef>
#include <string_view>
#include <utility>

namespace nerova::stdx::fields {

namespace internal {

// A flat tuple of entries: each is a distinct base, so reaching entry I is one overload
// resolution rather than a walk down a recursive std::tuple (which makes wide records, with
// hundreds of fields, slow to compile).
template <size_t I, class Entry>
struct EntrySlot {
  Entry entry;
};

template <class Indices, class... Entries>
struct EntryList;

template <size_t... I, class... Entries>
struct EntryList<std::index_sequence<I...>, Entries...> : EntrySlot<I, Entries>... {
  constexpr explicit EntryList(Entries... entries) : EntrySlot<I, Entries>{entries}... {}
};

template <size_t I, class Entry>
constexpr const Entry& GetEntry(const EntrySlot<I, Entry>& slot) {
  return slot.entry;
}

}  // namespace internal

/// A record's descriptor: its name (used in error texts and type descriptions, as Go uses the
/// struct's name) and its entries in declaration order; Entry<I>() is the I-th.
template <class... Entries>
struct Descriptor {
  static constexpr size_t kSize = sizeof...(Entries);

  std::string_view name;
  internal::EntryList<std::index_sequence_for<Entries...>, Entries...> entries;

  template <size_t I>
  constexpr const auto& Entry() const {
    return internal::GetEntry<I>(entries);
  }
};

template <class... Entries>
constexpr Descriptor<Entries...> Fields(std::string_view name, Entries... entries) {
  return {name, internal::EntryList<std::index_sequence_for<Entries...>, Entries...>(entries...)};
}

}  // namespace nerova::stdx::fields

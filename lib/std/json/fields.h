#pragma once
// lib/std/json/fields.h: how a record describes its fields, once, for every reader of them.
//
//   Omit        when a field is left out of the encoded object (Go's omitempty).
//   Field       one member: JSON key, member pointer, omit rule, validation tags and,
//               through .Named(), a message name where Go's spelling of the key is not it.
//   Inline      another record whose fields are spliced in (Go's embedded struct).
//   Fields      the descriptor: the record's name and its entries in declaration order.
//   RawJson     pre-encoded JSON carried as is (Go's json.RawMessage).
//   ForEachField  walks a record's descriptor entries, for validators and equality walks.
//
//   struct PoolSpec {
//     TypeMeta typeMeta;
//     std::string cidr;
//     int32_t blockSize = 0;
//     std::optional<std::vector<std::string>> allowedUses;
//     static constexpr auto JsonFields() {
//       return json::Fields("PoolSpec",
//                           json::Inline(&PoolSpec::typeMeta),
//                           json::Field("cidr", &PoolSpec::cidr, "required,cidr"),
//                           json::Field("blockSize", &PoolSpec::blockSize, json::kOmitEmpty),
//                           json::Field("allowedUses", &PoolSpec::allowedUses, json::kOmitEmpty));
//     }
//   };
//
// The descriptor is a constant expression: the codec builds its key tables at compile time,
// and a duplicate key (after inlining) or one that is not plain printable ASCII (no '"', '\',
// '<', '>', '&') fails the build. Go would let an outer field hide an embedded one of the same
// name; here that is a build error too. An inline entry's fields are written where the entry
// stands and are matched on input as the record's own.
//
// How member types map to Go's:
//   bool, int8..int64, uint8..uint64, float, double, std::string, compactstr::Text
//                                 the same Go scalars
//   a record held by value        a struct: always written, "{}" when empty, even with omitempty
//   std::optional<T>              *T: absent is null (or left out with omitempty); a present
//                                 zero is written
//   std::optional<std::vector<T>> []T: absent is Go's nil slice (null), present and empty is []
//   std::optional<sortedmap::Map<T>>   map[string]T, absent is nil (null), empty is {}; the
//                                 kit's compact map, which records use; std::map<std::string, T>
//                                 maps the same (only with the byte-order comparators
//                                 std::less<std::string> and std::less<>, as Go writes keys in
//                                 byte order)
//   std::vector<T>, sortedmap::Map<T>  a slice or map that is never nil: written [] or {}
//                                 when empty; null on input leaves it empty. Use the optional
//                                 forms for every Go slice or map that may be nil and is not
//                                 omitempty, or null and [] would be confused.
//   RawJson                       json.RawMessage (empty text is nil: written null)
//   a type with its own hooks     see codec hooks in writer.h and reader.h
// std::vector<uint8_t> is refused at compile time: Go writes []byte as base64, so byte strings
// need a type with their own hooks.

#include "lib/std/fields/descriptor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nerova::stdx::json {

/// When a field is left out of the encoded object.
enum class Omit : uint8_t {
  /// Always written; an absent optional, list or map is written null.
  kNever,
  /// Go's omitempty: left out when false, 0, "", an absent optional, or an absent or empty
  /// list, map or raw value. A record held by value is never left out.
  kEmpty,
};
inline constexpr Omit kOmitEmpty = Omit::kEmpty;

/// One member of Owner, written under key. tags is free text for validators (unused here).
template <class Owner, class Member>
struct FieldEntry {
  using OwnerType = Owner;
  using MemberType = Member;
  static constexpr bool kInline = false;

  std::string_view key;
  Member Owner::*member;
  Omit omit;
  std::string_view tags;
  /// The field's name in messages about it ("CIDR" for the key "cidr"); empty when it is the
  /// key in Go's spelling of names (first letter raised, a leading initialism upper-cased), as
  /// the validators derive it.
  std::string_view name = {};

  /// This entry with its message name given.
  constexpr FieldEntry Named(std::string_view fieldName) const {
    FieldEntry named = *this;
    named.name = fieldName;
    return named;
  }
};

/// A member record of Owner whose own entries are written as if they were Owner's.
template <class Owner, class Member>
struct InlineEntry {
  using OwnerType = Owner;
  using MemberType = Member;
  static constexpr bool kInline = true;

  Member Owner::*member;
  std::string_view tags;
};

template <class Owner, class Member>
constexpr FieldEntry<Owner, Member> Field(std::string_view key, Member Owner::*member, Omit omit = Omit::kNever,
                                          std::string_view tags = {}) {
  return {key, member, omit, tags};
}

template <class Owner, class Member>
constexpr FieldEntry<Owner, Member> Field(std::string_view key, Member Owner::*member, std::string_view tags) {
  return {key, member, Omit::kNever, tags};
}

template <class Owner, class Member>
constexpr InlineEntry<Owner, Member> Inline(Member Owner::*member, std::string_view tags = {}) {
  return {member, tags};
}

/// A record's descriptor: its name and its entries in declaration order (Entry<I>()).
using stdx::fields::Descriptor;
using stdx::fields::Fields;

/// Pre-encoded JSON, carried as is (Go's json.RawMessage). Written compacted and with HTML
/// escaping, and checked to be valid; empty text is nil and is written null. Decoding keeps the
/// value's bytes exactly as they were in the input ("null" included).
struct RawJson {
  std::string text;

  bool operator==(const RawJson&) const = default;
};

/// A type that describes its fields: it has a static constexpr JsonFields().
template <class T>
concept Record = requires { T::JsonFields(); };

/// The descriptor of record T, as a constant.
template <Record T>
inline constexpr auto kDescriptor = T::JsonFields();

/// The number of entries in T's descriptor (an inline entry counts as one).
template <Record T>
inline constexpr size_t kEntryCount = std::remove_cvref_t<decltype(kDescriptor<T>)>::kSize;

/// Calls fn with each entry of T's descriptor (FieldEntry or InlineEntry), in order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  [&]<size_t... I>(std::index_sequence<I...>) { (fn(kDescriptor<T>.template Entry<I>()), ...); }(
      std::make_index_sequence<kEntryCount<T>>{});
}

}  // namespace nerova::stdx::json

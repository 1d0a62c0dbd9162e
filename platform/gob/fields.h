#pragma once
// platform/gob/fields.h: how a record names its fields for the gob encoding.
//
//   struct MsgPong {
//     gob::Time pingTimestamp;
//     gob::Time pongTimestamp;
//     static constexpr auto GobFields() {
//       return gob::Fields("MsgPong", gob::Field("PingTimestamp", &MsgPong::pingTimestamp),
//                          gob::Field("PongTimestamp", &MsgPong::pongTimestamp));
//     }
//   };
//
// The names are the Go field names the peer uses: a decoder matches fields by name, so
// their order may differ between the two sides and fields either side lacks are skipped.
//
// How member types map to Go's:
//   bool, int8..int64, uint8..uint64, float, double, std::string   the same Go types
//   std::vector<uint8_t>              []byte
//   std::vector<T>, std::map<K, V>    []T, map[K]V (an empty one is left out, like Go's nil)
//   std::optional<T>                  *T: absent is nil, left out; a present zero scalar is left
//                                     out too (gob flattens pointers), so it reads back absent
//   a record (has GobFields())        a struct, always sent
//   gob::Time                         time.Time
//   gob::Any                          interface{} holding a registered type (registry.h)

#include "lib/std/fields/descriptor.h"

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nerova::platform::gob {

/// One member of Owner, sent under the Go field name.
template <class Owner, class Member>
struct FieldEntry {
  using OwnerType = Owner;
  using MemberType = Member;

  std::string_view name;
  Member Owner::*member;
};

template <class Owner, class Member>
constexpr FieldEntry<Owner, Member> Field(std::string_view name, Member Owner::*member) {
  return {name, member};
}

/// A record's descriptor: the Go struct name (sent in its type description) and its fields in
/// declaration order, which fixes their field numbers on the wire.
using stdx::fields::Descriptor;
using stdx::fields::Fields;

/// A type that describes its fields: it has a static constexpr GobFields().
template <class T>
concept Record = requires { T::GobFields(); };

template <Record T>
inline constexpr auto kDescriptor = T::GobFields();

template <Record T>
inline constexpr size_t kFieldCount = std::remove_cvref_t<decltype(kDescriptor<T>)>::kSize;

}  // namespace nerova::platform::gob

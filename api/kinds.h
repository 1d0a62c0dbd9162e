#pragma once
// api/kinds.h: the table of the served kinds of the primary API group.
//
//   Scope      namespaced or cluster-wide
//   KindInfo   one kind: its list kind, resource names, scope, short names, status subresource
//   Kinds()    the 23 kinds, in the order of the table
//   FindKind   one kind's entry by its name
//
//   const KindInfo* info = FindKind("IPPool");   // info->plural == "ippools"

#include <cstdint>
#include <span>
#include <string_view>

namespace nerova::api {

/// Where objects of a kind live.
enum class Scope : uint8_t {
  /// Each object belongs to a namespace.
  kNamespaced,
  /// Objects are cluster-wide and carry no namespace.
  kCluster,
};

/// One served kind, as its custom-resource definition declares it.
struct KindInfo {
  /// The kind name, also its record type's name ("IPPool").
  std::string_view kind;
  /// The list kind: the kind name followed by "List".
  std::string_view listKind;
  /// The plural resource name ("ippools").
  std::string_view plural;
  /// The singular resource name: the kind name in lower case.
  std::string_view singular;
  Scope scope;
  /// The short names; empty when the kind has none.
  std::span<const std::string_view> shortNames;
  /// Whether the status is written through a subresource of its own, apart from the object's spec member.
  bool statusSubresource;
};

/// The 23 served kinds, in table order (policy kinds first).
std::span<const KindInfo> Kinds();

/// The entry of kind, or null when kind is not a served kind (the name is compared exactly).
const KindInfo* FindKind(std::string_view kind);

}  // namespace nerova::api

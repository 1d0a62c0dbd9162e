#pragma once
// platform/k8s/runtime/schema.h: API groups, versions and kinds, and their text forms.
//
//   GroupVersion       a group and a version ("example.dev/v3"; the core group is just "v1")
//   GroupVersionKind   a group, a version and a kind ("example.dev/v3, Kind=IPPool")
//   ParseGroupVersion  the apiVersion text of an object back into a GroupVersion
//
//   GroupVersion gv{.group = "example.dev", .version = "v3"};
//   GroupVersionKind gvk = gv.WithKind("IPPool");
//   auto [apiVersion, kind] = gvk.ToAPIVersionAndKind();   // "example.dev/v3", "IPPool"

#include "lib/std/errors/errors.h"

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::platform::k8s::runtime {

struct GroupVersionKind;

/// An API group and one of its versions. The core group is the empty group.
struct GroupVersion {
  std::string group{};
  std::string version{};

  /// "group/version", or just "version" for the core group; empty when both are empty.
  std::string String() const;
  /// This group version with kind.
  GroupVersionKind WithKind(std::string_view kind) const;
  bool Empty() const { return group.empty() && version.empty(); }

  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

/// A kind within one version of an API group: what a scheme maps to a record type.
struct GroupVersionKind {
  std::string group{};
  std::string version{};
  std::string kind{};

  /// "group/version, Kind=kind" ("/v1, Kind=Pod" for the core group).
  std::string String() const;
  GroupVersion ToGroupVersion() const { return {group, version}; }
  /// The apiVersion and kind texts an object of this kind carries.
  std::pair<std::string, std::string> ToAPIVersionAndKind() const { return {ToGroupVersion().String(), kind}; }
  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }

  friend bool operator==(const GroupVersionKind&, const GroupVersionKind&) = default;
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

/// Reads an apiVersion text: "" and "/" give the empty group version, "v1" the core group at
/// v1, "group/version" both parts. Text with more than one "/" is an error naming it.
Result<GroupVersion> ParseGroupVersion(std::string_view text);

/// The kind an object's apiVersion and kind texts name. An apiVersion that does not parse
/// leaves group and version empty, so the result names only the kind.
GroupVersionKind FromAPIVersionAndKind(std::string_view apiVersion, std::string_view kind);

}  // namespace nerova::platform::k8s::runtime

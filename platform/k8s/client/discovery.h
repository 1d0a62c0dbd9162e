#pragma once
// platform/k8s/client/discovery.h: which API groups and versions a server offers.
//
//   APIVersions, APIGroup, APIGroupList, GroupVersionForDiscovery   the discovery documents
//   ServerGroups   /api and /apis as one list, the core group first under the name ""
//   VersionInfo, ServerVersion   the server's build (/version)
//
//   NEROVA_TRY(APIGroupList groups, ServerGroups(ctx, rest));
//   for (const APIGroup& g : groups.groups) { ... g.name, g.preferredVersion.version ... }

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/meta/type_meta.h"

#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::client {

/// One version of a group: "groupVersion" ("apps/v1", or "v1" for the core group) and "version".
struct GroupVersionForDiscovery {
  std::string groupVersion{};
  std::string version{};

  friend bool operator==(const GroupVersionForDiscovery&, const GroupVersionForDiscovery&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("GroupVersionForDiscovery",
                        json::Field("groupVersion", &GroupVersionForDiscovery::groupVersion),
                        json::Field("version", &GroupVersionForDiscovery::version));
  }
};

/// The answer of /api: the core group's versions.
struct APIVersions {
  meta::TypeMeta typeMeta{};
  std::vector<std::string> versions{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("APIVersions", json::Inline(&APIVersions::typeMeta),
                        json::Field("versions", &APIVersions::versions));
  }
};

struct APIGroup {
  meta::TypeMeta typeMeta{};
  std::string name{};
  std::vector<GroupVersionForDiscovery> versions{};
  GroupVersionForDiscovery preferredVersion{};

  friend bool operator==(const APIGroup&, const APIGroup&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("APIGroup", json::Inline(&APIGroup::typeMeta), json::Field("name", &APIGroup::name),
                        json::Field("versions", &APIGroup::versions),
                        json::Field("preferredVersion", &APIGroup::preferredVersion, json::kOmitEmpty));
  }
};

/// The answer of /apis.
struct APIGroupList {
  meta::TypeMeta typeMeta{};
  std::vector<APIGroup> groups{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("APIGroupList", json::Inline(&APIGroupList::typeMeta),
                        json::Field("groups", &APIGroupList::groups));
  }
};

/// GET /api and GET /apis through rest's transport and rate limiter (its group and version do
/// not matter). The core group comes first, named "", with the versions of /api; a server
/// without /api (404) lists only the groups of /apis. Any other failure is returned.
Result<APIGroupList> ServerGroups(const Context& ctx, const RestClient& rest);

/// One resource of a group version, as its discovery document lists it ("pods",
/// "pods/status", "serviceaccounts/token").
struct APIResource {
  std::string name{};
  std::string singularName{};
  bool namespaced = false;
  std::string group{};
  std::string version{};
  std::string kind{};
  std::vector<std::string> verbs{};
  std::vector<std::string> shortNames{};

  friend bool operator==(const APIResource&, const APIResource&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("APIResource", json::Field("name", &APIResource::name),
                        json::Field("singularName", &APIResource::singularName),
                        json::Field("namespaced", &APIResource::namespaced),
                        json::Field("group", &APIResource::group, json::kOmitEmpty),
                        json::Field("version", &APIResource::version, json::kOmitEmpty),
                        json::Field("kind", &APIResource::kind), json::Field("verbs", &APIResource::verbs),
                        json::Field("shortNames", &APIResource::shortNames, json::kOmitEmpty));
  }
};

/// The answer of /api/v1 or /apis/<group>/<version>: the resources of one group version.
struct APIResourceList {
  meta::TypeMeta typeMeta{};
  std::string groupVersion{};
  std::vector<APIResource> resources{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("APIResourceList", json::Inline(&APIResourceList::typeMeta),
                        json::Field("groupVersion", &APIResourceList::groupVersion),
                        json::Field("resources", &APIResourceList::resources));
  }
};

/// GET of the discovery document of groupVersion ("v1" reads /api/v1, "apps/v1" reads
/// /apis/apps/v1) through rest's transport and rate limiter. A group version the server does
/// not serve is its 404 NotFound error.
Result<APIResourceList> ServerResourcesForGroupVersion(const Context& ctx, const RestClient& rest,
                                                       std::string_view groupVersion);

/// The answer of /version: the server's build.
struct VersionInfo {
  std::string major{};
  std::string minor{};
  std::string gitVersion{};
  std::string gitCommit{};
  std::string gitTreeState{};
  std::string buildDate{};
  std::string goVersion{};
  std::string compiler{};
  std::string platform{};

  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Info", json::Field("major", &VersionInfo::major), json::Field("minor", &VersionInfo::minor),
                        json::Field("gitVersion", &VersionInfo::gitVersion),
                        json::Field("gitCommit", &VersionInfo::gitCommit),
                        json::Field("gitTreeState", &VersionInfo::gitTreeState),
                        json::Field("buildDate", &VersionInfo::buildDate),
                        json::Field("goVersion", &VersionInfo::goVersion),
                        json::Field("compiler", &VersionInfo::compiler),
                        json::Field("platform", &VersionInfo::platform));
  }
  /// The record with its type and member names, as %#v prints it:
  /// `version.Info{Major:"1", Minor:"32", GitVersion:"v1.32.0", ...}`.
  std::string GoSyntax() const;
};

/// GET /version through rest's transport and rate limiter.
Result<VersionInfo> ServerVersion(const Context& ctx, const RestClient& rest);

}  // namespace nerova::platform::k8s::client

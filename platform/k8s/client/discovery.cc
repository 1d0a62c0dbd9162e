// platform/k8s/client/discovery.cc: the server's groups from the two discovery documents, and its build.

#include "platform/k8s/client/discovery.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "platform/k8s/client/status_error.h"

#include <utility>

namespace nerova::platform::k8s::client {
namespace {

// Hands back the body undecoded and passes the error of rest.Do on unwrapped, so that ServerGroups
// can still test it with IsNotFound.
Result<std::string> GetDocument(const Context& ctx, const RestClient& rest, std::string path) {
  HttpRequest request{.method = "GET", .path = std::move(path), .query = {},
                      .headers = {{"Accept", "application/json"}}, .body = {}};
  NEROVA_TRY(HttpResponse response, rest.Do(ctx, std::move(request)));
  // A member of a local is not moved implicitly on return; without std::move the whole body would
  // be copied.
  return std::move(response.body);
}

}  // namespace

Result<APIGroupList> ServerGroups(const Context& ctx, const RestClient& rest) {
  APIGroupList all;
  all.typeMeta = {.kind = "APIGroupList", .apiVersion = "v1"};
  // Kept as a Result instead of going through NEROVA_TRY, because a NotFound here must not end the
  // call.
  auto core = GetDocument(ctx, rest, "/api");
  if (core) {
    auto versions = stdx::json::Decode<APIVersions>(*core);
    if (!versions) {
      return Error::Wrap(std::move(versions).error(), "decoding /api");
    }
    // With no versions listed the core group is left out altogether, which also keeps front()
    // below from being called on an empty vector.
    if (!versions->versions.empty()) {
      APIGroup group;
      for (const std::string& version : versions->versions) {
        // Core versions carry no group prefix, so "v1" fills both fields; the group's name stays
        // empty.
        group.versions.push_back({.groupVersion = version, .version = version});
      }
      // APIVersions has no preferred version, so the first one listed stands in: "v1" for ["v1",
      // "v2"]. This has to come before group is moved from.
      group.preferredVersion = group.versions.front();
      all.groups.push_back(std::move(group));
    }
  } else if (!IsNotFound(core.error())) {
    // Returning before /apis is asked keeps a caller from taking a list without the core group for
    // a complete one.
    return std::move(core).error();
  }
  // Unlike /api, this document is required: a NotFound here fails the call, even when the core
  // group was already read.
  NEROVA_TRY(std::string text, GetDocument(ctx, rest, "/apis"));
  auto groups = stdx::json::Decode<APIGroupList>(text);
  if (!groups) {
    return Error::Wrap(std::move(groups).error(), "decoding /apis");
  }
  // Groups keep the order of the document, behind the core group; its own typeMeta is dropped for
  // the one set at the top.
  for (APIGroup& group : groups->groups) {
    all.groups.push_back(std::move(group));
  }
  return all;
}

Result<APIResourceList> ServerResourcesForGroupVersion(const Context& ctx, const RestClient& rest,
                                                       std::string_view groupVersion) {
  const std::string path = groupVersion.find('/') == std::string_view::npos
                               ? "/api/" + std::string(groupVersion)
                               : "/apis/" + std::string(groupVersion);
  // path is copied into the call, not moved, since the decoding error below still quotes it.
  NEROVA_TRY(std::string text, GetDocument(ctx, rest, path));
  auto list = stdx::json::Decode<APIResourceList>(text);
  if (!list) {
    return Error::Wrap(std::move(list).error(), "decoding " + path);
  }
  return std::move(*list);
}

Result<VersionInfo> ServerVersion(const Context& ctx, const RestClient& rest) {
  NEROVA_TRY(std::string text, GetDocument(ctx, rest, "/version"));
  auto info = stdx::json::Decode<VersionInfo>(text);
  if (!info) {
    return Error::Wrap(std::move(info).error(), "decoding /version");
  }
  return std::move(*info);
}

std::string VersionInfo::GoSyntax() const {
  // Values pair with the %q verbs by position, so a new member needs its verb and its argument at
  // the same place in both lists.
  return stdx::gofmt::Sprintf(
      "version.Info{Major:%q, Minor:%q, GitVersion:%q, GitCommit:%q, GitTreeState:%q, BuildDate:%q, GoVersion:%q, "
      "Compiler:%q, Platform:%q}",
      major, minor, gitVersion, gitCommit, gitTreeState, buildDate, goVersion, compiler, platform);
}

}  // namespace nerova::platform::k8s::client

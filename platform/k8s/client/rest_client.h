#pragma once
// platform/k8s/client/rest_client.h: requests on one API group and version.
//
//   RestClient     get, list, watch, create, update (also of a subresource), delete, patch of
//                  the objects of one group/version, bodies and answers as JSON text
//   ObjectRef      the namespace, resource, name and subresource a request is about
//   ListOptions    the query of a list or watch
//   PatchType      the patch formats and their content types
//   FieldSelectorTerm  "field=value" with the value escaped for a field selector
//
//   RestClient pools(transport, {.apiPath = "/apis", .group = "nerova.dev", .version = "v3"});
//   NEROVA_TRY(std::string json, pools.Get(ctx, {.resource = "IPPools", .name = "p1"}));
//   // GET /apis/nerova.dev/v3/ippools/p1
//
// Paths: {apiPath}[/{group}]/{version}[/namespaces/{ns}]/{resource lower-cased}[/{name}][/{sub}].
// Before anything is sent, an empty name, and a name, namespace or resource that is "." or
// ".." or holds "/" or "%", are refused with a plain error.
// Answers: 2xx gives the body; any other code the StatusError of the answer (status_error.h),
// returned as is (not wrapped) so that callers can read its causes; a transport failure an
// error naming the method and path. Request bodies, tokens and keys never appear in errors.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/rate_limiter.h"
#include "platform/k8s/client/transport.h"
#include "platform/k8s/client/watch.h"
#include "platform/k8s/meta/options.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::client {

/// ListOptions.resourceVersionMatch values.
inline constexpr std::string_view kResourceVersionMatchNotOlderThan = "NotOlderThan";
inline constexpr std::string_view kResourceVersionMatchExact = "Exact";

/// The query of a list or watch; empty members are not sent.
struct ListOptions {
  std::string labelSelector{};
  std::string fieldSelector{};
  std::string resourceVersion{};
  std::string resourceVersionMatch{};
  int64_t limit = 0;
  std::string continueToken{};
  /// Watches: ask for BOOKMARK events.
  bool allowWatchBookmarks = false;
  /// Watches: the server ends the stream after this many seconds; 0 leaves it to the server.
  int64_t timeoutSeconds = 0;

  /// The same query from the API record.
  static ListOptions From(const meta::ListOptions& options);
};

/// The patch formats.
enum class PatchType {
  kStrategicMerge,  // "application/strategic-merge-patch+json"
  kMerge,           // "application/merge-patch+json"
  kJson,            // "application/json-patch+json"
};
std::string_view ContentTypeOf(PatchType type);

/// "field=value", with "\", "," and "=" in value escaped by a backslash, so that a name taken
/// from outside cannot add terms to the selector.
std::string FieldSelectorTerm(std::string_view field, std::string_view value);

/// What a request is about. resource is required; an empty namespaceName means cluster-wide
/// objects (or, for a list or watch, every namespace); name is empty for the collection and
/// subresource ("status", "token") empty for the object itself. The texts are only read
/// during the call.
struct ObjectRef {
  std::string_view namespaceName{};
  std::string_view resource{};
  std::string_view name{};
  std::string_view subresource{};
};

struct RestClientConfig {
  /// "/api" for the core group, "/apis" for the others.
  std::string apiPath = "/apis";
  /// "" for the core group.
  std::string group{};
  std::string version = "v1";
  /// Sent as "User-Agent" when set.
  std::string userAgent{};
  /// Waited on before every request; none means no limit.
  std::shared_ptr<RateLimiter> rateLimiter{};
  /// Sent as "Accept" when set (answers are read as JSON all the same, so the list must admit
  /// it); "application/json" otherwise.
  std::string accept{};
};

/// Safe from several threads. The transport is shared with the watches it opens.
class RestClient {
 public:
  RestClient(std::shared_ptr<Transport> transport, RestClientConfig config);

  const RestClientConfig& Config() const { return config_; }
  const std::shared_ptr<Transport>& GetTransport() const { return transport_; }

  /// The request path of ref after the checks above (name and subresource may be empty).
  Result<std::string> ResourcePath(const ObjectRef& ref) const;

  /// GET of one object or its subresource; a non-empty resourceVersion is sent as the query's.
  Result<std::string> Get(const Context& ctx, const ObjectRef& ref, const meta::GetOptions& options = {}) const;
  /// GET of the collection: one page of a list. ref names no object.
  Result<std::string> List(const Context& ctx, const ObjectRef& ref, const ListOptions& options = {}) const;
  /// GET of the collection with "watch=1"; returns once the server accepted the watch, or
  /// with the StatusError it answered. The watch ends when ctx ends. ref names no object.
  Result<WatchPtr> Watch(const Context& ctx, const ObjectRef& ref, const ListOptions& options = {}) const;
  /// POST of body to the collection, or to an object's subresource when ref names both
  /// (token requests: {.namespaceName = ns, .resource = "serviceaccounts", .name = "default",
  /// .subresource = "token"}).
  Result<std::string> Create(const Context& ctx, const ObjectRef& ref, std::string_view body) const;
  /// PUT of body to the object, or to its subresource ("status").
  Result<std::string> Update(const Context& ctx, const ObjectRef& ref, std::string_view body) const;
  /// PUT to the object's status subresource (ref's subresource is not used).
  Result<std::string> UpdateStatus(const Context& ctx, ObjectRef ref, std::string_view body) const {
    ref.subresource = "status";
    return Update(ctx, ref, body);
  }
  /// DELETE with options as the JSON body (preconditions on uid and resourceVersion).
  Result<void> Delete(const Context& ctx, const ObjectRef& ref, const meta::DeleteOptions& options = {}) const;
  /// PATCH of the object or its subresource with the patch's content type.
  Result<std::string> Patch(const Context& ctx, const ObjectRef& ref, PatchType type, std::string_view patch) const;

  /// Sends request as it is (after the rate limiter, with the JSON headers added): answers
  /// 2xx as the response, anything else as its StatusError.
  Result<HttpResponse> Do(const Context& ctx, HttpRequest request) const;

 private:
  Result<std::string> Send(const Context& ctx, HttpRequest request) const;
  // ResourcePath of a ref that names no object (lists and watches).
  Result<std::string> CollectionPath(const ObjectRef& ref) const;
  void AddHeaders(HttpRequest& request, bool hasBody, std::string_view contentType) const;

  std::shared_ptr<Transport> transport_{};
  RestClientConfig config_;
};

}  // namespace nerova::platform::k8s::client

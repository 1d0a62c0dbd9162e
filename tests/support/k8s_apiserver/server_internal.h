#pragma once
// tests/support/k8s_apiserver/server_internal.h: the state behind ApiServer and the one request
// handler that both faces run. Used only by the files of tests/support/k8s_apiserver.

#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/selectors_internal.h"

#include "lib/std/context/context.h"
#include "platform/k8s/client/transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace nerova::tests::k8s_apiserver::internal {

/// The newline-delimited events of one watch response, queued by writers and taken by the face
/// that streams them. Closed by the server (CloseWatches, destruction, a full backlog, the
/// request's timeout) or by the face when its client goes away.
class WatchStream {
 public:
  enum class Next { kLine, kIdle, kClosed };

  WatchStream(std::size_t backlogLimit, std::optional<std::chrono::steady_clock::time_point> deadline)
      : backlogLimit_(backlogLimit), deadline_(deadline) {}

  /// Queues one line (a JSON event and "\n"). A full backlog closes the stream instead.
  void Push(std::string line);
  void Close();
  bool Closed() const;
  /// Waits up to wait for a line; kIdle when none came, kClosed once closed and drained.
  Next Take(std::string& line, std::chrono::milliseconds wait);
  /// Makes a waiting Take (or the next one) return at once, kIdle when nothing came (for a
  /// cancelled context).
  void Wake();

  // What the stream selects, fixed when it is opened.
  std::string ns;
  FieldSelector fields;
  LabelSelector labels;
  bool bookmarks = false;
  /// When set, what an event carries in place of the object (its Table); called with the
  /// server's lock held.
  std::function<Json(const Json&)> asTable{};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool woken_ = false;
  const std::size_t backlogLimit_;
  const std::optional<std::chrono::steady_clock::time_point> deadline_;
};

struct Event {
  uint64_t rv;
  std::string type;  // ADDED, MODIFIED, DELETED
  Json object;
  std::optional<Json> previous;  // the stored state before the event
};

struct Collection {
  ResourceInfo info;
  bool installed = true;
  std::map<std::string, Json> objects;  // by "namespace/name" ("name" when cluster-wide)
  std::deque<Event> history;
  uint64_t compactedRv = 0;  // events up to and including this revision are gone
  std::vector<std::shared_ptr<WatchStream>> watches;
};

struct Fault {
  FaultMatch match;
  std::optional<FaultResponse> response;  // absent: a delay or an action only
  std::chrono::milliseconds delay{0};
  int remaining = 0;
  std::function<void()> before{};  // run outside the lock before the request is served
};

/// A response and, for a watch, the stream that carries its body.
struct Reply {
  platform::k8s::client::HttpResponse response;
  std::shared_ptr<WatchStream> stream;
};

/// A JSON document answered with code.
Reply JsonReply(int code, const Json& body, std::string_view contentType = "application/json");
/// A Status object answered with code.
Reply StatusReply(int code, std::string_view reason, std::string_view message, const Json& details = Json());
/// 404 for a path that names nothing served.
Reply NoSuchResource();
/// How messages name a resource: "ippools.crd.nerova.dev", or "pods" for the core group.
std::string Qualified(const ResourceInfo& info);
/// The details of a Status about one object: its name (when given), group and kind.
Json Details(const ResourceInfo& info, std::string_view name, std::string_view kind);
/// "group/version", or the version alone for the core group.
std::string GroupVersion(const ResourceInfo& info);
/// The key of an object in its collection: "namespace/name" for a namespaced resource, else name.
std::string ObjectKey(const ResourceInfo& info, std::string_view ns, std::string_view name);


}  // namespace nerova::tests::k8s_apiserver::internal

namespace nerova::tests::k8s_apiserver {

struct ApiServer::State {
  explicit State(Options o);
  ~State();

  const Options options;
  stdx::clock::Clock& clock;

  mutable std::mutex mu;
  std::map<ResourceId, internal::Collection> collections;  // guarded by mu
  uint64_t rv = 1;                                         // guarded by mu
  uint64_t tokenEpoch = 0;                                 // guarded by mu
  bool refuseDiscovery = false;                            // guarded by mu
  bool stopping = false;                                   // guarded by mu
  std::deque<RequestRecord> log;                           // guarded by mu
  std::map<std::string, int, std::less<>> pathCounts;      // guarded by mu
  std::vector<internal::Fault> faults;                     // guarded by mu
  bool tokenApi = true;                                    // guarded by mu
  std::optional<std::chrono::seconds> tokenLifetime;       // guarded by mu
  std::map<std::string, stdx::clock::WallTime, std::less<>> issuedTokens;  // guarded by mu

  std::atomic<bool> shuttingDown{false};
  std::unique_ptr<platform::k8s::client::Transport> inProcess;

  std::mutex httpMu;
  std::shared_ptr<httplib::Server> http;  // guarded by httpMu
  std::thread httpThread;                 // guarded by httpMu
  std::string httpUrl;                    // guarded by httpMu
  std::atomic<uint16_t> httpPort{0};
  std::atomic<bool> listenReturned{false};

  /// Serves one request; ctx ends a delay early.
  internal::Reply Handle(const platform::k8s::client::HttpRequest& request, const Context& ctx);

  // Helpers for the handler and the knobs; callers hold mu.
  internal::Collection* Find(const ResourceId& id);
  void Commit(internal::Collection& c, const std::string& key, std::string type, Json object,
              std::optional<Json> previous);
  void Broadcast(internal::Collection& c, const std::string& line, bool bookmarksOnly);
  void StopHttp();
  /// The clock's time as metadata writes it.
  std::string Now() const;

  // Service-account tokens (tokens.cc); callers hold mu.

  /// Whether an Authorization header passes: no token required, the configured one, or an
  /// issued token that has not expired.
  bool AcceptsBearer(std::string_view authorization) const;
  /// The answer to a token request for the service account name in ns.
  internal::Reply IssueToken(std::string_view ns, std::string_view name, const std::string& body);
  /// Adds "serviceaccounts/token" to the resources of core/v1 when the token API is served.
  void ListTokenResource(internal::Reply& reply) const;

  // Namespaces as a cluster keeps them (unless options.freeNamespaces); callers hold mu.

  /// Whether namespaces are kept: the option allows it and the resource is served.
  bool KeepsNamespaces();
  /// Stores the namespaces a cluster starts with.
  void SeedNamespaces();
  /// Why an object name (of info) may not be created in namespace ns: NotFound for the
  /// namespace when it does not exist, Forbidden while it is being deleted; nullopt when it may.
  std::optional<internal::Reply> RefuseCreateIn(const ResourceInfo& info, std::string_view ns, std::string_view name);
  /// Forbidden for a delete of a namespace a cluster never deletes; nullopt otherwise.
  std::optional<internal::Reply> RefuseNamespaceDelete(const ResourceInfo& info, std::string_view name);
  /// Deletes the namespace stored at key of c: marks it terminating, deletes every object in
  /// it, then removes it unless metadata.finalizers hold it; the namespace as it then is.
  /// nullopt, changing nothing, when c is not the kept namespaces.
  std::optional<Json> DeleteNamespace(internal::Collection& c, const std::string& key);
  /// After a write of the object at key of c: a terminating namespace that no finalizer holds
  /// any more is removed. The object as it then is.
  Json FinishNamespace(internal::Collection& c, const std::string& key);
};

}  // namespace nerova::tests::k8s_apiserver

namespace nerova::tests::k8s_apiserver::internal {

/// The line a watch stream gets for an event, or nullopt when the stream does not select it. An
/// object that moves into or out of the stream's selection arrives as ADDED or DELETED.
std::optional<std::string> EventLine(const WatchStream& stream, const std::string& type, const Json& object,
                                     const std::optional<Json>& previous);

/// The compact text of a document. Bytes that are not UTF-8 (a name taken from a request path)
/// are written as U+FFFD, as the API's own encoder does, instead of failing.
inline std::string DumpJson(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// Why a patch was not applied: a patch document that is not of its format (400), or one whose
/// operations do not fit the stored object (422).
struct PatchFailure {
  enum Kind { kMalformed, kNotApplicable } kind;
  std::string message;
};

/// Applies an RFC 7386 merge patch: objects merge key by key, null removes, anything else
/// replaces.
void ApplyMergePatch(Json& target, const Json& patch);
/// Applies an RFC 6902 patch, all of it or (on a failure) leaving target partly patched: callers
/// patch a copy.
std::optional<PatchFailure> ApplyJsonPatch(Json& target, const Json& patch);
/// Applies a strategic merge patch to an object of a built-in kind: lists with a merge key
/// (containers, ports, conditions, owner references, ...) merge item by item, finalizers merge
/// as a set, other lists are replaced; the "$patch", "$retainKeys", "$setElementOrder/" and
/// "$deleteFromPrimitiveList/" directives are honoured (element order is not).
std::optional<PatchFailure> ApplyStrategicMergePatch(Json& target, const Json& patch, std::string_view kind);

/// The OpenAPI v2 document of the served resources: each kind's paths and operations (with the
/// write parameters clients look for, fieldValidation among them) and an object schema that
/// takes the kind's fields, marked with its group, version and kind.
Json OpenApiV2(const std::vector<const ResourceInfo*>& served);
/// The OpenAPI v3 index: each group-version ("api/v1", "apis/<group>/<version>") with the URL of
/// its document, whose hash changes with the document.
Json OpenApiV3Index(const std::vector<const ResourceInfo*>& served);
/// The OpenAPI v3 document of one group-version, or nullopt when none is served.
std::optional<Json> OpenApiV3Document(const std::vector<const ResourceInfo*>& served, std::string_view groupVersionPath);

/// One media range of an Accept header: "application/json;as=Table;v=v1;g=meta.k8s.io" is type
/// "application/json" with the parameters as, v and g.
struct MediaRange {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};
/// The media ranges of an Accept header, in the order given (spaces dropped).
std::vector<MediaRange> ParseAccept(std::string_view accept);

/// The version of the Table form ("v1", "v1beta1") that accept asks for before the plain form,
/// when the server prints info's objects as a Table (pods, nodes, namespaces, network
/// policies); nullopt for the plain form.
std::optional<std::string> TableVersion(const ResourceInfo& info, std::string_view accept);
/// The media type of a Table of that version.
std::string TableMediaType(std::string_view version);
/// The Table of objects (of info), their ages counted up to now, with the column definitions
/// when withColumns (a watch sends them in its first event only).
Json TableOf(const ResourceInfo& info, const std::vector<const Json*>& objects, stdx::clock::WallTime now,
             bool withColumns, std::string_view version);

/// The discovery document document names ("api", "resources" of id's group-version, "apis",
/// "group" of id's group), groups in the order a cluster lists them: the aggregated form
/// (apidiscovery.k8s.io/v2) for "api" and "apis" when accept asks for it, else the plain one.
/// port is the HTTP face's, for the server address /api names.
Reply DiscoveryReply(const std::map<ResourceId, Collection>& collections, std::string_view document,
                     const ResourceId& id, std::string_view accept, uint16_t port);

/// The OpenAPI name of a definition of the built-in kinds' schemas ("core.v1.PodSpec" is
/// "io.k8s.api.core.v1.PodSpec", "meta.v1.ObjectMeta" "io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta").
std::string NativeSchemaName(std::string_view definition);
/// The schemas of the fields of a built-in kind besides apiVersion, kind and metadata, by field,
/// in version 3 of OpenAPI or 2; the definitions they refer to are added to definitions.
/// nullopt for a kind without schemas of its own (custom resources).
std::optional<Json> NativeKindProperties(const ResourceInfo& info, bool v3, Json& definitions);
/// The description of a built-in kind; nullopt as above.
std::optional<std::string_view> NativeKindDescription(const ResourceInfo& info);
/// The schema of a kind's metadata field (a reference to ObjectMeta, added to definitions).
Json NativeObjectMeta(bool v3, Json& definitions);

/// metadata.labels of object, or null when it has none.
const Json& LabelsOf(const Json& object);

/// Builds the in-process face of state; it holds state weakly.
void AttachInProcess(const std::shared_ptr<ApiServer::State>& state);
platform::k8s::client::Transport& InProcessFace(ApiServer::State& state);

}  // namespace nerova::tests::k8s_apiserver::internal

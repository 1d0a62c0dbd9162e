#pragma once
// tests/support/k8s_apiserver/api_server.h: a Kubernetes API server for tests, in process.
//
//   ApiServer         one store of JSON objects of any group, version and resource, served through
//                     two faces that run the same request handler:
//                       InProcess()  a client::Transport that serves requests without a socket;
//                       StartHttp()  HTTP (or HTTPS) on 127.0.0.1, a free port, for curl, kubectl
//                                    and the Python client.
//   ResourceInfo      one served resource (group, version, plural, kind, scope, status subresource).
//   FaultMatch        which requests a fault knob applies to (verb, resource, subresource, name).
//   FaultResponse     what a failed request answers (a Status, or a body that is not one).
//   RequestRecord     one entry of the request log.
//
//   ApiServer server;                                      // the default catalogue, real clock
//   auto& transport = server.InProcess();
//   NEROVA_TRY(auto response, transport.RoundTrip(ctx, {.method = "GET", .path = "/api/v1/nodes"}));
//   server.FailNext({.verb = "update", .resource = "ippools"},
//                   {.code = 409, .reason = "Conflict", .message = "busy"});
//   server.BeforeNext({.verb = "delete", .resource = "ipamhandles"}, [&] { server.Remove(id, "", "h"); });
//   NEROVA_TRY(std::string url, server.StartHttp());       // "http://127.0.0.1:<port>"
//
// Store. Every object is kept as the JSON document it was written as, so fields the server does
// not know survive. On create the server sets metadata.uid (a random version-4 UUID),
// metadata.creationTimestamp (from the clock, whole seconds) and metadata.resourceVersion. One
// counter, written as decimal text, numbers every write of every resource. Each resource keeps a
// bounded history of its events for watches and continue tokens from an older revision.
//
// Verbs follow the Kubernetes API: GET, LIST (labelSelector, fieldSelector on metadata.name and
// metadata.namespace, and spec.nodeName for pods, limit and continue, resourceVersion with resourceVersionMatch), WATCH
// (?watch=1; "" or "0" replays the current state as ADDED, N replays the events after N, an N
// older than the history gives one ERROR event with a 410 Expired Status; allowWatchBookmarks),
// POST, PUT (compare-and-swap on metadata.resourceVersion, UID precondition), PUT of the status
// subresource, PATCH of objects and their status with "application/merge-patch+json" (RFC 7386),
// "application/json-patch+json" (RFC 6902) and, for native kinds only,
// "application/strategic-merge-patch+json" (list merge keys as the built-in kinds declare them:
// containers by name, container ports by containerPort, service ports by port, conditions by
// type, owner references by uid, ...), DELETE with preconditions, GET /version, the
// discovery documents /api, /api/v1, /apis, /apis/<group> and /apis/<group>/<version> (and, for
// a client whose Accept asks for them first, the aggregated apidiscovery.k8s.io/v2 documents of
// /api and /apis), the built-in groups first in a cluster's order and the others by name, and
// the OpenAPI documents of the catalogue: /openapi/v3 (the index of group-versions),
// /openapi/v3/api/v1 and /openapi/v3/apis/<group>/<version>, and /openapi/v2 (JSON only; 406
// to a client that takes only protobuf). They give every kind its paths, the patch types it
// takes, the write parameters (fieldValidation among them, so kubectl leaves validation to the
// server) and a schema marked with its group, version and kind: the fields of the built-in kinds
// with each list's merge key, an open spec and status for the others. GET of pods, nodes,
// namespaces and network policies answers the Table form (meta.k8s.io) with a cluster's columns
// when Accept asks for it, in lists and watches too. Query parameters the server does not know
// (fieldValidation, dryRun, fieldManager) are ignored.
//
// Namespaces are kept as a cluster keeps them (unless Options::freeNamespaces): "default",
// "kube-system", "kube-public" and "kube-node-lease" exist from the start; a create in a
// namespace that does not exist is 404 NotFound for the namespace, one in a namespace being
// deleted 403 Forbidden ("unable to create new content in namespace <ns> because it is being
// terminated"); deleting a namespace marks it terminating, deletes every object in it (each with
// its DELETED event), then removes it unless metadata.finalizers hold it until they are emptied;
// "default", "kube-system" and "kube-public" are never deleted (403).
// Request bodies are JSON: another media type (protobuf, which this server cannot decode) is
// answered 415 "the body of the request was in an unknown format - accepted media types
// include: application/json". A patch that does not fit the object is 422 Invalid (400
// BadRequest when the patch itself is malformed), never a server error.
// Failures answer with a Status object {kind, apiVersion, metadata, status, message, reason,
// details{name, group, kind, causes}, code}: 404 NotFound, 409 AlreadyExists, 409 Conflict for a
// stale resourceVersion ("...the object has been modified; please apply your changes to the
// latest version and try again") and for a metadata.uid or preconditions.uid other than the
// stored one ("Precondition failed: UID in precondition: <given>, UID in object meta: <stored>"),
// 422 Invalid with causes, 410 Expired, 415 for a body or patch of another content type. A write that
// changes nothing keeps the object's resourceVersion and sends no event. Watch bodies are
// newline-delimited {"type","object"} frames with Content-Type "application/json;stream=watch";
// they end at timeoutSeconds (or timeout) when the request gives a non-zero one. A list at
// resourceVersion "0" is served whole, ignoring limit, as the API's cache serves it.
//
// Service-account tokens: POST .../namespaces/<ns>/serviceaccounts/<name>/token of an existing
// service account answers 201 with a TokenRequest whose status holds a token of three
// base64url parts (its claims "iss", "sub", "aud", "iat" and "exp" in Unix seconds) and its
// expirationTimestamp; the discovery document of core/v1 lists "serviceaccounts/token". An
// issued token is accepted as a bearer token beside Options::bearerToken until the clock passes
// its expiry (then 401 Unauthorized).
//
// Lifetime: destroying the server ends every watch stream of both faces and stops the HTTP
// server; no thread is left behind. The in-process transport must not be used afterwards. All
// methods are safe from any thread.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/transport.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::k8s_apiserver {

/// Objects are documents that keep their keys in the order they were written. Only declared
/// here: code that builds or reads them includes <nlohmann/json.hpp>.
using Json = nlohmann::ordered_json;

/// The group of the cluster network-policy API served by the default catalogue.
inline constexpr std::string_view kClusterNetworkPolicyGroup = "policy.networking.k8s.io";

/// One served resource.
struct ResourceInfo {
  std::string group{};     // "" for the core group
  std::string version{};   // "v1", "v3", ...
  std::string resource{};  // the lower-case plural that appears in paths ("ippools")
  std::string kind{};      // "IPPool"
  std::string listKind{};  // "IPPoolList"; empty means kind + "List"
  bool namespaced = false;
  /// The resource has a "status" subresource: writes to the object keep the stored status and
  /// writes to "/status" change only the status (plus metadata.annotations for nodes and pods).
  bool statusSubresource = true;
  /// Custom resources: a PUT without metadata.resourceVersion is refused (422), and a create
  /// drops the status. Native kinds take such a PUT as an unconditional replace.
  bool customResource = false;
  /// Short names listed by discovery.
  std::vector<std::string> shortNames{};
};

/// Names one resource of the store.
struct ResourceId {
  std::string group{};
  std::string version{};
  std::string resource{};
  friend auto operator<=>(const ResourceId&, const ResourceId&) = default;
};

/// Which custom-resource groups the default catalogue serves (and lists in discovery).
enum class CustomGroups {
  kBoth,
  kCrdGroupOnly,      // "crd.nerova.dev/v1"
  kPrimaryGroupOnly,  // "nerova.dev/v3"
  kNeither,
};

struct Options {
  /// Wall time for creationTimestamp. Null: the process's real clock. Must outlive the server.
  stdx::clock::Clock* clock = nullptr;
  CustomGroups customGroups = CustomGroups::kBoth;
  /// When set, every request must carry "Authorization: Bearer <token>", else 401 Unauthorized.
  std::optional<std::string> bearerToken{};
  /// Events kept per resource; older ones are compacted away.
  std::size_t historyLimit = 2000;
  /// Entries kept in the request log; the oldest are dropped first.
  std::size_t requestLogLimit = 20000;
  /// Lines a watch stream may have waiting for a slow reader before the server closes it.
  std::size_t watchBacklogLimit = 20000;
  /// Namespaces become plain objects: none exists from the start, a namespaced object may be
  /// created in any namespace, and deleting a namespace deletes only it. For tests written
  /// before the server kept namespaces as a cluster does.
  bool freeNamespaces = false;
};

/// TLS for the HTTP face: PEM files of the server's certificate chain and key.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

/// Selects requests for a fault knob. An empty verb or resource matches any; an absent
/// subresource or name matches any, "" matches only requests without one.
struct FaultMatch {
  /// "get", "list", "watch", "create", "update", "patch", "delete"; "" for any.
  std::string verb{};
  std::string resource{};
  std::optional<std::string> subresource{};
  std::optional<std::string> name{};
};

/// One cause of a refused request.
struct StatusCause {
  std::string type;  // "FieldValueInvalid"
  std::string message;
  std::string field;  // "metadata.uid"
};

/// What a request failed by FailNext answers.
struct FaultResponse {
  int code = 500;
  std::string reason{};
  std::string message{};
  std::vector<StatusCause> causes{};
  /// When set, this body is sent as "text/plain" instead of a Status object.
  std::optional<std::string> rawBody{};
};

/// One request as the server received it.
struct RequestRecord {
  std::string method;
  std::string path;
  platform::k8s::client::QueryList query;
  std::string accept;
  std::string contentType;
  bool hasAuthorization = false;
  std::string body;

  /// The value of the first query parameter of that name, or nullopt.
  std::optional<std::string> Query(std::string_view name) const;
};

class ApiServer {
 public:
  /// A server with the default catalogue: core/v1 nodes, namespaces, pods, services, configmaps,
  /// secrets, serviceaccounts; discovery.k8s.io/v1 endpointslices; networking.k8s.io/v1
  /// networkpolicies; kClusterNetworkPolicyGroup/v1alpha2 clusternetworkpolicies; kubevirt.io/v1
  /// virtualmachines, virtualmachineinstances and virtualmachineinstancemigrations; and the system's custom-resource kinds under
  /// "crd.nerova.dev/v1" and "nerova.dev/v3" as options.customGroups says (the IPAM
  /// configuration is "ipamconfigs" in the former and "ipamconfigurations" in the latter).
  explicit ApiServer(Options options = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Faces.

  /// Serves requests in process. Valid as long as the server.
  platform::k8s::client::Transport& InProcess();
  /// Starts the HTTP face on 127.0.0.1 at port, or at a free one when port is 0 (HTTPS when tls
  /// is given), and returns its base URL; an error when the port cannot be bound. Starting twice
  /// returns the same URL. It serves 48 requests at once; an open watch holds one of them until
  /// it ends or its client goes away.
  Result<std::string> StartHttp(std::optional<TlsFiles> tls = std::nullopt, uint16_t port = 0);
  /// The port of the HTTP face; 0 before StartHttp.
  uint16_t Port() const;

  // Catalogue.

  /// Serves one more resource (or replaces its description); its objects, if any, stay.
  void AddResource(ResourceInfo info);
  /// The resource then answers 404 NotFound to every verb and drops out of discovery; its
  /// objects are kept for ReinstallResource.
  void UninstallResource(const ResourceId& id);
  void ReinstallResource(const ResourceId& id);

  // Store, bypassing the verb rules.

  /// Stores object as given (status, deletionTimestamp and any content included) and returns
  /// what was stored. Missing apiVersion and kind are filled in, a missing uid or
  /// creationTimestamp is taken from the object it replaces or else generated, and
  /// metadata.resourceVersion is always the new counter.
  /// Watchers see ADDED or MODIFIED. Errors when the resource is unknown or the object has no
  /// metadata.name (or no namespace for a namespaced resource).
  Result<Json> Seed(const ResourceId& id, Json object);
  /// Removes an object as a DELETE would, without preconditions; false when absent.
  bool Remove(const ResourceId& id, std::string_view ns, std::string_view name);
  /// The stored document, or nullopt.
  std::optional<Json> Stored(const ResourceId& id, std::string_view ns, std::string_view name) const;
  /// Every stored object of the resource, ordered by namespace and name.
  std::vector<Json> StoredAll(const ResourceId& id) const;
  /// The current value of the resource-version counter.
  uint64_t ResourceVersion() const;

  // Request log.

  /// The logged requests, oldest first.
  std::vector<RequestRecord> Requests() const;
  /// Requests received for this exact path (query not included), since the start or the last
  /// ClearRequests.
  int RequestCount(std::string_view path) const;
  void ClearRequests();

  // Fault knobs.

  /// The next n requests matching answer with response instead of being served.
  void FailNext(FaultMatch match, FaultResponse response, int n = 1);
  /// The next n requests matching wait this long before they are served.
  void DelayNext(FaultMatch match, std::chrono::milliseconds delay, int n = 1);
  /// Before each of the next n requests matching is served, action runs on the thread serving
  /// it, outside the server's lock, so that it may change the store (Seed, Remove): another
  /// writer, exactly between two requests of a client. The request is served after it returns.
  void BeforeNext(FaultMatch match, std::function<void()> action, int n = 1);
  /// /api and /apis (and everything under them that is discovery) answer 503 while set.
  void RefuseDiscovery(bool refuse);
  /// Every continue token handed out so far answers 410 Expired.
  void ExpireContinueTokens();
  /// Moves the compaction point: watches and continue tokens from a revision before rv answer
  /// 410 Expired. rv 0 means the current revision.
  void Compact(uint64_t rv = 0);
  /// Ends every watch stream of the resource (the server closes the response).
  void CloseWatches(const ResourceId& id);
  /// Sends {"type": type, "object": object} on every watch stream of the resource; any type is
  /// accepted, so "ERROR" with a Status object, or a type no client knows.
  void InjectWatchEvent(const ResourceId& id, std::string_view type, Json object);
  /// Sends an ERROR event carrying a Status built from response on every watch of the resource.
  void InjectWatchError(const ResourceId& id, const FaultResponse& response);
  /// Sends a BOOKMARK at the current revision on every watch of the resource that allowed them.
  void SendBookmark(const ResourceId& id);
  /// Watch streams of the resource now open (for tests that wait for a watch to be set up).
  int OpenWatches(const ResourceId& id) const;

  // Service-account tokens (tokens.cc).

  /// Serves (true, the default) or removes the token subresource: without it "/api/v1" does
  /// not list "serviceaccounts/token" and a token POST answers 404 NotFound, as a server
  /// without the token-request API does.
  void ServeTokenApi(bool served);
  /// How long issued tokens live by the server's clock, whatever a request asks; nullopt (the
  /// default) takes the request's spec.expirationSeconds, 3600 when it has none.
  void SetTokenLifetime(std::optional<std::chrono::seconds> lifetime);
  /// Tokens issued so far.
  int TokensIssued() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// A Status object as the server writes it, without details or with them.
Json StatusJson(int code, std::string_view reason, std::string_view message);
Json StatusJson(int code, std::string_view reason, std::string_view message, const Json& details);

}  // namespace nerova::tests::k8s_apiserver

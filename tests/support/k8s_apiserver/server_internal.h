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

/// metadata.labels of object, or null when it has none.
const Json& LabelsOf(const Json& object);

/// Builds the in-process face of state; it holds state weakly.
void AttachInProcess(const std::shared_ptr<ApiServer::State>& state);
platform::k8s::client::Transport& InProcessFace(ApiServer::State& state);

}  // namespace nerova::tests::k8s_apiserver::internal

// platform/k8s/client/rest_client.cc: request building, checks, answers and the watch reader.

#include "platform/k8s/client/rest_client.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/json.h"
#include "platform/k8s/client/status_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace nerova::platform::k8s::client {
namespace {

// Turns calls on one API group and version into HTTP requests over a shared transport, and turns
// the answers back into bodies or errors. A one-shot call checks its ref while building the path,
// adds the headers and goes through Do, which waits for the rate limiter and judges the status. A
// watch instead starts a reader thread that decodes the stream into a bounded channel, and the
// caller blocks until that thread reports whether the server accepted. The methods are const and
// change no member, so concurrent calls share just the transport, the limiter and the fixed
// config.
constexpr std::string_view kJsonContentType = "application/json";
// A refused watch's body is read for its Status; more than this is not kept.
constexpr size_t kMaxRefusalBody = 1 << 20;

// A path segment that would change the path it is put into.
Result<void> CheckSegment(std::string_view what, std::string_view value) {
  // '%' is refused along with '/' because an escape such as "%2F" may be decoded to a slash
  // further on; "." and ".." could be folded away when the path is normalised. An empty value
  // passes, so callers test for emptiness themselves.
  if (value == "." || value == ".." || value.find('/') != std::string_view::npos ||
      value.find('%') != std::string_view::npos) {
    return Error::New(fmt::format("invalid {} {}: may not be '.' or '..' and may not contain '/' or '%'", what,
                                  stdx::gofmt::QuoteExcerpt(value)));
  }
  return Ok();
}

// Adds the parameters a list and a watch share, in a fixed order that the tests compare. The two
// watch-only members, allowWatchBookmarks and timeoutSeconds, are left for Watch to add.
void AddListQuery(QueryList& query, const ListOptions& options) {
  if (!options.labelSelector.empty()) {
    query.emplace_back("labelSelector", options.labelSelector);
  }
  if (!options.fieldSelector.empty()) {
    query.emplace_back("fieldSelector", options.fieldSelector);
  }
  if (!options.resourceVersion.empty()) {
    query.emplace_back("resourceVersion", options.resourceVersion);
  }
  if (!options.resourceVersionMatch.empty()) {
    query.emplace_back("resourceVersionMatch", options.resourceVersionMatch);
  }
  // A limit of 0 or below means no limit and is not sent.
  if (options.limit > 0) {
    query.emplace_back("limit", std::to_string(options.limit));
  }
  if (!options.continueToken.empty()) {
    query.emplace_back("continue", options.continueToken);
  }
}

// Names the method and path but leaves out query, headers and body, so tokens and object contents
// stay out of error texts.
Error TransportFailure(const HttpRequest& request, Error cause) {
  return Error::Wrap(std::move(cause), fmt::format("{} {}", request.method, request.path));
}

}  // namespace

// resourceVersionMatch is left empty and the watch-only members keep their defaults; a caller that
// wants them sets them on the result.
ListOptions ListOptions::From(const meta::ListOptions& options) {
  return ListOptions{.labelSelector = options.labelSelector,
                     .fieldSelector = options.fieldSelector,
                     .resourceVersion = options.resourceVersion,
                     .resourceVersionMatch = {},
                     .limit = options.limit,
                     .continueToken = options.continueToken};
}

std::string_view ContentTypeOf(PatchType type) {
  switch (type) {
    case PatchType::kStrategicMerge:
      return "application/strategic-merge-patch+json";
    case PatchType::kMerge:
      return "application/merge-patch+json";
    case PatchType::kJson:
      return "application/json-patch+json";
  }
  // Reached just by a value outside the enumerators, which the switch does not cover.
  return "application/json-patch+json";
}

// Escapes the value alone; field is copied as given. For example "metadata.name" with "x,y=z"
// gives metadata.name=x\,y\=z, which stays one term instead of splitting at the comma.
std::string FieldSelectorTerm(std::string_view field, std::string_view value) {
  std::string out(field);
  out += '=';
  for (char c : value) {
    if (c == '\\' || c == ',' || c == '=') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

RestClient::RestClient(std::shared_ptr<Transport> transport, RestClientConfig config)
    : transport_(std::move(transport)), config_(std::move(config)) {}

// Checks everything before it appends anything, so a refused ref yields no partial path. With
// apiPath "/api", no group and version "v1", the ref kube-system, Pods, p, status gives
// /api/v1/namespaces/kube-system/pods/p/status.
Result<std::string> RestClient::ResourcePath(const ObjectRef& ref) const {
  const auto [namespaceName, resource, name, subresource] = ref;
  if (resource.empty()) {
    return Error::New("resource may not be empty");
  }
  NEROVA_CHECK(CheckSegment("resource", resource));
  if (!namespaceName.empty()) {
    NEROVA_CHECK(CheckSegment("namespace", namespaceName));
  }
  if (!subresource.empty()) {
    // A subresource without a name would put "status" where the object's name belongs and so
    // address an object called "status".
    if (name.empty()) {
      return Error::New("resource name may not be empty");
    }
    NEROVA_CHECK(CheckSegment("subresource", subresource));
  }
  if (!name.empty()) {
    NEROVA_CHECK(CheckSegment("resource name", name));
  }
  std::string path = config_.apiPath;
  if (!config_.group.empty()) {
    path += '/';
    path += config_.group;
  }
  path += '/';
  path += config_.version;
  if (!namespaceName.empty()) {
    path += "/namespaces/";
    path += namespaceName;
  }
  path += '/';
  // The resource alone is lower-cased, so callers may pass a kind-like plural such as "IPPools";
  // the other segments keep their case.
  path += stdx::ascii::ToLower(resource);
  if (!name.empty()) {
    path += '/';
    path += name;
  }
  if (!subresource.empty()) {
    path += '/';
    path += subresource;
  }
  return path;
}

// An empty contentType stands for JSON, so Patch is the one caller here that passes a type of its
// own. Content-Type is left out when there is no body.
void RestClient::AddHeaders(HttpRequest& request, bool hasBody, std::string_view contentType) const {
  request.headers.emplace_back("Accept", config_.accept.empty() ? std::string(kJsonContentType) : config_.accept);
  if (hasBody) {
    request.headers.emplace_back("Content-Type", std::string(contentType.empty() ? kJsonContentType : contentType));
  }
  if (!config_.userAgent.empty()) {
    request.headers.emplace_back("User-Agent", config_.userAgent);
  }
}

Result<HttpResponse> RestClient::Do(const Context& ctx, HttpRequest request) const {
  // The wait comes before the transport is touched, so a failed wait returns without sending
  // anything.
  if (config_.rateLimiter) {
    NEROVA_CHECK(config_.rateLimiter->Wait(ctx));
  }
  auto response = transport_->RoundTrip(ctx, request);
  if (!response) {
    return TransportFailure(request, std::move(response).error());
  }
  // Redirects and 1xx codes count as failures too. The status error is returned without a wrapper
  // so that callers can still inspect its reason and code.
  if (response->status < 200 || response->status > 299) {
    return StatusErrorFromResponse(*response);
  }
  return std::move(response).value();
}

// Without this check a list given a name would quietly become a GET of that single object.
Result<std::string> RestClient::CollectionPath(const ObjectRef& ref) const {
  if (!ref.name.empty() || !ref.subresource.empty()) {
    return Error::New("a list or watch names no object");
  }
  return ResourcePath(ref);
}

Result<std::string> RestClient::Send(const Context& ctx, HttpRequest request) const {
  NEROVA_TRY(HttpResponse response, Do(ctx, std::move(request)));
  return std::move(response.body);
}

Result<std::string> RestClient::Get(const Context& ctx, const ObjectRef& ref, const meta::GetOptions& options) const {
  if (ref.name.empty()) {
    return Error::New("resource name may not be empty");
  }
  NEROVA_TRY(std::string path, ResourcePath(ref));
  HttpRequest request{.method = "GET", .path = std::move(path), .query = {}, .headers = {}, .body = {}};
  if (!options.resourceVersion.empty()) {
    request.query.emplace_back("resourceVersion", options.resourceVersion);
  }
  AddHeaders(request, false, {});
  return Send(ctx, std::move(request));
}

Result<std::string> RestClient::List(const Context& ctx, const ObjectRef& ref, const ListOptions& options) const {
  NEROVA_TRY(std::string path, CollectionPath(ref));
  HttpRequest request{.method = "GET", .path = std::move(path), .query = {}, .headers = {}, .body = {}};
  AddListQuery(request.query, options);
  AddHeaders(request, false, {});
  return Send(ctx, std::move(request));
}

Result<std::string> RestClient::Create(const Context& ctx, const ObjectRef& ref, std::string_view body) const {
  // A new object's name travels in the body, so a name in ref is accepted just as the parent of a
  // subresource, as in serviceaccounts/default/token. The opposite case, a subresource without a
  // name, is refused by ResourcePath.
  if (!ref.name.empty() && ref.subresource.empty()) {
    return Error::New("a create names an object only for a subresource");
  }
  NEROVA_TRY(std::string path, ResourcePath(ref));
  HttpRequest request{.method = "POST", .path = std::move(path), .query = {}, .headers = {}, .body = std::string(body)};
  AddHeaders(request, true, {});
  return Send(ctx, std::move(request));
}

Result<std::string> RestClient::Update(const Context& ctx, const ObjectRef& ref, std::string_view body) const {
  if (ref.name.empty()) {
    return Error::New("resource name may not be empty");
  }
  NEROVA_TRY(std::string path, ResourcePath(ref));
  HttpRequest request{.method = "PUT", .path = std::move(path), .query = {}, .headers = {}, .body = std::string(body)};
  AddHeaders(request, true, {});
  return Send(ctx, std::move(request));
}

Result<void> RestClient::Delete(const Context& ctx, const ObjectRef& ref, const meta::DeleteOptions& options) const {
  if (ref.name.empty()) {
    return Error::New("resource name may not be empty");
  }
  // The ref is rebuilt without its subresource, so a delete addresses the object itself whatever
  // ref.subresource holds.
  NEROVA_TRY(std::string path,
             ResourcePath({.namespaceName = ref.namespaceName, .resource = ref.resource, .name = ref.name}));
  // The options are encoded before the request is built, and a body is sent even when they are all
  // defaults.
  NEROVA_TRY(std::string body, stdx::json::Encode(options));
  HttpRequest request{.method = "DELETE", .path = std::move(path), .query = {}, .headers = {}, .body = std::move(body)};
  AddHeaders(request, true, {});
  NEROVA_TRY(HttpResponse ignored, Do(ctx, std::move(request)));
  (void)ignored;
  return Ok();
}

Result<std::string> RestClient::Patch(const Context& ctx, const ObjectRef& ref, PatchType type,
                                      std::string_view patch) const {
  if (ref.name.empty()) {
    return Error::New("resource name may not be empty");
  }
  NEROVA_TRY(std::string path, ResourcePath(ref));
  HttpRequest request{.method = "PATCH", .path = std::move(path), .query = {}, .headers = {}, .body = std::string(patch)};
  AddHeaders(request, true, ContentTypeOf(type));
  return Send(ctx, std::move(request));
}

namespace {

// How a watch's start went, handed from its reader task to the caller of RestClient::Watch.
struct WatchStart {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu together with error. It turns true once and error is final from then on.
  bool decided = false;
  std::optional<Error> error;  // set when the server refused the watch or the transport failed
};

}  // namespace

// Starts the reader, then waits for its verdict. On acceptance the reader, the channel and the
// cancel function pass to the returned watch; on refusal they are wound down here.
Result<WatchPtr> RestClient::Watch(const Context& ctx, const ObjectRef& ref, const ListOptions& options) const {
  NEROVA_TRY(std::string path, CollectionPath(ref));
  HttpRequest request{.method = "GET", .path = std::move(path), .query = {}, .headers = {}, .body = {}};
  AddListQuery(request.query, options);
  request.query.emplace_back("watch", "1");
  if (options.allowWatchBookmarks) {
    request.query.emplace_back("allowWatchBookmarks", "true");
  }
  if (options.timeoutSeconds > 0) {
    request.query.emplace_back("timeoutSeconds", std::to_string(options.timeoutSeconds));
  }
  AddHeaders(request, false, {});
  // Do is bypassed because the answer is streamed, so the limiter has to be waited on here as
  // well.
  if (config_.rateLimiter) {
    NEROVA_CHECK(config_.rateLimiter->Wait(ctx));
  }

  // A child context lets the watch be stopped on its own, while the end of the caller's ctx still
  // ends it.
  auto [watchCtx, cancel] = stdx::context::WithCancel(ctx);
  auto events = stdx::chans::Channel<WatchEvent>::Make(kWatchQueueCapacity);
  auto start = std::make_shared<WatchStart>();
  // Captures copies, not this or references to locals: the thread runs on after Watch returns and
  // may outlast the client. The stop token is unused because watchCtx is what ends the reader.
  std::jthread reader([transport = transport_, request, watchCtx = watchCtx, events, start](std::stop_token) {
    bool accepted = false;
    bool headSeen = false;
    HttpResponse refusal;
    internal::WatchDecoder decoder;
    // The first verdict wins and later calls do nothing.
    auto decide = [&](std::optional<Error> error) {
      std::lock_guard lock(start->mu);
      if (start->decided) {
        return;
      }
      start->decided = true;
      start->error = std::move(error);
      start->cv.notify_all();
    };
    // A 2xx head releases the caller at once, before any event arrives. A refusal is not decided
    // yet, because its body still has to be read for the Status.
    auto onHead = [&](const HttpResponse& head) {
      headSeen = true;
      accepted = head.status >= 200 && head.status <= 299;
      if (accepted) {
        decide(std::nullopt);
      } else {
        refusal.status = head.status;
        refusal.headers = head.headers;
      }
    };
    // Blocks while the queue is full; passing watchCtx lets a cancelled watch get out of that
    // wait.
    auto send = [&](WatchEvent&& event) { return events.Send(std::move(event), watchCtx); };
    auto onChunk = [&](std::string_view chunk) {
      if (!accepted) {
        // A chunk is kept whole or not at all. With 1,048,000 bytes held, a 1,000-byte chunk would
        // pass the 1,048,576 limit, so it is dropped and the stream stops with what is held.
        if (refusal.body.size() + chunk.size() > kMaxRefusalBody) {
          return false;
        }
        refusal.body.append(chunk);
        return true;
      }
      return decoder.Feed(chunk, send);
    };
    auto streamed = transport->Stream(watchCtx, request, onHead, onChunk);
    // A last line without a newline is decoded just after an orderly end; after a broken stream it
    // could be a fragment.
    if (accepted && streamed) {
      if (auto last = decoder.Finish()) {
        send(std::move(*last));
      }
    }
    events.Close();
    // An accepted watch takes none of these branches, its start being decided already. The other
    // outcomes each end in a decide call, without which the caller would wait forever.
    if (!streamed && !accepted) {
      decide(TransportFailure(request, std::move(streamed).error()));
    } else if (!headSeen) {
      decide(Error::New(fmt::format("{} {}: the stream ended without a response", request.method, request.path)));
    } else if (!accepted) {
      decide(StatusErrorFromResponse(refusal));
    }
  });

  std::optional<Error> refused;
  {
    std::unique_lock lock(start->mu);
    // The predicate covers a verdict given before the wait began as well as spurious wake-ups. The
    // wait does not look at ctx itself; it counts on Stream returning once watchCtx ends.
    start->cv.wait(lock, [&] { return start->decided; });
    refused = start->error;
  }
  if (refused) {
    cancel();  // releases the child context; the reader has ended or is ending, the jthread joins it
    return *refused;
  }
  // The client:: prefix is needed because inside this class plain Watch means the member function.
  return std::make_unique<client::Watch>(events, cancel, std::move(reader));
}

}  // namespace nerova::platform::k8s::client

// tests/support/k8s_apiserver/handler.cc: the one request handler behind both faces: routing,
// discovery, the verbs, authentication, the request log and the fault knobs.

#include "tests/support/k8s_apiserver/server_internal.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/hash/encoding.h"
#include "lib/std/uuid/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::tests::k8s_apiserver {
namespace internal {

// Packs a status code and a JSON text into a Reply whose stream stays unset. The error helpers
// below all end up here, so the content type header of a normal answer is decided in this one
// place; Table answers pass their own media type instead.
Reply JsonReply(int code, const Json& body, std::string_view contentType) {
  Reply reply;
  reply.response.status = code;
  reply.response.headers = {{"Content-Type", std::string(contentType)}};
  reply.response.body = internal::DumpJson(body);
  return reply;
}

Reply StatusReply(int code, std::string_view reason, std::string_view message, const Json& details) {
  return JsonReply(code, StatusJson(code, reason, message, details));
}

// The 404 for a path or kind that is not served. It names no object, unlike NotFound below, which
// a client gets when the kind is served but the named object is missing.
Reply NoSuchResource() {
  return StatusReply(404, "NotFound", "the server could not find the requested resource", Json::object());
}

std::vector<MediaRange> ParseAccept(std::string_view accept) {
  std::vector<MediaRange> ranges;
  std::string text;
  // Blanks go first, wherever they stand, so the splitting below needs no trimming around commas,
  // semicolons or equals signs.
  for (char ch : accept) {
    if (ch != ' ' && ch != '\t') {
      text += ch;
    }
  }
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view piece = std::string_view(text).substr(start, end - start);
    MediaRange range;
    size_t semi = piece.find(';');
    // Types are lowered so they can be compared directly; parameter names and values keep their
    // case. Without a semicolon semi is npos and substr takes the whole piece.
    range.type = stdx::ascii::ToLower(piece.substr(0, semi));
    while (semi != std::string_view::npos) {
      size_t next = piece.find(';', semi + 1);
      // The last parameter has no semicolon after it, so npos is passed on as the length and means
      // "to the end". Otherwise the length leaves out the semicolon at semi: with semi 4 and next
      // 10 it is 5.
      std::string_view param = piece.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1);
      // A parameter without an equals sign is dropped, and of two with the same name the later one
      // wins.
      if (size_t eq = param.find('='); eq != std::string_view::npos) {
        range.params[std::string(param.substr(0, eq))] = std::string(param.substr(eq + 1));
      }
      semi = next;
    }
    // An empty piece, as between the commas of "a/b,,c/d", is skipped rather than turned into a
    // range without a type.
    if (!range.type.empty()) {
      ranges.push_back(std::move(range));
    }
    start = end + 1;
  }
  return ranges;
}

// Gives the name used in error messages: "deployments.apps" for a grouped resource, plain "pods"
// for one of the core group, whose group is empty.
std::string Qualified(const ResourceInfo& info) {
  return info.group.empty() ? info.resource : info.resource + "." + info.group;
}

// Builds the details of a Status. The caller chooses what goes under kind: NotFound and Conflict
// pass the resource name, Invalid passes the kind. An empty name or group is left out instead of
// being sent as an empty string.
Json Details(const ResourceInfo& info, std::string_view name, std::string_view kind) {
  Json details;
  if (!name.empty()) {
    details["name"] = name;
  }
  if (!info.group.empty()) {
    details["group"] = info.group;
  }
  details["kind"] = kind;
  return details;
}

}  // namespace internal

namespace {

using internal::Collection;
using internal::Details;
using internal::GroupVersion;
using internal::JsonReply;
using internal::NoSuchResource;
using internal::ObjectKey;
using internal::Qualified;
using internal::Reply;
using internal::StatusReply;
using internal::WatchStream;
using platform::k8s::client::HttpRequest;
using platform::k8s::client::HttpResponse;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kStrategicMergePatch = "application/strategic-merge-patch+json";
constexpr std::string_view kMergePatch = "application/merge-patch+json";
constexpr std::string_view kJsonPatch = "application/json-patch+json";
constexpr std::string_view kUnknownFormat = "the body of the request was in an unknown format - accepted media types include: ";
constexpr std::chrono::seconds kMaxWatchTimeout = std::chrono::hours(24 * 365);

Reply NotFound(const ResourceInfo& info, std::string_view name) {
  return StatusReply(404, "NotFound", fmt::format("{} \"{}\" not found", Qualified(info), name),
                     Details(info, name, info.resource));
}

Reply BadRequest(std::string_view message) { return StatusReply(400, "BadRequest", message); }

Reply Conflict(const ResourceInfo& info, std::string_view name, std::string_view why) {
  return StatusReply(409, "Conflict", fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", Qualified(info), name, why),
                     Details(info, name, info.resource));
}

constexpr std::string_view kModified =
    "the object has been modified; please apply your changes to the latest version and try again";

// The 409 for a uid that differs from the stored one. Update, patch and delete all answer through
// it, so the message has the same wording for each.
Reply UidConflict(const ResourceInfo& info, std::string_view name, std::string_view wanted, std::string_view stored) {
  return Conflict(info, name,
                  fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}", wanted, stored));
}

Reply Invalid(const ResourceInfo& info, std::string_view name, std::string_view causeType, std::string_view field,
              std::string_view detail) {
  // The detail text is sent twice: inside the message for people, and as a cause with its field
  // for clients that inspect the Status. With group "apps", kind "Deployment" and name "web" the
  // message begins: Deployment.apps "web" is invalid.
  Json details = Details(info, name, info.kind);
  details["causes"] = Json::array({{{"reason", causeType}, {"message", detail}, {"field", field}}});
  std::string qualifiedKind = info.group.empty() ? info.kind : info.kind + "." + info.group;
  return StatusReply(422, "Invalid", fmt::format("{} \"{}\" is invalid: {}: {}", qualifiedKind, name, field, detail),
                     details);
}

// Returns the first value of a repeated parameter. A parameter that is present but empty gives an
// empty string, not nullopt, so callers that treat the two alike say so with value_or or an
// empty() test.
std::optional<std::string> QueryValue(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.query) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

std::string HeaderValue(const HttpRequest& request, std::string_view name) {
  // Header lookup is a method of HttpResponse, so the request's headers are copied into a
  // throwaway response to use the same lookup. The result is returned as its own string because
  // the view dies with this function.
  HttpResponse view;
  view.headers = request.headers;
  return std::string(view.Header(name));
}

// The media type of the request's body, lower case, without parameters ("; charset=utf-8").
std::string MediaType(const HttpRequest& request) {
  std::string type = HeaderValue(request, "Content-Type");
  // For "Application/JSON ; charset=utf-8" the cut leaves "Application/JSON ", the loop drops the
  // trailing blank, and the result is "application/json". A missing header gives an empty string,
  // which updates and creates accept as JSON and patches refuse.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') {
    type.pop_back();
  }
  return stdx::ascii::ToLower(type);
}

// The answer to a body of a media type the server does not read.
Reply UnsupportedMediaType(std::string_view accepted) {
  return StatusReply(415, "UnsupportedMediaType", fmt::format("{}{}", kUnknownFormat, accepted));
}

// What GET /version answers: the release the server presents itself as.
Json VersionInfo() {
  return {{"major", "1"},
          {"minor", "32"},
          {"gitVersion", "v1.32.0"},
          {"gitCommit", "0000000000000000000000000000000000000000"},
          {"gitTreeState", "clean"},
          {"buildDate", "2024-12-11T00:00:00Z"},
          {"goVersion", "go1.23.3"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

// The OpenAPI documents. Version 2 is served as JSON only: a client that takes nothing else
// (protobuf) gets 406.
Reply OpenApiReply(const HttpRequest& request, const std::map<ResourceId, Collection>& collections) {
  // Only installed collections are described, so the documents follow what is installed at the
  // moment of the request. The pointers lead into collections, which is why the caller holds the
  // lock for the whole call.
  std::vector<const ResourceInfo*> served;
  for (const auto& [id, c] : collections) {
    if (c.installed) {
      served.push_back(&c.info);
    }
  }
  if (request.path == "/openapi/v2") {
    std::string accept = HeaderValue(request, "Accept");
    // A request without an Accept header takes anything and gets JSON. The test is a plain
    // substring search, so parameters around the media type do not matter.
    if (!accept.empty() && accept.find("application/json") == std::string::npos && accept.find("*/*") == std::string::npos) {
      return StatusReply(406, "NotAcceptable",
                         "only the following media types are accepted: application/json");
    }
    return JsonReply(200, internal::OpenApiV2(served));
  }
  // The caller has checked that the path starts with /openapi/v3; substr would throw on a shorter
  // path. What is left picks the answer: nothing or "/" is the index, and "/apis/apps/v1" asks for
  // the document "apis/apps/v1".
  std::string_view rest = std::string_view(request.path).substr(std::string_view("/openapi/v3").size());
  if (rest.empty() || rest == "/") {
    return JsonReply(200, internal::OpenApiV3Index(served));
  }
  if (auto document = internal::OpenApiV3Document(served, rest.substr(1))) {
    return JsonReply(200, *document);
  }
  return NoSuchResource();
}

// Just these three spellings count as true; a missing parameter and any other text, such as
// "TRUE", count as false.
bool QueryTrue(const HttpRequest& request, std::string_view name) {
  auto value = QueryValue(request, name);
  return value && (*value == "1" || *value == "true" || *value == "True");
}

// Accepts decimal digits and nothing else. The comparison of end with the end of the text refuses
// "12a", from_chars itself refuses "-1", "+1" and values beyond 64 bits, and an empty text is
// refused too. Callers turn nullopt into a 400.
std::optional<uint64_t> ParseUint(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Empty segments vanish, so "/api//v1/" and "/api/v1" both give "api", "v1", and "/" gives an
// empty list. The loop ends because a missing slash is taken to be at path.size(), which moves
// start one past it.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    if (slash > start) {
      parts.emplace_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return parts;
}

// Turns the parser's exception into an Error, so the verbs can answer 400 instead of letting it
// leave Handle. An empty body is not valid JSON and fails here, which is why delete tests for one
// beforehand.
Result<Json> ParseBody(std::string_view body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return Error::New(fmt::format("the body of the request could not be decoded as JSON: {}", e.what()));
  }
}

// Gives an empty string when metadata is missing or not an object, and when the field is missing
// or not a string. Callers therefore cannot tell a number in metadata.name from no name at all;
// both count as unset.
std::string MetaString(const Json& object, std::string_view field) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) {
    return "";
  }
  auto it = meta->find(std::string(field));
  return it != meta->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string RandomSuffix() {
  // No vowels and no 0, 1 or 3 among the 27 characters. Five of them give about 14 million
  // suffixes (27 to the fifth power), so collisions are possible and the create branch checks for
  // them.
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  // One generator per thread, seeded on its first use, so drawing a suffix touches no state shared
  // between threads.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string suffix;
  for (int i = 0; i < 5; ++i) {
    suffix += kAlphabet[rng() % kAlphabet.size()];
  }
  return suffix;
}

// Writes to the status subresource of nodes and pods also carry metadata.annotations.
bool StatusCarriesAnnotations(const ResourceInfo& info) {
  return info.group.empty() && (info.resource == "nodes" || info.resource == "pods");
}

// Everything but metadata.resourceVersion is equal: such a write changes nothing.
bool SameContent(Json a, Json b) {
  a["metadata"].erase("resourceVersion");
  b["metadata"].erase("resourceVersion");
  return a == b;
}

// A parsed request path.
struct Target {
  ResourceId id;
  std::string ns;
  std::string name;
  std::string subresource;
  bool hasNamespace = false;
  // Discovery documents: "api", "api/v1", "apis", "apis/g", "apis/g/v".
  std::string discovery;
};

// Turns a path into a discovery word or an object target; nullopt means the path is neither, and
// Handle answers 404. The words set here are "api", "apis", "group" and "resources". For example
// /apis/apps/v1/namespaces/dev/deployments/web/status gives group apps, version v1, namespace dev,
// resource deployments, name web and subresource status.
std::optional<Target> ParseTarget(std::string_view path) {
  std::vector<std::string> seg = SplitPath(path);
  Target t;
  size_t rest = 0;
  if (seg.empty()) {
    return std::nullopt;
  }
  if (seg[0] == "api") {
    if (seg.size() == 1) {
      t.discovery = "api";
      return t;
    }
    // The core group has no name in the path, so id.group stays empty and the version comes one
    // segment earlier than under /apis.
    t.id.version = seg[1];
    rest = 2;
  } else if (seg[0] == "apis") {
    if (seg.size() == 1) {
      t.discovery = "apis";
      return t;
    }
    t.id.group = seg[1];
    if (seg.size() == 2) {
      t.discovery = "group";
      return t;
    }
    t.id.version = seg[2];
    rest = 3;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> r(seg.begin() + static_cast<std::ptrdiff_t>(rest), seg.end());
  if (r.empty()) {
    t.discovery = "resources";
    return t;
  }
  // namespaces/<ns>/<resource>/... except the namespace object's own subresources.
  if (r[0] == "namespaces" && r.size() >= 3 && r[2] != "status" && r[2] != "finalize") {
    // After the erase a namespaced path has the same shape as a cluster-wide one: resource, name,
    // subresource. The length test keeps /api/v1/namespaces/dev as the Namespace object itself,
    // and the two excluded words keep /api/v1/namespaces/dev/status from being read as a resource
    // called "status" inside dev.
    t.hasNamespace = true;
    t.ns = r[1];
    r.erase(r.begin(), r.begin() + 2);
  }
  t.id.resource = r[0];
  if (r.size() >= 2) {
    t.name = r[1];
  }
  if (r.size() >= 3) {
    t.subresource = r[2];
  }
  // Counted after the namespace pair is gone, so nothing may follow a subresource; a longer path
  // is refused whole rather than cut.
  if (r.size() > 3) {
    return std::nullopt;
  }
  return t;
}

// The verb picks the branch in Handle and is what fault rules are matched against. A GET that
// names an object is "get" even with watch=true, because the name is tested first. Discovery paths
// give "get" whatever the method. An unknown method gives an empty verb, which reaches the 405 at
// the end of Handle.
std::string VerbOf(const HttpRequest& request, const Target& target) {
  if (!target.discovery.empty()) {
    return "get";
  }
  if (request.method == "GET") {
    if (!target.name.empty()) {
      return "get";
    }
    return QueryTrue(request, "watch") ? "watch" : "list";
  }
  if (request.method == "POST") {
    return "create";
  }
  if (request.method == "PUT") {
    return "update";
  }
  if (request.method == "PATCH") {
    return "patch";
  }
  if (request.method == "DELETE") {
    return target.name.empty() ? "deletecollection" : "delete";
  }
  return "";
}

// An empty verb or resource matches any. Subresource and name are optionals instead, since for
// them empty is a meaningful value: unset matches any request, while a set but empty subresource
// matches only requests without one, so a fault can hit pods and spare pods/status. Group, version
// and namespace are not compared.
bool Matches(const FaultMatch& m, std::string_view verb, const Target& t) {
  if (!m.verb.empty() && m.verb != verb) {
    return false;
  }
  if (!m.resource.empty() && m.resource != t.id.resource) {
    return false;
  }
  if (m.subresource && *m.subresource != t.subresource) {
    return false;
  }
  return !m.name || *m.name == t.name;
}

Reply FaultReply(const FaultResponse& f) {
  // A raw body takes the place of the whole Status: reason, message and causes are then ignored,
  // and the text goes out as text/plain, so a client meets an answer it cannot decode as JSON.
  if (f.rawBody) {
    Reply reply;
    reply.response.status = f.code;
    reply.response.headers = {{"Content-Type", "text/plain"}};
    reply.response.body = *f.rawBody;
    return reply;
  }
  Json details;
  if (!f.causes.empty()) {
    Json causes = Json::array();
    for (const StatusCause& cause : f.causes) {
      causes.push_back({{"reason", cause.type}, {"message", cause.message}, {"field", cause.field}});
    }
    details["causes"] = std::move(causes);
  }
  return StatusReply(f.code, f.reason, f.message, details);
}

// Snapshot of a collection at revision at: the current objects with the later events undone.
std::map<std::string, const Json*> SnapshotAt(const Collection& c, uint64_t at) {
  std::map<std::string, const Json*> view;
  for (const auto& [key, object] : c.objects) {
    view[key] = &object;
  }
  // The walk goes from newest to oldest and relies on the history being in rising revision order:
  // it stops at the first event not later than at. Of several events on one key the oldest undone
  // one is applied last, and its previous state is the right one.
  for (auto it = c.history.rbegin(); it != c.history.rend() && it->rv > at; ++it) {
    const Json& object = it->previous ? *it->previous : it->object;
    std::string key = ObjectKey(c.info, MetaString(object, "namespace"), MetaString(object, "name"));
    if (it->previous) {
      // An event with a previous state, a change or a deletion, is undone by putting that state
      // back; one without it added the object, so undoing it removes the key.
      view[key] = &*it->previous;
    } else {
      view.erase(key);
    }
  }
  return view;
}

}  // namespace

// Takes a request through two locked stretches. The first logs it, checks shutdown and credentials
// and picks at most one fault; the fault's callback and delay then run without the lock, so other
// requests go on meanwhile. The second covers the rest, from routing to the reply, so each read or
// write sees one consistent state.
Reply ApiServer::State::Handle(const HttpRequest& request, const Context& ctx) {
  std::optional<Target> parsed = ParseTarget(request.path);
  std::string verb = parsed ? VerbOf(request, *parsed) : "";
  std::chrono::milliseconds delay{0};
  std::function<void()> before;
  {
    std::lock_guard lock(mu);
    // Logged before any check, so requests refused with 401 or 503 and those answered by a fault
    // are in the log and in pathCounts as well. Of the credentials only their presence is kept.
    RequestRecord record{request.method,
                         request.path,
                         request.query,
                         HeaderValue(request, "Accept"),
                         HeaderValue(request, "Content-Type"),
                         !HeaderValue(request, "Authorization").empty(),
                         request.body};
    log.push_back(std::move(record));
    // Drops the oldest records first; with a limit of 0 the log stays empty, while pathCounts goes
    // on counting.
    while (log.size() > options.requestLogLimit) {
      log.pop_front();
    }
    ++pathCounts[request.path];
    if (stopping) {
      return StatusReply(503, "ServiceUnavailable", "the server is shutting down");
    }
    if (!AcceptsBearer(HeaderValue(request, "Authorization"))) {
      return StatusReply(401, "Unauthorized", "Unauthorized");
    }
    // Faults need a parsed target to match, so /version and the OpenAPI paths never use one up.
    if (parsed) {
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        // The first rule that matches and has uses left wins, so the order of faults matters. A
        // rule that is passed over keeps its count.
        if (it->remaining <= 0 || !Matches(it->match, verb, *parsed)) {
          continue;
        }
        // Copied before the count goes down because erase destroys the entry. With remaining 1
        // this request is the last one: the count reaches 0, the entry goes, and the copy is what
        // gets applied.
        internal::Fault fault = *it;
        if (--it->remaining <= 0) {
          faults.erase(it);
        }
        // A fault with a response ends the request here, and its delay and callback are not used.
        // One without a response only holds the request up; it is then handled as usual.
        if (fault.response) {
          return FaultReply(*fault.response);
        }
        delay = fault.delay;
        before = std::move(fault.before);
        break;
      }
    }
  }
  if (before) {
    // Runs without mu held, so the callback may itself send requests to this server. What it
    // changes is seen by the handling below, which takes the lock afresh; a test can use this to
    // slip a write in before the request.
    before();
  }
  // Sleeps in steps of at most 5 ms so that a cancelled request or a shutdown ends the wait soon.
  // Ending it early does not drop the request, which is still handled. With a delay of 0 the loop
  // does not run.
  for (auto until = std::chrono::steady_clock::now() + delay; std::chrono::steady_clock::now() < until;) {
    if (ctx.Done() || shuttingDown) {
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
  }

  if (request.method == "GET" && (request.path == "/version" || request.path == "/version/")) {
    return JsonReply(200, VersionInfo());
  }
  if (request.method == "GET" && (request.path == "/openapi/v2" || request.path.starts_with("/openapi/v3"))) {
    // OpenApiReply reads the collections through pointers, so it needs the lock that the /version
    // answer above does without.
    std::lock_guard lock(mu);
    return OpenApiReply(request, collections);
  }
  if (!parsed) {
    return NoSuchResource();
  }
  const Target& t = *parsed;
  // Held until the function returns. Checks and the Commit that follows them are thus one step: no
  // other request handled here can change an object between a resource version test and the write
  // it allows.
  std::lock_guard lock(mu);

  // Discovery.
  if (!t.discovery.empty()) {
    if (refuseDiscovery) {
      return StatusReply(503, "ServiceUnavailable", "discovery is refused");
    }
    Reply reply =
        internal::DiscoveryReply(collections, t.discovery, t.id, HeaderValue(request, "Accept"), httpPort.load());
    // The list of the core v1 resources gets an addition from ListTokenResource after it is built,
    // since the token subresource of service accounts is served by its own branch below and not by
    // a collection.
    if (t.discovery == "resources" && t.id.group.empty() && t.id.version == "v1") {
      ListTokenResource(reply);
    }
    return reply;
  }

  Collection* c = Find(t.id);
  // A known kind that is not installed answers like an unknown one, so clients see it come and go
  // with its installation.
  if (c == nullptr || !c->installed) {
    return NoSuchResource();
  }
  const ResourceInfo& info = c->info;
  // A cluster-wide kind under a namespace path is a path that does not exist, not an object that
  // was not found.
  if (t.hasNamespace && !info.namespaced) {
    return NoSuchResource();
  }
  // Must come before the subresource test that follows, which lets nothing but "status" pass and
  // would answer 404 to a token request.
  if (t.subresource == "token" && info.group.empty() && info.resource == "serviceaccounts" && verb == "create") {
    return IssueToken(t.ns, t.name, request.body);
  }
  // Status is a path of its own only for kinds that declare the subresource; for the others it is
  // a 404, and status is written with the main object.
  if (!t.subresource.empty() && (t.subresource != "status" || !info.statusSubresource)) {
    return NoSuchResource();
  }
  const std::string key = ObjectKey(info, t.ns, t.name);

  // The Table form kubectl prints, for the kinds that have one.
  const std::optional<std::string> tableVersion = internal::TableVersion(info, HeaderValue(request, "Accept"));

  // The subresource is not looked at here: reading /status gives the whole object, the same as
  // reading the object itself.
  if (verb == "get") {
    auto it = c->objects.find(key);
    if (it == c->objects.end()) {
      return NotFound(info, t.name);
    }
    if (tableVersion) {
      Json table = internal::TableOf(info, {&it->second}, clock.Now(), true, *tableVersion);
      // Put into the Table's own metadata, so a client that asked for the printed form still
      // learns the revision of the object it got.
      table["metadata"]["resourceVersion"] = MetaString(it->second, "resourceVersion");
      return JsonReply(200, table, internal::TableMediaType(*tableVersion));
    }
    return JsonReply(200, it->second);
  }

  if (verb == "list" || verb == "watch") {
    auto labels = internal::LabelSelector::Parse(QueryValue(request, "labelSelector").value_or(""));
    if (!labels) {
      return BadRequest(labels.error().Message());
    }
    auto fields = internal::FieldSelector::Parse(QueryValue(request, "fieldSelector").value_or(""),
                                                 t.id.group.empty() && t.id.resource == "pods");
    if (!fields) {
      return BadRequest(fields.error().Message());
    }
    // Shared by list and watch's sibling branch's filters: the namespace of the path is tested
    // first, then both selectors must hold. A path without a namespace spans all of them.
    auto selects = [&](const Json& object) {
      std::string ns = MetaString(object, "namespace");
      if (t.hasNamespace && ns != t.ns) {
        return false;
      }
      return fields->Matches(object) && labels->Matches(internal::LabelsOf(object));
    };
    const std::string rvText = QueryValue(request, "resourceVersion").value_or("");

    if (verb == "watch") {
      // A timeout of 0 (or none) leaves the watch open until it is closed; a longer one than
      // kMaxWatchTimeout is cut to it so that the deadline cannot overflow the clock.
      std::chrono::nanoseconds timeout{0};
      if (auto seconds = QueryValue(request, "timeoutSeconds")) {
        auto n = ParseUint(*seconds);
        if (!n) {
          return BadRequest(fmt::format("invalid timeoutSeconds {:?}", *seconds));
        }
        // The minimum is taken while the number is still unsigned; converting first could turn a
        // huge value into a negative duration. timeoutSeconds wins when timeout is given too.
        timeout = std::chrono::seconds(std::min<uint64_t>(*n, kMaxWatchTimeout.count()));
      } else if (auto text = QueryValue(request, "timeout")) {
        auto d = stdx::gofmt::ParseDuration(*text);
        if (!d) {
          return BadRequest(d.error().Message());
        }
        // A negative duration is raised to 0 and so behaves like no timeout at all.
        timeout = std::clamp<std::chrono::nanoseconds>(*d, std::chrono::nanoseconds(0), kMaxWatchTimeout);
      }
      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (timeout > std::chrono::nanoseconds(0)) {
        deadline = std::chrono::steady_clock::now() + timeout;
      }
      auto stream = std::make_shared<WatchStream>(options.watchBacklogLimit, deadline);
      stream->ns = t.hasNamespace ? t.ns : "";
      stream->fields = *fields;
      stream->labels = *labels;
      stream->bookmarks = QueryTrue(request, "allowWatchBookmarks");
      if (tableVersion) {
        // Each event carries its object as a one-row Table; only the first has the columns.
        stream->asTable = [this, info, version = *tableVersion, first = true](const Json& object) mutable {
          Json table = internal::TableOf(info, {&object}, clock.Now(), first, version);
          table["metadata"]["resourceVersion"] = MetaString(object, "resourceVersion");
          first = false;
          return table;
        };
      }
      // Without a revision, or with "0", the watch starts from the present: each stored object
      // that passes the filters is sent as ADDED, and live events follow. The lock is held from
      // this replay until the stream is registered below, so no write can fall between the two.
      if (rvText.empty() || rvText == "0") {
        for (const auto& [k, object] : c->objects) {
          if (auto line = internal::EventLine(*stream, "ADDED", object, std::nullopt)) {
            stream->Push(std::move(*line));
          }
        }
      } else {
        auto from = ParseUint(rvText);
        if (!from) {
          return BadRequest(fmt::format("invalid resource version {:?}", rvText));
        }
        // The HTTP status is still 200 here; the 410 travels as an ERROR event, after which the
        // stream is closed and is not registered. With compactedRv 10, a watch from 9 has expired,
        // while one from 10 is served and starts with the events after 10.
        if (*from < c->compactedRv) {
          Json event{{"type", "ERROR"},
                     {"object", StatusJson(410, "Expired",
                                           fmt::format("too old resource version: {} ({})", *from, c->compactedRv))}};
          stream->Push(internal::DumpJson(event) + "\n");
          stream->Close();
        } else {
          for (const auto& event : c->history) {
            // The given revision is one the client has already seen, so the replay starts strictly
            // after it: from 12 the first event can be 13.
            if (event.rv <= *from) {
              continue;
            }
            // EventLine gives nothing for an event this stream should not see. It gets the
            // previous state too, since whether an object enters or leaves a selection cannot be
            // told from its new state alone.
            if (auto line = internal::EventLine(*stream, event.type, event.object, event.previous)) {
              stream->Push(std::move(*line));
            }
          }
        }
      }
      if (!stream->Closed()) {
        // Streams their clients closed since the last write would otherwise pile up here.
        std::erase_if(c->watches, [](const auto& open) { return open->Closed(); });
        c->watches.push_back(stream);
      }
      Reply reply;
      reply.response.status = 200;
      // The media-type parameter also keeps the HTTP face from compressing the stream, which
      // would hold events back until the watch ends.
      reply.response.headers = {{"Content-Type", "application/json;stream=watch"}};
      reply.stream = std::move(stream);
      return reply;
    }

    // LIST.
    const std::string match = QueryValue(request, "resourceVersionMatch").value_or("");
    const std::string token = QueryValue(request, "continue").value_or("");
    // 0 means no limit, and an empty limit parameter counts as none.
    uint64_t limit = 0;
    if (auto text = QueryValue(request, "limit"); text && !text->empty()) {
      auto n = ParseUint(*text);
      if (!n) {
        return BadRequest(fmt::format("invalid limit {:?}", *text));
      }
      limit = *n;
    }
    if (!match.empty() && rvText.empty()) {
      // The message is about the list options and not an object, so a made-up ResourceInfo
      // supplies the kind: the text begins with ListOptions.meta.k8s.io and an empty name.
      return Invalid(ResourceInfo{.group = "meta.k8s.io", .kind = "ListOptions"}, "", "FieldValueForbidden",
                     "resourceVersionMatch", "Forbidden: resourceVersionMatch is forbidden unless resourceVersion is provided");
    }
    if (!match.empty() && match != "NotOlderThan" && match != "Exact") {
      return Invalid(ResourceInfo{.group = "meta.k8s.io", .kind = "ListOptions"}, "", "FieldValueNotSupported",
                     "resourceVersionMatch", fmt::format("Unsupported value: {:?}", match));
    }
    if (!token.empty() && !rvText.empty() && rvText != "0") {
      return Invalid(ResourceInfo{.group = "meta.k8s.io", .kind = "ListOptions"}, "", "FieldValueForbidden",
                     "resourceVersion", "Forbidden: specifying resource version is not allowed when using continue");
    }
    // As the API's watch cache does, resourceVersion "0" serves the whole list in one page.
    if (token.empty() && rvText == "0") {
      limit = 0;
    }
    // By default a list shows the present state. A continue token or an exact match moves at back
    // to an older revision; start stays empty unless a token gives the key to go on from.
    uint64_t at = rv;
    std::string start;
    if (!token.empty()) {
      auto decoded = stdx::hash::Base64RawUrlDecode(token);
      Json parsedToken;
      if (decoded) {
        auto body = ParseBody(*decoded);
        // Each field's type is tested before it is read, as the token comes from the client and
        // get would throw on a wrong type. A missing field reads as null here and fails the same
        // test.
        if (body && body->is_object() && (*body)["rv"].is_number_unsigned() && (*body)["start"].is_string() &&
            (*body)["epoch"].is_number_unsigned()) {
          parsedToken = *body;
        }
      }
      if (parsedToken.is_null()) {
        return BadRequest("continue key is not valid");
      }
      at = parsedToken["rv"].get<uint64_t>();
      start = parsedToken["start"].get<std::string>();
      // A token is refused once the events needed to rebuild its snapshot are gone, or when its
      // epoch lies before tokenEpoch. Raising tokenEpoch thus ends all the tokens handed out
      // earlier, whatever their revision.
      if (parsedToken["epoch"].get<uint64_t>() < tokenEpoch || at < c->compactedRv) {
        return StatusReply(410, "Expired",
                           "The provided continue parameter is too old to display a consistent list result. You can "
                           "start a new list without the continue parameter, or use the continue token in this "
                           "response to retrieve the remainder of the results. Continuing with the provided token "
                           "results in an inconsistent list - objects that were created, modified, or deleted between "
                           "the time the first chunk was returned and now may show up in the list.");
      }
    } else if (!rvText.empty() && rvText != "0") {
      auto n = ParseUint(rvText);
      if (!n) {
        return BadRequest(fmt::format("invalid resource version {:?}", rvText));
      }
      // A revision from the future is refused at once; the server does not wait for it to be
      // reached.
      if (*n > rv) {
        return StatusReply(504, "Timeout", fmt::format("Too large resource version: {}, current: {}", *n, rv));
      }
      // Only Exact goes back to the revision asked for. NotOlderThan, or a revision without a
      // match rule, is met by the present state, so at keeps its value: with rv 20, asking for 15
      // lists the state at 20.
      if (match == "Exact") {
        if (*n < c->compactedRv) {
          return StatusReply(410, "Expired", fmt::format("too old resource version: {} ({})", *n, c->compactedRv));
        }
        at = *n;
      }
    }
    // The page's objects as they are stored; they are written into the reply without a copy.
    std::vector<const Json*> items;
    std::string next;
    std::string lastKey;
    // One page of view (keys to objects, or to pointers to them), after start.
    const auto fill = [&](const auto& view, const auto& objectOf) {
      // upper_bound starts strictly after the last key handed out and works even if that object
      // has been deleted since. Both kinds of view are ordered by the same keys, so a list may
      // move from one to the other between pages.
      for (auto it = start.empty() ? view.begin() : view.upper_bound(start); it != view.end(); ++it) {
        const Json& object = objectOf(it->second);
        if (!selects(object)) {
          continue;
        }
        // Tested only after an object has passed the selectors, so a token is given out only if
        // another match exists. With limit 2 and matches a, b and c, the loop meets c with two
        // items, writes a token with start b and stops; the next page finds c and carries no
        // token.
        if (limit > 0 && items.size() >= limit) {
          // The token names the snapshot and the last key handed out; the next page starts after it.
          Json nextToken{{"rv", at}, {"start", lastKey}, {"epoch", tokenEpoch}};
          next = stdx::hash::Base64RawUrlEncode(nextToken.dump());
          break;
        }
        items.push_back(&object);
        lastKey = it->first;
      }
    };
    // Compares the snapshot with this collection's own last event, not with the server's revision.
    // With last event 8, a list at 8 or 20 reads the stored objects directly, while one at 6 needs
    // the later events undone.
    if (c->history.empty() || c->history.back().rv <= at) {
      // Nothing changed since the snapshot: its objects are the stored ones, and a page costs
      // only its own objects, however large the collection.
      fill(c->objects, [](const Json& object) -> const Json& { return object; });
    } else {
      // The view is a temporary that ends with this statement. The items stay valid because they
      // point at the objects in the collection and its history, not into the view.
      fill(SnapshotAt(*c, at), [](const Json* object) -> const Json& { return *object; });
    }
    // The snapshot's revision, not the newest one: all pages of one list report the same value,
    // and a watch started from it misses nothing written while the pages were being fetched.
    Json meta{{"resourceVersion", std::to_string(at)}};
    if (!next.empty()) {
      meta["continue"] = next;
    }
    if (tableVersion) {
      Json table = internal::TableOf(info, items, clock.Now(), true, *tableVersion);
      table["metadata"] = std::move(meta);
      return JsonReply(200, table, internal::TableMediaType(*tableVersion));
    }
    // The list's text is the frame's with the items spliced in before its closing brace, as
    // the whole document would dump.
    Reply reply = JsonReply(200, {{"kind", info.listKind}, {"apiVersion", GroupVersion(info)}, {"metadata", meta}});
    std::string& body = reply.response.body;
    // Takes off the closing brace of the frame; the text added after the loop puts it back. With
    // no items the result holds an empty array rather than null.
    body.pop_back();
    body += R"(,"items":[)";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        body += ',';
      }
      body += internal::DumpJson(*items[i]);
    }
    body += "]}";
    return reply;
  }

  if (verb == "create") {
    // The name of a new object comes from the body or is generated, never from the path, so a POST
    // to an object or its status is refused.
    if (!t.name.empty() || !t.subresource.empty()) {
      return StatusReply(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
    }
    if (info.namespaced && !t.hasNamespace) {
      return NoSuchResource();
    }
    // A missing Content-Type is read as JSON; any other media type is a 415 before the body is
    // parsed.
    if (std::string type = MediaType(request); !type.empty() && type != kJson) {
      return UnsupportedMediaType(kJson);
    }
    auto body = ParseBody(request.body);
    if (!body || !body->is_object()) {
      return BadRequest(body ? "the body of the request is not a JSON object" : body.error().Message());
    }
    Json object = std::move(*body);
    // A kind or apiVersion may be left out and is then filled in below, but one that is present
    // must agree with the path.
    if (object.contains("kind") && object["kind"] != info.kind) {
      return BadRequest(fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                    internal::DumpJson(object["kind"]), info.kind));
    }
    if (object.contains("apiVersion") && object["apiVersion"] != GroupVersion(info)) {
      return BadRequest(fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                    internal::DumpJson(object["apiVersion"]), GroupVersion(info)));
    }
    if (!object.contains("apiVersion")) {
      object["apiVersion"] = GroupVersion(info);
    }
    if (!object.contains("kind")) {
      object["kind"] = info.kind;
    }
    // Adds metadata when the body has none, and the next test replaces anything that is not an
    // object, so the assignments further down can rely on it.
    Json& meta = object["metadata"];
    if (!meta.is_object()) {
      meta = Json::object();
    }
    std::string name = MetaString(object, "name");
    // Asked before a name is generated, so name may still be empty here. A refusal ends the create
    // before anything is stored.
    if (auto refused = RefuseCreateIn(info, t.ns, name)) {
      return *refused;
    }
    if (name.empty()) {
      std::string prefix = MetaString(object, "generateName");
      if (prefix.empty()) {
        return Invalid(info, "", "FieldValueRequired", "metadata.name",
                       "Required value: name or generateName is required");
      }
      // Draws again until the key is free, so a generated name cannot run into the AlreadyExists
      // answer below. With generateName "web-" the name is "web-" and five random characters.
      do {
        name = prefix + RandomSuffix();
      } while (c->objects.contains(ObjectKey(info, t.ns, name)));
      meta["name"] = name;
    }
    if (!MetaString(object, "resourceVersion").empty()) {
      return StatusReply(500, "InternalError", "resourceVersion should not be set on objects to be created");
    }
    if (info.namespaced) {
      std::string bodyNs = MetaString(object, "namespace");
      // A namespace in the body is optional, but it must not contradict the path; the path's value
      // is then written into the object. Cluster-wide objects lose the field instead of being
      // refused for it.
      if (!bodyNs.empty() && bodyNs != t.ns) {
        return BadRequest("the namespace of the provided object does not match the namespace sent on the request");
      }
      meta["namespace"] = t.ns;
    } else {
      meta.erase("namespace");
    }
    const std::string createdKey = ObjectKey(info, t.ns, name);
    if (c->objects.contains(createdKey)) {
      return StatusReply(409, "AlreadyExists", fmt::format("{} \"{}\" already exists", Qualified(info), name),
                         Details(info, name, info.resource));
    }
    // Set by the server over whatever the client sent, so an object created again under an old
    // name has a new uid and fails a uid precondition meant for its predecessor.
    meta["uid"] = stdx::uuid::New().String();
    meta["creationTimestamp"] = Now();
    // With a status subresource, the status of a custom resource is written through that path, so
    // one sent at creation is dropped without an error.
    if (info.customResource && info.statusSubresource) {
      object.erase("status");
    }
    if (info.kind == "Namespace" && info.group.empty() && KeepsNamespaces()) {
      object["status"] = {{"phase", "Active"}};
    }
    Commit(*c, createdKey, "ADDED", std::move(object), std::nullopt);
    // Answers with the object as Commit stored it. The local one was moved from and must not be
    // used here.
    return JsonReply(201, c->objects[createdKey]);
  }

  if (verb == "update" || verb == "patch") {
    // Updates are read as JSON only; patches in the formats of the API, strategic merge only
    // for the built-in kinds (custom resources take none).
    const std::string type = MediaType(request);
    const std::string_view patchTypes =
        info.customResource ? "application/json-patch+json, application/merge-patch+json"
                            : "application/json-patch+json, application/merge-patch+json, "
                              "application/strategic-merge-patch+json";
    if (verb == "update" && !type.empty() && type != kJson) {
      return UnsupportedMediaType(kJson);
    }
    // Unlike an update, a patch must name its type: an empty Content-Type matches none of these
    // and gives a 415, because the body alone does not tell how it is to be applied.
    if (verb == "patch" && type != kMergePatch && type != kJsonPatch &&
        (type != kStrategicMergePatch || info.customResource)) {
      return UnsupportedMediaType(patchTypes);
    }
    auto body = ParseBody(request.body);
    // An array is a legal body for a JSON patch and for nothing else.
    if (!body || (!body->is_object() && !(type == kJsonPatch && body->is_array()))) {
      return BadRequest(body ? "the body of the request is not a JSON object" : body.error().Message());
    }
    if (verb == "update") {
      std::string bodyName = MetaString(*body, "name");
      // An update must carry its name; a missing one reads as empty and is refused as a mismatch.
      // The namespace may be left out.
      if (bodyName != t.name) {
        return BadRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})", bodyName,
                                      t.name));
      }
      std::string bodyNs = MetaString(*body, "namespace");
      if (info.namespaced && !bodyNs.empty() && bodyNs != t.ns) {
        return BadRequest("the namespace of the provided object does not match the namespace sent on the request");
      }
    }
    auto it = c->objects.find(key);
    if (it == c->objects.end()) {
      return NotFound(info, t.name);
    }
    const Json& stored = it->second;
    const std::string storedUid = MetaString(stored, "uid");
    // A JSON patch names no preconditions; its result is checked as the object it makes.
    const std::string wantedUid = body->is_object() ? MetaString(*body, "uid") : "";
    // Tested before the resource version, so a client holding an object since deleted and
    // recreated learns of the other uid and not just of a changed version. An empty uid sets no
    // condition.
    if (!wantedUid.empty() && wantedUid != storedUid) {
      return UidConflict(info, t.name, wantedUid, storedUid);
    }
    const std::string wantedRv = body->is_object() ? MetaString(*body, "resourceVersion") : "";
    // A custom resource cannot be replaced without a resource version. A built-in one can: it then
    // overwrites whatever is stored, as the next test passes over an empty version.
    if (verb == "update" && wantedRv.empty() && info.customResource) {
      return Invalid(info, t.name, "FieldValueInvalid", "metadata.resourceVersion",
                     "Invalid value: 0x0: must be specified for an update");
    }
    if (!wantedRv.empty() && wantedRv != MetaString(stored, "resourceVersion")) {
      return Conflict(info, t.name, kModified);
    }
    Json written;
    if (verb == "update") {
      written = std::move(*body);
    } else {
      // The patch works on a copy, so one that fails halfway leaves the stored object as it was.
      written = stored;
      Json patch = std::move(*body);
      if (patch.is_object() && patch.contains("metadata") && patch["metadata"].is_object()) {
        // Both were checked as preconditions above. Removing them lets the copy keep its stored
        // values, even where the patch gives null, which in a merge patch would delete the field.
        patch["metadata"].erase("resourceVersion");
        patch["metadata"].erase("uid");
      }
      std::optional<internal::PatchFailure> failure;
      if (type == kMergePatch) {
        internal::ApplyMergePatch(written, patch);
      } else if (type == kJsonPatch) {
        failure = internal::ApplyJsonPatch(written, patch);
      } else {
        failure = internal::ApplyStrategicMergePatch(written, patch, info.kind);
      }
      // A patch that cannot be read is a 400; one that is well formed but cannot be applied to
      // this object is a 422.
      if (failure && failure->kind == internal::PatchFailure::kMalformed) {
        return BadRequest(failure->message);
      }
      if (failure) {
        return Invalid(info, t.name, "FieldValueInvalid", "patch", failure->message);
      }
      if (!written.is_object() || (written.contains("metadata") && !written["metadata"].is_object())) {
        return Invalid(info, t.name, "FieldValueInvalid", "patch", "the patched object is not a JSON object");
      }
      // What a patch makes is then written as an update with the stored resource version.
      if (const std::string madeUid = MetaString(written, "uid"); madeUid != storedUid && !madeUid.empty()) {
        return UidConflict(info, t.name, madeUid, storedUid);
      }
      if (const std::string madeRv = MetaString(written, "resourceVersion");
          !madeRv.empty() && madeRv != MetaString(stored, "resourceVersion")) {
        return Conflict(info, t.name, kModified);
      }
    }
    if (t.subresource == "status") {
      // Starts from the stored object and takes over only the status, so changes to spec or labels
      // in the same body are dropped without an error. A body without a status removes the stored
      // one.
      Json result = stored;
      if (written.contains("status")) {
        result["status"] = written["status"];
      } else {
        result.erase("status");
      }
      if (StatusCarriesAnnotations(info)) {
        const Json& meta = written["metadata"];
        if (meta.is_object() && meta.contains("annotations")) {
          result["metadata"]["annotations"] = meta["annotations"];
        } else {
          result["metadata"].erase("annotations");
        }
      }
      written = std::move(result);
    } else {
      // The reverse of the status branch: where status has a path of its own, a write to the main
      // object cannot change it, and the stored status, or its absence, is put back. Without the
      // subresource the body's status is written as it stands.
      if (info.statusSubresource) {
        if (stored.contains("status")) {
          written["status"] = stored["status"];
        } else {
          written.erase("status");
        }
      }
      if (!written["metadata"].is_object()) {
        written["metadata"] = Json::object();
      }
      Json& meta = written["metadata"];
      meta["name"] = t.name;
      if (info.namespaced) {
        meta["namespace"] = t.ns;
      }
      // The uid and creation time belong to the server: the stored values go over whatever the
      // body holds, so a body that leaves them out does not lose them and does not count as a
      // change because of them.
      meta["uid"] = storedUid;
      if (stored["metadata"].contains("creationTimestamp")) {
        meta["creationTimestamp"] = stored["metadata"]["creationTimestamp"];
      }
      if (!written.contains("apiVersion")) {
        written["apiVersion"] = GroupVersion(info);
      }
      if (!written.contains("kind")) {
        written["kind"] = info.kind;
      }
    }
    written["metadata"]["resourceVersion"] = MetaString(stored, "resourceVersion");
    // A write that changes nothing returns the stored object without a Commit, so the resource
    // version stays and watchers get no event. Applying the same object twice therefore gives one
    // event.
    if (SameContent(written, stored)) {
      return JsonReply(200, stored);
    }
    // A copy, because stored refers to the entry that Commit is about to replace. The event keeps
    // it as the previous state, which SnapshotAt needs to undo the change.
    Json previous = stored;
    Commit(*c, key, "MODIFIED", std::move(written), std::move(previous));
    return JsonReply(200, FinishNamespace(*c, key));
  }

  if (verb == "delete") {
    if (!t.subresource.empty()) {
      return StatusReply(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
    }
    Json options = Json::object();
    if (!request.body.empty()) {
      auto body = ParseBody(request.body);
      if (!body || !body->is_object()) {
        return BadRequest(body ? "the body of the request is not a JSON object" : body.error().Message());
      }
      options = std::move(*body);
    }
    auto it = c->objects.find(key);
    if (it == c->objects.end()) {
      return NotFound(info, t.name);
    }
    // Copied out because it is still needed for the reply after Commit has removed the entry.
    Json stored = it->second;
    // The two arms differ in kind, a stored element and a temporary, so the result is a new value
    // that the reference keeps alive; it does not point into options. A missing or null
    // preconditions sets no conditions.
    const Json& pre = options.contains("preconditions") ? options["preconditions"] : Json();
    if (!pre.is_null() && !pre.is_object()) {
      return BadRequest("the body of the request could not be decoded: preconditions is not an object");
    }
    // A precondition that is not text (or null) is a body that does not decode.
    auto precondition = [&](const char* field) -> std::optional<std::string> {
      auto found = pre.is_object() ? pre.find(field) : pre.end();
      if (!pre.is_object() || found == pre.end() || found->is_null()) {
        return std::string();
      }
      if (!found->is_string()) {
        return std::nullopt;
      }
      return found->get<std::string>();
    };
    std::optional<std::string> uidField = precondition("uid");
    std::optional<std::string> rvField = precondition("resourceVersion");
    if (!uidField || !rvField) {
      // When both fields are of a wrong type the message names uid.
      return BadRequest(fmt::format("the body of the request could not be decoded: preconditions.{} is not a string",
                                    uidField ? "resourceVersion" : "uid"));
    }
    {
      const std::string& uid = *uidField;
      if (!uid.empty() && uid != MetaString(stored, "uid")) {
        return UidConflict(info, t.name, uid, MetaString(stored, "uid"));
      }
      const std::string& wantedRv = *rvField;
      if (!wantedRv.empty() && wantedRv != MetaString(stored, "resourceVersion")) {
        return Conflict(info, t.name,
                        fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion in "
                                    "object meta: {}",
                                    wantedRv, MetaString(stored, "resourceVersion")));
      }
    }
    // Asked after the preconditions, so a delete aimed at a stale object gets its conflict first.
    if (auto refused = RefuseNamespaceDelete(info, t.name)) {
      return *refused;
    }
    // When this gives an object, the deletion of a namespace has been dealt with there and that
    // object is the answer; the plain removal below is then skipped.
    if (auto ns = DeleteNamespace(*c, key)) {
      return JsonReply(200, *ns);
    }
    // The last state is passed both as the event's object and as its previous state. With the
    // latter SnapshotAt can bring the object back for a list at an older revision.
    Commit(*c, key, "DELETED", stored, stored);
    Json deleted = std::move(stored);
    // The reply shows the last state under the revision of the deletion, which Commit has just
    // made current, so a watch started from it does not see this deletion again.
    deleted["metadata"]["resourceVersion"] = std::to_string(rv);
    return JsonReply(200, deleted);
  }

  // Reached by "deletecollection", which has no branch here, and by methods for which VerbOf gives
  // an empty verb.
  return StatusReply(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
}

}  // namespace nerova::tests::k8s_apiserver

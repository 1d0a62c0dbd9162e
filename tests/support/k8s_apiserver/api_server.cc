/*
 * Keeps the state of an in-memory Kubernetes API server for tests and the calls by which a test
 * steers it. Seed and Remove both write through Commit, which takes the next revision, updates the
 * collection, sends the event to matching watches and adds it to a bounded history. The injection
 * calls bypass Commit and push lines straight to the streams, leaving objects, revision and
 * history alone. The state mutex guards the collections, and Commit expects its caller to hold it.
 * Streams have a mutex of their own that is taken while the state mutex is held, so stream code
 * must not take the state mutex.
 */
#include "tests/support/k8s_apiserver/api_server.h"

#include "tests/support/k8s_apiserver/server_internal.h"

#include "api/constants/constants.h"
#include "lib/std/uuid/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nerova::tests::k8s_apiserver {
namespace {

using internal::Collection;
using internal::WatchStream;

// Carries no group or version, so the same row can be registered under more than one API group.
struct CustomKind {
  std::string_view kind;
  std::string_view plural;
  bool namespaced;
};

// The system's kinds stored as custom resources. The IPAM configuration differs by group and is
// added apart.
constexpr CustomKind kCustomKinds[] = {
    {"TovakConfiguration", "tovakconfigurations", false},
    {"IPPool", "ippools", false},
    {"IPReservation", "ipreservations", false},
    {"BGPPeer", "bgppeers", false},
    {"BGPConfiguration", "bgpconfigurations", false},
    {"ClusterInformation", "clusterinformations", false},
    {"GlobalNetworkSet", "globalnetworksets", false},
    {"NetworkSet", "networksets", true},
    {"GlobalNetworkPolicy", "globalnetworkpolicies", false},
    {"StagedGlobalNetworkPolicy", "stagedglobalnetworkpolicies", false},
    {"NetworkPolicy", "networkpolicies", true},
    {"StagedNetworkPolicy", "stagednetworkpolicies", true},
    {"StagedKubernetesNetworkPolicy", "stagedkubernetesnetworkpolicies", true},
    {"Tier", "tiers", false},
    {"HostEndpoint", "hostendpoints", false},
    {"BlockAffinity", "blockaffinities", false},
    {"IPAMBlock", "ipamblocks", false},
    {"IPAMHandle", "ipamhandles", false},
    {"KubeControllersConfiguration", "kubecontrollersconfigurations", false},
    {"NerovaNodeStatus", "nerovanodestatuses", false},
    {"BGPFilter", "bgpfilters", false},
};

// Returns the built-in kinds in every case and the custom kinds for the groups asked for. With
// kBoth each custom kind appears twice, once per group, as separate resources with separate
// collections.
std::vector<ResourceInfo> DefaultCatalogue(CustomGroups groups) {
  std::vector<ResourceInfo> all = {
      {.group = "", .version = "v1", .resource = "nodes", .kind = "Node", .shortNames = {"no"}},
      {.group = "", .version = "v1", .resource = "namespaces", .kind = "Namespace", .shortNames = {"ns"}},
      {.group = "", .version = "v1", .resource = "pods", .kind = "Pod", .namespaced = true, .shortNames = {"po"}},
      {.group = "", .version = "v1", .resource = "services", .kind = "Service", .namespaced = true,
       .shortNames = {"svc"}},
      {.group = "", .version = "v1", .resource = "configmaps", .kind = "ConfigMap", .namespaced = true,
       .statusSubresource = false, .shortNames = {"cm"}},
      {.group = "", .version = "v1", .resource = "secrets", .kind = "Secret", .namespaced = true,
       .statusSubresource = false},
      {.group = "", .version = "v1", .resource = "serviceaccounts", .kind = "ServiceAccount", .namespaced = true,
       .statusSubresource = false, .shortNames = {"sa"}},
      {.group = "discovery.k8s.io", .version = "v1", .resource = "endpointslices", .kind = "EndpointSlice",
       .namespaced = true, .statusSubresource = false},
      {.group = "networking.k8s.io", .version = "v1", .resource = "networkpolicies", .kind = "NetworkPolicy",
       .namespaced = true, .statusSubresource = false, .shortNames = {"netpol"}},
      {.group = std::string(kClusterNetworkPolicyGroup), .version = "v1alpha2", .resource = "clusternetworkpolicies",
       .kind = "ClusterNetworkPolicy"},
      {.group = "kubevirt.io", .version = "v1", .resource = "virtualmachines", .kind = "VirtualMachine",
       .namespaced = true, .shortNames = {"vm", "vms"}},
      {.group = "kubevirt.io", .version = "v1", .resource = "virtualmachineinstances",
       .kind = "VirtualMachineInstance", .namespaced = true, .shortNames = {"vmi", "vmis"}},
      {.group = "kubevirt.io", .version = "v1", .resource = "virtualmachineinstancemigrations",
       .kind = "VirtualMachineInstanceMigration", .namespaced = true, .shortNames = {"vmim", "vmims"}},
  };
  // Works on a copy of the table with the group's own IPAM configuration kind appended, as its
  // name and plural differ between the two groups.
  auto addGroup = [&](std::string_view group, std::string_view version, const CustomKind& ipamConfig) {
    std::vector<CustomKind> kinds(std::begin(kCustomKinds), std::end(kCustomKinds));
    kinds.push_back(ipamConfig);
    for (const CustomKind& k : kinds) {
      all.push_back({.group = std::string(group), .version = std::string(version), .resource = std::string(k.plural),
                     .kind = std::string(k.kind), .namespaced = k.namespaced, .customResource = true});
    }
  };
  if (groups == CustomGroups::kBoth || groups == CustomGroups::kCrdGroupOnly) {
    addGroup(api::constants::kCRDGroup, api::constants::kCRDVersion, {"IPAMConfig", "ipamconfigs", false});
  }
  if (groups == CustomGroups::kBoth || groups == CustomGroups::kPrimaryGroupOnly) {
    addGroup(api::constants::kGroup, api::constants::kVersion, {"IPAMConfiguration", "ipamconfigurations", false});
  }
  return all;
}

using internal::GroupVersion;
using internal::ObjectKey;

}  // namespace

namespace internal {

// The core group has an empty name and is written as the bare version: "v1" for pods, but
// "networking.k8s.io/v1" for network policies.
std::string GroupVersion(const ResourceInfo& info) {
  return info.group.empty() ? info.version : info.group + "/" + info.version;
}

// Gives the key of an object within its collection, such as "default/web" for a namespaced kind
// and "web" for a cluster-scoped one, where the namespace argument is ignored.
std::string ObjectKey(const ResourceInfo& info, std::string_view ns, std::string_view name) {
  return info.namespaced ? fmt::format("{}/{}", ns, name) : std::string(name);
}

}  // namespace internal

// ---- WatchStream

namespace internal {

// Queues a line for the reader, or drops it once the stream is closed. Waiters are notified after
// the lock is released, so a woken reader does not run straight into it.
void WatchStream::Push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    // The line that meets a full backlog is dropped and the stream closes. With a limit of 2, the
    // third unread line does this, while the two queued ones can still be read.
    if (lines_.size() >= backlogLimit_) {
      // A reader this far behind would never catch up: end its watch as a real server does.
      closed_ = true;
    } else {
      lines_.push_back(std::move(line));
    }
  }
  cv_.notify_all();
}

// Leaves the queued lines in place; Take hands them out before it reports the end.
void WatchStream::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WatchStream::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Waits for a line for at most `wait`, or less when the stream's deadline comes first. Queued
// lines win over the closed state, so a reader drains the stream before it sees kClosed. kIdle
// means that neither a line nor the end came, and the caller may ask again.
WatchStream::Next WatchStream::Take(std::string& line, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  auto until = std::chrono::steady_clock::now() + wait;
  if (deadline_ && *deadline_ < until) {
    until = *deadline_;
  }
  // The predicate is tested before sleeping and after each wake-up, so a line pushed earlier is
  // not missed and a spurious wake-up does not end the wait.
  cv_.wait_until(lock, until, [&] { return !lines_.empty() || closed_ || woken_; });
  // Cleared on every return, so one Wake ends at most one wait.
  woken_ = false;
  if (!lines_.empty()) {
    line = std::move(lines_.front());
    lines_.pop_front();
    return Next::kLine;
  }
  if (closed_) {
    return Next::kClosed;
  }
  // Reaching the deadline closes the stream for good: later pushes are dropped, and the next
  // Commit to the collection removes it.
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    closed_ = true;
    return Next::kClosed;
  }
  return Next::kIdle;
}

// Makes a waiting Take return without a line and without ending the stream. The flag stays set
// when nobody is waiting, so the next Take returns at once.
void WatchStream::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

// Returns a reference into `object`, which must outlive the result, or a shared null value when
// there are no labels.
const Json& LabelsOf(const Json& object) {
  static const Json kNone;
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) {
    return kNone;
  }
  auto labels = meta->find("labels");
  return labels == meta->end() ? kNone : *labels;
}

}  // namespace internal

// ---- State

ApiServer::State::State(Options o)
    : options(std::move(o)), clock(options.clock != nullptr ? *options.clock : stdx::clock::RealClock()) {
  for (ResourceInfo& info : DefaultCatalogue(options.customGroups)) {
    if (info.listKind.empty()) {
      info.listKind = info.kind + "List";
    }
    // The ID has to be built before `info` is moved into the collection on the next line.
    ResourceId id{info.group, info.version, info.resource};
    collections[id].info = std::move(info);
  }
  // Runs once the collections are registered, so that there is somewhere to put the namespaces.
  SeedNamespaces();
}

// Null means the resource was never registered. An uninstalled one is still found, because
// uninstalling clears a flag and keeps the entry. The pointer leads into shared state, so callers
// hold the state mutex while they use it.
internal::Collection* ApiServer::State::Find(const ResourceId& id) {
  auto it = collections.find(id);
  return it == collections.end() ? nullptr : &it->second;
}

// Sends the line without looking at a stream's namespace or selectors, unlike Commit. With
// `bookmarksOnly`, streams that did not ask for bookmarks are passed over.
void ApiServer::State::Broadcast(Collection& c, const std::string& line, bool bookmarksOnly) {
  for (const auto& stream : c.watches) {
    if (!bookmarksOnly || stream->bookmarks) {
      stream->Push(line);
    }
  }
}

namespace internal {
namespace {

// Missing metadata, a missing field and a value that is not a string all give "", so callers need
// no separate checks.
std::string MetaText(const Json& object, const std::string& field) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) {
    return "";
  }
  auto it = meta->find(field);
  return it != meta->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// The line a watch stream gets for an event, or nullopt when the event is none of its business.
// An object that moves into or out of the stream's selection arrives as ADDED or DELETED.
std::optional<std::string> EventLine(const WatchStream& stream, const std::string& type, const Json& object,
                                     const std::optional<Json>& previous) {
  // An empty stream namespace selects all namespaces; the field and label selectors must match as
  // well.
  auto selects = [&](const Json& o) {
    std::string ns = MetaText(o, "namespace");
    if (!stream.ns.empty() && ns != stream.ns) {
      return false;
    }
    return stream.fields.Matches(o) && stream.labels.Matches(LabelsOf(o));
  };
  bool now = selects(object);
  // Without a previous state the object counts as not selected before.
  bool before = previous.has_value() && selects(*previous);
  std::string sent = type;
  // For a stream selecting app=web, a change from app=web to app=db is sent as DELETED and the
  // reverse as ADDED. A change between two unselected states is not sent.
  if (type == "MODIFIED") {
    if (now && !before) {
      sent = "ADDED";
    } else if (!now && before) {
      sent = "DELETED";
    } else if (!now) {
      return std::nullopt;
    }
  } else if (!now) {
    return std::nullopt;
  }
  Json event;
  event["type"] = sent;
  // The conversion to a table applies to the sent copy; selection above has already used the plain
  // object.
  event["object"] = stream.asTable ? stream.asTable(object) : object;
  // The line feed ends the event, as a watch response is a sequence of JSON values, one per line.
  return DumpJson(event) + "\n";
}

}  // namespace internal

// Records one change and tells the watches. The caller holds the state mutex, which makes the
// revision, the stored object, the events and the history change as one step. `previous` is the
// state before the change and decides whether a stream sees the object enter or leave its
// selection.
void ApiServer::State::Commit(Collection& c, const std::string& key, std::string type, Json object,
                              std::optional<Json> previous) {
  // One counter serves all collections, so revisions rise across the whole server and one
  // collection may see gaps.
  uint64_t revision = ++rv;
  // Stamped before the object is stored or sent, so store, streams and history agree. A deleted
  // object also gets the new revision in its event.
  object["metadata"]["resourceVersion"] = std::to_string(revision);
  if (type == "DELETED") {
    c.objects.erase(key);
  } else {
    c.objects[key] = object;
  }
  for (auto it = c.watches.begin(); it != c.watches.end();) {
    // Closed streams are removed here, on the next change to their collection, and not at the
    // moment they close.
    if ((*it)->Closed()) {
      it = c.watches.erase(it);
      continue;
    }
    if (auto line = internal::EventLine(**it, type, object, previous)) {
      (*it)->Push(std::move(*line));
    }
    ++it;
  }
  // The moves must come after the loop above, which reads the type, the object and the previous
  // state for each stream.
  c.history.push_back({revision, std::move(type), std::move(object), std::move(previous)});
  while (c.history.size() > options.historyLimit) {
    // Remembers the newest revision whose event is gone. With a limit of 2 and events 5, 6 and 7,
    // event 5 is dropped and the mark becomes 5. The maximum keeps an earlier, higher Compact from
    // being undone.
    c.compactedRv = std::max(c.compactedRv, c.history.front().rv);
    c.history.pop_front();
  }
}

// ---- ApiServer

ApiServer::ApiServer(Options options) : state_(std::make_shared<State>(std::move(options))) {
  // Needs the finished shared state, so it cannot come before the member is initialised.
  internal::AttachInProcess(state_);
}

// Ends the watches before stopping HTTP, so that readers blocked in Take wake up and see the end.
// The mutex is released before StopHttp, because holding it could block a request that still needs
// it.
ApiServer::~ApiServer() {
  state_->shuttingDown = true;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& [id, c] : state_->collections) {
      for (const auto& stream : c.watches) {
        stream->Close();
      }
      c.watches.clear();
    }
  }
  state_->StopHttp();
}

platform::k8s::client::Transport& ApiServer::InProcess() { return internal::InProcessFace(*state_); }

uint16_t ApiServer::Port() const { return state_->httpPort.load(); }

// Registers a resource or, for a known ID, replaces its description and installs it again.
// Objects, history and open watches of an existing collection stay.
void ApiServer::AddResource(ResourceInfo info) {
  if (info.listKind.empty()) {
    info.listKind = info.kind + "List";
  }
  std::lock_guard lock(state_->mu);
  ResourceId id{info.group, info.version, info.resource};
  Collection& c = state_->collections[id];
  c.info = std::move(info);
  c.installed = true;
}

// Ends the open watches and marks the resource as not installed, but keeps its objects, so
// ReinstallResource brings them back. An unknown ID is ignored.
void ApiServer::UninstallResource(const ResourceId& id) {
  std::lock_guard lock(state_->mu);
  if (Collection* c = state_->Find(id)) {
    c->installed = false;
    for (const auto& stream : c->watches) {
      stream->Close();
    }
    c->watches.clear();
  }
}

void ApiServer::ReinstallResource(const ResourceId& id) {
  std::lock_guard lock(state_->mu);
  if (Collection* c = state_->Find(id)) {
    c->installed = true;
  }
}

// Creates the object or replaces the stored one whole, with no merging of fields. Missing
// apiVersion, kind, uid and creation time are filled in, and the stored form is returned.
Result<Json> ApiServer::Seed(const ResourceId& id, Json object) {
  std::lock_guard lock(state_->mu);
  Collection* c = state_->Find(id);
  if (c == nullptr) {
    return Error::New(fmt::format("seeding {}/{}/{}: no such resource", id.group, id.version, id.resource));
  }
  if (!object.is_object()) {
    return Error::New(fmt::format("seeding {}: the object is not a JSON object", id.resource));
  }
  // Before taking a reference into the object: inserting a key moves its members.
  if (!object.contains("apiVersion")) {
    object["apiVersion"] = GroupVersion(c->info);
  }
  if (!object.contains("kind")) {
    object["kind"] = c->info.kind;
  }
  Json& meta = object["metadata"];
  std::string name = internal::MetaText(object, "name");
  std::string ns = internal::MetaText(object, "namespace");
  // A cluster-scoped kind needs just a name, while a namespaced one without a namespace has no
  // valid key.
  if (name.empty() || (c->info.namespaced && ns.empty())) {
    return Error::New(fmt::format("seeding {}: metadata.name{} missing", id.resource,
                                  c->info.namespaced ? " or metadata.namespace" : ""));
  }
  std::string key = ObjectKey(c->info, ns, name);
  std::optional<Json> previous;
  if (auto it = c->objects.find(key); it != c->objects.end()) {
    // Copied, because Commit overwrites the stored entry and still needs the old state for the
    // events.
    previous = it->second;
  }
  // A replaced object keeps its identity unless the seed gives another.
  if (!meta.contains("uid") || !meta["uid"].is_string() || meta["uid"].get<std::string>().empty()) {
    // A missing, empty or non-string uid is filled from the replaced object, or newly made when
    // there is none.
    meta["uid"] = previous ? internal::MetaText(*previous, "uid") : stdx::uuid::New().String();
  }
  if (!meta.contains("creationTimestamp")) {
    // The replaced object's creation time is carried over if it has one, otherwise the time is
    // now. Seeding the same name twice therefore reads as an update of one object.
    meta["creationTimestamp"] =
        previous && (*previous)["metadata"].contains("creationTimestamp")
            ? (*previous)["metadata"]["creationTimestamp"]
            : Json(state_->Now());
  }
  std::string type = previous ? "MODIFIED" : "ADDED";
  state_->Commit(*c, key, std::move(type), object, std::move(previous));
  // Read back from the collection because Commit stamps the revision on its own copy; the local
  // object does not have it.
  return c->objects[key];
}

// Returns false for an unknown resource or object and then uses up no revision.
bool ApiServer::Remove(const ResourceId& id, std::string_view ns, std::string_view name) {
  std::lock_guard lock(state_->mu);
  Collection* c = state_->Find(id);
  if (c == nullptr) {
    return false;
  }
  std::string key = ObjectKey(c->info, ns, name);
  auto it = c->objects.find(key);
  if (it == c->objects.end()) {
    return false;
  }
  // A copy is needed, as Commit erases the entry the iterator points to. It serves as both the
  // object and its previous state, so streams that selected the object at the end receive the
  // deletion.
  Json previous = it->second;
  state_->Commit(*c, key, "DELETED", previous, previous);
  return true;
}

// Returns a copy, which stays valid after the lock is released and does not follow later changes.
// The installed flag is not consulted, so objects of an uninstalled resource can still be read.
std::optional<Json> ApiServer::Stored(const ResourceId& id, std::string_view ns, std::string_view name) const {
  std::lock_guard lock(state_->mu);
  Collection* c = state_->Find(id);
  if (c == nullptr) {
    return std::nullopt;
  }
  auto it = c->objects.find(ObjectKey(c->info, ns, name));
  if (it == c->objects.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<Json> ApiServer::StoredAll(const ResourceId& id) const {
  std::lock_guard lock(state_->mu);
  std::vector<Json> out;
  if (Collection* c = state_->Find(id)) {
    for (const auto& [key, object] : c->objects) {
      out.push_back(object);
    }
  }
  return out;
}

uint64_t ApiServer::ResourceVersion() const {
  std::lock_guard lock(state_->mu);
  return state_->rv;
}

std::vector<RequestRecord> ApiServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return {state_->log.begin(), state_->log.end()};
}

int ApiServer::RequestCount(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->pathCounts.find(path);
  return it == state_->pathCounts.end() ? 0 : it->second;
}

// The log and the counts per path are cleared together, so that RequestCount starts from zero
// along with Requests.
void ApiServer::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
  state_->pathCounts.clear();
}

// Adds to the end of the same list that DelayNext and BeforeNext use, so entries of the three
// kinds keep the order in which the test made them.
void ApiServer::FailNext(FaultMatch match, FaultResponse response, int n) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({std::move(match), std::move(response), std::chrono::milliseconds(0), n});
}

// The entry has a delay but no response, which sets it apart from one made by FailNext.
void ApiServer::DelayNext(FaultMatch match, std::chrono::milliseconds delay, int n) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({std::move(match), std::nullopt, delay, n});
}

// The action is stored here and not run. It has no response and a zero delay.
void ApiServer::BeforeNext(FaultMatch match, std::function<void()> action, int n) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({std::move(match), std::nullopt, std::chrono::milliseconds(0), n, std::move(action)});
}

void ApiServer::RefuseDiscovery(bool refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuseDiscovery = refuse;
}

void ApiServer::ExpireContinueTokens() {
  std::lock_guard lock(state_->mu);
  ++state_->tokenEpoch;
}

// Zero stands for the current revision. With events 5, 6 and 7 in a collection, Compact(6) leaves
// 7 and raises the mark to at least 6. This applies to all collections, and a mark already higher
// stays as it is.
void ApiServer::Compact(uint64_t rv) {
  std::lock_guard lock(state_->mu);
  uint64_t point = rv == 0 ? state_->rv : rv;
  for (auto& [id, c] : state_->collections) {
    c.compactedRv = std::max(c.compactedRv, point);
    while (!c.history.empty() && c.history.front().rv <= point) {
      c.history.pop_front();
    }
  }
}

// Ends the open watches but, unlike UninstallResource, leaves the resource installed.
void ApiServer::CloseWatches(const ResourceId& id) {
  std::lock_guard lock(state_->mu);
  if (Collection* c = state_->Find(id)) {
    for (const auto& stream : c->watches) {
      stream->Close();
    }
    c->watches.clear();
  }
}

// Sends the event as given to every watch of the resource, with no check of the type or of the
// selectors. Nothing is stored, no revision is used and the history does not see it, so a later
// list will not show the object.
void ApiServer::InjectWatchEvent(const ResourceId& id, std::string_view type, Json object) {
  Json event;
  event["type"] = type;
  event["object"] = std::move(object);
  std::lock_guard lock(state_->mu);
  if (Collection* c = state_->Find(id)) {
    state_->Broadcast(*c, internal::DumpJson(event) + "\n", false);
  }
}

// Builds a Status object from the response and sends it as an ERROR event. It takes no lock, since
// InjectWatchEvent does that itself. The streams stay open afterwards.
void ApiServer::InjectWatchError(const ResourceId& id, const FaultResponse& response) {
  Json details;
  if (!response.causes.empty()) {
    Json causes = Json::array();
    for (const StatusCause& cause : response.causes) {
      causes.push_back({{"reason", cause.type}, {"message", cause.message}, {"field", cause.field}});
    }
    details["causes"] = std::move(causes);
  }
  InjectWatchEvent(id, "ERROR", StatusJson(response.code, response.reason, response.message, details));
}

void ApiServer::SendBookmark(const ResourceId& id) {
  std::lock_guard lock(state_->mu);
  Collection* c = state_->Find(id);
  if (c == nullptr) {
    return;
  }
  Json event;
  event["type"] = "BOOKMARK";
  // The revision is the server-wide one, so watchers of a quiet collection can still move their
  // position forward.
  event["object"] = {{"kind", c->info.kind},
                     {"apiVersion", GroupVersion(c->info)},
                     {"metadata", {{"resourceVersion", std::to_string(state_->rv)}}}};
  state_->Broadcast(*c, internal::DumpJson(event) + "\n", true);
}

int ApiServer::OpenWatches(const ResourceId& id) const {
  std::lock_guard lock(state_->mu);
  Collection* c = state_->Find(id);
  if (c == nullptr) {
    return 0;
  }
  // Closed streams may remain in the list until the next Commit removes them, so its size would
  // count too many.
  return static_cast<int>(std::count_if(c->watches.begin(), c->watches.end(),
                                        [](const auto& stream) { return !stream->Closed(); }));
}

// The first value wins when a parameter is repeated. An empty value is returned as such and
// differs from an absent parameter.
std::optional<std::string> RequestRecord::Query(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

Json StatusJson(int code, std::string_view reason, std::string_view message) {
  // The null details fail the object test in the overload below, so the status has no details
  // field.
  return StatusJson(code, reason, message, Json());
}

// Builds a Kubernetes failure Status. An empty message, reason or details is left out and not
// written as an empty field, while the code is written in every case.
Json StatusJson(int code, std::string_view reason, std::string_view message, const Json& details) {
  Json status;
  status["kind"] = "Status";
  status["apiVersion"] = "v1";
  status["metadata"] = Json::object();
  status["status"] = "Failure";
  if (!message.empty()) {
    status["message"] = message;
  }
  if (!reason.empty()) {
    status["reason"] = reason;
  }
  if (details.is_object() && !details.empty()) {
    status["details"] = details;
  }
  status["code"] = code;
  return status;
}

}  // namespace nerova::tests::k8s_apiserver

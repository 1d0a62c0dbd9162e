/*
 * Keeps a datastore in memory for tests and answers as either the etcd or the Kubernetes one
 * would, down to their differing errors and preconditions. Entries are serialized bytes in a map
 * ordered by path, stamped from one revision counter. A keyed, list or watch call goes through
 * Call: Enter logs it and applies injected faults, hooks and latency, then the operation is served
 * under mu_, and a conflict is noted in the log. Stored changes and deletions are added to a
 * bounded history and sent to the running watches, so a new watch can replay what it missed.
 * Methods ending in Locked expect the caller to hold mu_.
 */
#include "tests/support/backend/in_memory_client.h"

#include "api/ipam.h"
#include "api/profile.h"
#include "api/rule.h"
#include "lib/backend/api/pair_error.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/serialize.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/k8s/client/status_error.h"
#include "platform/k8s/meta/label_selector.h"
#include "platform/k8s/meta/object_meta.h"

#include <absl/strings/ascii.h>
#include "lib/std/ascii/ascii.h"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nerova::tests::backend {

namespace model = nerova::backend::model;
namespace api = nerova::backend::api;

// One running watch: what it follows and its queue. The backend reaches it through a weak
// reference; the handle owns it.
class InMemoryClient::WatchState {
 public:
  WatchState(model::ListInterface list, bool bookmarks) : list_(std::move(list)), bookmarks_(bookmarks) {}

  const model::ListInterface& List() const { return list_; }
  bool Bookmarks() const { return bookmarks_; }
  Channel<api::WatchEvent> Events() const { return events_; }
  // The queue is unbounded, so a reader that lags does not hold up a writer, which sends while
  // holding the backend's lock.
  void Send(api::WatchEvent event) const { events_.TrySend(std::move(event)); }
  // May be called repeatedly and from several threads: Stop, the end of the context, the handle's
  // destructor and CloseWatches all lead here. The flag makes sure that the channel is closed
  // once.
  void End() {
    std::lock_guard lock(mu_);
    if (!ended_) {
      ended_ = true;
      events_.Close();
    }
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  const model::ListInterface list_;
  const bool bookmarks_;
  Channel<api::WatchEvent> events_ = Channel<api::WatchEvent>::MakeUnbounded();
  mutable std::mutex mu_;
  bool ended_ = false;  // guarded by mu_, as is the closing of events_
};

namespace {

// The handle of an in-memory watch: ends on Stop, on its context's end and when destroyed.
class InMemoryWatch final : public api::WatchInterface {
 public:
  // The callback holds its own reference to the state and not to this handle, so it does not
  // depend on the handle's address or lifetime. It copies state_, so state_ has to stay declared
  // before onDone_, because members are initialized in declaration order.
  InMemoryWatch(std::shared_ptr<InMemoryClient::WatchState> state, const Context& ctx)
      : state_(std::move(state)), onDone_(ctx.OnDone([state = state_] { state->End(); })) {}
  ~InMemoryWatch() override { state_->End(); }

  bool HasTerminated() const override { return state_->Ended(); }
  Channel<api::WatchEvent> ResultChan() const override { return state_->Events(); }
  void Stop() override { state_->End(); }

 private:
  std::shared_ptr<InMemoryClient::WatchState> state_;
  stdx::context::Registration onDone_;
};

// The same backend, offering the status write.
class StatusView final : public api::StatusClient {
 public:
  // Shares ownership, so the backend lives at least as long as the view. Calls made through the
  // view land in the backend's own log and meet its fault rules.
  explicit StatusView(std::shared_ptr<InMemoryClient> backend) : backend_(std::move(backend)) {}

  Result<model::KVPair> Apply(const Context& ctx, model::KVPair& kv) override { return backend_->Apply(ctx, kv); }
  Result<void> Clean() override { return backend_->Clean(); }
  Result<void> Close() override { return backend_->Close(); }
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override { return backend_->Create(ctx, kv); }
  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision) override {
    return backend_->Delete(ctx, key, revision);
  }
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    return backend_->DeleteKVP(ctx, kv);
  }
  Result<void> EnsureInitialized() override { return backend_->EnsureInitialized(); }
  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    return backend_->Get(ctx, key, revision);
  }
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    return backend_->List(ctx, list, revision);
  }
  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override { return backend_->Update(ctx, kv); }
  Result<model::KVPair> UpdateStatus(const Context& ctx, model::KVPair& kv) override {
    return backend_->UpdateStatus(ctx, kv);
  }
  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override {
    return backend_->Watch(ctx, list, options);
  }

 private:
  std::shared_ptr<InMemoryClient> backend_;
};

constexpr std::string_view kDefaultAllowProfile = api::kDefaultAllowProfileName;

// Built anew on each request and not stored, so its revision is a fixed "1" that has nothing to do
// with the store's counter. GetLocked and ListLocked offer it as long as no entry is stored under
// its path.
model::KVPair DefaultAllowProfile() {
  const nerova::api::Rule allow{.action = std::string(nerova::api::kActionAllow)};
  nerova::api::Profile profile{
      .typeMeta = {.kind = std::string(model::kKindProfile),
                   .apiVersion = std::string(nerova::api::constants::kGroupVersion)},
      .metadata = {.name = std::string(kDefaultAllowProfile)},
      .spec = {.ingress = std::vector<nerova::api::Rule>{allow}, .egress = std::vector<nerova::api::Rule>{allow}}};
  return model::KVPair{.key = model::ResourceKey{.name = std::string(kDefaultAllowProfile),
                                                 .kind = std::string(model::kKindProfile)},
                       .value = model::Value::Make(std::move(profile)),
                       .revision = "1"};
}

using model::AllocationBlock;
using model::BlockAffinity;
using model::BlockAffinityKey;
using model::BlockAffinityListOptions;
using model::BlockKey;
using model::BlockListOptions;
using model::IPAMHandle;
using model::IPAMHandleKey;
using model::IPAMHandleListOptions;

// PathOf builds handle paths from this prefix and ListLocked scans by it, both for the Kubernetes
// datastore, so the two have to agree.
constexpr std::string_view kHandleRoot = "/nerova/ipam/v2/handle/";

// The key type the entries of a list have.
std::type_index ListedKeyType(const model::ListInterface& list) {
  // Gives lists and watches the key type that calls on a single key have, so that a CallMatch on
  // BlockKey covers a Get of one block as well as a List of blocks.
  if (list.Get<BlockListOptions>() != nullptr) {
    return KeyTypeOf<BlockKey>();
  }
  if (list.Get<BlockAffinityListOptions>() != nullptr) {
    return KeyTypeOf<BlockAffinityKey>();
  }
  if (list.Get<IPAMHandleListOptions>() != nullptr) {
    return KeyTypeOf<IPAMHandleKey>();
  }
  if (list.Get<model::ResourceListOptions>() != nullptr) {
    return KeyTypeOf<model::ResourceKey>();
  }
  return list.Type();
}

// The kinds the Kubernetes datastore deletes by marking them first.
bool MarkedBeforeDeletion(const model::Key& key) {
  return key.Get<BlockKey>() != nullptr || key.Get<BlockAffinityKey>() != nullptr || key.Get<IPAMHandleKey>() != nullptr;
}

// Whether value carries the deletion mark of its kind.
bool IsMarked(const model::Value& value) {
  if (const auto* block = value.Get<AllocationBlock>()) {
    return block->deleted;
  }
  if (const auto* affinity = value.Get<BlockAffinity>()) {
    return affinity->deleted;
  }
  if (const auto* handle = value.Get<IPAMHandle>()) {
    return handle->deleted;
  }
  return false;
}

// A copy of value with the deletion mark set; an error for a value of another kind.
Result<model::Value> Marked(const model::Key& key, const model::Value& value) {
  if (const auto* block = value.Get<AllocationBlock>()) {
    // Works on a copy because the value is read through a const pointer, and the caller's value
    // stays unmarked until it takes over the result.
    AllocationBlock copy = *block;
    copy.MarkDeleted();
    return model::Value::Make(std::move(copy));
  }
  if (const auto* affinity = value.Get<BlockAffinity>()) {
    BlockAffinity copy = *affinity;
    copy.deleted = true;
    return model::Value::Make(std::move(copy));
  }
  if (const auto* handle = value.Get<IPAMHandle>()) {
    IPAMHandle copy = *handle;
    copy.deleted = true;
    return model::Value::Make(std::move(copy));
  }
  // Also reached when the value does not belong to one of the three kinds at all, so deleting such
  // a key by marking needs the pair's value and not just its key.
  return Error::New(fmt::format("value of type {} cannot be deleted under {}", value.TypeName(), key.String()));
}

// The etcd datastore stores block-affinity resources in the internal form and serves them in
// the served (v3) form; the Kubernetes datastore serves the internal form as stored.
bool AffinityResource(const model::Key& key) {
  const auto* resource = key.Get<model::ResourceKey>();
  return resource != nullptr && resource->kind == nerova::apis::internalapi::kKindBlockAffinity;
}

// Applied before serialization for both datastores. A pair is changed only if it holds the served
// type and its key names a block-affinity resource; other pairs come back as they were. The
// deletion flag turns from a bool into the text form the internal type uses.
model::KVPair InternalAffinityForm(const model::KVPair& kv) {
  const auto* served = kv.value.Get<nerova::api::BlockAffinity>();
  if (served == nullptr || !AffinityResource(kv.key)) {
    return kv;
  }
  namespace internalapi = nerova::apis::internalapi;
  model::KVPair out = kv;
  out.value = model::Value::Make(internalapi::BlockAffinity{
      .typeMeta = served->typeMeta,
      .metadata = served->metadata,
      .spec = {.state = served->spec.state,
               .node = served->spec.node,
               .type = served->spec.type,
               .cidr = served->spec.cidr,
               .deleted = internalapi::DeletedMarkText(served->spec.deleted)}});
  return out;
}

// The way back from InternalAffinityForm, done in place by Decode for the etcd datastore. A
// deletion mark that does not parse is served as false.
void ServeAffinityForm(model::KVPair& kv) {
  namespace internalapi = nerova::apis::internalapi;
  const auto* stored = kv.value.Get<internalapi::BlockAffinity>();
  if (stored == nullptr || !AffinityResource(kv.key)) {
    return;
  }
  kv.value = model::Value::Make(nerova::api::BlockAffinity{
      .typeMeta = stored->typeMeta,
      .metadata = stored->metadata,
      .spec = {.state = stored->spec.state,
               .node = stored->spec.node,
               .type = stored->spec.type,
               .cidr = stored->spec.cidr,
               .deleted = internalapi::ParseDeletedMark(stored->spec.deleted).value_or(false)}});
}

Error Crash(const std::optional<model::Key>& key) {
  return Error::Make<errors::ErrorDatastoreError>(Error::New("in-memory datastore: the process using it has died"),
                                                  key ? errors::AnyValue(*key) : errors::AnyValue());
}

// Decimal and within 64 bits; empty text does not parse. UpdateLocked, DeleteLocked, GetLocked and
// List turn a missing result into BadRevision, while Watch goes on without a replay.
std::optional<int64_t> ParseRevision(std::string_view revision) {
  Result<int64_t> parsed = stdx::gofmt::ParseInt(revision, 10, 64);
  if (!parsed) {
    return std::nullopt;
  }
  return *parsed;
}

Error BadRevision(std::string_view revision) {
  return Error::Make<errors::ErrorValidation>(
      std::vector<errors::ErroredField>{{.name = "ResourceVersion", .value = std::string(revision)}});
}

// What a datastore error names: the key asked for, except that the Kubernetes datastore's
// handle client passes on the errors of the object it reads and writes, which name that object
// (kind "IPAMHandle", the ID in lower case).
model::Key ErrorIdentifier(Datastore datastore, const model::Key& key) {
  if (const auto* handle = key.Get<IPAMHandleKey>(); handle != nullptr && datastore == Datastore::kKubernetes) {
    return model::ResourceKey{.name = absl::AsciiStrToLower(handle->handleID), .kind = "IPAMHandle"};
  }
  return key;
}

}  // namespace

std::string_view DatastoreName(Datastore datastore) {
  switch (datastore) {
    case Datastore::kEtcdV3:
      return "etcdv3";
    case Datastore::kKubernetes:
      return "kubernetes";
  }
  return "unknown";
}

std::string_view OpName(Op op) {
  switch (op) {
    case Op::kApply:
      return "Apply";
    case Op::kClean:
      return "Clean";
    case Op::kClose:
      return "Close";
    case Op::kCreate:
      return "Create";
    case Op::kDelete:
      return "Delete";
    case Op::kDeleteKVP:
      return "DeleteKVP";
    case Op::kEnsureInitialized:
      return "EnsureInitialized";
    case Op::kGet:
      return "Get";
    case Op::kList:
      return "List";
    case Op::kUpdate:
      return "Update";
    case Op::kUpdateStatus:
      return "UpdateStatus";
    case Op::kWatch:
      return "Watch";
  }
  return "unknown";
}

InMemoryClient::InMemoryClient(Datastore datastore) : datastore_(datastore) {}

// Direct access.

model::KVPair InMemoryClient::Put(const model::KVPair& kv) {
  // Seeds the store without passing Enter: the call is not logged, meets no fault, does not appear
  // in Writes and does not count towards a crash. It still takes a revision and reaches watches,
  // because it goes through StoreLocked. Failures are reported to the running test, and the caller
  // gets its own pair back.
  Result<std::string> bytes = model::SerializeValue(InternalAffinityForm(kv));
  if (!bytes) {
    ADD_FAILURE() << "InMemoryClient::Put of " << kv.key.String() << ": " << bytes.error();
    return kv;
  }
  std::lock_guard lock(mu_);
  Result<std::string> path = PathOf(kv.key);
  if (!path) {
    ADD_FAILURE() << "InMemoryClient::Put of " << kv.key.String() << ": " << path.error();
    return kv;
  }
  // Decoding what was just stored gives the caller the pair with its new revision and in the form
  // the datastore serves. If that fails, the entry stays stored all the same.
  Result<model::KVPair> stored = Decode(StoreLocked(*path, kv.key, std::move(*bytes)));
  if (!stored) {
    ADD_FAILURE() << "InMemoryClient::Put of " << kv.key.String() << " does not read back: " << stored.error();
    return kv;
  }
  return *std::move(stored);
}

// The bytes are not checked, so a test can plant an entry that does not decode. Get then answers
// with a parsing error, Peek with nothing, and List leaves the entry out.
void InMemoryClient::PutRaw(const model::Key& key, std::string bytes) {
  std::lock_guard lock(mu_);
  Result<std::string> path = PathOf(key);
  if (!path) {
    ADD_FAILURE() << "InMemoryClient::PutRaw of " << key.String() << ": " << path.error();
    return;
  }
  StoreLocked(*path, key, std::move(bytes));
}

// Removes the entry outright, with no revision check, no marking and no entry in Calls or Writes.
// The result tells whether there was something to remove.
bool InMemoryClient::Erase(const model::Key& key) {
  std::lock_guard lock(mu_);
  Result<std::string> path = PathOf(key);
  if (!path) {
    return false;
  }
  auto it = entries_.find(*path);
  if (it == entries_.end()) {
    return false;
  }
  std::optional<model::KVPair> old;
  if (!watches_.empty()) {
    // The old value is decoded just for the watch event, so the counter is put back and
    // BytesDecoded does not show work that no client asked for.
    const int64_t counted = bytesDecoded_;
    if (Result<model::KVPair> pair = Decode(it->second)) {
      old = *std::move(pair);
    }
    bytesDecoded_ = counted;
  }
  // A deletion takes a revision of its own, so that a watch starting from an earlier one finds it
  // in the history. RecordLocked stamps the change with revision_, hence the increment first, and
  // it needs the entry, hence the erase afterwards.
  ++revision_;
  RecordLocked(*path, key, it->second, std::nullopt);
  entries_.erase(it);
  NotifyLocked(*path, old, std::nullopt);
  return true;
}

// Shows the entry as stored. Unlike a Get on the Kubernetes datastore it does not finish the
// deletion of a marked entry, and it does not offer the built-in profile.
std::optional<model::KVPair> InMemoryClient::Peek(const model::Key& key) const {
  std::lock_guard lock(mu_);
  Result<std::string> path = PathOf(key);
  if (!path) {
    return std::nullopt;
  }
  auto it = entries_.find(*path);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  Result<model::KVPair> pair = Decode(it->second);
  if (!pair) {
    return std::nullopt;
  }
  return *std::move(pair);
}

// In path order. Entries that do not decode are left out, so the result can be shorter than Size.
std::vector<model::KVPair> InMemoryClient::Dump() const {
  std::lock_guard lock(mu_);
  std::vector<model::KVPair> out;
  for (const auto& [path, entry] : entries_) {
    if (Result<model::KVPair> pair = Decode(entry)) {
      out.push_back(*std::move(pair));
    }
  }
  return out;
}

size_t InMemoryClient::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Faults.

void InMemoryClient::Fail(CallMatch match, Error err) {
  std::lock_guard lock(mu_);
  // A due rule of this kind refuses the call before it is served, so the store stays as it was.
  // The rule remains in the list after firing, and match.skip and match.times decide which
  // matching calls it hits.
  rules_.push_back({.match = std::move(match), .seen = 0, .error = std::move(err), .withStored = false,
                    .afterServing = false, .hook = nullptr});
}

void InMemoryClient::ListRevision(CallMatch match, std::string revision) {
  std::lock_guard lock(mu_);
  // Forced to List because no other call gives Enter a place to put the revision. The entries
  // listed are unaffected; the answer merely carries this revision in place of the real one.
  match.op = Op::kList;
  rules_.push_back({.match = std::move(match), .listRevision = std::move(revision)});
}

// Forgets changes up to and including revision, or up to now for 0. With changes 3, 4 and 5
// recorded, Compact(4) keeps 5: a watch from 4 still replays it, while one from 3 gets the
// "Expired" error. The limit does not move back if a lower revision follows.
void InMemoryClient::Compact(int64_t revision) {
  std::lock_guard lock(mu_);
  if (revision == 0) {
    revision = revision_;
  }
  while (!history_.empty() && history_.front().revision <= revision) {
    history_.pop_front();
  }
  compacted_ = std::max(compacted_, revision);
}

int64_t InMemoryClient::Revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

void InMemoryClient::FailWithStored(CallMatch match, Error err) {
  std::lock_guard lock(mu_);
  // As with Fail the call is not served, but the error carries the entry now stored under the
  // call's key, provided the call has a key and the entry exists and decodes.
  rules_.push_back({.match = std::move(match), .seen = 0, .error = std::move(err), .withStored = true,
                    .afterServing = false, .hook = nullptr});
}

void InMemoryClient::FailAfterServing(CallMatch match, Error err) {
  std::lock_guard lock(mu_);
  // The call is served and its effect stays, and then the caller is told that it failed, as when
  // an answer gets lost. A call that fails by itself keeps its own error.
  rules_.push_back({.match = std::move(match), .seen = 0, .error = std::move(err), .withStored = false,
                    .afterServing = true, .hook = nullptr});
}

void InMemoryClient::Conflict(CallMatch match) {
  // Call recognises this error type, so an injected conflict shows up in Conflicts just like a
  // real one.
  Fail(std::move(match), Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, errors::AnyValue("injected")));
}

// Runs fn after the call is logged and before it is served, without mu_ held, so fn may use this
// client, for instance to slip in a competing write. If a call made by fn matches the same rule,
// match.times has to bound it, or the hook keeps calling itself.
void InMemoryClient::Before(CallMatch match, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  rules_.push_back({.match = std::move(match), .seen = 0, .error = std::nullopt, .withStored = false, .afterServing = false,
                    .hook = std::move(fn)});
}

// The n-th write still succeeds and is answered; calls that enter after it fail. With n at 1,
// DeleteKVP of a block on the Kubernetes datastore writes its mark and dies before the delete.
// Zero or less crashes at once.
void InMemoryClient::CrashAfterWrites(int n) {
  std::lock_guard lock(mu_);
  if (n <= 0) {
    crashed_ = true;
    writesBeforeCrash_.reset();
    return;
  }
  writesBeforeCrash_ = n;
}

// Entries, history, watches, the call log and the latency survive. The crash state and the fault
// rules are what is cleared, so faults meant for the restarted process must be added afterwards.
void InMemoryClient::Restart() {
  std::lock_guard lock(mu_);
  crashed_ = false;
  writesBeforeCrash_.reset();
  rules_.clear();
}

bool InMemoryClient::Crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

void InMemoryClient::SetLatency(std::chrono::nanoseconds latency) {
  std::lock_guard lock(mu_);
  latency_ = latency;
}

// Counters.

namespace {

// A field left unset in match accepts anything. A field that is set needs a counterpart in the
// call: a rule with a key does not match lists or watches, and one with a key type does not match
// Clean or Close.
bool Matches(const CallMatch& match, Op op, const std::optional<std::type_index>& keyType, const model::Key* key) {
  if (match.op && *match.op != op) {
    return false;
  }
  if (match.keyType && (!keyType || *match.keyType != *keyType)) {
    return false;
  }
  if (match.key && (key == nullptr || !(*match.key == *key))) {
    return false;
  }
  return true;
}

}  // namespace

// Counts calls as logged on entry, including those refused by a fault, an ended context or a
// crash. The skip and times fields of match play no part here.
int InMemoryClient::Calls(const CallMatch& match) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const CallRecord& call : calls_) {
    n += Matches(match, call.op, call.keyType, call.key ? &*call.key : nullptr) ? 1 : 0;
  }
  return n;
}

int InMemoryClient::Conflicts(const CallMatch& match) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const CallRecord& call : calls_) {
    n += call.conflict && Matches(match, call.op, call.keyType, call.key ? &*call.key : nullptr) ? 1 : 0;
  }
  return n;
}

// Decoding done just to build watch events in Erase, StoreLocked and ReplayLocked is taken out
// again, so having watches open does not raise the figure for stored or replayed changes.
int64_t InMemoryClient::BytesDecoded() const {
  std::lock_guard lock(mu_);
  return bytesDecoded_;
}

std::vector<WriteRecord> InMemoryClient::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<CallRecord> InMemoryClient::Log() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Goes to each watch still held, whatever its list selects, and leaves no trace in the history, so
// a watch opened later does not replay it.
void InMemoryClient::SendWatchEvent(const api::WatchEvent& event) {
  std::lock_guard lock(mu_);
  for (const auto& weak : watches_) {
    if (auto watch = weak.lock()) {
      watch->Send(event);
    }
  }
}

// Reaches the watches that asked for bookmarks. The pair carries nothing but the current revision,
// from which such a watch could be resumed.
void InMemoryClient::SendBookmark() {
  std::lock_guard lock(mu_);
  for (const auto& weak : watches_) {
    if (auto watch = weak.lock(); watch && watch->Bookmarks()) {
      watch->Send({.type = std::string(api::kWatchBookmark), .newPair = model::KVPair{.revision = std::to_string(revision_)}});
    }
  }
}

// The watches are collected under mu_ and ended after it is released, so that closing their
// channels does not happen under the backend's lock. Their handles stay valid and report that they
// have terminated.
void InMemoryClient::CloseWatches() {
  std::vector<std::shared_ptr<WatchState>> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : watches_) {
      if (auto watch = weak.lock()) {
        running.push_back(std::move(watch));
      }
    }
    watches_.clear();
  }
  for (const auto& watch : running) {
    watch->End();
  }
}

// Checks each watch, since one that has ended or lost its handle stays in watches_ until
// NotifyLocked next clears such entries out.
int InMemoryClient::RunningWatches() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& weak : watches_) {
    auto watch = weak.lock();
    n += watch && !watch->Ended() ? 1 : 0;
  }
  return n;
}

// Zero stands for a missing entry, a key without a path and an entry written without a ttl alike.
// The ttl is merely kept for inspection here; serving a call does not check it.
std::chrono::nanoseconds InMemoryClient::TTLOf(const model::Key& key) const {
  std::lock_guard lock(mu_);
  Result<std::string> path = PathOf(key);
  if (!path) {
    return {};
  }
  auto it = entries_.find(*path);
  return it == entries_.end() ? std::chrono::nanoseconds{0} : it->second.ttl;
}

std::shared_ptr<api::StatusClient> InMemoryClient::NewStatusView(std::shared_ptr<InMemoryClient> backend) {
  return std::make_shared<StatusView>(std::move(backend));
}

// Stored entries, the revision and the fault rules stay, and so do the match counts the rules have
// reached. Calls still in progress lose their log entry, which is why Call checks its index.
void InMemoryClient::ResetCounters() {
  std::lock_guard lock(mu_);
  calls_.clear();
  writes_.clear();
  bytesDecoded_ = 0;
}

// Call entry.

std::vector<InMemoryClient::Rule*> InMemoryClient::DueRules(const CallInfo& call) {
  // Has to run once per call, because looking already counts the match. The pointers lead into
  // rules_, so they may be used only while mu_ stays held.
  std::vector<Rule*> due;
  for (Rule& rule : rules_) {
    if (!Matches(rule.match, call.op, call.keyType, call.key)) {
      continue;
    }
    // Counted for each matching call, whether or not the rule fires. With skip at 2 and times at
    // 1, the first two matches pass, the third fires and the fourth passes again. A times of 0 or
    // less keeps it firing for good after the skipped ones.
    ++rule.seen;
    const bool afterSkip = rule.seen > rule.match.skip;
    const bool withinTimes = rule.match.times <= 0 || rule.seen <= rule.match.skip + rule.match.times;
    if (afterSkip && withinTimes) {
      due.push_back(&rule);
    }
  }
  return due;
}

// Decides whether a call gets served: a returned error refuses it, no error lets it through. index
// tells the caller where the call sits in the log. If the caller passes no afterServing, as Clean,
// Close and EnsureInitialized do, a rule meant for after serving refuses the call up front.
std::optional<Error> InMemoryClient::Enter(const Context& ctx, const CallInfo& call, size_t& index,
                                           std::optional<Error>* afterServing) {
  std::vector<std::function<void()>> hooks;
  std::optional<Error> fault;
  std::chrono::nanoseconds latency{0};
  {
    std::lock_guard lock(mu_);
    index = calls_.size();
    calls_.push_back({.op = call.op,
                      .keyType = call.keyType,
                      .key = call.key ? std::optional<model::Key>(*call.key) : std::nullopt,
                      .list = call.list ? std::optional<model::ListInterface>(*call.list) : std::nullopt,
                      .revision = std::string(call.pair ? std::string_view(call.pair->revision) : call.revision),
                      .uid = call.pair ? call.pair->uid : std::nullopt,
                      .ttl = call.pair ? call.pair->ttl : std::chrono::nanoseconds{0},
                      .bookmarks = call.bookmarks,
                      .at = std::chrono::steady_clock::now()});
    // The call is already logged by now, so attempts after a crash can be counted. Returning here
    // means that no hook runs and no rule counts the call.
    if (crashed_) {
      return Crash(call.key ? std::optional<model::Key>(*call.key) : std::nullopt);
    }
    for (Rule* rule : DueRules(call)) {
      if (rule->hook) {
        // Copied, because the hooks run after mu_ is released and Restart may clear the rules in
        // the meantime. Among rules that bring an error, the first due one wins.
        hooks.push_back(rule->hook);
      } else if (rule->listRevision) {
        if (call.listRevision != nullptr) {
          *call.listRevision = rule->listRevision;
        }
      } else if (rule->afterServing && afterServing != nullptr) {
        if (!*afterServing) {
          *afterServing = rule->error;
        }
      } else if (!fault) {
        fault = rule->error;
        if (rule->withStored && call.key != nullptr) {
          Result<std::string> path = PathOf(*call.key);
          auto it = path ? entries_.find(*path) : entries_.end();
          if (it != entries_.end()) {
            if (Result<model::KVPair> stored = Decode(it->second)) {
              fault = api::WithPair(*fault, *std::move(stored));
            }
          }
        }
      }
    }
    latency = latency_;
  }
  // Run without mu_, since a hook may call this client, which takes the lock itself. The wait
  // below is outside it too, so that one slow call does not block others.
  for (const auto& hook : hooks) {
    hook();
  }
  if (latency.count() > 0) {
    ctx.WaitFor(latency);
  }
  // Checked last, so it also catches a context that ended during a hook or the wait. It takes
  // precedence over an injected fault.
  if (std::optional<Error> ended = ctx.Err()) {
    return Error::Make<errors::ErrorDatastoreError>(*ended, call.key ? errors::AnyValue(*call.key) : errors::AnyValue());
  }
  return fault;
}

// serve must take mu_ itself, as the lock is free between Enter and serving. A hook's changes are
// thus in the store by the time serve checks its preconditions. Of the two kinds of injected
// error, one replaces serving, and the other replaces the result of a call that succeeded.
template <class T, class Serve>
Result<T> InMemoryClient::Call(const Context& ctx, const CallInfo& call, Serve&& serve) {
  size_t index = 0;
  std::optional<Error> afterServing;
  std::optional<Error> refused = Enter(ctx, call, index, &afterServing);
  Result<T> result = refused ? Result<T>(*std::move(refused)) : Result<T>(serve());
  if (result && afterServing) {
    result = *std::move(afterServing);
  }
  if (!result && errors::As<errors::ErrorResourceUpdateConflict>(result.error()) != nullptr) {
    std::lock_guard lock(mu_);
    if (index < calls_.size()) {  // ResetCounters may have run meanwhile
      calls_[index].conflict = true;
    }
  }
  return result;
}

// Serving, under mu_.

Result<std::string> InMemoryClient::PathOf(const model::Key& key) const {
  if (datastore_ == Datastore::kKubernetes) {
    if (const auto* handle = key.Get<IPAMHandleKey>()) {
      // The Kubernetes datastore names a handle's object by its ID in lower case.
      NEROVA_TRY(std::string path, key.DefaultPath());
      // The default path is still worked out above, so a key it rejects fails as it does on etcd;
      // only the result is replaced. Handles "Pod-A" and "pod-a" therefore share a single entry.
      return std::string(kHandleRoot) + absl::AsciiStrToLower(handle->handleID);
    }
  }
  return key.DefaultPath();
}

// Turns stored bytes into the pair a client would see, with the entry's last revision as text. It
// adds to the byte counter although it is const, so callers that decode for internal use restore
// the counter themselves.
Result<model::KVPair> InMemoryClient::Decode(const Entry& entry) const {
  bytesDecoded_ += static_cast<int64_t>(entry.bytes.size());
  model::Key key = entry.key;
  if (const auto* affinity = key.Get<BlockAffinityKey>(); affinity != nullptr && affinity->affinityType.empty()) {
    // Both datastores read an affinity written without a type back as a "host" one.
    BlockAffinityKey typed = *affinity;
    typed.affinityType = "host";
    key = typed;
  }
  Result<model::Value> value = key.ParseValue(entry.bytes);
  if (!value) {
    return Error::Make<errors::ErrorParsingDatastoreEntry>(key.String(), entry.bytes, value.error());
  }
  model::KVPair pair{.key = key, .value = *std::move(value), .revision = std::to_string(entry.modRevision)};
  // Just the Kubernetes datastore reports a uid, which callers send back as a precondition.
  // Affinity resources are converted to the served form for etcd alone.
  if (datastore_ == Datastore::kKubernetes) {
    pair.uid = entry.uid;
  } else {
    ServeAffinityForm(pair);
  }
  return pair;
}

// Host keys have no counterpart in the Kubernetes datastore here. Create, update, delete and get
// ask this first, so such a key is refused before its path or any entry is looked at.
std::optional<Error> InMemoryClient::Unsupported(Op op, const model::Key& key) const {
  if (datastore_ != Datastore::kKubernetes) {
    return std::nullopt;
  }
  if (key.Get<model::IPAMHostKey>() != nullptr) {
    return Error::Make<errors::ErrorOperationNotSupported>(std::string(OpName(op)), key);
  }
  return std::nullopt;
}

// Puts bytes at path, whether or not an entry exists, and tells history and watches. Preconditions
// are the caller's business. The reference returned leads into the map and holds until the entry
// is erased.
InMemoryClient::Entry& InMemoryClient::StoreLocked(const std::string& path, const model::Key& key, std::string bytes) {
  Entry& entry = entries_[path];
  // A modRevision of 0 marks the slot that the lookup has just created. The old state must be
  // copied now, because the fields are overwritten below.
  std::optional<Entry> before = entry.modRevision == 0 ? std::nullopt : std::optional<Entry>(entry);
  std::optional<model::KVPair> old;
  const bool watched = !watches_.empty();
  const int64_t counted = bytesDecoded_;
  // The uid is given out at creation and kept through updates. An entry deleted and created again
  // gets a new one, which is how the UID preconditions tell the two apart.
  if (entry.uid.empty()) {
    entry.uid = fmt::format("uid-{}", ++nextUid_);
  } else if (watched) {
    if (Result<model::KVPair> pair = Decode(entry)) {
      old = *std::move(pair);
    }
  }
  const bool created = entry.modRevision == 0;
  entry.key = key;
  entry.bytes = std::move(bytes);
  entry.modRevision = ++revision_;
  // Each write clears the ttl, so one from an earlier write does not linger; WriteLocked sets the
  // new one afterwards.
  entry.ttl = {};
  RecordLocked(path, key, std::move(before), entry);
  if (watched) {
    // If the new bytes do not decode, now stays empty. Watches then see an existing entry as
    // deleted and get no event for a new one.
    std::optional<model::KVPair> now;
    if (Result<model::KVPair> pair = Decode(entry)) {
      now = *std::move(pair);
    }
    bytesDecoded_ = counted;
    if (created) {
      old.reset();
    }
    if (!old && !created) {
      // A modification whose old value does not decode still is a modification.
      old = model::KVPair{.key = key};
    }
    NotifyLocked(path, old, now);
  }
  return entry;
}

namespace {

// The event of a change from old to now (either may be absent), if any.
std::optional<api::WatchEvent> EventOf(const std::optional<model::KVPair>& old, const std::optional<model::KVPair>& now) {
  api::WatchEvent event;
  if (now && old) {
    event.type = std::string(api::kWatchModified);
    // StoreLocked and ReplayLocked pass a pair without a value when the old one did not decode. It
    // still makes the event a modification, but is not handed to the watcher.
    event.oldPair = old->value.HasValue() ? old : std::nullopt;
    event.newPair = now;
  } else if (now) {
    event.type = std::string(api::kWatchAdded);
    event.newPair = now;
  } else if (old) {
    event.type = std::string(api::kWatchDeleted);
    event.oldPair = old;
  } else {
    return std::nullopt;
  }
  return event;
}

// The history keeps this many changes; older ones count as compacted.
constexpr size_t kHistoryLength = 10000;

}  // namespace

// Stamps the change with the current revision_, so callers advance the counter before they call
// this.
void InMemoryClient::RecordLocked(const std::string& path, const model::Key& key, std::optional<Entry> old,
                                  std::optional<Entry> now) {
  history_.push_back({.revision = revision_, .path = path, .key = key, .old = std::move(old), .now = std::move(now)});
  if (history_.size() > kHistoryLength) {
    // Change 10001 pushes out the oldest, whose revision becomes the compaction limit. A watch
    // from that very revision has still missed nothing, since it wants later changes only.
    compacted_ = history_.front().revision;
    history_.pop_front();
  }
}

// Queues what happened after revision for a watch not yet registered. False means that the history
// no longer reaches back far enough: the watch has then been given a 410 "Expired" event and is
// already ended.
bool InMemoryClient::ReplayLocked(WatchState& watch, int64_t revision) {
  if (revision < compacted_) {
    watch.Send({.type = std::string(api::kWatchError),
                .error = platform::k8s::client::NewStatusError(
                    410, "Expired",
                    fmt::format("too old resource version: {} ({})", revision, compacted_ + 1))});
    watch.End();
    return false;
  }
  const int64_t counted = bytesDecoded_;
  for (const Change& change : history_) {
    // Strictly later changes count: a watch from revision 7 gets 8 onwards, as the entry at 7 is
    // what the client has already seen. The path check applies the watch's own list filter.
    if (change.revision <= revision || !watch.List().KeyFromDefaultPath(change.path)) {
      continue;
    }
    std::optional<model::KVPair> old;
    std::optional<model::KVPair> now;
    if (change.old) {
      Result<model::KVPair> pair = Decode(*change.old);
      old = pair ? *std::move(pair)
                 : model::KVPair{.key = change.key, .revision = std::to_string(change.old->modRevision)};
    }
    if (change.now) {
      if (Result<model::KVPair> pair = Decode(*change.now)) {
        now = *std::move(pair);
      }
    }
    if (std::optional<api::WatchEvent> event = EventOf(old, now)) {
      watch.Send(*std::move(event));
    }
  }
  bytesDecoded_ = counted;
  return true;
}

void InMemoryClient::NotifyLocked(const std::string& path, const std::optional<model::KVPair>& old,
                                  const std::optional<model::KVPair>& now) {
  // Clearing out ended watches here also lets the writers skip decoding old and new values once no
  // watch is left.
  std::erase_if(watches_, [](const std::weak_ptr<WatchState>& weak) {
    auto watch = weak.lock();
    return !watch || watch->Ended();
  });
  for (const auto& weak : watches_) {
    auto watch = weak.lock();
    if (!watch || !watch->List().KeyFromDefaultPath(path)) {
      continue;
    }
    // Sent while mu_ is held, which keeps the events of a watch in the order of their revisions.
    if (std::optional<api::WatchEvent> event = EventOf(old, now)) {
      watch->Send(*std::move(event));
    }
  }
}

// The kind is compared without regard to case, the name exactly. GetLocked asks for this after
// finding no entry, so a stored profile of that name takes precedence.
std::optional<model::KVPair> InMemoryClient::BuiltInProfileLocked(const model::Key& key) const {
  const auto* resource = key.Get<model::ResourceKey>();
  if (resource == nullptr || resource->name != kDefaultAllowProfile ||
      !stdx::ascii::EqualsIgnoreCase(resource->kind, model::kKindProfile)) {
    return std::nullopt;
  }
  return DefaultAllowProfile();
}

// Writes without any precondition; the callers have checked theirs. Serialization comes first, so
// a value that cannot be serialized leaves the store untouched.
Result<model::KVPair> InMemoryClient::WriteLocked(const std::string& path, model::KVPair& kv, Op op) {
  NEROVA_TRY(std::string bytes, model::SerializeValue(InternalAffinityForm(kv)));
  Entry& entry = StoreLocked(path, kv.key, std::move(bytes));
  // After StoreLocked, which resets the ttl.
  entry.ttl = kv.ttl;
  Written(op, kv.key, entry.modRevision, false, kv.ttl);
  NEROVA_TRY(model::KVPair stored, Decode(entry));
  // On Kubernetes the caller's pair keeps its old revision, so a further update has to start from
  // the returned pair.
  if (datastore_ == Datastore::kEtcdV3) {
    // The etcd datastore hands the caller's pair what it stored.
    kv.value = stored.value;
    kv.revision = stored.revision;
  }
  return stored;
}

// Logs a write and counts down to an ordered crash: from 2, the first write leaves 1 and the
// second reaches 0 and sets crashed_. The flag stops later calls on entry, not the one being
// served. For a deletion, revision is the last one of the removed entry, not the one the deletion
// took.
void InMemoryClient::Written(Op op, const model::Key& key, int64_t revision, bool deleted,
                             std::chrono::nanoseconds ttl) {
  writes_.push_back({.op = op, .key = key, .revision = std::to_string(revision), .deleted = deleted, .ttl = ttl});
  if (writesBeforeCrash_ && --*writesBeforeCrash_ == 0) {
    writesBeforeCrash_.reset();
    crashed_ = true;
  }
}

Result<model::KVPair> InMemoryClient::CreateLocked(model::KVPair& kv, Op op) {
  if (std::optional<Error> refused = Unsupported(op, kv.key)) {
    return *refused;
  }
  NEROVA_TRY(std::string path, PathOf(kv.key));
  // A marked entry that is still stored counts as existing. The built-in profile does not, as it
  // is not in entries_, so it can be created.
  if (entries_.contains(path)) {
    return Error::Make<errors::ErrorResourceAlreadyExists>(std::nullopt, ErrorIdentifier(datastore_, kv.key));
  }
  return WriteLocked(path, kv, op);
}

Result<model::KVPair> InMemoryClient::UpdateLocked(model::KVPair& kv, Op op) {
  if (std::optional<Error> refused = Unsupported(op, kv.key)) {
    return *refused;
  }
  NEROVA_TRY(std::string path, PathOf(kv.key));
  auto it = entries_.find(path);
  if (datastore_ == Datastore::kEtcdV3) {
    std::optional<int64_t> expected = ParseRevision(kv.revision);
    if (!expected) {
      return BadRevision(kv.revision);
    }
    // An absent entry counts as revision 0, so on this datastore an update that names revision "0"
    // creates it. With any other revision a missing entry is reported as not existing, and a
    // differing one as a conflict.
    const int64_t stored = it == entries_.end() ? 0 : it->second.modRevision;
    if (stored != *expected) {
      if (it == entries_.end()) {
        return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, ErrorIdentifier(datastore_, kv.key));
      }
      return Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, ErrorIdentifier(datastore_, kv.key));
    }
  } else {
    if (it == entries_.end()) {
      return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, ErrorIdentifier(datastore_, kv.key));
    }
    // The uid is checked before the revision: an object that was deleted and created again is a
    // different one, so the caller hears that its own no longer exists and not that there was a
    // conflict.
    if (kv.uid && !kv.uid->empty() && *kv.uid != it->second.uid) {
      return Error::Make<errors::ErrorResourceDoesNotExist>(Error::New("Precondition failed: UID in precondition"),
                                                             ErrorIdentifier(datastore_, kv.key));
    }
    // The Kubernetes datastore requires a revision, compared as text. For an entry at 12, "12"
    // passes, while an empty one or "11" is a conflict.
    if (kv.revision.empty() || kv.revision != std::to_string(it->second.modRevision)) {
      return Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, ErrorIdentifier(datastore_, kv.key));
    }
  }
  return WriteLocked(path, kv, op);
}

Result<model::KVPair> InMemoryClient::DeleteLocked(const model::Key& key, std::string_view revision,
                                                   const std::optional<std::string>& uid, Op op) {
  if (std::optional<Error> refused = Unsupported(op, key)) {
    return *refused;
  }
  NEROVA_TRY(std::string path, PathOf(key));
  auto it = entries_.find(path);
  // An empty revision deletes whatever is stored. The Kubernetes callers pass an empty one and
  // rely on the uid below.
  if (datastore_ == Datastore::kEtcdV3 && !revision.empty()) {
    std::optional<int64_t> expected = ParseRevision(revision);
    if (!expected) {
      return BadRevision(revision);
    }
    const int64_t stored = it == entries_.end() ? 0 : it->second.modRevision;
    if (stored != *expected && it != entries_.end()) {
      return Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, ErrorIdentifier(datastore_, key));
    }
  }
  if (it == entries_.end()) {
    return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, ErrorIdentifier(datastore_, key));
  }
  if (datastore_ == Datastore::kKubernetes && uid && !uid->empty() && *uid != it->second.uid) {
    return Error::Make<errors::ErrorResourceDoesNotExist>(Error::New("Precondition failed: UID in precondition"),
                                                             ErrorIdentifier(datastore_, key));
  }
  // Decoded before the erase, because both the answer and the watch event show what was removed.
  // An entry that does not decode can still be deleted; key and revision then stand in for it.
  Result<model::KVPair> previous = Decode(it->second);
  const int64_t modRevision = it->second.modRevision;
  ++revision_;
  RecordLocked(path, key, it->second, std::nullopt);
  entries_.erase(it);
  Written(op, key, modRevision, true);
  NotifyLocked(path, previous ? std::optional<model::KVPair>(*previous)
                              : std::optional<model::KVPair>(model::KVPair{.key = key, .revision = std::to_string(modRevision)}),
               std::nullopt);
  if (!previous) {
    // The entry is gone; what it held cannot be shown.
    return model::KVPair{.key = key, .revision = std::to_string(modRevision)};
  }
  return previous;
}

// Deletes in two writes, each with its own revision: the mark, then the removal, which watches see
// as a modification followed by a deletion. The caller's pair carries the marked value afterwards,
// even if the update is refused.
Result<model::KVPair> InMemoryClient::MarkAndDeleteLocked(model::KVPair& kv, Op op) {
  NEROVA_TRY(model::Value marked, Marked(kv.key, kv.value));
  kv.value = marked;
  model::KVPair written = kv;
  // This update checks the caller's revision and uid. The delete below can do without a revision,
  // since mu_ is held throughout and nothing can change the entry in between.
  NEROVA_TRY(model::KVPair updated, UpdateLocked(written, op));
  // The write of the mark may have been the last one before an ordered crash. The entry then stays
  // behind marked, and a Get after Restart finishes its deletion.
  if (crashed_) {
    return Crash(kv.key);
  }
  return DeleteLocked(kv.key, "", kv.uid, op);
}

Result<model::KVPair> InMemoryClient::GetLocked(const model::Key& key, std::string_view revision) {
  if (std::optional<Error> refused = Unsupported(Op::kGet, key)) {
    return *refused;
  }
  NEROVA_TRY(std::string path, PathOf(key));
  std::optional<int64_t> asOf;
  if (datastore_ == Datastore::kEtcdV3 && !revision.empty()) {
    asOf = ParseRevision(revision);
    if (!asOf) {
      return BadRevision(revision);
    }
  }
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    if (std::optional<model::KVPair> builtIn = BuiltInProfileLocked(key)) {
      return *builtIn;
    }
    return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, ErrorIdentifier(datastore_, key));
  }
  // Only the current state is kept, so a read as of a revision works as long as the entry has not
  // changed since. An entry last written at 7 can be read as of 9 but not as of 5.
  if (asOf && it->second.modRevision > *asOf) {
    return Error::Make<errors::ErrorDatastoreError>(
        Error::New(fmt::format("in-memory datastore keeps no history: {} changed after revision {}", key.String(), *asOf)),
        key);
  }
  NEROVA_TRY(model::KVPair pair, Decode(it->second));
  // A Get can therefore write: it raises revisions, sends events and counts towards an ordered
  // crash. The pair was decoded a moment ago and carries the current revision and uid, so the
  // update inside passes its checks.
  if (datastore_ == Datastore::kKubernetes && MarkedBeforeDeletion(key) && IsMarked(pair.value)) {
    // A marked object reads as gone once the reader has finished its deletion.
    NEROVA_TRY(model::KVPair deleted, MarkAndDeleteLocked(pair, Op::kGet));
    (void)deleted;
    const bool handle = key.Get<IPAMHandleKey>() != nullptr;
    return Error::Make<errors::ErrorResourceDoesNotExist>(
        Error::New(handle ? "resource was deleted" : "Resource was deleted"), key);
  }
  return pair;
}

Result<model::KVPairList> InMemoryClient::ListLocked(const model::ListInterface& list) {
  // The store's revision and not that of any entry, so a watch started from it picks up right
  // after this list.
  model::KVPairList out{.revision = std::to_string(revision_)};
  auto add = [&](const Entry& entry, const model::Key* parsed) {
    Entry copy = entry;
    // The general scan below supplies the key it parsed from the path, which then decides how the
    // bytes are decoded. The copy keeps the stored entry's own key unchanged.
    if (parsed != nullptr) {
      copy.key = *parsed;
    }
    Result<model::KVPair> pair = Decode(copy);
    if (!pair) {
      return;  // entries that do not decode are left out, as both datastores do
    }
    out.kvPairs.push_back(std::make_shared<model::KVPair>(*std::move(pair)));
  };
  if (datastore_ == Datastore::kKubernetes) {
    if (list.Get<BlockListOptions>() != nullptr) {
      // The block client lists every block whatever the version asked for.
      for (const auto& [path, entry] : entries_) {
        // Goes by key type over the whole store and applies none of the list's options. Marked
        // blocks are included, with their mark visible.
        if (entry.key.Get<BlockKey>() != nullptr) {
          add(entry, nullptr);
        }
      }
      return out;
    }
    if (const auto* options = list.Get<BlockAffinityListOptions>()) {
      for (const auto& [path, entry] : entries_) {
        const auto* key = entry.key.Get<BlockAffinityKey>();
        if (key == nullptr) {
          continue;
        }
        // An affinity stored without a type counts as "host" here, in line with Decode, so a list
        // for "host" finds it.
        const std::string type = key->affinityType.empty() ? "host" : key->affinityType;
        const int version = model::FamilyDigit(key->cidr.GetAddr());
        if ((!options->host.empty() && key->host != options->host) ||
            (!options->affinityType.empty() && type != options->affinityType) ||
            (options->ipVersion != 0 && version != options->ipVersion)) {
          continue;
        }
        Result<model::KVPair> pair = Decode(entry);
        // Marked affinities are hidden from lists on Kubernetes, while marked blocks and handles
        // are shown.
        if (pair && IsMarked(pair->value)) {
          continue;
        }
        add(entry, nullptr);
      }
      return out;
    }
    if (list.Get<IPAMHandleListOptions>() != nullptr) {
      for (auto it = entries_.lower_bound(std::string(kHandleRoot));
           it != entries_.end() && it->first.starts_with(kHandleRoot); ++it) {
        add(it->second, nullptr);
      }
      return out;
    }
  }
  const std::string root = list.DefaultPathRoot();
  // Paths sharing a prefix are neighbours in the ordered map, so the scan starts at the root and
  // stops at the first path without it. The root can cover more than the list asks for;
  // KeyFromDefaultPath sorts out the rest.
  for (auto it = entries_.lower_bound(root); it != entries_.end() && it->first.starts_with(root); ++it) {
    std::optional<model::Key> key = list.KeyFromDefaultPath(it->first);
    if (!key) {
      continue;
    }
    add(it->second, &*key);
  }
  // The built-in profile is added when the list would include it, by its name or by naming none,
  // and no stored entry has its path. It goes at the end, not in path order.
  if (const auto* resources = list.Get<model::ResourceListOptions>();
      resources != nullptr && stdx::ascii::EqualsIgnoreCase(resources->kind, model::kKindProfile) &&
      !resources->prefix && (resources->name.empty() || resources->name == kDefaultAllowProfile)) {
    const model::KVPair builtIn = DefaultAllowProfile();
    const std::string builtInPath = builtIn.key.DefaultPath().value();
    if (!entries_.contains(builtInPath)) {
      out.kvPairs.push_back(std::make_shared<model::KVPair>(builtIn));
    }
  }
  // Comes after the built-in profile was added, so that one is filtered too. An object without
  // metadata is matched as having no labels, and a selector that does not parse fails the whole
  // list.
  if (const auto* resources = list.Get<model::ResourceListOptions>(); resources != nullptr && resources->labelSelector) {
    // Both datastores filter resources by their labels.
    NEROVA_TRY(platform::k8s::meta::Selector selector, resources->labelSelector->AsSelector());
    std::erase_if(out.kvPairs, [&](const std::shared_ptr<model::KVPair>& kv) {
      const platform::k8s::meta::ObjectMeta* meta = kv->value.Metadata();
      return !selector.Matches(meta != nullptr ? meta->labels : platform::k8s::meta::Labels{});
    });
  }
  return out;
}

// api::Client

Result<model::KVPair> InMemoryClient::Apply(const Context& ctx, model::KVPair& kv) {
  return Call<model::KVPair>(ctx, {.op = Op::kApply, .keyType = kv.key.Type(), .key = &kv.key, .pair = &kv},
                             [&]() -> Result<model::KVPair> {
    std::lock_guard lock(mu_);
    // Kubernetes has no blind write: an existing entry goes through the update and its checks, so
    // applying over it without the current revision is a conflict. On etcd the pair is written
    // whatever is stored. Creation and update share one hold of mu_, so no other call gets in
    // between.
    if (datastore_ == Datastore::kKubernetes) {
      Result<model::KVPair> created = CreateLocked(kv, Op::kApply);
      if (created || errors::As<errors::ErrorResourceAlreadyExists>(created.error()) == nullptr) {
        return created;
      }
      return UpdateLocked(kv, Op::kApply);
    }
    NEROVA_TRY(std::string path, PathOf(kv.key));
    return WriteLocked(path, kv, Op::kApply);
  });
}

Result<void> InMemoryClient::Clean() {
  size_t index = 0;
  if (std::optional<Error> err = Enter(Context::Background(), {.op = Op::kClean}, index)) {
    return *err;
  }
  std::lock_guard lock(mu_);
  // Erases directly: the revision does not move, the history gets no record and watches are not
  // told.
  for (auto it = entries_.lower_bound("/nerova/"); it != entries_.end() && it->first.starts_with("/nerova/");) {
    it = entries_.erase(it);
  }
  return {};
}

// Goes through Enter so that it is logged and can be made to fail. Entries and watches are kept,
// and the client goes on answering.
Result<void> InMemoryClient::Close() {
  size_t index = 0;
  if (std::optional<Error> err = Enter(Context::Background(), {.op = Op::kClose}, index)) {
    return *err;
  }
  return {};
}

Result<model::KVPair> InMemoryClient::Create(const Context& ctx, model::KVPair& kv) {
  return Call<model::KVPair>(ctx, {.op = Op::kCreate, .keyType = kv.key.Type(), .key = &kv.key, .pair = &kv}, [&] {
    std::lock_guard lock(mu_);
    return CreateLocked(kv, Op::kCreate);
  });
}

Result<model::KVPair> InMemoryClient::Delete(const Context& ctx, const model::Key& key, std::string_view revision) {
  return Call<model::KVPair>(ctx, {.op = Op::kDelete, .keyType = key.Type(), .key = &key, .revision = revision},
                             [&]() -> Result<model::KVPair> {
    std::lock_guard lock(mu_);
    if (datastore_ == Datastore::kKubernetes) {
      // Marking needs the value, which a bare key does not bring, so these kinds have to go
      // through DeleteKVP. For the others the revision is logged but not checked.
      if (MarkedBeforeDeletion(key)) {
        return Error::Make<errors::ErrorOperationNotSupported>("Delete", key);
      }
      return DeleteLocked(key, "", std::nullopt, Op::kDelete);
    }
    return DeleteLocked(key, revision, std::nullopt, Op::kDelete);
  });
}

Result<model::KVPair> InMemoryClient::DeleteKVP(const Context& ctx, model::KVPair& kv) {
  return Call<model::KVPair>(ctx, {.op = Op::kDeleteKVP, .keyType = kv.key.Type(), .key = &kv.key, .pair = &kv},
                             [&]() -> Result<model::KVPair> {
    std::lock_guard lock(mu_);
    if (datastore_ == Datastore::kKubernetes) {
      // Kinds that are marked first have their revision checked by the marking update. Other
      // Kubernetes objects are checked by uid alone, and etcd entries by revision alone.
      if (MarkedBeforeDeletion(kv.key)) {
        return MarkAndDeleteLocked(kv, Op::kDeleteKVP);
      }
      return DeleteLocked(kv.key, "", kv.uid, Op::kDeleteKVP);
    }
    return DeleteLocked(kv.key, kv.revision, std::nullopt, Op::kDeleteKVP);
  });
}

Result<void> InMemoryClient::EnsureInitialized() {
  size_t index = 0;
  if (std::optional<Error> err = Enter(Context::Background(), {.op = Op::kEnsureInitialized}, index)) {
    return *err;
  }
  return {};
}

Result<model::KVPair> InMemoryClient::Get(const Context& ctx, const model::Key& key, std::string_view revision) {
  return Call<model::KVPair>(ctx, {.op = Op::kGet, .keyType = key.Type(), .key = &key, .revision = revision}, [&] {
    std::lock_guard lock(mu_);
    return GetLocked(key, revision);
  });
}

Result<model::KVPairList> InMemoryClient::List(const Context& ctx, const model::ListInterface& list,
                                               std::string_view revision) {
  // Enter fills this in when a ListRevision rule is due, before the entries are served below.
  std::optional<std::string> answered;
  return Call<model::KVPairList>(ctx,
                                 {.op = Op::kList,
                                  .keyType = ListedKeyType(list),
                                  .list = &list,
                                  .revision = revision,
                                  .listRevision = &answered},
                                 [&]() -> Result<model::KVPairList> {
    std::lock_guard lock(mu_);
    // Only the current state can be listed. With the store at 12, revision 11 is refused, while
    // 12, a higher one or an empty one gets what is stored now. The Kubernetes datastore
    // disregards the revision.
    if (datastore_ == Datastore::kEtcdV3 && !revision.empty()) {
      std::optional<int64_t> asOf = ParseRevision(revision);
      if (!asOf) {
        return BadRevision(revision);
      }
      // Revision 0 asks for the current state, as it does of etcd.
      if (*asOf != 0 && *asOf < revision_) {
        return Error::Make<errors::ErrorDatastoreError>(
            Error::New(fmt::format("in-memory datastore keeps no history: cannot list at revision {}", *asOf)), list);
      }
    }
    NEROVA_TRY(model::KVPairList listed, ListLocked(list));
    if (answered) {
      listed.revision = *answered;
    }
    return listed;
  });
}

Result<model::KVPair> InMemoryClient::Update(const Context& ctx, model::KVPair& kv) {
  return Call<model::KVPair>(ctx, {.op = Op::kUpdate, .keyType = kv.key.Type(), .key = &kv.key, .pair = &kv}, [&] {
    std::lock_guard lock(mu_);
    return UpdateLocked(kv, Op::kUpdate);
  });
}

Result<model::KVPair> InMemoryClient::UpdateStatus(const Context& ctx, model::KVPair& kv) {
  return Call<model::KVPair>(ctx, {.op = Op::kUpdateStatus, .keyType = kv.key.Type(), .key = &kv.key, .pair = &kv},
                             [&] {
    std::lock_guard lock(mu_);
    // Replaces the whole value under the same checks as Update; nothing is limited to the status.
    // What differs is the operation that rules, log and write records see.
    return UpdateLocked(kv, Op::kUpdateStatus);
  });
}

Result<api::WatchPtr> InMemoryClient::Watch(const Context& ctx, const model::ListInterface& list,
                                            const api::WatchOptions& options) {
  return Call<api::WatchPtr>(ctx,
                             {.op = Op::kWatch,
                              .keyType = ListedKeyType(list),
                              .list = &list,
                              .revision = options.revision,
                              .bookmarks = options.allowWatchBookmarks},
                             [&]() -> Result<api::WatchPtr> {
    if (datastore_ == Datastore::kKubernetes && list.Get<IPAMHandleListOptions>() != nullptr) {
      // The Kubernetes datastore's handle client serves no watches.
      return Error::Make<errors::ErrorOperationNotSupported>("Watch", list,
                                                            "Operation Watch is not supported on IPAMHandle type");
    }
    auto state = std::make_shared<WatchState>(list, options.allowWatchBookmarks);
    {
      // Sending the starting state or the replay and registering the watch share one hold of the
      // lock. A write in between would otherwise be missed or reported twice.
      std::lock_guard lock(mu_);
      if (options.revision.empty()) {
        // Without a revision the watch starts with what is stored now (the built-in profile,
        // which is not stored, left out).
        NEROVA_TRY(model::KVPairList current, ListLocked(list));
        for (const auto& kv : current.kvPairs) {
          Result<std::string> path = PathOf(kv->key);
          if (path && entries_.contains(*path)) {
            state->Send({.type = std::string(api::kWatchAdded), .newPair = *kv});
          }
        }
      } else if (std::optional<int64_t> from = ParseRevision(options.revision); from && *from > 0) {
        // Revision 0, or one that does not parse, skips the replay, and the watch begins with the
        // next change. If the replay is refused, the caller still gets a handle, whose queue holds
        // the error; it has already ended, so it is neither registered nor tied to the caller's
        // context.
        if (!ReplayLocked(*state, *from)) {
          return api::WatchPtr(std::make_unique<InMemoryWatch>(std::move(state), Context::Background()));
        }
      }
      // Kept as a weak reference, so dropping the handle is enough to end the watch and the
      // backend does not keep it alive.
      watches_.push_back(state);
    }
    // Registered outside the lock: an ended context runs the callback at once.
    return api::WatchPtr(std::make_unique<InMemoryWatch>(std::move(state), ctx));
  });
}

}  // namespace nerova::tests::backend

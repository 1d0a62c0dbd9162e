#pragma once
// tests/support/backend/in_memory_client.h: a backend Client that keeps the datastore in memory,
// behaving as the etcd v3 or the Kubernetes datastore does, with fault knobs, counters and a
// log of the writes.
//
//   InMemoryClient             the backend; one per test, shared by every engine under test
//   Datastore                  which datastore's behaviour it follows where the two differ
//   Op, CallMatch, KeyTypeOf   what a fault, a hook or a counter applies to
//   WriteRecord                one write that took effect
//
//   auto backend = std::make_shared<tests::backend::InMemoryClient>(Datastore::kKubernetes);
//   backend->Put({.key = nerova::backend::model::IPAMConfigKey{}, .value =
//   nerova::backend::model::Value::Make(config)}); backend->Fail({.op = Op::kUpdate, .keyType =
//   KeyTypeOf<nerova::backend::model::BlockKey>()}, someError); backend->Before({.op = Op::kUpdate, .keyType =
//   KeyTypeOf<nerova::backend::model::BlockAffinityKey>()},
//                   [&] { backend->Put(foreignAffinity); });   // a race, exactly here
//   backend->CrashAfterWrites(2);   // the third write and everything after it fail
//   ...
//   EXPECT_EQ(backend->Calls({.op = Op::kList}), 1);
//
// Values are kept as the bytes the datastore stores (nerova::backend::model::SerializeValue) and decoded afresh
// for every read, so each reader gets a value of its own and a value that does not survive its
// own encoding shows at once. Revisions come from one counter shared by every key, as in etcd.
//
// Where the datastores differ (the Parts of both backends hold the details):
//
//   behaviour                          kEtcdV3                     kKubernetes
//   Update, empty revision             validation error            update conflict
//   Update, revision "0", absent key   creates the entry           does-not-exist
//   Delete with a revision             compared with the stored    not compared
//   Delete of block, affinity, handle  as any key                  operation not supported
//   DeleteKVP of those                 Delete at the revision      marks it deleted (a changed
//                                                                  copy in the caller's pair),
//                                                                  then deletes it
//   Get of a marked one                read as stored              the deletion is finished;
//                                                                  does-not-exist
//   List of blocks                     by IP version               every block, marked ones too
//   List of affinities, no type        "host" affinities only      every type; marked ones left
//                                                                  out
//   Apply                              unconditional write         create, else an update at
//                                                                  the pair's revision
//   IPAMHostKey                        stored                      operation not supported
//   Watch of handles                   served                      operation not supported
//   BlockAffinity resources            stored internal, read in    read in the internal form,
//                                      the served (v3) form        as stored
//   handle IDs                         as given                    one object per lower-cased ID
//   UIDs                               none                        one per created object; a
//                                                                  pair's UID must match
//   the caller's pair after a write    value and revision set      unchanged (but DeleteKVP)
//
// Lists of resources with a label selector give the resources whose labels it selects, on both.
// Reads at a revision are served only while the entry has not changed since (revision "0" reads
// the current state, as etcd does); the backend keeps no history. Both datastores serve the
// built-in profile "projectnerova-default-allow" on Get and List of profiles without storing it
// (a stored one of that name wins).
//
// A watch without a revision first reports what is stored as "ADDED"; with one, it first replays
// the changes after that revision from the backend's history of changes (the last 10,000; a
// deletion has a revision of its own, as in etcd). A revision older than the history (dropped
// by Compact, or fallen off its end) gives one "ERROR" event carrying the Kubernetes API's 410
// "Expired" status, and the watch ends. Either way it then follows the writes: "ADDED" and
// "MODIFIED" with the new pair ("MODIFIED" also with the old one), "DELETED" with the old pair at
// its last revision. Put and Erase count as writes of another process and are watched too.
// SendWatchEvent scripts any event (an error, a bookmark) into the running watches, SendBookmark
// a bookmark at the current revision, CloseWatches ends them as a datastore would. A watch ends
// on Stop or when its context ends. Writes with a TTL record it on the entry (it never expires).
// ListRevision makes lists answer with a revision of the test's choosing ("" or "0", as a
// datastore that gives none does).
//
// NewStatusView gives the same backend as an nerova::backend::api::StatusClient, whose UpdateStatus writes the
// whole pair as Update does and is counted as Op::kUpdateStatus.
//
// Every call first runs the hooks that match it (outside the backend's lock, so a hook may
// write through Put or through the Client operations), then fails when the backend has
// crashed, when its context has ended (a datastore error wrapping the context's error) or
// when a fault matches (after serving it, for FailAfterServing), and otherwise is served
// under the lock. Every call is counted, failed
// ones included. Safe from several tasks at once.

#include "lib/backend/api/client.h"
#include "lib/backend/model/key.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace nerova::tests::backend {

/// Which datastore's behaviour the backend follows where the two differ.
enum class Datastore { kEtcdV3, kKubernetes };

/// "etcdv3" or "kubernetes", for test names.
std::string_view DatastoreName(Datastore datastore);

/// An operation of the backend Client.
enum class Op {
  kApply,
  kClean,
  kClose,
  kCreate,
  kDelete,
  kDeleteKVP,
  kEnsureInitialized,
  kGet,
  kList,
  kUpdate,
  kUpdateStatus,
  kWatch
};

/// "Apply", "Clean", ... as the Client names them.
std::string_view OpName(Op op);

/// The type of the keys of K, for CallMatch::keyType.
template <class K>
std::type_index KeyTypeOf() {
  return std::type_index(typeid(K));
}

/// Which calls a fault, a hook or a counter applies to: each field that is set must match.
struct CallMatch {
  std::optional<Op> op{};
  /// The type of the call's key; for a List, of the keys the options list (a BlockListOptions
  /// lists BlockKey, and so on).
  std::optional<std::type_index> keyType{};
  /// The call's key, exactly.
  std::optional<nerova::backend::model::Key> key{};
  /// For faults and hooks: how many matching calls pass before it applies.
  int skip = 0;
  /// For faults and hooks: how many matching calls it applies to after those; 0 or less for
  /// every one.
  int times = 1;
};

/// One write that took effect, in the order they did.
struct WriteRecord {
  Op op = Op::kCreate;
  nerova::backend::model::Key key{};
  /// The revision written; for a deletion, the revision the entry had.
  std::string revision{};
  /// The entry is gone after this write.
  bool deleted = false;
  /// The time to live the write asked for.
  std::chrono::nanoseconds ttl{0};
};

/// One call, as the operation log keeps it.
struct CallRecord {
  Op op = Op::kGet;
  std::optional<std::type_index> keyType{};
  std::optional<nerova::backend::model::Key> key{};
  /// The list options of a List or Watch.
  std::optional<nerova::backend::model::ListInterface> list{};
  /// The revision the call carried (a write's condition, a read's or watch's revision).
  std::string revision{};
  /// The UID precondition of a DeleteKVP, the TTL of a write.
  std::optional<std::string> uid{};
  std::chrono::nanoseconds ttl{0};
  /// Whether a Watch asked for bookmarks.
  bool bookmarks = false;
  /// When the call came in.
  std::chrono::steady_clock::time_point at{};
  /// It failed with an update conflict.
  bool conflict = false;
};

/// The datastore in memory. See the file comment.
class InMemoryClient final : public nerova::backend::api::Client {
 public:
  explicit InMemoryClient(Datastore datastore = Datastore::kEtcdV3);

  Datastore GetDatastore() const { return datastore_; }

  // Direct access: no hook, fault, crash or counter applies, and nothing is logged as a write.
  /// Stores kv unconditionally under a new revision, as another process would, and gives the
  /// stored pair. Its value must encode (a programming error in the test otherwise).
  nerova::backend::model::KVPair Put(const nerova::backend::model::KVPair& kv);
  /// Stores bytes as they are, for entries that do not decode.
  void PutRaw(const nerova::backend::model::Key& key, std::string bytes);
  /// Removes the entry of key; whether there was one.
  bool Erase(const nerova::backend::model::Key& key);
  /// The stored pair of key, decoded afresh, or nothing.
  std::optional<nerova::backend::model::KVPair> Peek(const nerova::backend::model::Key& key) const;
  /// Every stored pair that decodes, in path order.
  std::vector<nerova::backend::model::KVPair> Dump() const;
  /// The number of stored entries.
  size_t Size() const;

  // Faults.
  /// The matching calls fail with err and do nothing.
  void Fail(CallMatch match, Error err);
  /// As Fail, with the entry stored under the call's key (as it is then) handed back beside
  /// the error (nerova::backend::api::WithPair), as a conditional write that found the object does.
  void FailWithStored(CallMatch match, Error err);
  /// The matching calls fail with an update conflict on their key and do nothing.
  void Conflict(CallMatch match);
  /// The matching calls take effect, then fail with err, as a write whose answer was lost (a
  /// deadline or a dropped connection after the request was sent) does.
  void FailAfterServing(CallMatch match, Error err);
  /// fn runs before the matching calls are served, outside the backend's lock.
  void Before(CallMatch match, std::function<void()> fn);
  /// After n more writes take effect (0: at once), every call fails with a datastore error,
  /// as if the process using the datastore had died; until Restart.
  void CrashAfterWrites(int n);
  /// Ends a crash and drops every fault and hook; the stored entries stay.
  void Restart();
  bool Crashed() const;
  /// Every call waits this long first (ending early when its context ends).
  void SetLatency(std::chrono::nanoseconds latency);
  /// The matching lists answer with revision as their list revision, the pairs as stored.
  void ListRevision(CallMatch match, std::string revision);
  /// Drops the history of changes up to revision (0: the current one).
  void Compact(int64_t revision = 0);
  /// The revision of the last change.
  int64_t Revision() const;

  // Counters.
  /// Calls that match (skip and times are not looked at), failed ones included.
  int Calls(const CallMatch& match = {}) const;
  /// Matching calls that failed with an update conflict.
  int Conflicts(const CallMatch& match = {}) const;
  /// The bytes decoded for reads (and for the results of writes) so far.
  int64_t BytesDecoded() const;
  /// The writes that took effect, in order.
  std::vector<WriteRecord> Writes() const;
  /// Every call so far, in order, failed ones included.
  std::vector<CallRecord> Log() const;
  /// Forgets the calls, writes and bytes counted so far.
  void ResetCounters();

  // Watches.
  /// Delivers event to every running watch, whatever it watches.
  void SendWatchEvent(const nerova::backend::api::WatchEvent& event);
  /// Sends a "BOOKMARK" at the current revision to every running watch that allows them.
  void SendBookmark();
  /// Ends every running watch: their queues close, as when the datastore drops them.
  void CloseWatches();
  /// The watches that have not ended.
  int RunningWatches() const;
  /// The TTL of the stored entry of key (zero for none, or when there is no entry).
  std::chrono::nanoseconds TTLOf(const nerova::backend::model::Key& key) const;

  /// The same backend as a StatusClient (see the file comment).
  static std::shared_ptr<nerova::backend::api::StatusClient> NewStatusView(std::shared_ptr<InMemoryClient> backend);

  // nerova::backend::api::Client
  Result<nerova::backend::model::KVPair> Apply(const Context& ctx, nerova::backend::model::KVPair& kv) override;
  Result<void> Clean() override;
  Result<void> Close() override;
  Result<nerova::backend::model::KVPair> Create(const Context& ctx, nerova::backend::model::KVPair& kv) override;
  Result<nerova::backend::model::KVPair> Delete(const Context& ctx, const nerova::backend::model::Key& key,
                                                std::string_view revision) override;
  Result<nerova::backend::model::KVPair> DeleteKVP(const Context& ctx, nerova::backend::model::KVPair& kv) override;
  Result<void> EnsureInitialized() override;
  Result<nerova::backend::model::KVPair> Get(const Context& ctx, const nerova::backend::model::Key& key,
                                             std::string_view revision) override;
  Result<nerova::backend::model::KVPairList> List(const Context& ctx, const nerova::backend::model::ListInterface& list,
                                                  std::string_view revision) override;
  Result<nerova::backend::model::KVPair> Update(const Context& ctx, nerova::backend::model::KVPair& kv) override;
  Result<nerova::backend::api::WatchPtr> Watch(const Context& ctx, const nerova::backend::model::ListInterface& list,
                                               const nerova::backend::api::WatchOptions& options) override;

  /// What the status view's UpdateStatus runs.
  Result<nerova::backend::model::KVPair> UpdateStatus(const Context& ctx, nerova::backend::model::KVPair& kv);

  /// A running watch's state; defined in the source file.
  class WatchState;

 private:
  struct Entry {
    nerova::backend::model::Key key;
    std::string bytes;
    int64_t modRevision = 0;
    std::string uid;
    std::chrono::nanoseconds ttl{0};
  };
  struct Rule {
    CallMatch match{};
    int seen = 0;
    std::optional<Error> error{};       // a fault
    bool withStored = false;            // handed back with the stored pair
    bool afterServing = false;          // the call takes effect before it fails
    std::function<void()> hook{};       // or a hook
    std::optional<std::string> listRevision{};  // or the revision a list answers with
  };
  // One change, for watches that start at an earlier revision.
  struct Change {
    int64_t revision = 0;
    std::string path;
    nerova::backend::model::Key key;
    std::optional<Entry> old;  // none for a creation
    std::optional<Entry> now;  // none for a deletion
  };
  // What a call is about, for matching and the log.
  struct CallInfo {
    Op op = Op::kGet;
    std::optional<std::type_index> keyType{};
    const nerova::backend::model::Key* key = nullptr;
    const nerova::backend::model::KVPair* pair = nullptr;
    const nerova::backend::model::ListInterface* list = nullptr;
    std::string_view revision{};
    bool bookmarks = false;
    // Set by Enter when a ListRevision rule is due.
    std::optional<std::string>* listRevision = nullptr;
  };

  // Records the call, runs its hooks and gives the error it must fail with, if any; index is
  // where the call is recorded. A fault that fails the call once served goes to *afterServing
  // (when given; it refuses the call otherwise).
  std::optional<Error> Enter(const Context& ctx, const CallInfo& call, size_t& index,
                             std::optional<Error>* afterServing = nullptr);
  // Enter, then serve() unless the call must fail; a conflict is noted on the call's record.
  template <class T, class Serve>
  Result<T> Call(const Context& ctx, const CallInfo& call, Serve&& serve);
  // The rules that match call and are due; advances their counts. Under mu_.
  std::vector<Rule*> DueRules(const CallInfo& call);

  // The serving parts, under mu_.
  Result<std::string> PathOf(const nerova::backend::model::Key& key) const;
  Result<nerova::backend::model::KVPair> Decode(const Entry& entry) const;
  Result<nerova::backend::model::KVPair> CreateLocked(nerova::backend::model::KVPair& kv, Op op);
  Result<nerova::backend::model::KVPair> UpdateLocked(nerova::backend::model::KVPair& kv, Op op);
  Result<nerova::backend::model::KVPair> DeleteLocked(const nerova::backend::model::Key& key, std::string_view revision,
                                                      const std::optional<std::string>& uid, Op op);
  Result<nerova::backend::model::KVPair> MarkAndDeleteLocked(nerova::backend::model::KVPair& kv, Op op);
  Result<nerova::backend::model::KVPair> GetLocked(const nerova::backend::model::Key& key, std::string_view revision);
  Result<nerova::backend::model::KVPairList> ListLocked(const nerova::backend::model::ListInterface& list);
  // Stores bytes for key under path with a new revision (and a UID when the entry is new).
  Entry& StoreLocked(const std::string& path, const nerova::backend::model::Key& key, std::string bytes);
  // StoreLocked for a client's write: logged, and the pair as stored (handed to kv on etcd).
  Result<nerova::backend::model::KVPair> WriteLocked(const std::string& path, nerova::backend::model::KVPair& kv,
                                                     Op op);
  void Written(Op op, const nerova::backend::model::Key& key, int64_t revision, bool deleted,
               std::chrono::nanoseconds ttl = {});
  // Tells the running watches of a change under path; old and now are the pairs before and
  // after it (none for a creation or a deletion).
  void NotifyLocked(const std::string& path, const std::optional<nerova::backend::model::KVPair>& old,
                    const std::optional<nerova::backend::model::KVPair>& now);
  // The built-in profile when key names it and nothing is stored under it.
  std::optional<nerova::backend::model::KVPair> BuiltInProfileLocked(const nerova::backend::model::Key& key) const;
  // Keeps a change in the history; old and now as the entry was and is.
  void RecordLocked(const std::string& path, const nerova::backend::model::Key& key, std::optional<Entry> old,
                    std::optional<Entry> now);
  // Sends watch the events of the changes after revision; false (and the watch ended with an
  // "Expired" error) when the history no longer reaches back that far.
  bool ReplayLocked(WatchState& watch, int64_t revision);
  std::optional<Error> Unsupported(Op op, const nerova::backend::model::Key& key) const;

  const Datastore datastore_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by stored path; guarded by mu_, as is all below
  int64_t revision_ = 0;
  int64_t nextUid_ = 0;
  std::vector<Rule> rules_;
  std::optional<int> writesBeforeCrash_;
  bool crashed_ = false;
  std::chrono::nanoseconds latency_{0};
  std::vector<CallRecord> calls_;
  std::vector<std::weak_ptr<WatchState>> watches_;
  std::vector<WriteRecord> writes_;
  std::deque<Change> history_;
  int64_t compacted_ = 0;  // the history holds every change after this revision
  mutable int64_t bytesDecoded_ = 0;
};

}  // namespace nerova::tests::backend

/*
 * Drives a watcher syncer from outside, through a fake datastore client below it and a recording
 * consumer above it, and checks the exact order of updates and statuses that come through. The
 * scripted tests choose each list answer, watch failure and watch event, and move a fake clock by
 * hand once the cache has armed its timer. Since the syncer works on its own threads, a test first
 * waits for a call count or a recorded line and then compares what was recorded. The last test
 * replaces the script with seeded random faults on an in-memory backend and virtual time, and
 * compares the consumer's final state with the backend's.
 */
#include "lib/backend/watchersyncer/watchersyncer.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/path.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"
#include "lib/backend/watchersyncer/watchercache_internal.h"
#include "lib/backend/watchersyncer/watchersyncer_testing.h"
#include "lib/errors/errors.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/errors/errno_error.h"
#include "platform/k8s/client/status_error.h"
#include "tests/support/backend/in_memory_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nerova::backend::watchersyncer {
namespace {

using namespace std::chrono_literals;
using api::SyncStatus;
using api::Update;
using api::UpdateType;
namespace k8s = platform::k8s::client;

// The value is the name and revision joined, so Pair("a", "11") holds "a11" and a new revision
// also means a new value. Tests that compare "a@11" see the revision, not the value.
model::KVPair Pair(const std::string& name, const std::string& revision) {
  return {.key = model::ResourceKey{.name = name, .kind = "IPPool"}, .value = model::Value::Make(name + revision),
          .revision = revision};
}

// The list revision is independent of the pairs' revisions, so a test can tell which of them a
// watch resumes from. No pairs gives a list that carries only its revision.
model::KVPairList ListOf(std::vector<model::KVPair> pairs, std::string revision) {
  model::KVPairList list{.revision = std::move(revision)};
  for (auto& kv : pairs) {
    list.kvPairs.push_back(std::make_shared<model::KVPair>(std::move(kv)));
  }
  return list;
}

// A watch whose events the test sends.
class ScriptedWatch final : public api::WatchInterface {
 public:
  explicit ScriptedWatch(stdx::chans::Channel<api::WatchEvent> events) : events_(std::move(events)) {}
  // The end of this watch shows only as a closed result channel, never through this call.
  bool HasTerminated() const override { return false; }
  stdx::chans::Channel<api::WatchEvent> ResultChan() const override { return events_; }
  void Stop() override {
    std::lock_guard lock(mu_);
    // The flag lets Stop be called repeatedly while closing the channel only on the first call.
    if (!stopped_) {
      stopped_ = true;
      events_.Close();
    }
  }

 private:
  stdx::chans::Channel<api::WatchEvent> events_;
  std::mutex mu_;
  bool stopped_ = false;
};

// A backend whose List and Watch answers the test scripts; unscripted, List gives `current`
// and Watch succeeds. Every call is counted and can be waited for.
class ScriptedClient final : public api::Client {
 public:
  // Answers are used up in order, one for each List call, and take precedence over both FailLists
  // and SetCurrent.
  void ScriptList(Result<model::KVPairList> answer) {
    std::lock_guard lock(mu_);
    lists_.push_back(std::move(answer));
  }
  // Each scripted error fails one Watch call; once they are used up, Watch succeeds again.
  void ScriptWatch(Error err) {
    std::lock_guard lock(mu_);
    watchErrors_.push_back(std::move(err));
  }
  // Nothing is pushed to the cache: a new list shows only when the cache next calls List, which is
  // why tests set it before they break the watch.
  void SetCurrent(model::KVPairList list) {
    std::lock_guard lock(mu_);
    current_ = std::move(list);
  }
  // Lists fail with err until cleared.
  void FailLists(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    listFailure_ = std::move(err);
  }
  // Counts calls since the client was made, not since the last wait. List keeps mu_ until its
  // answer is built, so a waiter gets on only after that answer is fixed, and a later SetCurrent
  // or FailLists affects later calls only.
  void WaitLists(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return listCalls_ >= n; });
  }
  // The events queue of the nth successful watch (from 1).
  stdx::chans::Channel<api::WatchEvent> WaitWatch(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return static_cast<int>(watches_.size()) >= n; });
    // The returned channel is the same queue the cache reads through its ScriptedWatch, so what
    // the test sends here arrives there.
    return watches_[n - 1];
  }
  // Also counts calls that failed, unlike WaitWatch, so a test can wait for a scripted watch
  // failure to have been handed out.
  void WaitWatchCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return watchCalls_ >= n; });
  }
  int ListCalls() {
    std::lock_guard lock(mu_);
    return listCalls_;
  }
  int WatchCalls() {
    std::lock_guard lock(mu_);
    return watchCalls_;
  }
  std::vector<std::string> WatchRevisions() {
    std::lock_guard lock(mu_);
    return watchRevisions_;
  }

  // Answers come from the script first, then from the lasting failure, then from current_. The
  // order lets a test script a few special answers and leave the steady state to SetCurrent.
  Result<model::KVPairList> List(const Context&, const model::ListInterface&, std::string_view) override {
    std::lock_guard lock(mu_);
    ++listCalls_;
    cv_.notify_all();
    if (!lists_.empty()) {
      Result<model::KVPairList> answer = std::move(lists_.front());
      lists_.pop_front();
      return answer;
    }
    if (listFailure_) {
      return *listFailure_;
    }
    return current_;
  }
  Result<api::WatchPtr> Watch(const Context&, const model::ListInterface&, const api::WatchOptions& options) override {
    std::lock_guard lock(mu_);
    ++watchCalls_;
    // Recorded before a scripted error is looked up, so WatchRevisions has an entry for failed
    // calls too.
    watchRevisions_.push_back(options.revision);
    cv_.notify_all();
    if (!watchErrors_.empty()) {
      Error err = watchErrors_.front();
      watchErrors_.pop_front();
      return err;
    }
    // Unbounded, so a test can send several events in a row without waiting for the cache to read
    // them.
    auto events = stdx::chans::Channel<api::WatchEvent>::MakeUnbounded();
    watches_.push_back(events);
    return api::WatchPtr(std::make_unique<ScriptedWatch>(events));
  }

  Result<model::KVPair> Apply(const Context&, model::KVPair&) override { return Unused(); }
  Result<void> Clean() override { return Error::New("unused"); }
  Result<void> Close() override { return Error::New("unused"); }
  Result<model::KVPair> Create(const Context&, model::KVPair&) override { return Unused(); }
  Result<model::KVPair> Delete(const Context&, const model::Key&, std::string_view) override { return Unused(); }
  Result<model::KVPair> DeleteKVP(const Context&, model::KVPair&) override { return Unused(); }
  Result<void> EnsureInitialized() override { return Error::New("unused"); }
  Result<model::KVPair> Get(const Context&, const model::Key&, std::string_view) override { return Unused(); }
  Result<model::KVPair> Update(const Context&, model::KVPair&) override { return Unused(); }

 private:
  // Shared answer of the calls these tests do not script: an unexpected use gets an error instead
  // of made-up data.
  static Result<model::KVPair> Unused() { return Error::New("unused"); }

  // Guards every field below; cv_ is notified on each List and Watch call, which are the only
  // events the Wait methods look for.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<model::KVPairList>> lists_;
  std::deque<Error> watchErrors_;
  std::optional<Error> listFailure_;
  model::KVPairList current_;
  std::vector<stdx::chans::Channel<api::WatchEvent>> watches_;
  std::vector<std::string> watchRevisions_;
  int listCalls_ = 0;
  int watchCalls_ = 0;
};

// Records what the consumer is told, one line per update or status: "new a@1", "deleted a",
// "in-sync", "sync failed: <text>", "parse failed: <key>".
class Recorder : public api::SyncerCallbacks {
 public:
  void OnStatusUpdated(SyncStatus status) override { Add(api::ToString(status)); }
  // The whole batch is added under one lock, so Take sees either none or all of it. An empty batch
  // counts as a test failure.
  void OnUpdates(std::vector<Update>&& updates) override {
    EXPECT_FALSE(updates.empty());
    std::lock_guard lock(mu_);
    for (const Update& u : updates) {
      // The key is dereferenced without a check, so this consumer fits only tests whose pairs have
      // a ResourceKey.
      std::string line = api::ToString(u.updateType) + " " + u.key.Get<model::ResourceKey>()->name;
      if (u.updateType != UpdateType::kDeleted) {
        line += "@" + u.revision;
      }
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  // Waits until line has been recorded count times.
  void WaitFor(const std::string& line, int count = 1) {
    // Counts only lines recorded since the last Take. After a Take, waiting for "in-sync"
    // therefore waits for a new one, not for the one already taken.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::count(lines_.begin(), lines_.end(), line) >= count; });
  }
  // The lines since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Empties the record in the same locked step that reads it, so no line is lost or returned
    // twice.
    return std::exchange(lines_, {});
  }

 protected:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A consumer that also takes the two optional failure callbacks. Plain Recorder stands for one
// that lacks them.
class FullRecorder final : public Recorder, public api::SyncerParseFailCallbacks, public api::SyncFailCallbacks {
 public:
  void ParseFailed(std::string_view rawKey, std::string_view) override { Add("parse failed: " + std::string(rawKey)); }
  void SyncFailed(const Error& err) override { Add("sync failed: " + err.Message()); }
};

const model::ListInterface kPools = model::ResourceListOptions{.kind = "IPPool"};

// One syncer with a single client under the empty ID, which is the client ID a ResourceType has by
// default. Its 600 s retry timeout equals the ten-minute default of SyncerOptions.
struct Harness {
  explicit Harness(std::vector<ResourceType> types = {{.listInterface = kPools}},
                   std::chrono::nanoseconds retryTimeout = 600s)
      : syncer(NewMultiClient({{"", client}}, std::move(types), recorder,
                              {.watchRetryTimeout = retryTimeout, .clock = &clock})) {}
  ~Harness() {
    // A test that calls Stop itself, to look at the final deletions, must not have the syncer
    // stopped a second time here.
    if (!stopped) {
      syncer->Stop();
    }
  }
  // Lets the cache's pending wait run out: waits until it sleeps, then moves time by d.
  void Pass(std::chrono::nanoseconds d) {
    // Advancing before the cache has armed its timer would be lost: the timer would then count
    // from the later time and not fire, and the test would hang in its next wait.
    clock.WaitForTimers(1);
    clock.Advance(d);
  }
  void Stop() {
    syncer->Stop();
    stopped = true;
  }

  // The order of these fields matters: the syncer is built from the clock, client and recorder, so
  // they come first, and it is destroyed before them, as the clock must outlive it.
  stdx::clock::FakeClock clock;
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<FullRecorder> recorder = std::make_shared<FullRecorder>();
  std::unique_ptr<api::Syncer> syncer;
  bool stopped = false;
};

using Lines = std::vector<std::string>;

TEST(WatcherCache, RelistSendsOnlyDifferencesAndStopDeletesEverything) {
  Harness h;
  h.client->SetCurrent(ListOf({Pair("a", "1"), Pair("b", "2"), Pair("c", "3")}, "10"));
  h.syncer->Start();
  auto watch = h.client->WaitWatch(1);
  h.recorder->WaitFor("in-sync");
  EXPECT_EQ(h.recorder->Take(), (Lines{"wait-for-ready", "resync", "new a@1", "new b@2", "new c@3", "in-sync"}));
  // The watch starts at the list's revision 10, not at 3, the highest revision of a listed pair.
  EXPECT_EQ(h.client->WatchRevisions(), Lines{"10"});

  // Watched changes; a deletion of a key never reported and a repeated add send nothing.
  watch.Send(api::WatchEvent{.type = "MODIFIED", .newPair = Pair("a", "11")});
  // Sent between two events that do produce lines, so a wrong "deleted zz" or a repeated "b@2"
  // would show up in the comparison after "deleted b".
  watch.Send(api::WatchEvent{.type = "DELETED", .oldPair = Pair("zz", "12")});
  watch.Send(api::WatchEvent{.type = "ADDED", .newPair = Pair("b", "2")});
  watch.Send(api::WatchEvent{.type = "DELETED", .oldPair = Pair("b", "13")});
  h.recorder->WaitFor("deleted b");
  EXPECT_EQ(h.recorder->Take(), (Lines{"updated a@11", "deleted b"}));

  // An expired watch relists: unchanged pairs are swallowed, the missing key is deleted before
  // in-sync.
  h.client->SetCurrent(ListOf({Pair("a", "11"), Pair("d", "20")}, "21"));
  watch.Send(api::WatchEvent{.type = "ERROR", .error = k8s::NewStatusError(410, "Expired", "too old")});
  // Half a second is the minimum interval between two passes of the cache, so the relist starts
  // only after it.
  h.Pass(500ms);
  h.client->WaitWatch(2);
  h.recorder->WaitFor("in-sync", 1);
  EXPECT_EQ(h.recorder->Take(), (Lines{"resync", "new d@20", "deleted c", "in-sync"}));
  EXPECT_EQ(h.client->ListCalls(), 2);

  h.Stop();
  std::vector<std::string> last = h.recorder->Take();
  // The order of the deletions sent by Stop is not part of what is checked, so the lines are
  // sorted first.
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (Lines{"deleted a", "deleted d"}));
}

// A deletion stamped older than a change already taken and a bookmark without a revision leave
// the resume point where it was: the next watch starts after the newest change.
TEST(WatcherCache, TheResumePointNeverMovesBack) {
  Harness h;
  h.client->SetCurrent(ListOf({Pair("a", "1"), Pair("b", "2")}, "10"));
  h.syncer->Start();
  auto watch = h.client->WaitWatch(1);
  h.recorder->WaitFor("in-sync");
  watch.Send(api::WatchEvent{.type = "MODIFIED", .newPair = Pair("a", "11")});
  // This deletion carries revision 2 while the cache has already taken 11. Resuming from 2 would
  // replay changes, so the resume point has to stay at 11.
  watch.Send(api::WatchEvent{.type = "DELETED", .oldPair = Pair("b", "2")});
  watch.Send(api::WatchEvent{.type = "BOOKMARK", .newPair = model::KVPair{}});
  // Ends the watch without an error event. The cache then watches again from its resume point,
  // which makes that point visible in WatchRevisions.
  watch.Close();
  h.Pass(500ms);
  h.client->WaitWatch(2);
  EXPECT_EQ(h.client->WatchRevisions(), (Lines{"10", "11"}));
}

TEST(WatcherCache, MissingAPIReportsInSyncAndListsAgainAfterHalfAnHour) {
  Harness h;
  // Only the first list fails, so the second one, half an hour later, finds the pairs set as
  // current.
  h.client->ScriptList(k8s::NewStatusError(404, "NotFound", "the server could not find the requested resource"));
  h.client->SetCurrent(ListOf({Pair("a", "1")}, "5"));
  h.syncer->Start();
  h.recorder->WaitFor("in-sync");
  EXPECT_EQ(h.recorder->Take(), (Lines{"wait-for-ready", "resync", "in-sync"}));
  h.clock.WaitForTimers(1);
  // 1799 s and then 1 s make 1800 s: the first step stops one second short of the half hour and
  // must not cause a list, the second reaches it.
  h.clock.Advance(1799s);
  EXPECT_EQ(h.client->ListCalls(), 1);
  h.clock.Advance(1s);
  h.client->WaitWatch(1);
  h.recorder->WaitFor("new a@1");
  // Installed later: the pairs arrive with no status change.
  EXPECT_EQ(h.recorder->Take(), Lines{"new a@1"});
}

TEST(WatcherCache, EmptyListAtRevisionZeroPollsEveryFiveSeconds) {
  Harness h;
  // Two passes without a usable revision, once "0" and once empty, are followed by a normal list
  // at 7. Only that third list gives a revision to watch from, hence three lists and a single
  // watch at "7".
  h.client->ScriptList(ListOf({}, "0"));
  h.client->ScriptList(ListOf({}, ""));
  h.client->SetCurrent(ListOf({Pair("a", "3")}, "7"));
  h.syncer->Start();
  h.recorder->WaitFor("in-sync");
  // One millisecond short of the polling interval, to show that the cache does not list early; the
  // next step completes the five seconds.
  h.Pass(4999ms);
  EXPECT_EQ(h.client->ListCalls(), 1);
  h.clock.Advance(1ms);
  h.client->WaitLists(2);
  h.Pass(5s);
  h.client->WaitWatch(1);
  EXPECT_EQ(h.client->ListCalls(), 3);
  EXPECT_EQ(h.client->WatchRevisions(), Lines{"7"});
  h.recorder->WaitFor("new a@3");
  // Polling passes report no status of their own: the consumer stayed in-sync.
  EXPECT_EQ(h.recorder->Take(), (Lines{"wait-for-ready", "resync", "in-sync", "new a@3"}));
}

TEST(WatcherCache, FourWatchErrorsRewatchAndTheFifthRelists) {
  Harness h;
  h.client->SetCurrent(ListOf({Pair("a", "1")}, "10"));
  h.syncer->Start();
  for (int n = 1; n <= 5; ++n) {
    auto watch = h.client->WaitWatch(n);
    watch.Send(api::WatchEvent{.type = "ERROR", .error = Error::New("stream broke")});
    h.Pass(500ms);
  }
  h.client->WaitWatch(6);
  // One list at the start and one after the fifth error. All six watches start at "10" because no
  // event moved the resume point and the relist returned the same list.
  EXPECT_EQ(h.client->ListCalls(), 2);
  EXPECT_EQ(h.client->WatchRevisions(), (Lines{"10", "10", "10", "10", "10", "10"}));
}

TEST(WatcherCache, WatchCreationFailures) {
  struct Case {
    const char* name;
    Error err;
    // 1 means that only the watch was retried after the initial list; 2 means that the cache
    // listed again before watching.
    int listsAfter;  // lists once the failed watch has been retried
  };
  const Case cases[] = {
      {"expired relists", k8s::NewStatusError(410, "Expired", "old"), 2},
      {"gone relists", k8s::NewStatusError(410, "Gone", "gone"), 2},
      {"refused inside a chain retries the watch",
       Error::Wrap(Error::Make<stdx::errors::ErrnoError>("dial tcp", ECONNREFUSED), "watch"), 1},
      {"too many requests retries the watch", k8s::NewStatusError(429, "TooManyRequests", "slow down"), 1},
      {"unwatchable kind polls by listing",
       Error::Make<errors::ErrorOperationNotSupported>("Watch", std::string("IPPool")), 2},
      {"anything else retries the watch", Error::New("boom"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.client->SetCurrent(ListOf({Pair("a", "1")}, "10"));
    h.client->ScriptWatch(c.err);
    h.syncer->Start();
    // Waits for the failed call, not for a successful watch, since the first Watch uses up the
    // scripted error.
    h.client->WaitWatchCalls(1);
    // The next pass waits the minimum interval, or five seconds when polling.
    h.clock.WaitForTimers(1);
    // Five seconds covers both the 500 ms minimum interval and the polling interval, so one step
    // serves every case.
    h.clock.Advance(5s);
    h.client->WaitWatch(1);
    EXPECT_EQ(h.client->ListCalls(), c.listsAfter);
  }
}

// Follows a cache from in-sync through a failure that outlasts the retry timeout and back. With
// sendDeletesOnConnFail the consumer loses every key it held, and after recovery it must get them
// as new, though neither key nor revision changed in the datastore.
TEST(WatcherCache, LastingListFailureSignalsSyncFailedAndDeletesThenRecovers) {
  Harness h({{.listInterface = kPools, .sendDeletesOnConnFail = true}});
  h.client->SetCurrent(ListOf({Pair("a", "1"), Pair("b", "2")}, "10"));
  h.syncer->Start();
  auto watch = h.client->WaitWatch(1);
  h.recorder->WaitFor("in-sync");
  h.recorder->Take();

  const Error refused = Error::Wrap(Error::Make<stdx::errors::ErrnoError>("dial tcp", ECONNREFUSED), "list");
  h.client->FailLists(refused);
  watch.Send(api::WatchEvent{.type = "ERROR", .error = k8s::NewStatusError(410, "Expired", "old")});
  h.Pass(500ms);
  // One list a second: the 600th failure is still within the timeout, the 601st is not.
  for (int n = 1; n <= 600; ++n) {
    // Call 1 was the good list at the start, so failure n is list call 1 + n. The loop ends after
    // failure 600, call 601, and one more second brings failure 601, call 602.
    h.client->WaitLists(1 + n);
    h.Pass(1s);
  }
  h.client->WaitLists(602);
  h.recorder->WaitFor("sync failed: list: dial tcp: Connection refused");
  h.recorder->WaitFor("deleted a");
  h.recorder->WaitFor("deleted b");
  // One "resync", one failure and two deletions make exactly four lines, so the 600 failures
  // before the last one must not have reported anything.
  std::vector<std::string> lines = h.recorder->Take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "resync");
  EXPECT_EQ(lines[1], "sync failed: list: dial tcp: Connection refused");
  // The two deletions may come in either order, so they are compared as a set.
  EXPECT_EQ(std::set<std::string>(lines.begin() + 2, lines.end()), (std::set<std::string>{"deleted a", "deleted b"}));

  // Back again: the consumer was told to wait, then gets everything as new.
  h.client->FailLists(std::nullopt);
  h.Pass(1s);
  h.client->WaitWatch(2);
  h.recorder->WaitFor("in-sync");
  EXPECT_EQ(h.recorder->Take(), (Lines{"wait-for-ready", "resync", "new a@1", "new b@2", "in-sync"}));
  // One good list, 601 failed ones and the one that recovered make 603.
  EXPECT_EQ(h.client->ListCalls(), 603);
}

// A processor that fails every pair with the error the test gives.
class FailingProcessor final : public api::SyncerUpdateProcessor {
 public:
  explicit FailingProcessor(Error err) : err_(std::move(err)) {}
  void OnSyncerStarting() override {}
  // Returns the pair together with the error, which lets the test show that an error does not hold
  // back the pairs that came with it.
  api::ProcessResult Process(const model::KVPair& kv) override { return {.pairs = {kv}, .error = err_}; }

 private:
  Error err_;
};

TEST(WatcherSyncer, ParseFailuresReachOnlyConsumersThatTakeThem) {
  const Error parse = Error::Make<errors::ErrorParsingDatastoreEntry>("/k", "{bad", std::nullopt);
  struct Case {
    const char* name;
    Error err;
    bool withCallbacks;
    Lines lines;
  };
  // The pair arrives in every case. The failure is reported only when the error itself is a parse
  // failure and the consumer has the callback; the same error wrapped in another one is not
  // reported.
  const Case cases[] = {
      {"parse failure", parse, true, {"new a@1", "parse failed: /k", "in-sync"}},
      {"wrapped parse failure", Error::Wrap(parse, "converting"), true, {"new a@1", "in-sync"}},
      {"consumer without the callback", parse, false, {"new a@1", "in-sync"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdx::clock::FakeClock clock;
    auto client = std::make_shared<ScriptedClient>();
    client->SetCurrent(ListOf({Pair("a", "1")}, "10"));
    std::shared_ptr<Recorder> recorder =
        c.withCallbacks ? std::shared_ptr<Recorder>(std::make_shared<FullRecorder>()) : std::make_shared<Recorder>();
    auto syncer = NewMultiClient(
        {{"", client}}, {{.listInterface = kPools, .updateProcessor = std::make_shared<FailingProcessor>(c.err)}},
        recorder, {.clock = &clock});
    syncer->Start();
    recorder->WaitFor("in-sync");
    Lines lines = recorder->Take();
    // Skips "wait-for-ready" and "resync", which come first in every case.
    EXPECT_EQ(Lines(lines.begin() + 2, lines.end()), c.lines);
    syncer->Stop();
  }
}

TEST(WatcherSyncer, AggregateWaitsForEveryCache) {
  stdx::clock::FakeClock clock;
  auto first = std::make_shared<ScriptedClient>();
  auto second = std::make_shared<ScriptedClient>();
  first->SetCurrent(ListOf({Pair("a", "1")}, "10"));
  second->SetCurrent(ListOf({Pair("b", "2")}, "20"));
  // Holds the second cache in its waiting state while the first one goes through its list, so the
  // aggregate has two different states to combine.
  second->FailLists(Error::New("not yet"));
  // Without SyncFailed: a cache that never reached its datastore reports each failed list.
  auto recorder = std::make_shared<Recorder>();
  auto syncer = NewMultiClient({{"one", first}, {"two", second}},
                               {{.listInterface = kPools, .clientID = "one"},
                                {.listInterface = kPools, .clientID = "missing"},
                                {.listInterface = kPools, .clientID = "two"}},
                               recorder, {.clock = &clock});
  syncer->Start();
  first->WaitWatch(1);
  second->WaitLists(1);
  recorder->WaitFor("new a@1");
  // One cache in-sync, the other still waiting: resync, and nothing more.
  EXPECT_EQ(recorder->Take(), (Lines{"wait-for-ready", "resync", "new a@1"}));
  // The failed list is retried after one second. Once it succeeds, both caches are in-sync and the
  // aggregate follows, which also shows that the type with the client ID "missing" was not counted
  // as a cache.
  second->FailLists(std::nullopt);
  clock.WaitForTimers(1);
  clock.Advance(1s);
  second->WaitWatch(1);
  recorder->WaitFor("in-sync");
  EXPECT_EQ(recorder->Take(), (Lines{"new b@2", "in-sync"}));
  syncer->Stop();
}

TEST(WatcherSyncer, NoCachesGivesOnlyWaitForReady) {
  auto recorder = std::make_shared<FullRecorder>();
  // No client has the ID "x", so the type is skipped and the syncer runs with no cache at all. It
  // must not take "every cache is in-sync" as true for an empty set.
  auto syncer = NewMultiClient({}, {{.listInterface = kPools, .clientID = "x"}}, recorder);
  syncer->Start();
  recorder->WaitFor("wait-for-ready");
  syncer->Stop();
  EXPECT_EQ(recorder->Take(), Lines{"wait-for-ready"});
}

TEST(WatcherCacheDeathTest, ImpossibleStatesPanic) {
  // This style runs each death test in a freshly started process, which suits statements that
  // start threads of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A deletion must name the old pair, since the key to delete comes from it. The final WaitLists
  // only keeps the process alive until the cache's task panics.
  EXPECT_DEATH(
      {
        Harness h;
        h.client->SetCurrent(ListOf({}, "10"));
        h.syncer->Start();
        h.client->WaitWatch(1).Send(api::WatchEvent{.type = "DELETED"});
        h.client->WaitLists(2);
      },
      "Deletion event without old value");
  // A list at revision "0" is accepted only when it is empty, as in the polling test; with a pair
  // in it the cache has no point to watch from and panics.
  EXPECT_DEATH(
      {
        Harness h;
        h.client->SetCurrent(ListOf({Pair("a", "1")}, "0"));
        h.syncer->Start();
        h.client->WaitLists(2);
      },
      "BUG: List returned items with empty/zero revision");
}

TEST(TooLargeResourceVersion, RecognisesTheTimeoutCause) {
  // Builds a status error with a single cause, so each check can vary the cause's type or its
  // message on its own.
  auto withCause = [](int32_t code, std::string reason, std::string message, platform::k8s::meta::StatusCause cause) {
    platform::k8s::meta::Status status{.message = std::move(message), .reason = std::move(reason), .code = code};
    status.details = platform::k8s::meta::StatusDetails{.causes = {std::move(cause)}};
    return Error::Make<k8s::StatusError>(std::move(status));
  };
  // The cause's type alone is enough here, as the message "x" says nothing. The next checks use
  // the cause's message inside a wrapped error, and then the status message with no cause.
  EXPECT_TRUE(internal::IsTooLargeResourceVersion(withCause(504, "Timeout", "x", {.type = "ResourceVersionTooLarge"})));
  EXPECT_TRUE(internal::IsTooLargeResourceVersion(
      Error::Wrap(withCause(504, "Timeout", "x", {.message = "Too large resource version"}), "list")));
  EXPECT_TRUE(internal::IsTooLargeResourceVersion(
      k8s::NewStatusError(504, "Timeout", "Too large resource version: 12, current: 5")));
  // The same text as in the check above, but with code 500 and another reason: the text counts
  // only on a timeout status.
  EXPECT_FALSE(internal::IsTooLargeResourceVersion(
      k8s::NewStatusError(500, "InternalError", "Too large resource version: 12, current: 5")));
  EXPECT_FALSE(internal::IsTooLargeResourceVersion(Error::New("Too large resource version")));
}

// The cluster-wide BGP settings: raw text values, which the in-memory backend stores as they are.
struct GlobalBGPSettings {
  // Key parsing is left to the list options of the same key space, so listed paths turn into
  // GlobalBGPConfigKey values.
  std::optional<model::Key> KeyFromDefaultPath(std::string_view path) const {
    return model::GlobalBGPConfigListOptions{}.KeyFromDefaultPath(path);
  }
  std::string DefaultPathRoot() const { return "/nerova/bgp/v1/global"; }
};

// Stop while the first listing is still being delivered: whatever reached the consumer is
// deleted again before Stop returns.
TEST(WatcherSyncer, StopDuringResyncLeavesTheConsumerEmpty) {
  auto backend = std::make_shared<tests::backend::InMemoryClient>();
  // 3000 pairs are more than the 2000 results the syncer's queue holds and more than one batch
  // takes, so the listing cannot reach the consumer in one go and Stop can fall in the middle of
  // it.
  for (int i = 0; i < 3000; ++i) {
    backend->Put({.key = model::GlobalBGPConfigKey{.name = "p" + std::to_string(i)},
                  .value = model::Value::Make(std::string("v"))});
  }
  class MapSink final : public api::SyncerCallbacks {
   public:
    void OnStatusUpdated(SyncStatus) override {}
    void OnUpdates(std::vector<Update>&& updates) override {
      for (const Update& u : updates) {
        if (u.updateType == UpdateType::kDeleted) {
          // Erasing must remove exactly one key: a result of 0 would mean a deletion for a key
          // this consumer was never given.
          EXPECT_EQ(held.erase(u.key.String()), 1u);
        } else {
          held.insert(u.key.String());
        }
      }
    }
    // Has no lock: the syncer makes one call at a time from a single task, and the test reads the
    // set only after Stop has returned.
    std::set<std::string> held;
  };
  for (int round = 0; round < 5; ++round) {
    auto sink = std::make_shared<MapSink>();
    auto syncer = New(backend, {{.listInterface = model::ListInterface(GlobalBGPSettings{})}}, sink);
    // Nothing waits between Start and Stop, so the point where the listing is cut off differs with
    // thread timing; five rounds give it several chances.
    syncer->Start();
    syncer->Stop();
    EXPECT_TRUE(sink->held.empty());
  }
}

// Runs a fake clock as virtual time for the one cache under test: while the cache sleeps (a
// timer is armed), time moves on in steps of 100 ms until its timer fires; while it works,
// time stands still.
class VirtualTime {
 public:
  explicit VirtualTime(stdx::clock::FakeClock& clock) : clock_(clock), thread_([this] { Run(); }) {}
  ~VirtualTime() {
    // Set before the timer is armed, because that timer is what wakes Run; the other way round Run
    // could wake, still see false and go on advancing. At 1000 hours the timer does not fire from
    // a 100 ms step, so it stays pending until the join.
    stop_ = true;
    auto wake = clock_.NewTimer(std::chrono::hours(1000));  // lets a waiting Run see stop_
    thread_.join();
  }

 private:
  void Run() {
    for (;;) {
      clock_.WaitForTimers(1);
      if (stop_) {
        return;
      }
      // Small steps keep the clock close to the timer's due time: a 500 ms wait ends after five of
      // them.
      clock_.Advance(100ms);
    }
  }

  stdx::clock::FakeClock& clock_;
  std::atomic<bool> stop_{false};
  // Declared last because the thread starts in the constructor and uses clock_ and stop_ at once,
  // so both must exist by then.
  std::thread thread_;
};

// A seeded script interleaves writes with every kind of datastore fault; after each step the
// consumer, fed through a DedupeBuffer, comes back in-sync with exactly what the backend holds,
// and no update it gets contradicts what it holds (a repeated add, an update or deletion of an
// unknown key). After Stop it holds nothing.
void RunModel(uint32_t seed) {
  using tests::backend::Op;
  auto backend = std::make_shared<tests::backend::InMemoryClient>();
  stdx::clock::FakeClock clock;
  auto sink = std::make_shared<testing::StateSink>();
  auto buffer = std::make_shared<syncersv1::dedupebuffer::DedupeBuffer>();
  // Updates go from the syncer into the buffer, and this thread passes them on to the sink. It
  // runs until buffer->Stop, so the end of the test has to stop the buffer before joining.
  std::thread delivery([&] { buffer->SendToSinkForever(*sink); });
  auto calls = std::make_shared<testing::GatedClient>(backend);
  auto syncer = NewMultiClient(
      {{"", calls}}, {{.listInterface = model::ListInterface(GlobalBGPSettings{}), .sendDeletesOnConnFail = true}},
      buffer, {.clock = &clock});
  VirtualTime time(clock);
  std::mt19937 rng(seed);
  // Takes the remainder directly because the number sequence of mt19937 is fixed by the standard,
  // so a seed gives the same choices with every library.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };

  auto keyOf = [](int i) { return model::GlobalBGPConfigKey{.name = "k" + std::to_string(i)}; };
  int unrelated = 0;
  auto write = [&] {
    // Thirty keys are few enough that writes often hit a key that exists. One write in three is an
    // erase, which may also name a key the backend does not hold.
    const model::Key key = keyOf(pick(30));
    if (pick(3) == 0) {
      backend->Erase(key);
    } else {
      backend->Put({.key = key, .value = model::Value::Make(std::string("v") + std::to_string(rng()))});
    }
  };
  // Moves the revision on with a write the cache does not watch, then compacts: no watch can
  // resume from what the cache has seen, so the cache must list again.
  auto forceRelist = [&] {
    backend->Put({.key = model::GlobalConfigKey{.name = "u" + std::to_string(unrelated++)},
                  .value = model::Value::Make(std::string("x"))});
    // Compacts before closing the watches, so that the cache's next watch already finds its
    // revision gone. In the other order it could resume first and skip the relist.
    backend->Compact();
    backend->CloseWatches();
  };
  auto settle = [&](const std::string& after) {
    testing::State want;
    for (const model::KVPair& kv : backend->Dump()) {
      // The backend also holds the unrelated keys of forceRelist, which the cache does not follow
      // and the sink must not be expected to hold.
      if (kv.key.Get<model::GlobalBGPConfigKey>() != nullptr) {
        want[kv.key.String()] = kv.revision;
      }
    }
    // In-sync with everything, and the cache only following its watch (no call under way).
    do {
      if (!calls->WaitWatching()) {
        return;
      }
      sink->WaitUntil(
          [&](const testing::StateSink& s) {
            return s.LastStatusLocked() == SyncStatus::kInSync && s.HeldLocked() == want;
          },
          "in-sync with the backend after " + after);
    } while (!::testing::Test::HasFailure() && !calls->IsWatching());
  };

  const Error listErrors[] = {
      k8s::NewStatusError(404, "NotFound", "the server could not find the requested resource"),
      Error::Wrap(Error::Make<stdx::errors::ErrnoError>("connect", ECONNREFUSED), "list"),
      k8s::NewStatusError(429, "TooManyRequests", "slow down"),
      k8s::NewStatusError(410, "Expired", "too old resource version"),
      k8s::NewStatusError(504, "Timeout", "Too large resource version: 99, current: 5"),
      Error::New("list broke"),
  };
  const Error watchErrors[] = {
      k8s::NewStatusError(410, "Expired", "too old resource version"),
      k8s::NewStatusError(410, "Gone", "gone"),
      k8s::NewStatusError(504, "Timeout", "Too large resource version: 99, current: 5"),
      Error::Wrap(Error::Make<stdx::errors::ErrnoError>("connect", ECONNREFUSED), "watch"),
      k8s::NewStatusError(429, "TooManyRequests", "slow down"),
      Error::Make<errors::ErrorOperationNotSupported>("Watch", std::string("GlobalBGPConfig")),
      Error::New("watch broke"),
  };
  const Error eventErrors[] = {
      k8s::NewStatusError(410, "Expired", "too old resource version"),
      k8s::NewStatusError(410, "Gone", "gone"),
      Error::New("stream broke"),
  };

  for (int i = 0; i < 10; ++i) {
    write();
  }
  syncer->Start();
  settle("the start");
  bool failedForLong = false;
  for (int step = 0; step < 120; ++step) {
    const int action = pick(10);
    std::string what;
    switch (action) {
      case 0:
      case 1:
      case 2: {
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) {
          write();
        }
        what = "writes";
        break;
      }
      case 3: {
        const int kind = pick(static_cast<int>(std::size(listErrors)));
        // One to three failures, then one list that works. With 7 lists before and n = 3, the wait
        // is for call 11, the first one past the failures. The failures are set before the relist
        // is forced, so it runs into them.
        const int n = 1 + pick(3);
        const int before = calls->Lists();
        backend->Fail({.op = Op::kList, .times = n}, listErrors[kind]);
        write();
        forceRelist();
        calls->WaitLists(before + n + 1);
        what = "failed lists: " + listErrors[kind].Message();
        break;
      }
      case 4: {
        const int kind = pick(static_cast<int>(std::size(watchErrors)));
        // Up to six failures, which goes past the five watch errors in a row that make the cache
        // list again. Both ways of recovering, a new watch and a relist, can thus occur in this
        // step.
        const int n = 1 + pick(6);
        const int before = calls->Watches();
        backend->Fail({.op = Op::kWatch, .times = n}, watchErrors[kind]);
        write();
        backend->CloseWatches();
        calls->WaitWatches(before + n + 1);
        what = "failed watches: " + watchErrors[kind].Message();
        break;
      }
      case 5: {
        const int kind = pick(static_cast<int>(std::size(eventErrors)));
        // The write follows the error event at once, so it falls around the moment the cache gives
        // up the watch and must still arrive after the next one starts.
        backend->SendWatchEvent({.type = std::string(api::kWatchError), .error = eventErrors[kind]});
        write();
        what = "an error event: " + eventErrors[kind].Message();
        break;
      }
      case 6:
        write();
        backend->CloseWatches();
        write();
        what = "an early close";
        break;
      case 7:
        write();
        backend->SendBookmark();
        write();
        what = "a bookmark";
        break;
      case 8:
        write();
        forceRelist();
        write();
        what = "a compaction";
        break;
      case 9: {
        // A datastore that gives no list revision: only possible while the kind is empty.
        for (int i = 0; i < 30; ++i) {
          // Covers the full range of keys that write can choose. The kind must be empty here,
          // because a listed pair without a usable list revision makes the cache panic.
          backend->Erase(keyOf(i));
        }
        settle("emptying");
        const int before = calls->Lists();
        backend->ListRevision({.times = 2}, pick(2) == 0 ? "0" : "");
        forceRelist();
        // Two lists without a revision and a third with one. The write comes only after this wait,
        // so that none of the lists without a revision can contain a pair.
        calls->WaitLists(before + 3);
        write();
        what = "lists without a revision";
        break;
      }
    }
    if (!failedForLong && step == 60) {
      // Longer than the retry timeout: SyncFailed, and with deletions for everything held.
      failedForLong = true;
      const int before = calls->Lists();
      // Failed lists are repeated once a second, so 605 of them last longer than the 600 s
      // timeout. The wait for 606 more calls includes the list that succeeds afterwards.
      backend->Fail({.op = Op::kList, .times = 605}, listErrors[1]);
      forceRelist();
      calls->WaitLists(before + 606);
      what += ", then lists refused for longer than the retry timeout";
    }
    if (::testing::Test::HasFailure()) {
      std::string calls;
      for (const auto& call : backend->Log()) {
        calls += std::string(tests::backend::OpName(call.op)) + "@" + call.revision + " ";
      }
      FAIL() << "after " << what << " at step " << step << "; calls: " << calls;
    }
    settle(what);
    // Checked after every step, so a contradictory update is tied to the action that caused it
    // even when the final state comes out right.
    ASSERT_EQ(sink->Faults(), std::vector<std::string>{}) << "after " << what;
  }
  // The order matters: Stop sends the deletions into the buffer, the delivery thread must still be
  // running to bring them to the sink, and only then may the buffer be stopped and the thread
  // joined.
  syncer->Stop();
  sink->WaitUntil([](const testing::StateSink& s) { return s.HeldLocked().empty(); }, "the deletions of Stop");
  buffer->Stop();
  delivery.join();
  EXPECT_EQ(sink->Faults(), std::vector<std::string>{});
}

TEST(WatcherSyncerModel, ConsumerMatchesTheBackendThroughEveryFault) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunModel(seed);
    // A fatal check inside RunModel returns only from RunModel, so the loop has to look for it
    // itself before it starts the next seed.
    if (HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace
}  // namespace nerova::backend::watchersyncer

// The backend over a scripted etcd client: what a real cluster will not do on demand.
#include "lib/backend/etcdv3/client.h"

#include "lib/backend/etcdv3/watch_testing.h"
#include "lib/backend/etcdv3/watcher_internal.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/etcd/scripted_client_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

namespace nerova::backend::etcdv3 {
namespace {

namespace etcd = platform::etcd;
namespace log = platform::log;
using etcd::testing::ScriptedClient;
using etcd::testing::ScriptedWatch;
using namespace std::chrono_literals;

// Entry puts this in front of an id to form the stored key, and the watch test expects it as the
// requested key, so it has to match, final slash included, the prefix the backend derives from an
// empty IPAMHandleListOptions.
constexpr std::string_view kHandlePrefix = "/nerova/ipam/v2/handle/";
// The same handle that Handle() builds, in stored form. It must decode, because entries that do
// not pass their own value rely on it: a bad default would turn the expected "ADDED" and
// "MODIFIED" events into "ERROR" ones.
const std::string kHandleJson = R"({"block":{"10.0.0.0/26":1},"deleted":false})";

// Revision and time to live stay unset, so a test adds just the one it is about; the update
// without a revision depends on this.
model::KVPair Handle(std::string_view id) {
  model::IPAMHandle handle;
  handle.block = std::map<std::string, int64_t>{{"10.0.0.0/26", 1}};
  return {.key = model::IPAMHandleKey{.handleID = std::string(id)}, .value = model::Value::Make(std::move(handle))};
}

// The two revisions decide how the watcher reads a put: equal ones, as in ("new", 5, 5), give
// "ADDED", different ones, as in ("changed", 5, 6), give "MODIFIED". The version stays 1 either
// way and plays no part in that choice.
etcd::KeyValue Entry(std::string_view id, int64_t create, int64_t mod, std::string value = kHandleJson) {
  return {.key = std::string(kHandlePrefix) + std::string(id), .value = std::move(value), .createRevision = create,
          .modRevision = mod, .version = 1};
}

// Waits until cond holds; false after 20 s.
template <class Cond>
bool Eventually(Cond cond) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  // One last try after the deadline, so that a condition which came true during the final sleep
  // still counts.
  return cond();
}

using watchtesting::Closes;
using watchtesting::Next;

std::string IdOf(const std::optional<model::KVPair>& kv) {
  return kv ? kv->key.Get<model::IPAMHandleKey>()->handleID : "<none>";
}

class ScriptedBackend : public ::testing::Test {
 protected:
  ScriptedBackend() {
    auto scripted = std::make_unique<ScriptedClient>();
    // The raw pointer has to be taken before the move, which leaves scripted null.
    script_ = scripted.get();
    backend_ = std::make_unique<EtcdV3Client>(std::move(scripted));
  }

  // Not owned here: the client was handed to backend_, so this pointer is good only while backend_
  // lives. Tests queue answers through it before the call that consumes them and read the recorded
  // requests afterwards.
  ScriptedClient* script_;
  std::unique_ptr<EtcdV3Client> backend_;
  const Context ctx_ = Context::Background();
};

// A lease per write with a time to live, of its whole seconds; a refused grant fails the
// write as a datastore error; an empty revision fails an update after the grant, with
// nothing written.
TEST_F(ScriptedBackend, WritesWithATimeToLiveGrantALeaseOfWholeSeconds) {
  // 1500 ms asks for a lease of 1 second and 500 ms for one of 0, so the fraction is cut off;
  // rounding 1.5 to the nearest second would have asked for 2.
  for (const auto ttl : {1500ms, 500ms}) {
    // The granted 5 seconds differ from both requested times, so the check on created.ttl also
    // shows that the grant's answer does not replace the caller's value.
    script_->QueueLeaseGrant(etcd::LeaseGrantResponse{.id = 77, .ttl = 5});
    script_->QueueTxn(etcd::TxnResponse{.succeeded = true, .revision = 10, .responses = {etcd::PutResponse{}}});
    model::KVPair kv = Handle("ttl");
    kv.ttl = ttl;
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, backend_->Create(ctx_, kv));
    EXPECT_EQ(created.ttl, ttl) << "the pair's time to live is kept";
    // The put is the first operation of the transaction's success branch. Both accesses throw if
    // the branch is empty or starts with another kind of request, which fails the test.
    const auto put = std::get<etcd::PutRequest>(script_->TxnRequests().back().success.at(0));
    EXPECT_EQ(put.lease, 77);
  }
  EXPECT_EQ(script_->LeaseGrants(), (std::vector<int64_t>{1, 0}));

  // No transaction is queued for this write: the refused grant has to end it first, and the count
  // of 2 below is still that of the loop.
  script_->QueueLeaseGrant(Error::New("lease refused"));
  model::KVPair refused = Handle("ttl");
  refused.ttl = 3s;
  auto failed = backend_->Create(ctx_, refused);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(errors::As<errors::ErrorDatastoreError>(failed.error()), nullptr);
  EXPECT_EQ(script_->TxnRequests().size(), 2u) << "nothing written";

  script_->QueueLeaseGrant(etcd::LeaseGrantResponse{.id = 78});
  model::KVPair noRevision = Handle("ttl");
  noRevision.ttl = 3s;
  auto update = backend_->Update(ctx_, noRevision);
  ASSERT_FALSE(update.ok());
  EXPECT_NE(errors::As<errors::ErrorValidation>(update.error()), nullptr);
  // Two grants come from the loop, one is the refused request and one belongs to this update, so a
  // refused request is recorded as well.
  EXPECT_EQ(script_->LeaseGrants().size(), 4u) << "the lease was granted before the revision was read";
  EXPECT_EQ(script_->TxnRequests().size(), 2u) << "nothing written";
}

// A failed transaction, put or read is a datastore error; Delete's names the key.
TEST_F(ScriptedBackend, FailedCallsAreDatastoreErrors) {
  // One error value serves all the calls, so errors::Is can show that the cause survives inside
  // whatever the backend wraps around it.
  const Error down = Error::New("etcd is down");
  model::KVPair kv = Handle("h");
  // Each failure is queued just before the call that takes it. Create, Update and Delete use up a
  // transaction, Apply a put, and Get and List a range.
  script_->QueueTxn(down);
  auto created = backend_->Create(ctx_, kv);
  script_->QueueTxn(down);
  // Without a revision the update would fail validation and never reach the queued transaction.
  kv.revision = "3";
  auto updated = backend_->Update(ctx_, kv);
  script_->QueuePut(down);
  auto applied = backend_->Apply(ctx_, kv);
  script_->QueueTxn(down);
  auto deleted = backend_->Delete(ctx_, kv.key, "");
  script_->QueueRange(down);
  auto got = backend_->Get(ctx_, kv.key, "");
  script_->QueueRange(down);
  auto listed = backend_->List(ctx_, model::IPAMHandleListOptions{}, "");
  for (const Error* err : {&created.error(), &updated.error(), &applied.error(), &deleted.error(), &got.error()}) {
    const auto* datastore = errors::As<errors::ErrorDatastoreError>(*err);
    ASSERT_NE(datastore, nullptr) << *err;
    EXPECT_TRUE(errors::Is(*err, down));
  }
  // For the list just the cause is checked, not the kind of error around it.
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(errors::Is(listed.error(), down));
  EXPECT_EQ(errors::As<errors::ErrorDatastoreError>(deleted.error())->Identifier().String(), kv.key.String());
  EXPECT_FALSE(errors::As<errors::ErrorDatastoreError>(created.error())->Identifier().HasValue());
}

// A revision text is read before anything starts: "12" follows the changes from 13 without
// listing; a text that is not a number, and the largest revision, fail at once.
TEST_F(ScriptedBackend, WatchStartsAfterTheGivenRevision) {
  // The watch has to be announced before the backend opens it, because the client refuses one that
  // the script does not expect.
  std::shared_ptr<ScriptedWatch> stream = script_->ExpectWatch();
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              backend_->Watch(ctx_, model::IPAMHandleListOptions{}, {.revision = "12"}));
  // The watch's own task sends the request, possibly after Watch has returned, so the test polls
  // for it here instead of reading it at once.
  ASSERT_TRUE(Eventually([&] { return stream->Request().has_value(); }));
  // An etcd watch includes its start revision, so starting at 12 would deliver again the change
  // the caller already has.
  EXPECT_EQ(stream->Request()->startRevision, 13);
  EXPECT_EQ(stream->Request()->key, kHandlePrefix);
  EXPECT_TRUE(stream->Request()->prefix);
  EXPECT_TRUE(stream->Request()->prevKv);
  EXPECT_TRUE(script_->RangeRequests().empty()) << "no initial list";
  // Destroying the watch cancels its context and joins its task, so the first task is gone before
  // the script is set up for the second watch.
  watch.reset();

  // The list's revision (40) and the entry's last write (6) differ on purpose: the pair must carry
  // 6, while the watch must go on from 40 + 1 = 41.
  script_->QueueRange(etcd::RangeResponse{.revision = 40, .kvs = {Entry("a", 5, 6)}});
  stream = script_->ExpectWatch();
  // "0" parses to the value the watch task takes as having no start revision, so this watch lists
  // first.
  NEROVA_ASSERT_OK_AND_ASSIGN(watch, backend_->Watch(ctx_, model::IPAMHandleListOptions{}, {.revision = "0"}));
  auto added = Next(*watch);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->type, api::kWatchAdded);
  EXPECT_EQ(IdOf(added->newPair), "a");
  EXPECT_EQ(added->newPair->revision, "6");
  ASSERT_TRUE(Eventually([&] { return stream->Request().has_value(); }));
  EXPECT_EQ(stream->Request()->startRevision, 41) << "after the list's revision";

  // Nothing is scripted for these last two calls, as both must fail in Watch itself, before a task
  // exists to list or to open a stream.
  auto bad = backend_->Watch(ctx_, model::IPAMHandleListOptions{}, {.revision = "12a"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(errors::As<stdx::gofmt::NumError>(bad.error()), nullptr) << "the parser's own error";
  // This is the largest int64_t, so the start revision after it would overflow.
  EXPECT_FALSE(backend_->Watch(ctx_, model::IPAMHandleListOptions{}, {.revision = "9223372036854775807"}).ok());
}

// Each etcd event becomes one backend event, or none for a key outside the list; a missing
// previous entry leaves a modification without Old but fails a deletion; an undecodable value
// is one error event and the watch goes on; a stream error ends it with one error event.
// Bookmarks are never sent, even when allowed.
TEST_F(ScriptedBackend, WatchEventsFollowTheEtcdEvents) {
  std::shared_ptr<ScriptedWatch> stream = script_->ExpectWatch();
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              backend_->Watch(ctx_, model::IPAMHandleListOptions{},
                                              {.revision = "4", .allowWatchBookmarks = true}));
  using Type = etcd::Event::Type;
  // Eight events go in and seven come out: "a/b" has one path part too many for a handle key and
  // is dropped without an event. The rest keep their order, which the table below relies on.
  stream->Send(etcd::WatchResponse{
      .revision = 20,
      .events = {
          {.type = Type::kPut, .kv = Entry("new", 5, 5)},
          {.type = Type::kPut, .kv = Entry("changed", 5, 6), .prevKv = Entry("changed", 5, 5)},
          {.type = Type::kPut, .kv = Entry("no-previous", 5, 7)},
          {.type = Type::kPut, .kv = Entry("a/b", 8, 8)},
          {.type = Type::kDelete, .kv = {.key = std::string(kHandlePrefix) + "gone", .modRevision = 9},
           .prevKv = Entry("gone", 3, 4)},
          {.type = Type::kDelete, .kv = {.key = std::string(kHandlePrefix) + "unknown", .modRevision = 10}},
          {.type = Type::kPut, .kv = Entry("garbled", 11, 11, "{garbled")},
          {.type = Type::kPut, .kv = Entry("after", 12, 12)},
      }});
  struct Expected {
    std::string_view type;
    std::string oldId;
    std::string newId;
  };
  // The two errors in a row are the deletion of "unknown", which has no previous entry, and the
  // put of "garbled", whose value does not decode. "after" shows that the watch outlives both.
  const Expected expected[] = {
      {api::kWatchAdded, "<none>", "new"},           {api::kWatchModified, "changed", "changed"},
      {api::kWatchModified, "<none>", "no-previous"}, {api::kWatchDeleted, "gone", "<none>"},
      {api::kWatchError, "<none>", "<none>"},        {api::kWatchError, "<none>", "<none>"},
      {api::kWatchAdded, "<none>", "after"},
  };
  // Kept past the loop so that revisions and errors can be checked by position in the table.
  std::vector<api::WatchEvent> events;
  for (const Expected& want : expected) {
    auto event = Next(*watch);
    ASSERT_TRUE(event);
    SCOPED_TRACE(event->String());
    EXPECT_EQ(event->type, want.type);
    EXPECT_EQ(IdOf(event->oldPair), want.oldId);
    EXPECT_EQ(IdOf(event->newPair), want.newId);
    events.push_back(std::move(*event));
  }
  EXPECT_EQ(events[1].oldPair->revision, "5");
  EXPECT_EQ(events[1].newPair->revision, "6");
  // The last write of "gone" was at 4 and its deletion at 9. A watch resumed from 4 would replay
  // the deletion; one resumed from 9 starts at 10.
  EXPECT_EQ(events[3].oldPair->revision, "9") << "the deletion's revision, not the entry's last write";
  ASSERT_TRUE(events[4].error);
  EXPECT_TRUE(errors::Is(*events[4].error, MissingEntryError()));
  ASSERT_TRUE(events[5].error);
  EXPECT_NE(errors::As<errors::ErrorParsingDatastoreEntry>(*events[5].error), nullptr);

  // Unlike a failed conversion, an error on the response itself makes the task leave its loop, so
  // the queue closes right after this event.
  stream->Send(etcd::WatchResponse{.error = Error::Make<etcd::CompactedError>(3)});
  auto ended = Next(*watch);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->type, api::kWatchError);
  EXPECT_NE(errors::As<etcd::CompactedError>(*ended->error), nullptr);
  EXPECT_TRUE(Closes(*watch));
  // The task closes the queue first and raises the flag afterwards, so a reader can see the closed
  // queue a moment too early; hence the polling.
  EXPECT_TRUE(Eventually([&] { return watch->HasTerminated(); })) << "set once the queue is closed";
}

// A stream that closes ends the watch without an error event.
TEST_F(ScriptedBackend, AClosedStreamClosesTheQueue) {
  // Set up before the watch starts, so that it is in place when the task logs.
  tests::LogCapture logs;
  std::shared_ptr<ScriptedWatch> stream = script_->ExpectWatch();
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              backend_->Watch(ctx_, model::IPAMHandleListOptions{}, {.revision = "4"}));
  stream->Close();
  // Closes receives just once, so an error event ahead of the closing would make it false; that is
  // how the test shows there was none.
  EXPECT_TRUE(Closes(*watch));
  // No polling is needed: the task writes this warning before it closes the queue.
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "etcdv3 watch channel closed"));
}

// A failing initial list, or a watch the client cannot open, gives one error event, then
// the closed queue.
TEST_F(ScriptedBackend, AFailedStartIsOneErrorEvent) {
  tests::LogCapture logs;
  script_->QueueRange(Error::New("range refused"));
  // Without a revision the task starts with the list and meets the queued failure there.
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch, backend_->Watch(ctx_, model::IPAMHandleListOptions{}, {}));
  auto event = Next(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchError);
  EXPECT_NE(errors::As<errors::ErrorDatastoreError>(*event->error), nullptr);
  EXPECT_TRUE(Closes(*watch));
  // The task logs the failure before it sends the event, so the line is there once the event has
  // been received.
  EXPECT_FALSE(logs.LinesAt(log::Level::kError).empty()) << "failed to list current with latest state";

  // The revision skips the list, so the first call to reach the client is the watch itself, for
  // which there was no ExpectWatch.
  NEROVA_ASSERT_OK_AND_ASSIGN(watch, backend_->Watch(ctx_, model::IPAMHandleListOptions{}, {.revision = "3"}));
  event = Next(*watch);
  ASSERT_TRUE(event) << "no watch was expected by the script: the client refuses it";
  EXPECT_EQ(event->type, api::kWatchError);
  EXPECT_TRUE(Closes(*watch));
}

// Stop while the task waits for room: the queue closes with the queued events still there,
// and the watch reports its end only then; the wait was logged.
TEST_F(ScriptedBackend, StopWhileTheQueueIsFull) {
  tests::LogCapture logs;
  std::shared_ptr<ScriptedWatch> stream = script_->ExpectWatch();
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              backend_->Watch(ctx_, model::IPAMHandleListOptions{}, {.revision = "1"}));
  etcd::WatchResponse many{.revision = 500};
  // 150 events are more than the queue's 100 places, so with nobody reading the task fills it and
  // blocks on the 101st.
  for (int i = 0; i < 150; ++i) {
    many.events.push_back({.type = etcd::Event::Type::kPut, .kv = Entry("h" + std::to_string(i), 10 + i, 10 + i)});
  }
  stream->Send(std::move(many));
  // This handle refers to the watch's own queue, so the test can look at its length without taking
  // events out.
  const Channel<api::WatchEvent> queue = watch->ResultChan();
  // Both conditions matter: a full queue alone could be seen before the task has begun to wait,
  // and Stop would then not be tested against a blocked send.
  ASSERT_TRUE(Eventually([&] { return queue.Len() == internal::kWatchQueueSize && queue.WaitingForTest() == 1; }));
  EXPECT_FALSE(watch->HasTerminated());
  // Ending the context makes the blocked send give up and return false; the task then leaves its
  // loop and closes the queue.
  watch->Stop();
  ASSERT_TRUE(Eventually([&] { return watch->HasTerminated(); }));
  size_t drained = 0;
  // Recv has no time limit here, and the loop ends because a closed queue still hands out what it
  // holds and then returns nothing. The event that was waiting for room is lost, so exactly one
  // queue's worth comes out.
  while (queue.Recv()) {
    ++drained;
  }
  EXPECT_EQ(drained, internal::kWatchQueueSize);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Watch events backing up: 100 events"));
}

// A backend whose List is given by the test, for the watch task's initial list.
class ListOnly final : public api::Client {
 public:
  // The function receives the watch's context, which lets a test block in the list until the watch
  // is stopped.
  explicit ListOnly(std::function<Result<model::KVPairList>(const Context&)> list) : list_(std::move(list)) {}
  Result<model::KVPair> Apply(const Context&, model::KVPair&) override { return Unused(); }
  Result<void> Clean() override { return Unused(); }
  Result<void> Close() override { return Ok(); }
  Result<model::KVPair> Create(const Context&, model::KVPair&) override { return Unused(); }
  Result<model::KVPair> Delete(const Context&, const model::Key&, std::string_view) override { return Unused(); }
  Result<model::KVPair> DeleteKVP(const Context&, model::KVPair&) override { return Unused(); }
  Result<void> EnsureInitialized() override { return Ok(); }
  Result<model::KVPair> Get(const Context&, const model::Key&, std::string_view) override { return Unused(); }
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface&, std::string_view) override {
    return list_(ctx);
  }
  Result<model::KVPair> Update(const Context&, model::KVPair&) override { return Unused(); }
  Result<api::WatchPtr> Watch(const Context&, const model::ListInterface&, const api::WatchOptions&) override {
    return Unused();
  }

 private:
  // A call the watch task should not make comes back as an ordinary error, which would surface as
  // a failed expectation.
  static Error Unused() { return Error::New("not used by the watch"); }
  std::function<Result<model::KVPairList>(const Context&)> list_;
};

// The initial list: a revision that is not a number is one error event, and so is a failure
// that merely wraps a cancellation; a list cut short by Stop ends the watch, and nothing is
// queued under the ended context.
TEST(WatchInitialList, FailuresAndStops) {
  // No watch is announced on this client, since in these cases the task must end at the list. It
  // is declared ahead of the watches because their tasks hold a reference to it.
  ScriptedClient etcdClient;
  const Context ctx = Context::Background();
  struct Row {
    std::string_view name;
    Result<model::KVPairList> listed;
    bool (*check)(const Error&);
  };
  const Row rows[] = {
      {"revision not a number", model::KVPairList{.revision = "abc"},
       [](const Error& err) { return errors::As<stdx::gofmt::NumError>(err) != nullptr; }},
      {"a wrapped cancellation", Error::Wrap(stdx::context::Canceled(), "listing"),
       [](const Error& err) { return errors::Is(err, stdx::context::Canceled()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The task keeps a reference to the backend, so it is declared before the watch: the watch is
    // destroyed first, and that joins the task.
    ListOnly backend([&](const Context&) { return row.listed; });
    // A start revision of 0 is what makes the task list first.
    api::WatchPtr watch = internal::StartWatcher(ctx, backend, etcdClient, model::IPAMHandleListOptions{}, 0);
    auto event = Next(*watch);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, api::kWatchError);
    EXPECT_TRUE(row.check(*event->error)) << *event->error;
    EXPECT_TRUE(Closes(*watch));
  }

  ListOnly backend([](const Context& listCtx) -> Result<model::KVPairList> {
    // The list returns only once Stop has ended the context, and its wrapped error is not taken
    // for the watch's own cancellation. The task therefore does try to send an error event, and
    // the send under the ended context refuses it.
    listCtx.Wait();
    return Error::Wrap(*listCtx.Err(), "listing");
  });
  api::WatchPtr watch = internal::StartWatcher(ctx, backend, etcdClient, model::IPAMHandleListOptions{}, 0);
  watch->Stop();
  // True only if the very first receive finds the queue closed, so a queued error event would fail
  // here.
  EXPECT_TRUE(Closes(*watch));
  EXPECT_TRUE(Eventually([&] { return watch->HasTerminated(); }));
}

}  // namespace
}  // namespace nerova::backend::etcdv3

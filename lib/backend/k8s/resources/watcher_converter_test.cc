/*
 * Runs the watcher converter against a test API server and checks the events, the log lines and
 * the end of the task. Pools are seeded on the server, travel through a real watch into the
 * converter with ToPair as the conversion, and are read from the result queue. The parameterised
 * tests run over an in-process transport and over HTTP; the others use the in-process one. Since
 * the task runs on its own thread, the tests wait with bounds for what it does and then check the
 * order in which it ends.
 */
#include "lib/backend/k8s/resources/watcher_converter.h"

#include "api/ippool.h"
#include "lib/backend/k8s/resources/list_watch_testing.h"
#include "lib/backend/model/resource.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/curl_transport.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/client/status_error.h"
#include "platform/log/faulty_writer.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace nerova::backend::k8s::resources {
namespace {

using namespace std::chrono_literals;
namespace client = platform::k8s::client;
namespace log = platform::log;
namespace v3 = ::nerova::api;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;

using listwatchtesting::kMarker;
using listwatchtesting::kPools;

// Each pool carries kMarker in an annotation, so a log line that printed an object's content would
// contain it.
Json Pool(std::string_view name, std::string_view cidr = "10.0.0.0/24") {
  return {{"apiVersion", "crd.nerova.dev/v1"},
          {"kind", "IPPool"},
          {"metadata", {{"name", name}, {"annotations", {{"note", kMarker}}}}},
          {"spec", {{"cidr", cidr}}}};
}

// Pools named "skip-..." give no pair, "bad-..." fail to convert.
Result<std::optional<model::KVPair>> ToPair(v3::IPPool&& pool) {
  // No pair is a normal result and gives no event, while the error below becomes an "ERROR" event;
  // the name alone decides which path a seeded pool takes.
  if (pool.metadata.name.starts_with("skip-")) {
    return std::nullopt;
  }
  if (pool.metadata.name.starts_with("bad-")) {
    return Error::New("cannot convert " + pool.metadata.name);
  }
  // The key and revision are copied before the pool is moved into the value, as its metadata may
  // not be read after that.
  model::KVPair pair{.key = model::ResourceKey{.name = pool.metadata.name, .kind = "IPPool"},
                     .revision = pool.metadata.resourceVersion};
  pair.value = model::Value::Make(std::move(pool));
  return pair;
}

// Waits for cond, failing the test after a generous bound instead of hanging.
template <class Cond>
bool Eventually(Cond cond) {
  // The steady clock keeps the bound right when the system time is changed during a run.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Linux lists one directory per thread of the process there, so the number of entries is the
// number of live threads.
size_t ThreadCount() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Runs over the in-process face (false) and over HTTP through curl (true).
class WatcherConverterFaces : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The server owns this transport, so the shared pointer gets a deleter that does nothing.
    std::shared_ptr<client::Transport> transport(&server_.InProcess(), [](client::Transport*) {});
    if (GetParam()) {
      NEROVA_ASSERT_OK_AND_ASSIGN(auto url, server_.StartHttp());
      platform::k8s::rest::RestConfig config;
      config.host = url;
      NEROVA_ASSERT_OK_AND_ASSIGN(auto curl, client::CurlTransport::New(config));
      transport = curl;
    }
    rest_ = std::make_unique<client::RestClient>(
        transport, client::RestClientConfig{.apiPath = "/apis", .group = "crd.nerova.dev", .version = "v1"});
    // The tests look for debug lines, which would not be written at the info level that TearDown
    // sets.
    log::StandardLogger().SetLevel(log::Level::kDebug);
  }
  void TearDown() override { log::StandardLogger().SetLevel(log::Level::kInfo); }

  // A converter over a new watch of the pools from the current revision.
  api::WatchPtr Open(const Context& ctx) {
    // Starting at the server's current revision keeps earlier objects out of the stream, so the
    // first event a test sees is its own. Bookmarks have to be asked for.
    auto watch =
        rest_->Watch(ctx, {.resource = "IPPools"},
                     {.resourceVersion = std::to_string(server_.ResourceVersion()), .allowWatchBookmarks = true});
    // A failed assertion cannot return a value from here, so the failure is recorded and null
    // returned; the tests check for null before using the watch.
    if (!watch) {
      ADD_FAILURE() << watch.error();
      return nullptr;
    }
    return NewK8sWatcherConverter<v3::IPPool>(ctx, "IPPool (custom)", ToPair, std::move(*watch));
  }

  // The next event, or a failure after a bound.
  static std::optional<api::WatchEvent> Next(const api::WatchInterface& watch) {
    // The bound turns a missing event into a failed test where a plain receive would hang.
    auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), 30s);
    auto event = watch.ResultChan().Recv(ctx);
    if (!event) {
      ADD_FAILURE() << "no event";
    }
    return event;
  }

  // Declared before rest_ and so destroyed after it, since the client's transport may point into
  // the server.
  ApiServer server_{{.customGroups = tests::k8s_apiserver::CustomGroups::kCrdGroupOnly}};
  std::unique_ptr<client::RestClient> rest_;
};

INSTANTIATE_TEST_SUITE_P(Faces, WatcherConverterFaces, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http" : "InProcess"; });

// Each kind of Kubernetes event gives its backend event; conversion errors, error events and
// unknown types are passed on and the watch goes on; a conversion without a pair gives no
// event; a server close ends the stream. No log line shows an object's content.
TEST_P(WatcherConverterFaces, EventTable) {
  // Lives for the whole test, so the checks at the end see the lines of all the events before
  // them.
  log::LogCapture capture;
  api::WatchPtr watch = Open(Context::Background());
  ASSERT_NE(watch, nullptr);

  ASSERT_OK(server_.Seed(kPools, Pool("p1")));
  auto added = Next(*watch);
  ASSERT_TRUE(added);
  // The revision is asked from the server after seeding, so it matches as long as nothing else is
  // written in between.
  EXPECT_EQ(added->String(), fmt::format("Added:IPPool(p1)@{}", server_.ResourceVersion()));
  ASSERT_NE(added->newPair->value.Get<v3::IPPool>(), nullptr);
  EXPECT_EQ(added->newPair->value.Get<v3::IPPool>()->spec.cidr, "10.0.0.0/24");

  // Seeding a name that exists changes the object, which gives MODIFIED in place of ADDED.
  ASSERT_OK(server_.Seed(kPools, Pool("p1", "10.1.0.0/24")));
  auto modified = Next(*watch);
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->String(), fmt::format("Modified:IPPool(p1)@{}", server_.ResourceVersion()));
  EXPECT_FALSE(modified->oldPair) << "a Kubernetes watch has no old value";

  server_.SendBookmark(kPools);
  auto bookmark = Next(*watch);
  ASSERT_TRUE(bookmark);
  EXPECT_EQ(bookmark->String(), fmt::format("Bookmark:{}", server_.ResourceVersion()));
  // The pair of a bookmark is there for its revision alone, so code that handles pairs has to
  // check the type before using the key or value.
  EXPECT_FALSE(bookmark->newPair->key.HasKey());
  EXPECT_FALSE(bookmark->newPair->value.HasValue());

  server_.InjectWatchError(kPools, {.code = 500, .reason = "InternalError", .message = "store is down"});
  auto injected = Next(*watch);
  ASSERT_TRUE(injected && injected->error);
  EXPECT_EQ(injected->type, "ERROR");
  // The status code is still readable from the error after it has passed through the converter, so
  // a consumer can act on it.
  EXPECT_EQ(client::CodeOf(*injected->error), 500);
  EXPECT_EQ(injected->error->Message(), "store is down");

  // The object is a valid pool and only the event type is unknown, so the error comes from the
  // type alone.
  server_.InjectWatchEvent(kPools, "SYNCED", Pool("p9"));
  auto unknown = Next(*watch);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->String(), "Error:unhandled Kubernetes watcher event type: SYNCED");

  ASSERT_OK(server_.Seed(kPools, Pool("bad-1")));
  auto failed = Next(*watch);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->String(), "Error:cannot convert bad-1");

  // Absence is shown by order: skip-1 is seeded before p2, so if it had given an event, that one
  // would be received here first.
  ASSERT_OK(server_.Seed(kPools, Pool("skip-1")));
  ASSERT_OK(server_.Seed(kPools, Pool("p2")));
  auto afterNoOp = Next(*watch);
  ASSERT_TRUE(afterNoOp);
  EXPECT_EQ(afterNoOp->String(), fmt::format("Added:IPPool(p2)@{}", server_.ResourceVersion()))
      << "the pool without a pair gave no event, and conversion goes on after an error";

  // A bookmark without a revision gives no event, so the watch's resume point stays.
  server_.InjectWatchEvent(kPools, "BOOKMARK",
                           Json{{"apiVersion", "crd.nerova.dev/v1"}, {"kind", "IPPool"}, {"metadata", Json::object()}});
  // The same ordering check: the unstamped bookmark was sent first, yet the next event is this one
  // with a revision.
  server_.SendBookmark(kPools);
  auto afterUnstamped = Next(*watch);
  ASSERT_TRUE(afterUnstamped);
  EXPECT_EQ(afterUnstamped->String(), fmt::format("Bookmark:{}", server_.ResourceVersion()));
  EXPECT_NE(capture.Lines().find("level=debug msg=\"Bookmark without a resource version ignored\""), std::string::npos)
      << capture.Lines();

  // The event type is a known one, but the object is a Status, so it must not reach ToPair as an
  // empty pool.
  server_.InjectWatchEvent(kPools, "ADDED", tests::k8s_apiserver::StatusJson(500, "InternalError", "not a pool"));
  auto otherKind = Next(*watch);
  ASSERT_TRUE(otherKind);
  EXPECT_EQ(otherKind->String(), "Error:unexpected object type Status");

  // The removed pool comes as oldPair and newPair stays unset, the reverse of an added one.
  ASSERT_TRUE(server_.Remove(kPools, "", "p1"));
  auto deleted = Next(*watch);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->type, "DELETED");
  ASSERT_TRUE(deleted->oldPair);
  EXPECT_EQ(deleted->oldPair->key.String(), "IPPool(p1)");
  EXPECT_FALSE(deleted->newPair);

  server_.CloseWatches(kPools);
  // The context here has no end, so kClosed can come only from the queue being closed.
  auto closed = watch->ResultChan().RecvWithStatus(Context::Background());
  EXPECT_EQ(closed.status, stdx::chans::Status::kClosed);
  // The task closes the queue first and reports its end after that, so a single check right after
  // the close could still see false.
  EXPECT_TRUE(Eventually([&] { return watch->HasTerminated(); }));

  const std::string lines = capture.Lines();
  EXPECT_NE(lines.find("Watcher channel closed by remote"), std::string::npos) << lines;
  EXPECT_NE(lines.find("resource=\"IPPool (custom)\""), std::string::npos);
  // This finds the first such line, which is the one for skip-1; the bookmark without a revision
  // gave no event either and logged a later one.
  const size_t noOp = lines.find("Event converted to a no-op");
  ASSERT_NE(noOp, std::string::npos) << lines;
  // The line is cut out from the message to its end, so the type and name have to stand in this
  // line and not merely somewhere in the log.
  const std::string noOpLine = lines.substr(noOp, lines.find('\n', noOp) - noOp);
  EXPECT_NE(noOpLine.find("Type:ADDED"), std::string::npos) << noOpLine;
  EXPECT_NE(noOpLine.find("Name:skip-1"), std::string::npos) << noOpLine;
  EXPECT_NE(lines.find("Error converting Kubernetes resource to Nerova resource"), std::string::npos);
  // The marker was in each seeded pool, including the one that failed to convert, and the address
  // was in the modified p1.
  EXPECT_EQ(lines.find(kMarker), std::string::npos) << "no object content in the log";
  EXPECT_EQ(lines.find("10.1.0.0/24"), std::string::npos) << "no object content in the log";
}

// Stop while the task waits for room in a full queue ends it: the queue keeps what was sent,
// then closes, and only then does HasTerminated turn true. Ending the caller's context does
// the same for a task waiting for events.
TEST_P(WatcherConverterFaces, StopAndCancelEndTheTask) {
  log::LogCapture capture;
  api::WatchPtr watch = Open(Context::Background());
  ASSERT_NE(watch, nullptr);
  // 150 is more than the queue's 100 places plus the one event the task holds, so the task is sure
  // to block.
  for (int i = 0; i < 150; ++i) {
    ASSERT_OK(server_.Seed(kPools, Pool(fmt::format("p{}", i))));
  }
  Channel<api::WatchEvent> events = watch->ResultChan();
  // Both conditions are needed: a full queue alone would also be seen just before the task starts
  // to wait, and Stop would then not meet it inside a send.
  ASSERT_TRUE(Eventually([&] { return events.Len() == kWatchEventQueueSize && events.WaitingForTest() == 1; }))
      << "the task waits to send its 101st event";
  EXPECT_FALSE(watch->HasTerminated());
  watch->Stop();
  size_t received = 0;
  // Closing does not discard what is queued, so the loop gets the 100 stored events and ends at
  // the close. The 101st, which was waiting, is dropped.
  while (events.Recv()) {
    ++received;
  }
  EXPECT_EQ(received, kWatchEventQueueSize);
  EXPECT_TRUE(Eventually([&] { return watch->HasTerminated(); }));
  // A repeated Stop after the task has ended has to do nothing.
  watch->Stop();
  EXPECT_NE(capture.Lines().find("Process watcher done event during watch event in kdd client"), std::string::npos);

  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  api::WatchPtr second = Open(ctx);
  ASSERT_NE(second, nullptr);
  // Only the caller's context is cancelled and Stop is not called, so this shows that the
  // converter's own context follows it.
  cancel();
  EXPECT_EQ(second->ResultChan().RecvWithStatus(Context::Background()).status, stdx::chans::Status::kClosed);
  EXPECT_TRUE(Eventually([&] { return second->HasTerminated(); }));
  // This text differs from the one checked above, which has "during watch event" in it, so the
  // first watch cannot have produced it.
  EXPECT_NE(capture.Lines().find("Process watcher done event in kdd client"), std::string::npos);
}

// Stop returns without waiting for the task: here the task is held inside a conversion, and
// it ends, closing the queue, only once let go.
TEST(WatcherConverter, StopDoesNotWait) {
  ApiServer server({.customGroups = tests::k8s_apiserver::CustomGroups::kCrdGroupOnly});
  client::RestClient rest(std::shared_ptr<client::Transport>(&server.InProcess(), [](client::Transport*) {}),
                          {.apiPath = "/apis", .group = "crd.nerova.dev", .version = "v1"});
  NEROVA_ASSERT_OK_AND_ASSIGN(auto k8sWatch, rest.Watch(Context::Background(), {.resource = "IPPools"}, {}));
  // Set from within the conversion, and a promise can be set only once, so this test may seed a
  // single pool.
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied along with the lambda, which a plain one cannot.
  std::shared_future<void> released = release.get_future().share();
  api::WatchPtr watch = NewK8sWatcherConverter<v3::IPPool>(
      Context::Background(), "IPPool (custom)",
      [&entered, released](v3::IPPool&& pool) -> Result<std::optional<model::KVPair>> {
        entered.set_value();
        released.wait();
        return ToPair(std::move(pool));
      },
      std::move(k8sWatch));
  ASSERT_OK(server.Seed(kPools, Pool("p1")));
  // Without this wait, Stop could end the task before it takes the event, and the test would not
  // show what it is for.
  entered.get_future().wait();
  watch->Stop();
  EXPECT_FALSE(watch->HasTerminated()) << "the task is still inside the conversion";
  // Nothing has been sent, and the queue is still open because the task cannot reach its end.
  EXPECT_FALSE(watch->ResultChan().TryRecv());
  release.set_value();
  // The conversion returns a pair, yet the queue closes without it although it has room: the
  // context is already cancelled when the task tries to send.
  EXPECT_EQ(watch->ResultChan().RecvWithStatus(Context::Background()).status, stdx::chans::Status::kClosed);
  EXPECT_TRUE(Eventually([&] { return watch->HasTerminated(); }));
}

// Opening and stopping watches leaves no thread behind.
TEST(WatcherConverter, OpenStopCyclesLeaveNoThread) {
  ApiServer server({.customGroups = tests::k8s_apiserver::CustomGroups::kCrdGroupOnly});
  client::RestClient rest(std::shared_ptr<client::Transport>(&server.InProcess(), [](client::Transport*) {}),
                          {.apiPath = "/apis", .group = "crd.nerova.dev", .version = "v1"});
  const Context ctx = Context::Background();
  // The handle is destroyed when the lambda returns, which joins the thread; the flag decides
  // whether Stop was called before that, so both ways of ending are covered.
  auto cycle = [&](bool stop) {
    NEROVA_ASSERT_OK_AND_ASSIGN(auto k8sWatch, rest.Watch(ctx, {.resource = "IPPools"}, {}));
    api::WatchPtr watch = NewK8sWatcherConverter<v3::IPPool>(ctx, "IPPool (custom)", ToPair, std::move(k8sWatch));
    if (stop) {
      watch->Stop();
    }
  };
  // Taken after the server is set up, so threads it may have started are in the count.
  const size_t before = ThreadCount();
  for (int i = 0; i < 1000; ++i) {
    cycle(i % 2 == 0);  // half stopped first, half only dropped
  }
  // A joined thread may linger in /proc for a moment; one left running never goes.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; }))
      << ThreadCount() << " threads, " << before << " before";
  // The thread count would not show a watch left open on the server, so that is checked apart.
  EXPECT_TRUE(Eventually([&] { return server.OpenWatches(kPools) == 0; }));
}

}  // namespace
}  // namespace nerova::backend::k8s::resources

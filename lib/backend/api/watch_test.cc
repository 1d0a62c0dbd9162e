/*
 * Checks the text a WatchEvent prints for its types and the way a FakeWatcher ends. The first test
 * is a table of events and expected texts, run through both String() and the formatter. The second
 * blocks a real receiver thread on the watcher's queue, then stops the watcher from eight threads
 * at once and once more afterwards, so that a second close or a missed wake-up would show.
 */
#include "lib/backend/api/watch.h"

#include "lib/backend/api/client.h"
#include "lib/backend/model/resource.h"
#include "lib/std/gofmt/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::backend::api {
namespace {

using namespace std::chrono_literals;

// The value is a std::string, which the generic form shows as the type name "string", not as the
// text "stored". uid and ttl stay unset and print there as <nil> and 0s.
model::KVPair Pair(std::string name, std::string revision) {
  return {.key = model::ResourceKey{.name = std::move(name), .kind = "IPPool"},
          .value = model::Value::Make(std::string("stored")),
          .revision = std::move(revision)};
}

// Each type prints its own short form when it carries the pair it should, and the generic
// form otherwise; an ERROR event always prints its error.
TEST(WatchEvent, TextForms) {
  const Error cause = Error::New("watch expired");
  // With uid and ttl set, the generic form shows u-1 and 1m30s (90 seconds) instead of <nil> and
  // 0s.
  model::KVPair withUID = Pair("p3", "9");
  withUID.uid = "u-1";
  withUID.ttl = 90s;
  struct Row {
    std::string_view name;
    WatchEvent event;
    std::string text;
  };
  // ADDED, MODIFIED and BOOKMARK print from newPair, DELETED from oldPair; the "without" rows
  // leave out just that pair. In the last row the pair is present but empty, so the double space
  // before its second-last field is the empty revision.
  const Row rows[] = {
      {"added", {.type = "ADDED", .newPair = Pair("p1", "12")}, "Added:IPPool(p1)@12"},
      {"modified",
       {.type = "MODIFIED", .oldPair = Pair("p1", "12"), .newPair = Pair("p1", "13")},
       "Modified:IPPool(p1)@13"},
      {"deleted", {.type = "DELETED", .oldPair = Pair("p2", "14")}, "Deleted:IPPool(p2)@14"},
      {"bookmark", {.type = "BOOKMARK", .newPair = model::KVPair{.revision = "15"}}, "Bookmark:15"},
      {"error", {.type = "ERROR", .error = cause}, "Error:watch expired"},
      {"error without error", {.type = "ERROR"}, "Error:<nil>"},
      {"error with pairs", {.type = "ERROR", .newPair = Pair("p1", "1"), .error = cause}, "Error:watch expired"},
      {"deleted without old",
       {.type = "DELETED", .newPair = Pair("p2", "14")},
       "WatchEvent{Type: DELETED, Old: <nil>, New: &{IPPool(p2) string 14 <nil> 0s}, Error: <nil>}"},
      {"added without new",
       {.type = "ADDED", .oldPair = withUID},
       "WatchEvent{Type: ADDED, Old: &{IPPool(p3) string 9 u-1 1m30s}, New: <nil>, Error: <nil>}"},
      {"modified without new",
       {.type = "MODIFIED"},
       "WatchEvent{Type: MODIFIED, Old: <nil>, New: <nil>, Error: <nil>}"},
      {"bookmark without new",
       {.type = "BOOKMARK", .error = cause},
       "WatchEvent{Type: BOOKMARK, Old: <nil>, New: <nil>, Error: watch expired}"},
      {"other type",
       {.type = "SYNCED", .newPair = model::KVPair{}},
       "WatchEvent{Type: SYNCED, Old: <nil>, New: &{<nil> <nil>  <nil> 0s}, Error: <nil>}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.event.String(), row.text);
    EXPECT_EQ(stdx::gofmt::Sprintf("%v|%s", row.event, row.event), row.text + "|" + row.text);
  }
}

// Stop closes the queue once, from any number of calls and threads; a receiver blocked
// before it is released by it; HasTerminated never turns true.
TEST(FakeWatcher, StopClosesTheQueueOnce) {
  std::unique_ptr<FakeWatcher> watcher = NewFake();
  Channel<WatchEvent> events = watcher->ResultChan();
  EXPECT_EQ(events.Cap(), 0u) << "the queue is unbuffered";
  EXPECT_FALSE(events.TryRecv()) << "nothing is delivered before Stop";
  EXPECT_FALSE(watcher->Stopped());

  std::optional<stdx::chans::Status> received;
  std::thread receiver([&] { received = events.RecvWithStatus(Context::Background()).status; });
  // Stopping before the receiver is counted as waiting could let it arrive after the close, and
  // the release of a blocked receive would go untested.
  while (events.WaitingForTest() == 0) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(received.has_value()) << "a receive before Stop waits";

  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) {
    stoppers.emplace_back([&] { watcher->Stop(); });
  }
  for (std::thread& t : stoppers) {
    t.join();
  }
  // The receiver thread writes received without a lock, so its result may be read only after this
  // join.
  receiver.join();
  EXPECT_EQ(received, stdx::chans::Status::kClosed);
  watcher->Stop();
  EXPECT_TRUE(watcher->Stopped());
  EXPECT_EQ(events.RecvWithStatus(Context::Background()).status, stdx::chans::Status::kClosed);
  EXPECT_FALSE(watcher->HasTerminated()) << "a fake watcher never reports that it ended";
}

}  // namespace
}  // namespace nerova::backend::api

/*
 * Exercises the profile client against the fixture's server_, and the joined profile watcher
 * against two sides fed by hand. The ProfileClient tests seed namespaces and service accounts,
 * call Get, List or Watch, and check the results together with the requests that server_ recorded.
 * The ProfileWatcher tests go round the client: they keep raw pointers to HandWatch objects whose
 * ownership passes to the watcher, so those pointers are good only while the watcher lives. A
 * composite revision is written as the namespace part, a slash, then the service-account part.
 */
#include "api/profile.h"
#include "lib/backend/k8s/resources/native_clients.h"
#include "lib/backend/k8s/resources/native_clients_testing.h"
#include "lib/backend/k8s/resources/profile_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

using namespace testing;

// Carries no resourceVersion; tests that need it read it from the object Seed returns.
Json Namespace(std::string_view name) {
  return {{"metadata", {{"name", name}, {"labels", {{"team", "a"}}}}}};
}

Json Account(std::string_view name, std::string_view ns) { return {{"metadata", {{"name", name}, {"namespace", ns}}}}; }

// Sets no namespace, even for a service account: the name alone tells the side and the object, as
// in "kns.default" or "ksa.ns1.builder".
model::ResourceKey ProfileKey(std::string_view name) { return {.name = std::string(name), .kind = "Profile"}; }

// A side of a profile watch that the test feeds by hand.
class HandWatch final : public api::WatchInterface {
 public:
  explicit HandWatch(size_t capacity = 100) : events_(Channel<api::WatchEvent>::Make(capacity)) {}
  bool HasTerminated() const override { return stopped_.load(); }
  // The returned channel shares its queue with events_: the watcher receives through it what a
  // test sends through the member.
  Channel<api::WatchEvent> ResultChan() const override { return events_; }
  // The flag is set before the queue closes, so whoever sees the closed queue already finds
  // HasTerminated true. Close may meet a queue that is closed already, as when the watcher stops a
  // side whose queue the test closed by hand.
  void Stop() override {
    stopped_ = true;
    events_.Close();
  }
  Channel<api::WatchEvent> events_;
  // Atomic because the watcher's task sets it through Stop while the test thread reads it.
  std::atomic<bool> stopped_{false};
};

// Fills in a revision but no key or value, which is enough because the watcher handles bookmarks
// before it looks for a value.
api::WatchEvent Bookmark(std::string revision) {
  return {.type = std::string(api::kWatchBookmark), .newPair = model::KVPair{.revision = std::move(revision)}};
}

// Counts the entries of /proc/self/task, where Linux keeps one directory per live thread; the test
// on the first character leaves out "." and "..". The result is 0 when the directory cannot be
// opened.
int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      n += entry->d_name[0] != '.';
    }
    closedir(dir);
  }
  return n;
}

class ProfileClient : public NativeClientTest {
 protected:
  void SetUp() override {
    // Must come first, since the client is built on the inherited clientset_.
    NativeClientTest::SetUp();
    client_ = NewProfileClient(clientset_);
  }
  K8sResourceClientPtr client_;
};

// The built-in profile comes at revision "1" from Get (whatever the revision) and List without
// asking Kubernetes; a watch of it never delivers.
TEST_F(ProfileClient, DefaultAllowWithoutRequests) {
  // Drops what was recorded so far, so that the emptiness check at the end speaks only for the
  // calls made here.
  server_.ClearRequests();
  // Two slashes make this revision malformed, and a namespace profile is refused for the same
  // shape ("1/2/3" in GetsWithRevisionParts). Success here shows that the built-in name is
  // answered before the revision is parsed.
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair got,
                              client_->Get(ctx_, ProfileKey("projectnerova-default-allow"), "not/a/revision"));
  EXPECT_EQ(got.revision, "1");
  const auto* profile = got.value.Get<::nerova::api::Profile>();
  // Fatal, because the checks below dereference the pointer.
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->typeMeta.apiVersion, "nerova.dev/v3");
  ASSERT_TRUE(profile->spec.ingress && profile->spec.egress);
  EXPECT_EQ(*profile->spec.ingress, std::vector<::nerova::api::Rule>{{.action = "Allow"}});
  EXPECT_EQ(*profile->spec.egress, std::vector<::nerova::api::Rule>{{.action = "Allow"}});
  EXPECT_TRUE(profile->metadata.uid.empty());

  NEROVA_ASSERT_OK_AND_ASSIGN(const auto listed,
                              client_->List(ctx_, ListOptions("Profile", "", "projectnerova-default-allow"), "5/6"));
  EXPECT_EQ(listed.revision, "1");
  EXPECT_EQ(NamesOf(listed), std::vector<std::string>{"/projectnerova-default-allow"});

  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch,
                              client_->Watch(ctx_, ListOptions("Profile", "", "projectnerova-default-allow"), {}));
  // Checked before Stop, so that finding nothing here speaks of an open queue and not of a closed
  // one.
  EXPECT_FALSE(watch->ResultChan().TryRecv());
  watch->Stop();
  EXPECT_FALSE(NextEvent(*watch)) << "the queue closes on Stop";
  EXPECT_FALSE(watch->HasTerminated()) << "idle sides never report terminated";
  EXPECT_TRUE(server_.Requests().empty());
}

// Gets read the side the name names at that side's part of the revision; malformed names and
// revisions give their errors.
TEST_F(ProfileClient, GetsWithRevisionParts) {
  const Json ns = Seed(kNamespaces, Namespace("default"));
  const Json sa = Seed(kServiceAccounts, Account("builder", "ns1"));
  server_.ClearRequests();
  // Of "1234/5678" the namespace read sends 1234 and the account read below sends 5678. The
  // revision that comes back is the object's own, with the other side's part left blank.
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair nsPair, client_->Get(ctx_, ProfileKey("kns.default"), "1234/5678"));
  EXPECT_EQ(nsPair.revision, std::string(ns["metadata"]["resourceVersion"]) + "/");
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair saPair, client_->Get(ctx_, ProfileKey("ksa.ns1.builder"), "1234/5678"));
  EXPECT_EQ(saPair.revision, "/" + std::string(sa["metadata"]["resourceVersion"]));
  const std::vector<RequestRecord> gets = RequestsOf("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].path, "/api/v1/namespaces/default");
  EXPECT_EQ(gets[0].Query("resourceVersion"), "1234");
  EXPECT_EQ(gets[1].path, "/api/v1/namespaces/ns1/serviceaccounts/builder");
  EXPECT_EQ(gets[1].Query("resourceVersion"), "5678");

  // Revision "0" reaches the server as no resourceVersion; value_or lets an absent parameter and
  // an empty one both pass.
  ASSERT_OK(client_->Get(ctx_, ProfileKey("kns.default"), "0"));
  EXPECT_EQ(RequestsOf("GET").back().Query("resourceVersion").value_or(""), "");

  // Both names are read at "12/3", which is well formed. "nodot" has no dot and fails on its name;
  // "foo.bar" has one, but its prefix is neither kns nor ksa, and the error then names the
  // revision.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"nodot", "Invalid name nodot"},
      {"foo.bar", "Revision 12/3 invalid"},
  };
  for (const auto& [name, message] : errors) {
    auto r = client_->Get(ctx_, ProfileKey(name), "12/3");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), message);
  }
  // The name is good here, so the error comes from the revision alone: three parts cannot be
  // shared out between two sides.
  auto split = client_->Get(ctx_, ProfileKey("kns.default"), "1/2/3");
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().Message(), "ResourceVersion is not valid: 1/2/3");
  auto missing = client_->Get(ctx_, ProfileKey("kns.none"), "");
  ASSERT_FALSE(missing);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(missing.error()), nullptr);
}

// A list gives the built-in profile, the namespaces, then the accounts, at both list revisions
// joined; a named account reads no namespaces.
TEST_F(ProfileClient, ListOrderAndCompositeRevision) {
  Seed(kNamespaces, Namespace("ns1"));
  Seed(kNamespaces, Namespace("ns2"));
  Seed(kServiceAccounts, Account("builder", "ns1"));
  Seed(kServiceAccounts, Account("default", "ns2"));
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto all, client_->List(ctx_, ListOptions("Profile"), ""));
  EXPECT_EQ(NamesOf(all), (std::vector<std::string>{"/projectnerova-default-allow", "/kns.ns1", "/kns.ns2",
                                                     "/ksa.ns1.builder", "/ksa.ns2.default"}));
  // Nothing is written after the four seeds, so both lists are read at the same server version and
  // the same number stands on each side of the slash.
  const std::string rv = std::to_string(server_.ResourceVersion());
  EXPECT_EQ(all.revision, rv + "/" + rv);

  server_.ClearRequests();
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto account, client_->List(ctx_, ListOptions("Profile", "", "ksa.ns1.builder"), ""));
  EXPECT_EQ(NamesOf(account), std::vector<std::string>{"/ksa.ns1.builder"});
  EXPECT_EQ(account.revision, "/" + rv);
  const std::vector<RequestRecord> gets = RequestsOf("GET");
  // A single GET proves that the namespaces were not listed, which is also why the part before the
  // slash is empty in the revision above. The account is found by a list of ns1 narrowed with a
  // field selector, not by a read of its own path.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].path, "/api/v1/namespaces/ns1/serviceaccounts");
  EXPECT_EQ(gets[0].Query("fieldSelector"), "metadata.name=builder");

  // The empty name after the prefix must still act as a filter; if it were dropped, ns1 and ns2
  // would both come back.
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto unnamed, client_->List(ctx_, ListOptions("Profile", "", "kns."), ""));
  EXPECT_TRUE(unnamed.kvPairs.empty()) << "the namespace named \"\" is none, not every one";

  auto bad = client_->List(ctx_, ListOptions("Profile", "", "other.x"), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "profile name neither namespace or service account other.x");
}

// The joined watch carries the events of both sides, each profile stamped with both latest
// revisions while the pair keeps its own one-sided revision.
TEST_F(ProfileClient, JoinedWatchCarriesBothSides) {
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto start, client_->List(ctx_, ListOptions("Profile"), ""));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, client_->Watch(ctx_, ListOptions("Profile"), {.revision = start.revision}));
  // Both server watches are waited for before anything is seeded, so the events below come through
  // watches that are already open.
  WaitForWatches(kNamespaces, 1);
  WaitForWatches(kServiceAccounts, 1);
  const Json ns = Seed(kNamespaces, Namespace("ns1"));
  auto first = NextEvent(*watch);
  // Seeded only once the namespace event has arrived. The sides are separate server watches, so
  // with both objects seeded together their events could come in either order and the checks below
  // would not hold reliably.
  const Json sa = Seed(kServiceAccounts, Account("builder", "ns1"));
  auto second = NextEvent(*watch);
  ASSERT_TRUE(first && first->newPair && second && second->newPair);
  const std::string nsRV = ns["metadata"]["resourceVersion"];
  const std::string saRV = sa["metadata"]["resourceVersion"];
  EXPECT_EQ(first->newPair->key.String(), "Profile(kns.ns1)");
  EXPECT_EQ(first->newPair->revision, nsRV + "/");
  EXPECT_EQ(second->newPair->key.String(), "Profile(ksa.ns1.builder)");
  EXPECT_EQ(second->newPair->revision, "/" + saRV);
  // The watcher remembers the namespace revision from the first event. With the namespace at 7 and
  // the account at 8, this pair's own revision is "/8" while the profile inside it says "7/8".
  EXPECT_EQ(second->newPair->value.Get<::nerova::api::Profile>()->metadata.resourceVersion, nsRV + "/" + saRV);

  NEROVA_ASSERT_OK_AND_ASSIGN(auto unsupported, client_->Watch(ctx_, ListOptions("Profile"), {}));
  auto prefixed = client_->Watch(ctx_, ListOptions("Profile", "", "other.x"), {});
  ASSERT_FALSE(prefixed);
  EXPECT_EQ(prefixed.error().Message(), "Unsupported prefix for resource name: other.x");
}

// A service-account watch that fails to start stops the namespace watch already open.
TEST_F(ProfileClient, FailingAccountWatchStopsNamespaceWatch) {
  // Matches only the service-account watch, so the namespace watch opens normally and there is
  // something to clean up.
  server_.FailNext({.verb = "watch", .resource = "serviceaccounts"}, {.code = 403, .reason = "Forbidden", .message = "no"});
  auto watch = client_->Watch(ctx_, ListOptions("Profile"), {});
  ASSERT_FALSE(watch);
  EXPECT_NE(errors::As<errors::ErrorConnectionUnauthorized>(watch.error()), nullptr) << watch.error();
  // The caller got an error and no handle, so it could not stop the namespace watch itself; the
  // client has to, or the count would stay at 1.
  WaitForWatches(kNamespaces, 0);
}

// Bookmarks of either side carry both latest revisions, so a consumer resumes both.
TEST(ProfileWatcher, BookmarksComposeBothSides) {
  auto ns = std::make_unique<HandWatch>();
  auto sa = std::make_unique<HandWatch>();
  HandWatch* nsSide = ns.get();
  HandWatch* saSide = sa.get();
  api::WatchPtr watch = NewProfileWatcher(Context::Background(), conversion::NewConverter(), std::move(ns), std::move(sa));
  // The service-account side speaks first, while the namespace part is still unknown, hence "/40".
  // The namespace bookmark then fills its own part and 40 is kept from before. Receiving each
  // event before sending the next fixes the order.
  ASSERT_TRUE(saSide->events_.Send(Bookmark("40")));
  auto first = NextEvent(*watch);
  ASSERT_TRUE(first && first->newPair);
  EXPECT_EQ(first->newPair->revision, "/40");
  ASSERT_TRUE(nsSide->events_.Send(Bookmark("900")));
  auto second = NextEvent(*watch);
  ASSERT_TRUE(second && second->newPair);
  EXPECT_EQ(second->type, api::kWatchBookmark);
  EXPECT_EQ(second->newPair->revision, "900/40");

  // A side that closes ends the joined watch: both sides stopped, the queue closed.
  nsSide->events_.Close();
  EXPECT_FALSE(NextEvent(*watch));
  // Needs no wait: the task stops both sides before it closes the queue, and the closed queue has
  // just been seen.
  EXPECT_TRUE(saSide->stopped_);
  // The task raises its terminated count after closing the queue, so HasTerminated may lag behind
  // the end of the queue for a moment.
  for (int i = 0; i < 1000 && !watch->HasTerminated(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch->HasTerminated());
}

// Stop while the task waits for room on a full queue ends it and closes the queue; a second
// Stop does nothing more.
TEST(ProfileWatcher, StopWhileQueueIsFull) {
  auto ns = std::make_unique<HandWatch>(200);
  HandWatch* nsSide = ns.get();
  api::WatchPtr watch =
      NewProfileWatcher(Context::Background(), conversion::NewConverter(), std::move(ns), std::make_unique<HandWatch>());
  // Of the 150 bookmarks, 100 fill the result queue, one is held by the task and 49 stay in the
  // side's own queue. That queue has room for 200, so these sends do not depend on how fast the
  // task reads.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(nsSide->events_.Send(Bookmark(std::to_string(i))));
  }
  // The task has filled the queue of 100 and waits with one more in hand.
  const Channel<api::WatchEvent> results = watch->ResultChan();
  // Both conditions are needed, since a full queue can be seen before the task has come back with
  // the next event and begun to wait. The assertions after the loop turn a timeout into a failure.
  for (int i = 0; i < 5000 && (results.Len() < 100 || results.WaitingForTest() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(results.Len(), 100u);
  ASSERT_EQ(results.WaitingForTest(), 1u);
  watch->Stop();
  watch->Stop();
  int drained = 0;
  // Events queued before the close can still be received, so the loop counts them and ends when
  // the closed queue is empty.
  while (NextEvent(*watch)) {
    ++drained;
  }
  // The queue's 100, and at most the one the task held when Stop raced the first receive.
  EXPECT_GE(drained, 100);
  EXPECT_LE(drained, 101);
  for (int i = 0; i < 1000 && !watch->HasTerminated(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch->HasTerminated());
}

// Opening and stopping watches many times leaves no thread behind.
TEST_F(ProfileClient, RepeatedWatchesLeaveNoThread) {
  {
    // Opened and destroyed before the baseline is taken, so that threads which the first use
    // starts and keeps are counted in it.
    NEROVA_ASSERT_OK_AND_ASSIGN(auto warm, client_->Watch(ctx_, ListOptions("Profile"), {}));
  }
  const int before = ThreadCount();
  for (int i = 0; i < 50; ++i) {
    // Each round ends one watch by an explicit Stop and leaves the other to its destructor, so
    // both ways are covered.
    NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, client_->Watch(ctx_, ListOptions("Profile", "", "kns.ns1"), {}));
    watch->Stop();
    NEROVA_ASSERT_OK_AND_ASSIGN(auto fake, client_->Watch(ctx_, ListOptions("Profile", "", "projectnerova-default-allow"), {}));
  }
  // A finished thread may take a moment to leave the count, so up to 500 waits of 10 ms are
  // allowed. The final check accepts fewer threads than before, as one from the baseline may have
  // ended meanwhile.
  for (int i = 0; i < 500 && ThreadCount() > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(ThreadCount(), before);
}

}  // namespace
}  // namespace nerova::backend::k8s::resources

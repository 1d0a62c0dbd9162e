/*
 * Runs a Kubernetes-style API server through deletes, paged and filtered lists, watches and
 * injected faults, and checks the answers a client would get. State is written either through
 * requests made with Call or straight into the store with Seed and Remove, and then read back
 * through HTTP statuses, JSON bodies or the server's own accessors. A watch blocks the thread that
 * reads it, so tests that act on an open watch read it on a second thread and poll OpenWatches
 * before acting. Such a watch has to end before its thread can be joined.
 */
#include "tests/support/k8s_apiserver/api_server.h"

#include "tests/support/k8s_apiserver/api_server_testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace nerova::tests::k8s_apiserver {
namespace {

using namespace testing;

// DELETE honours UID and resource-version preconditions and answers 404 once the object is gone.
TEST_F(ApiServerStore, DeletePreconditions) {
  Json pool = CreatePool("p1");
  std::string path = std::string(kPoolsPath) + "/p1";
  // A well-formed UID that differs from the stored one is a conflict, 409, while the wrongly typed
  // preconditions further down are malformed requests, 400.
  auto wrongUid = Call("DELETE", path, {{"preconditions", {{"uid", "00000000-0000-4000-8000-000000000000"}}}});
  EXPECT_EQ(wrongUid.status, 409);
  EXPECT_EQ(Body(wrongUid)["message"],
            "Operation cannot be fulfilled on ippools.crd.nerova.dev \"p1\": Precondition failed: UID in "
            "precondition: 00000000-0000-4000-8000-000000000000, UID in object meta: " +
                pool["metadata"]["uid"].get<std::string>());
  EXPECT_EQ(Call("DELETE", path, {{"preconditions", {{"uid", 5}}}}).status, 400);
  EXPECT_EQ(Call("DELETE", path, {{"preconditions", "x"}}).status, 400);
  auto wrongRv = Call("DELETE", path, {{"preconditions", {{"resourceVersion", "1"}}}});
  EXPECT_EQ(Body(wrongRv)["reason"], "Conflict");
  // No UID was sent here, so the conflict must come from the resource version alone.
  EXPECT_EQ(wrongRv.body.find("UID in precondition"), std::string::npos);

  // The matching UID still finds the object, which also shows that the four refused deletes above
  // left it in place.
  auto deleted = Call("DELETE", path, {{"preconditions", {{"uid", pool["metadata"]["uid"]}}}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(Body(deleted)["metadata"]["name"], "p1");
  EXPECT_EQ(Call("DELETE", path).status, 404);
  EXPECT_EQ(Call("GET", path).status, 404);
}

// 1,200 objects in pages of 500: three requests, a consistent snapshot across writes made
// between pages, and tokens that expire by knob or by compaction.
TEST_F(ApiServerStore, ListPaging) {
  // Padding to four digits makes name order equal number order, which the checks on p0000 and
  // p1199 below depend on.
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(server_.Seed(kPools, {{"metadata", {{"name", fmt::format("p{:04}", i)}}}}));
  }
  auto first = Body(Call("GET", std::string(kPoolsPath), Json(), {{"limit", "500"}}));
  ASSERT_EQ(first["items"].size(), 500u);
  EXPECT_EQ(first["kind"], "IPPoolList");
  std::string snapshot = first["metadata"]["resourceVersion"];
  std::string token = first["metadata"]["continue"];

  // Changes after the first page do not show in the later pages.
  ASSERT_TRUE(server_.Seed(kPools, {{"metadata", {{"name", "p0999"}}}, {"spec", {{"changed", true}}}}));
  // The three writes fall beyond the first page, p0000 to p0499: p0999 is the last name of page 2,
  // p0600x would sort into page 2, and p1100 belongs to page 3.
  ASSERT_TRUE(server_.Remove(kPools, "", "p1100"));
  ASSERT_TRUE(server_.Seed(kPools, {{"metadata", {{"name", "p0600x"}}}}));

  std::vector<std::string> names;
  for (const Json& item : first["items"]) {
    names.push_back(item["metadata"]["name"]);
  }
  // Runs twice, for 500 and then 200 items. The page number serves the failure message alone; the
  // token drives the loop.
  for (int page = 2; !token.empty(); ++page) {
    auto body = Body(Call("GET", std::string(kPoolsPath), Json(), {{"limit", "500"}, {"continue", token}}));
    EXPECT_EQ(body["metadata"]["resourceVersion"], snapshot);
    for (const Json& item : body["items"]) {
      names.push_back(item["metadata"]["name"]);
      if (item["metadata"]["name"] == "p0999") {
        EXPECT_FALSE(item.contains("spec")) << "page " << page << " shows the snapshot, not the change";
      }
    }
    // The last page has no continue field, so the default empty string ends the loop.
    token = body["metadata"].value("continue", "");
  }
  ASSERT_EQ(names.size(), 1200u);
  EXPECT_EQ(names.front(), "p0000");
  EXPECT_EQ(names.back(), "p1199");

  // Takes a new token at the current revision, so that the 410 below comes from the knob and not
  // from the writes above.
  auto again = Body(Call("GET", std::string(kPoolsPath), Json(), {{"limit", "500"}}));
  server_.ExpireContinueTokens();
  auto expired = Call("GET", std::string(kPoolsPath), Json(), {{"limit", "500"}, {"continue", again["metadata"]["continue"]}});
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(Body(expired)["reason"], "Expired");

  auto fresh = Body(Call("GET", std::string(kPoolsPath), Json(), {{"limit", "500"}}));
  // Moves the store past the revision of the token in fresh, so that the compaction has an older
  // snapshot to drop.
  ASSERT_TRUE(server_.Seed(kPools, {{"metadata", {{"name", "late"}}}}));
  server_.Compact();
  auto compacted =
      Call("GET", std::string(kPoolsPath), Json(), {{"limit", "500"}, {"continue", fresh["metadata"]["continue"]}});
  EXPECT_EQ(compacted.status, 410);

  EXPECT_EQ(Call("GET", std::string(kPoolsPath), Json(), {{"continue", "garbage"}}).status, 400);
  // This token was just refused with 410 as compacted, yet the answer is 422: combining a token
  // with a resourceVersion is rejected ahead of the expiry check.
  EXPECT_EQ(Call("GET", std::string(kPoolsPath), Json(), {{"continue", fresh["metadata"]["continue"]}, {"resourceVersion", "5"}})
                .status,
            422);
  // resourceVersion "0" is served whole, as from the API's cache: the limit does not apply.
  auto notOlder = Body(Call("GET", std::string(kPoolsPath), Json(),
                            {{"resourceVersion", "0"}, {"resourceVersionMatch", "NotOlderThan"}, {"limit", "1"}}));
  EXPECT_EQ(notOlder["metadata"]["resourceVersion"], std::to_string(server_.ResourceVersion()));
  // The store now holds 1,200 seeded objects, less p1100, plus p0600x and late, so 1,201. A limit
  // of 1 that took effect would show in this count.
  EXPECT_EQ(notOlder["items"].size(), server_.StoredAll(kPools).size());
  EXPECT_FALSE(notOlder["metadata"].contains("continue"));
}

// Label and field selectors narrow a list, within a namespace or across all of them.
TEST_F(ApiServerStore, ListSelectors) {
  const ResourceId sets{"crd.nerova.dev", "v1", "networksets"};
  ASSERT_TRUE(server_.Seed(sets, {{"metadata", {{"name", "a"}, {"namespace", "n1"}, {"labels", {{"app", "web"}}}}}}));
  ASSERT_TRUE(server_.Seed(sets, {{"metadata", {{"name", "b"}, {"namespace", "n1"}, {"labels", {{"app", "db"}}}}}}));
  // The comma in the name is there to test escaping in field selectors, and the missing labels to
  // test how selectors treat an absent key.
  ASSERT_TRUE(server_.Seed(sets, {{"metadata", {{"name", "a,b"}, {"namespace", "n2"}}}}));
  struct Case {
    std::string path;
    QueryList query;
    // Order matters, because vectors compare element by element: the objects of n1 are expected
    // before those of n2.
    std::vector<std::string> names;
  };
  const std::string all = "/apis/crd.nerova.dev/v1/networksets";
  const std::string n1 = "/apis/crd.nerova.dev/v1/namespaces/n1/networksets";
  // The negative operators != and notin also match an object without the label, which is why "a,b"
  // appears for both. In a field selector a comma separates terms, so the name a,b has to be sent
  // as a\,b; the second backslash is C++ escaping.
  const std::vector<Case> cases = {
      {all, {}, {"a", "b", "a,b"}},
      {n1, {}, {"a", "b"}},
      {all, {{"labelSelector", "app=web"}}, {"a"}},
      {all, {{"labelSelector", "app!=web"}}, {"b", "a,b"}},
      {all, {{"labelSelector", "app in (web, db)"}}, {"a", "b"}},
      {all, {{"labelSelector", "app notin (web)"}}, {"b", "a,b"}},
      {all, {{"labelSelector", "!app"}}, {"a,b"}},
      {all, {{"labelSelector", "app"}}, {"a", "b"}},
      {all, {{"fieldSelector", "metadata.name=a"}}, {"a"}},
      {all, {{"fieldSelector", "metadata.name=a\\,b"}}, {"a,b"}},
      {all, {{"fieldSelector", "metadata.namespace!=n1"}}, {"a,b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.empty() ? c.path : c.query[0].second);
    auto response = Call("GET", c.path, Json(), c.query);
    ASSERT_EQ(response.status, 200) << response.body;
    std::vector<std::string> names;
    // Held in a local for the length of the loop, which walks a reference into it.
    Json body = Body(response);
    for (const Json& item : body["items"]) {
      names.push_back(item["metadata"]["name"]);
    }
    EXPECT_EQ(names, c.names);
  }
  // An unsupported field and a set expression without parentheses are both errors, not lists that
  // match nothing.
  EXPECT_EQ(Call("GET", all, Json(), {{"fieldSelector", "spec.x=1"}}).status, 400);
  EXPECT_EQ(Call("GET", all, Json(), {{"labelSelector", "a in b"}}).status, 400);
}

// Pods also select by their node, across namespaces, as a cluster's pods do; no other kind
// knows that field.
TEST_F(ApiServerStore, PodsSelectByNodeName) {
  using Pod = std::tuple<std::string, std::string, std::string>;
  for (const auto& [name, ns, node] : {Pod{"p1", "default", "node-1"}, Pod{"p2", "kube-system", "node-1"},
                                       Pod{"p3", "default", "node-2"}, Pod{"p4", "default", ""}}) {
    Json pod = {{"metadata", {{"name", name}, {"namespace", ns}}}, {"spec", Json::object()}};
    // For p4 the field is left out rather than stored empty, so the selectors below meet a pod
    // with no nodeName at all.
    if (!node.empty()) pod["spec"]["nodeName"] = node;
    ASSERT_TRUE(server_.Seed(kPods, pod));
  }
  auto names = [&](const std::string& selector) {
    std::vector<std::string> out;
    const HttpResponse response = Call("GET", "/api/v1/pods", Json(), {{"fieldSelector", selector}});
    EXPECT_EQ(response.status, 200) << response.body;
    const Json body = Body(response);
    for (const Json& item : body["items"]) {
      out.push_back(item["metadata"]["name"]);
    }
    return out;
  };
  EXPECT_EQ(names("spec.nodeName=node-1"), (std::vector<std::string>{"p1", "p2"}));
  // The comma joins terms with AND. A missing nodeName counts as different from node-1, so p4
  // passes along with p3, while p1 and p2 fail the first term.
  EXPECT_EQ(names("spec.nodeName!=node-1,metadata.namespace=default"), (std::vector<std::string>{"p3", "p4"}));
  // An empty value matches a pod whose nodeName is absent.
  EXPECT_EQ(names("spec.nodeName="), (std::vector<std::string>{"p4"}));
  EXPECT_EQ(Call("GET", "/api/v1/nodes", Json(), {{"fieldSelector", "spec.nodeName=node-1"}}).status, 400);
}

// A watch from "" replays the current state as ADDED then goes live; one from N replays the
// later events; one from a compacted revision gets one ERROR event with a 410 Expired Status.
TEST_F(ApiServerStore, WatchFromRevisions) {
  CreatePool("p1");
  // Marks the revision between the two creations, so a watch from here starts with p2 and leaves
  // out p1.
  std::string afterP1 = std::to_string(server_.ResourceVersion());
  CreatePool("p2");

  // Three events are two replayed ones, for p1 and p2, and the live one for p3, which the callback
  // creates.
  auto live = WatchEvents(server_, std::string(kPoolsPath), {{"resourceVersion", ""}}, 3, [&] { CreatePool("p3"); });
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0]["type"], "ADDED");
  EXPECT_EQ(live[1]["object"]["metadata"]["name"], "p2");
  EXPECT_EQ(live[2]["object"]["metadata"]["name"], "p3");

  // The history after afterP1 is now p2 added, p3 added and p3 deleted, the three events replayed
  // next.
  ASSERT_EQ(Call("DELETE", std::string(kPoolsPath) + "/p3").status, 200);
  auto replay = WatchEvents(server_, std::string(kPoolsPath), {{"resourceVersion", afterP1}}, 3);
  ASSERT_EQ(replay.size(), 3u);
  EXPECT_EQ(replay[0]["object"]["metadata"]["name"], "p2");
  EXPECT_EQ(replay[2]["type"], "DELETED");
  // The object in a DELETED event carries the revision of the delete itself, the newest on the
  // server, so a client can resume from it.
  EXPECT_EQ(replay[2]["object"]["metadata"]["resourceVersion"], std::to_string(server_.ResourceVersion()));

  // The selector filters replayed events too: p2 drops out, leaving the creation and the deletion
  // of p3.
  auto named = WatchEvents(server_, std::string(kPoolsPath),
                           {{"resourceVersion", afterP1}, {"fieldSelector", "metadata.name=p3"}}, 2);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[1]["type"], "DELETED");

  server_.Compact();
  // Asks for five events so that getting one shows the stream ended by itself and not because the
  // wanted number was reached.
  auto expired = WatchEvents(server_, std::string(kPoolsPath), {{"resourceVersion", afterP1}}, 5);
  ASSERT_EQ(expired.size(), 1u) << "the stream ends after the error";
  EXPECT_EQ(expired[0]["type"], "ERROR");
  EXPECT_EQ(expired[0]["object"]["code"], 410);
  EXPECT_EQ(expired[0]["object"]["reason"], "Expired");
}

// The watch knobs: bookmarks only for streams that allow them, injected events of any type,
// and CloseWatches ending the stream.
TEST_F(ApiServerStore, WatchKnobs) {
  CreatePool("p1");
  std::string rv = std::to_string(server_.ResourceVersion());
  std::vector<Json> got;
  std::thread watcher([&] {
    // Starting at rv skips the replay of p1, so the bookmark comes first. The limit of 10 is above
    // the three events sent, which leaves it to CloseWatches to end the stream.
    got = WatchEvents(server_, std::string(kPoolsPath), {{"resourceVersion", rv}, {"allowWatchBookmarks", "true"}}, 10);
  });
  // Without this wait the knobs below could act before the stream is open, and the watcher would
  // then miss them.
  while (server_.OpenWatches(kPools) < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.SendBookmark(kPools);
  server_.InjectWatchEvent(kPools, "SURPRISE", {{"x", 1}});
  server_.InjectWatchError(kPools, {.code = 500, .reason = "InternalError", .message = "boom"});
  server_.CloseWatches(kPools);
  // The watcher thread writes got without a lock, so it may be read only after this join.
  watcher.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["type"], "BOOKMARK");
  // The metadata of a bookmark holds the resource version and nothing else. Nothing was stored
  // since rv was read, so the two are equal.
  EXPECT_EQ(got[0]["object"]["metadata"], Json({{"resourceVersion", rv}}));
  EXPECT_EQ(got[1]["type"], "SURPRISE");
  EXPECT_EQ(got[2]["object"]["message"], "boom");
}

// A watch timeout of 0 or beyond any clock leaves the watch open until it is closed; a short
// one ends it by itself.
TEST_F(ApiServerStore, WatchTimeouts) {
  struct Case {
    QueryList query;
    bool endsByItself;
  };
  // The second value is the largest unsigned 64-bit number, too big for a signed count of seconds.
  // The third, 9,223,369,200 seconds, just fits a signed 64-bit count of nanoseconds, which ends
  // near 9,223,372,036 seconds, but adding it to a present-day clock reading in that unit would
  // overflow.
  const std::vector<Case> cases = {
      {{{"timeoutSeconds", "0"}}, false},
      {{{"timeoutSeconds", "18446744073709551615"}}, false},
      {{{"timeout", "2562047h"}}, false},
      {{{"timeout", "20ms"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query[0].first + "=" + c.query[0].second);
    std::atomic<bool> ended{false};
    std::thread watcher([&] {
      // No pool exists in this test, so the one event asked for never arrives and the call returns
      // when the stream ends.
      WatchEvents(server_, std::string(kPoolsPath), c.query, 1);
      ended = true;
    });
    // The join is the real check here: a watch that ignored its timeout would hang at this point.
    if (c.endsByItself) {
      watcher.join();
      EXPECT_TRUE(ended);
      continue;
    }
    // Checking ended as well keeps this loop from spinning forever if the watch stops early; the
    // expectation below then reports it.
    while (server_.OpenWatches(kPools) < 1 && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gives a timeout wrongly taken as zero or negative time to fire before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended) << "the watch ended before it was closed";
    // Must come before the join, which would otherwise wait on a watch that has no end.
    server_.CloseWatches(kPools);
    watcher.join();
  }
}

// FailNext answers matching requests only, n times, with a Status or a raw body; uninstalled
// resources answer 404 and drop out of discovery, which can itself be refused.
TEST_F(ApiServerStore, FaultKnobs) {
  CreatePool("p1");
  server_.FailNext({.verb = "get", .resource = "ippools", .name = "p1"},
                   {.code = 422,
                    .reason = "Invalid",
                    .message = "bad uid",
                    .causes = {{"FieldValueInvalid", "wrong", "metadata.uid"}}},
                   2);
  // With no count given, the fault answers one list; the list after the reinstall below gets its
  // items again.
  server_.FailNext({.verb = "list", .resource = "ippools"}, {.code = 503, .rawBody = "not a status"});
  std::string path = std::string(kPoolsPath) + "/p1";
  auto first = Call("GET", path);
  EXPECT_EQ(first.status, 422);
  EXPECT_EQ(Body(first)["details"]["causes"][0]["field"], "metadata.uid");
  // This request must not use up the fault either: the next get of p1 still receives its second
  // 422.
  EXPECT_EQ(Call("GET", std::string(kPoolsPath) + "/other").status, 404) << "another name does not match";
  EXPECT_EQ(Call("GET", path).status, 422);
  EXPECT_EQ(Call("GET", path).status, 200) << "the fault was used up";
  auto raw = Call("GET", std::string(kPoolsPath));
  EXPECT_EQ(raw.status, 503);
  EXPECT_EQ(raw.body, "not a status");
  EXPECT_EQ(raw.Header("content-type"), "text/plain");

  server_.UninstallResource(kPools);
  EXPECT_EQ(Call("GET", std::string(kPoolsPath)).status, 404);
  // The quotes make the search match the whole plural and not a part of a longer name.
  EXPECT_EQ(Call("GET", "/apis/crd.nerova.dev/v1").body.find("\"ippools\""), std::string::npos);
  server_.ReinstallResource(kPools);
  // The pool is back without being created again, so uninstalling hides stored objects and does
  // not delete them.
  EXPECT_EQ(Body(Call("GET", std::string(kPoolsPath)))["items"].size(), 1u);

  server_.RefuseDiscovery(true);
  EXPECT_EQ(Call("GET", "/apis").status, 503);
  server_.RefuseDiscovery(false);
  // Counts the gets of p1 answered 422, 422 and 200: requests answered by a fault are logged too,
  // while the get of /other and the lists have other paths.
  EXPECT_EQ(server_.RequestCount(path), 3);
  EXPECT_EQ(server_.Requests().back().path, "/apis");
}

// BeforeNext runs its action just before a matching request is served, so the request sees what
// the action stored; other requests do not run it, and it runs n times.
TEST_F(ApiServerStore, BeforeNextRunsBetweenRequests) {
  // Kept for its UID, which the conditional delete below sends after the object has been replaced.
  const Json first = CreatePool("p1");
  int ran = 0;
  server_.BeforeNext({.verb = "delete", .resource = "ippools", .name = "p1"}, [&] {
    ++ran;
    // A failed ASSERT returns from this lambda only, and the test body goes on. The action itself
    // calls back into the server while a request is waiting to be served.
    ASSERT_TRUE(server_.Remove(kPools, "", "p1"));
    // The new pool has the old name but a new UID, so the delete that names the old UID gets 409.
    ASSERT_TRUE(server_.Seed(kPools, {{"metadata", {{"name", "p1"}}}}));
  });
  const std::string path = std::string(kPoolsPath) + "/p1";
  EXPECT_EQ(Call("GET", path).status, 200);
  EXPECT_EQ(ran, 0) << "a get does not match";
  auto refused = Call("DELETE", path, {{"preconditions", {{"uid", first["metadata"]["uid"]}}}});
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(refused.status, 409) << "the delete met the object stored by the action";
  EXPECT_TRUE(server_.Stored(kPools, "", "p1"));
  // Sent without preconditions, so it removes the replacement whatever its UID.
  EXPECT_EQ(Call("DELETE", path).status, 200);
  EXPECT_EQ(ran, 1) << "the action was used up";
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver

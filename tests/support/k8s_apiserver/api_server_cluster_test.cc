// What the server does as a cluster does it for its clients: discovery in a cluster's order,
// namespaces and their deletion, the Table form kubectl prints and the built-in kinds' schemas.

#include "tests/support/k8s_apiserver/api_server.h"

#include "lib/std/clock/fake_clock.h"
#include "tests/support/k8s_apiserver/api_server_testing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace nerova::tests::k8s_apiserver {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// The list is in order of preference: v2, then v2beta1, then plain JSON. DiscoveryOrder expects
// the v2 document back, so the first entry has to stay first.
constexpr std::string_view kAggregated =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json;g=apidiscovery.k8s.io;"
    "v=v2beta1;as=APIGroupDiscoveryList,application/json";
// The plain JSON entry at the end is what lets a kind without columns still answer: with this
// header configmaps come back as a ConfigMapList.
constexpr std::string_view kTable =
    "application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;v=v1beta1;g=meta.k8s.io,application/json";

// GoogleTest builds a new fixture for every test, so the store, the resource-version counter and
// the clock start afresh and a test may delete or seed freely. Send goes through the verbs as a
// client would, while direct calls on server_ (Seed, Stored, StoredAll) set up or inspect the
// store without the verb rules.
class Cluster : public ::testing::Test {
 protected:
  // A null body, the default, is sent as an empty string, whereas Json::object() would be sent as
  // "{}". A refusal such as 403 or 404 is an ordinary response here; only a failure of the
  // transport itself counts as an error.
  HttpResponse Send(std::string method, std::string path, const Json& body = Json(), std::string_view accept = "application/json",
                    std::string contentType = "application/json") {
    auto response = server_.InProcess().RoundTrip(
        Context::Background(),
        Req(std::move(method), std::move(path), {}, {{"Accept", std::string(accept)}, {"Content-Type", contentType}},
            body.is_null() ? "" : body.dump()));
    // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and this
    // one must return a response. The message is evaluated only on failure, when error() exists.
    EXPECT_TRUE(response) << response.error().Message();
    return response ? *response : HttpResponse{};
  }
  // Parsing throws on an empty or malformed body, which GoogleTest reports as a failure of the
  // running test.
  static Json Body(const HttpResponse& response) { return Json::parse(response.body); }
  // Without ns the object carries no namespace and the request path supplies it. Seed has no path,
  // so a namespaced object meant for it needs ns here.
  static Json Named(std::string_view name, std::string_view ns = "") {
    Json meta = {{"name", name}};
    if (!ns.empty()) {
      meta["namespace"] = ns;
    }
    // A brace list whose entries are all pairs starting with a string becomes a JSON object, so
    // Named("web") gives {"metadata":{"name":"web"}}. The nested braces in the tests below rely on
    // the same rule.
    return {{"metadata", meta}};
  }

  // Must stay declared before server_, which keeps a pointer to it: members are destroyed in
  // reverse order, so the clock outlives the server.
  stdx::clock::FakeClock clock_;
  ApiServer server_{Options{.clock = &clock_}};
};

// /apis and the aggregated documents list built-in groups first in a cluster's order, then the
// others by name, and a group's versions GA first, then beta, then alpha, newest first.
TEST_F(Cluster, DiscoveryOrder) {
  // The versions are added out of order, so the sorted result expected below cannot come from the
  // order of insertion.
  for (std::string_view version : {"v1alpha1", "v1", "v2beta1", "v1beta2", "v2"}) {
    server_.AddResource({.group = "apps", .version = std::string(version), .resource = "deployments", .kind = "Deployment",
                         .namespaced = true});
  }
  // The first three are the built-in groups, deliberately not alphabetical (networking before
  // discovery); the last four are sorted by name. The core group is absent because it is served
  // under /api.
  const std::vector<std::string> groups = {"apps", "networking.k8s.io", "discovery.k8s.io", "crd.nerova.dev",
                                           "kubevirt.io", "nerova.dev", "policy.networking.k8s.io"};
  auto plain = Send("GET", "/apis");
  ASSERT_EQ(plain.status, 200);
  std::vector<std::string> listed;
  // Kept in a variable because looping over Body(plain)["groups"] directly would leave the loop
  // with a reference into a destroyed temporary.
  const Json plainList = Body(plain);
  for (const Json& group : plainList["groups"]) {
    listed.push_back(group["name"]);
  }
  EXPECT_EQ(listed, groups);
  Json apps = Body(Send("GET", "/apis/apps"));
  std::vector<std::string> versions;
  for (const Json& v : apps["versions"]) {
    versions.push_back(v["version"]);
  }
  // Within the beta versions the major number counts before the beta number, so v2beta1 comes
  // ahead of v1beta2.
  EXPECT_THAT(versions, ElementsAre("v2", "v1", "v2beta1", "v1beta2", "v1alpha1"));
  EXPECT_EQ(apps["preferredVersion"]["version"], "v2");

  auto aggregated = Send("GET", "/apis", Json(), kAggregated);
  ASSERT_EQ(aggregated.status, 200);
  EXPECT_EQ(aggregated.Header("Content-Type"), "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  Json list = Body(aggregated);
  EXPECT_EQ(list["kind"], "APIGroupDiscoveryList");
  listed.clear();
  for (const Json& item : list["items"]) {
    listed.push_back(item["metadata"]["name"]);
  }
  EXPECT_EQ(listed, groups);
  // Index 1 is networking.k8s.io in the order just checked, so a change to that order must change
  // this index too.
  Json policies = list["items"][1]["versions"][0]["resources"][0];
  EXPECT_EQ(policies["resource"], "networkpolicies");
  EXPECT_EQ(policies["scope"], "Namespaced");
  // Json is an ordered_json, whose objects compare equal only when their keys are also in the same
  // order. The expected keys must therefore follow the order the server writes.
  EXPECT_EQ(policies["responseKind"], Json({{"group", "networking.k8s.io"}, {"version", "v1"}, {"kind", "NetworkPolicy"}}));
  EXPECT_EQ(policies["shortNames"], Json({"netpol"}));

  Json core = Body(Send("GET", "/api", Json(), kAggregated));
  ASSERT_EQ(core["items"].size(), 1u);
  EXPECT_FALSE(core["items"][0]["metadata"].contains("name"));
  // Stays null if no entry matches; indexing a null value yields null again, so the check below
  // fails instead of crashing.
  Json pods;
  for (const Json& resource : core["items"][0]["versions"][0]["resources"]) {
    if (resource["resource"] == "pods") {
      pods = resource;
    }
  }
  EXPECT_EQ(pods["subresources"][0]["subresource"], "status");
  EXPECT_EQ(Body(Send("GET", "/api"))["kind"], "APIVersions") << "a client that asks for the plain form gets it";
}

// A cluster starts with four namespaces; an object is created only in a namespace that exists
// and is not being deleted, each refusal worded as a cluster words it.
TEST_F(Cluster, ObjectsOnlyInLiveNamespaces) {
  // Namespaces have no namespace of their own, so StoredAll returns them by name and the exact
  // list below can be alphabetical.
  std::vector<std::string> names;
  for (const Json& ns : server_.StoredAll({"", "v1", "namespaces"})) {
    names.push_back(ns["metadata"]["name"]);
    EXPECT_EQ(ns["status"]["phase"], "Active");
  }
  EXPECT_THAT(names, ElementsAre("default", "kube-node-lease", "kube-public", "kube-system"));

  EXPECT_EQ(Send("POST", "/api/v1/namespaces/default/pods", Named("web")).status, 201);
  auto missing = Send("POST", "/apis/networking.k8s.io/v1/namespaces/ghost/networkpolicies", Named("np"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Body(missing)["message"], "namespaces \"ghost\" not found");
  // The details name the missing namespace, not the policy that was being created, and carry no
  // group because namespaces belong to the core group.
  EXPECT_EQ(Body(missing)["details"], Json({{"name", "ghost"}, {"kind", "namespaces"}}));

  auto made = Send("POST", "/api/v1/namespaces", Named("demo"));
  ASSERT_EQ(made.status, 201);
  EXPECT_EQ(Body(made)["status"]["phase"], "Active");
  // Seeded because a DELETE would not leave this state behind: a namespace without finalizers is
  // gone by the time the DELETE answers. Seed keeps the deletionTimestamp as given.
  ASSERT_TRUE(server_.Seed({"", "v1", "namespaces"},
                           {{"metadata", {{"name", "closing"}, {"deletionTimestamp", "2024-01-01T00:00:00Z"}}}}));
  struct Case {
    std::string path;
    Json body;
    std::string message;
  };
  // The two cases cover both wordings. A named object is quoted (pods "web"), while one with only
  // generateName has no name yet, so the message gives just the resource, followed by its group
  // when it is not core.
  const std::vector<Case> cases = {
      {"/api/v1/namespaces/closing/pods", Named("web"),
       "pods \"web\" is forbidden: unable to create new content in namespace closing because it is being terminated"},
      {"/apis/crd.nerova.dev/v1/namespaces/closing/networksets", {{"metadata", {{"generateName", "set-"}}}},
       "networksets.crd.nerova.dev is forbidden: unable to create new content in namespace closing because it is "
       "being terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = Send("POST", c.path, c.body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Body(refused)["reason"], "Forbidden");
    EXPECT_EQ(Body(refused)["message"], c.message);
    EXPECT_EQ(Body(refused)["details"]["causes"],
              Json::array({{{"reason", "NamespaceTerminating"},
                            {"message", "namespace closing is being terminated"},
                            {"field", "metadata.namespace"}}}));
  }
  EXPECT_EQ(Send("POST", "/api/v1/namespaces/demo/pods", Named("web")).status, 201);

  // With the option, as the server once was: no namespaces of its own, objects anywhere.
  ApiServer free(Options{.clock = &clock_, .freeNamespaces = true});
  EXPECT_TRUE(free.StoredAll({"", "v1", "namespaces"}).empty());
  // Send is bound to server_, so this second server needs its own RoundTrip. The namespace is the
  // same "ghost" that answered 404 above.
  auto anywhere = free.InProcess().RoundTrip(
      Context::Background(), Req("POST", "/api/v1/namespaces/ghost/pods", {}, {{"Content-Type", "application/json"}},
                                 Named("web").dump()));
  ASSERT_TRUE(anywhere);
  EXPECT_EQ(anywhere->status, 201);
}

// Deleting a namespace deletes everything in it, each with its event, then the namespace; one
// held by a finalizer stays terminating until the finalizer goes. A cluster's own namespaces
// are never deleted.
TEST_F(Cluster, DeletingANamespaceDeletesItsObjects) {
  ASSERT_EQ(Send("POST", "/api/v1/namespaces", Named("demo")).status, 201);
  // Both namespaces get pods with the same names, so of four pods exactly the two in default must
  // survive the deletion.
  for (const std::string path : {"/api/v1/namespaces/demo/pods", "/api/v1/namespaces/default/pods"}) {
    ASSERT_EQ(Send("POST", path, Named("a")).status, 201);
    ASSERT_EQ(Send("POST", path, Named("b")).status, 201);
  }
  ASSERT_EQ(Send("POST", "/apis/networking.k8s.io/v1/namespaces/demo/networkpolicies", Named("np")).status, 201);
  // Taken after the creates and before the DELETE, so the watches below replay just the events
  // that the deletion caused.
  const std::string before = std::to_string(server_.ResourceVersion());
  auto deleted = Send("DELETE", "/api/v1/namespaces/demo");
  ASSERT_EQ(deleted.status, 200);
  // The answer shows the namespace as it was marked, although it has already left the store, as
  // the next check proves.
  EXPECT_EQ(Body(deleted)["status"]["phase"], "Terminating");
  EXPECT_FALSE(server_.Stored({"", "v1", "namespaces"}, "", "demo"));
  EXPECT_EQ(server_.StoredAll(kPods).size(), 2u) << "the pods of other namespaces stay";
  EXPECT_TRUE(server_.StoredAll({"networking.k8s.io", "v1", "networkpolicies"}).empty());

  std::vector<std::string> seen;
  for (const Json& event : WatchEvents(server_, "/api/v1/pods", {{"resourceVersion", before}}, 2)) {
    seen.push_back(event["type"].get<std::string>() + " " + event["object"]["metadata"]["namespace"].get<std::string>() +
                   "/" + event["object"]["metadata"]["name"].get<std::string>());
  }
  EXPECT_THAT(seen, ElementsAre("DELETED demo/a", "DELETED demo/b"));
  seen.clear();
  // The namespace is written twice: once to mark it, giving MODIFIED, and once to remove it. The
  // DELETED event carries the last state, hence Terminating both times.
  for (const Json& event : WatchEvents(server_, "/api/v1/namespaces", {{"resourceVersion", before}}, 2)) {
    seen.push_back(event["type"].get<std::string>() + " " + event["object"]["status"]["phase"].get<std::string>());
  }
  EXPECT_THAT(seen, ElementsAre("MODIFIED Terminating", "DELETED Terminating"));

  // A finalizer holds the namespace: it refuses new objects until the finalizer is removed.
  Json held = Named("held");
  held["metadata"]["finalizers"] = {"example.com/hold"};
  ASSERT_EQ(Send("POST", "/api/v1/namespaces", held).status, 201);
  ASSERT_EQ(Send("POST", "/api/v1/namespaces/held/pods", Named("a")).status, 201);
  ASSERT_EQ(Send("DELETE", "/api/v1/namespaces/held").status, 200);
  // The finalizer holds the namespace object alone; its contents are deleted at once.
  EXPECT_FALSE(server_.Stored(kPods, "held", "a"));
  // 403 rather than 404 shows that the namespace still exists and is terminating.
  EXPECT_EQ(Send("POST", "/api/v1/namespaces/held/pods", Named("b")).status, 403);
  // In a merge patch null removes the key. With the deletion already pending, dropping the last
  // finalizer completes it, so this PATCH both answers 200 and removes the namespace.
  auto released = Send("PATCH", "/api/v1/namespaces/held", {{"metadata", {{"finalizers", nullptr}}}}, "application/json",
                       "application/merge-patch+json");
  EXPECT_EQ(released.status, 200);
  EXPECT_FALSE(server_.Stored({"", "v1", "namespaces"}, "", "held")) << "gone once nothing holds it";

  for (std::string_view name : {"default", "kube-system", "kube-public"}) {
    auto kept = Send("DELETE", "/api/v1/namespaces/" + std::string(name));
    EXPECT_EQ(kept.status, 403) << name;
    EXPECT_EQ(Body(kept)["message"], fmt::format("namespaces \"{}\" is forbidden: this namespace may not be deleted", name));
  }
  // The refusal covers three of the four initial namespaces; this one can be deleted.
  EXPECT_EQ(Send("DELETE", "/api/v1/namespaces/kube-node-lease").status, 200);
}

// The Table form: a cluster's columns and cells for pods in their states, nodes, namespaces and
// network policies; the plain form for other kinds and for clients that do not ask.
TEST_F(Cluster, TablesOfBuiltInKinds) {
  // Ages are the clock's time less creationTimestamp, in whole days here. The "400d" cells
  // therefore need the fake clock to start on 2024-01-01, the day the loop below gives every
  // object.
  clock_.Advance(std::chrono::hours(24 * 400));  // creation times from the seeds below
  // The object leaves out its name, namespace and creation time, which the loop fills in. The
  // cells are the whole expected row in column order, the wide columns included.
  struct Case {
    std::string name;
    ResourceId id;
    Json object;
    Json cells;
  };
  const Json running = {{"ready", true}, {"restartCount", 2}, {"state", {{"running", Json::object()}}}};
  // Together with the running container this gives the "running pod" row: one of two ready is
  // "1/2", restarts add up to 2 + 1 = 3, and the waiting reason replaces the phase Running as the
  // status.
  const Json waiting = {{"ready", false}, {"restartCount", 1}, {"state", {{"waiting", {{"reason", "CrashLoopBackOff"}}}}}};
  // Missing data has fixed results: a pod without a phase is Pending, and a node without a Ready
  // condition is Unknown. A deletionTimestamp outweighs the phase, giving Terminating. Node roles
  // come from both label styles, the key's suffix (control-plane) and the value of
  // kubernetes.io/role (edge), and an unschedulable node gets SchedulingDisabled appended to its
  // status.
  const std::vector<Case> cases = {
      {"new pod", kPods, {{"spec", {{"containers", {{{"name", "a"}}}}}}}, {"new pod", "0/1", "Pending", "0", "400d", "<none>", "<none>", "<none>", "<none>"}},
      {"running pod", kPods,
       {{"spec", {{"nodeName", "n1"}, {"containers", {{{"name", "a"}}, {{"name", "b"}}}}}},
        {"status", {{"phase", "Running"}, {"podIP", "10.0.0.5"}, {"containerStatuses", {running, waiting}}}}},
       {"running pod", "1/2", "CrashLoopBackOff", "3", "400d", "10.0.0.5", "n1", "<none>", "<none>"}},
      {"deleted pod", kPods,
       {{"metadata", {{"deletionTimestamp", "2024-01-01T00:00:00Z"}}}, {"status", {{"phase", "Running"}}}},
       {"deleted pod", "0/0", "Terminating", "0", "400d", "<none>", "<none>", "<none>", "<none>"}},
      {"node", kNodes,
       {{"metadata", {{"labels", {{"node-role.kubernetes.io/control-plane", ""}, {"kubernetes.io/role", "edge"}}}}},
        {"spec", {{"unschedulable", true}}},
        {"status",
         {{"conditions", {{{"type", "Ready"}, {"status", "False"}}}},
          {"addresses", {{{"type", "InternalIP"}, {"address", "192.0.2.1"}}}},
          {"nodeInfo", {{"kubeletVersion", "v1.32.0"}, {"osImage", "Windows Server 2022"}}}}}},
       {"node", "NotReady,SchedulingDisabled", "control-plane,edge", "400d", "v1.32.0", "192.0.2.1", "<none>",
        "Windows Server 2022", "<unknown>", "<unknown>"}},
      {"bare node", kNodes, Json::object(),
       {"bare node", "Unknown", "<none>", "400d", "", "<none>", "<none>", "<unknown>", "<unknown>", "<unknown>"}},
      {"policy", {"networking.k8s.io", "v1", "networkpolicies"},
       {{"spec",
         {{"podSelector",
           {{"matchLabels", {{"tier", "web"}}},
            {"matchExpressions",
             {{{"key", "app"}, {"operator", "NotIn"}, {"values", {"b", "a"}}}, {{"key", "zone"}, {"operator", "DoesNotExist"}}}}}}}}},
       {"policy", "app notin (a,b),tier=web,!zone", "400d"}},
      {"all pods", {"networking.k8s.io", "v1", "networkpolicies"}, {{"spec", {{"podSelector", Json::object()}}}},
       {"all pods", "<none>", "400d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json object = c.object;
    // Indexing creates metadata when the case has none and otherwise keeps what is there, such as
    // labels or a deletionTimestamp.
    object["metadata"]["name"] = c.name;
    object["metadata"]["creationTimestamp"] = "2024-01-01T00:00:00Z";
    // Nodes are the one cluster-scoped kind among the cases; Seed refuses a namespaced object
    // without a namespace.
    if (c.id.resource != "nodes") {
      object["metadata"]["namespace"] = "default";
    }
    // Seed keeps status and creationTimestamp as written, whereas a create would stamp the time
    // from the clock.
    ASSERT_TRUE(server_.Seed(c.id, object));
    const std::string path = c.id.group.empty() ? "/api/v1/" : "/apis/" + c.id.group + "/v1/";
    const std::string named =
        path + (c.id.resource == "nodes" ? "" : "namespaces/default/") + c.id.resource + "/" + c.name;
    auto table = Send("GET", named, Json(), kTable);
    ASSERT_EQ(table.status, 200);
    EXPECT_EQ(table.Header("Content-Type"), "application/json;as=Table;v=v1;g=meta.k8s.io");
    Json body = Body(table);
    EXPECT_EQ(body["kind"], "Table");
    EXPECT_EQ(body["rows"][0]["cells"], c.cells);
    EXPECT_EQ(body["rows"][0]["object"]["kind"], "PartialObjectMetadata");
    EXPECT_EQ(body["columnDefinitions"].size(), c.cells.size());
  }
  std::vector<std::string> columns;
  const Json podTable = Body(Send("GET", "/api/v1/pods", Json(), kTable));
  for (const Json& column : podTable["columnDefinitions"]) {
    // Priority 0 marks the columns kubectl prints by default; the others appear with "-o wide". Of
    // the nine pod columns five are left.
    if (column["priority"] == 0) {
      columns.push_back(column["name"]);
    }
  }
  EXPECT_THAT(columns, ElementsAre("Name", "Ready", "Status", "Restarts", "Age"));
  Json namespaces = Body(Send("GET", "/api/v1/namespaces", Json(), kTable));
  EXPECT_EQ(namespaces["rows"][0]["cells"][1], "Active");
  // The list reports the store's current counter, not the last write to a namespace: the objects
  // seeded above have moved it on since.
  EXPECT_EQ(namespaces["metadata"]["resourceVersion"], std::to_string(server_.ResourceVersion()));
  EXPECT_EQ(Body(Send("GET", "/api/v1/pods", Json()))["kind"], "PodList");
  EXPECT_EQ(Body(Send("GET", "/api/v1/namespaces/default/configmaps", Json(), kTable))["kind"], "ConfigMapList")
      << "kinds without columns of their own stay plain";
}

// A watch that asks for Tables gets one row per event, the columns in the first event only.
TEST_F(Cluster, WatchOfTables) {
  // Written before the watch opens, so it arrives as the replayed ADDED event, the one that must
  // carry the columns.
  ASSERT_TRUE(server_.Seed(kPods, Named("a", "default")));
  std::vector<Json> events;
  // Stream blocks until the watch ends, hence the thread. The events vector needs no lock because
  // the test reads it only after join.
  std::thread watcher([&] {
    std::string pending;
    // Bounds the wait, so that a second event that never comes fails the test instead of hanging
    // it in join.
    auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto result = server_.InProcess().Stream(
        ctx, Req("GET", "/api/v1/pods", {{"watch", "1"}}, {{"Accept", std::string(kTable)}}),
        [](const HttpResponse&) {},
        [&](std::string_view chunk) {
          pending.append(chunk);
          // A chunk may end in the middle of a line or hold several. Every complete line is parsed
          // and erased with its newline, and an unfinished tail waits in pending for the next
          // chunk.
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            events.push_back(Json::parse(pending.substr(0, nl)));
          }
          return events.size() < 2;
        });
    EXPECT_TRUE(result) << result.error().Message();
  });
  // Pod b must be written once the watch is open; otherwise it could be part of the replay and not
  // a live event.
  while (server_.OpenWatches(kPods) == 0) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(server_.Seed(kPods, Named("b", "default")));
  watcher.join();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["object"]["kind"], "Table");
  EXPECT_TRUE(events[0]["object"].contains("columnDefinitions"));
  EXPECT_FALSE(events[1]["object"].contains("columnDefinitions"));
  EXPECT_EQ(events[1]["object"]["rows"][0]["cells"][0], "b");
  // Seeding b was the last write, so the row's Table must carry the counter's current value.
  EXPECT_EQ(events[1]["object"]["metadata"]["resourceVersion"], std::to_string(server_.ResourceVersion()));
}

// The built-in kinds' schemas give the fields the system reads and each list's merge key.
TEST_F(Cluster, SchemasOfBuiltInKinds) {
  Json core = Body(Send("GET", "/openapi/v3/api/v1"));
  const Json& schemas = core["components"]["schemas"];
  struct Case {
    std::string schema;
    std::string field;
    std::string mergeKey;
  };
  // A merge key is the field that tells a list's entries apart, so it differs even between lists
  // of the same name: ports merge by containerPort in a container but by port in a service.
  const std::vector<Case> cases = {
      {"io.k8s.api.core.v1.PodSpec", "containers", "name"},
      {"io.k8s.api.core.v1.Container", "ports", "containerPort"},
      {"io.k8s.api.core.v1.PodStatus", "podIPs", "ip"},
      {"io.k8s.api.core.v1.NodeStatus", "addresses", "type"},
      {"io.k8s.api.core.v1.ServiceSpec", "ports", "port"},
      {"io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta", "ownerReferences", "uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema + "." + c.field);
    // Fatal, because schemas is const and indexing a const object with a missing key is undefined
    // behaviour.
    ASSERT_TRUE(schemas.contains(c.schema));
    const Json& field = schemas[c.schema]["properties"][c.field];
    EXPECT_EQ(field["type"], "array");
    // value() with a default turns a missing extension into a failed comparison instead of an
    // exception.
    EXPECT_EQ(field.value("x-kubernetes-patch-merge-key", ""), c.mergeKey);
    EXPECT_EQ(field.value("x-kubernetes-patch-strategy", ""), "merge");
  }
  // The spec reference sits inside an allOf with one entry, while ipBlock below is a bare $ref.
  EXPECT_EQ(schemas["io.k8s.api.core.v1.Pod"]["properties"]["spec"]["allOf"][0]["$ref"],
            "#/components/schemas/io.k8s.api.core.v1.PodSpec");
  Json networking = Body(Send("GET", "/openapi/v3/apis/networking.k8s.io/v1"));
  const Json& peer = networking["components"]["schemas"]["io.k8s.api.networking.v1.NetworkPolicyPeer"];
  EXPECT_EQ(peer["properties"]["ipBlock"]["$ref"], "#/components/schemas/io.k8s.api.networking.v1.IPBlock");
  // The v2 document holds the built-in kinds under "definitions", so its references start with
  // "#/definitions/" where v3 uses "#/components/schemas/".
  Json swagger = Body(Send("GET", "/openapi/v2"));
  EXPECT_EQ(swagger["definitions"]["io.k8s.api.core.v1.PodSpec"]["properties"]["containers"]["items"]["$ref"],
            "#/definitions/io.k8s.api.core.v1.Container");
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver

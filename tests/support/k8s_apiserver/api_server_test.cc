/*
 * Sends HTTP-shaped requests to an in-process API server and checks the status codes, Status
 * documents and objects that come back. Each test gets a fresh server from the ApiServerStore
 * fixture, so none depends on what another stored. Objects enter by a POST through Call or
 * directly through Seed, and later steps reuse bodies returned by earlier ones. The order of
 * requests inside a test therefore matters: a saved body keeps the resourceVersion it had when it
 * was read, and goes stale with the next write. The tests run from create, update and patch rules
 * to media types, discovery and OpenAPI.
 */
#include "tests/support/k8s_apiserver/api_server.h"

#include "lib/std/context/context.h"
#include "tests/support/k8s_apiserver/api_server_testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nerova::tests::k8s_apiserver {
namespace {

using namespace testing;

// Create fills the server-owned metadata, keeps unknown fields, and refuses a second create and
// a create that carries a resourceVersion.
TEST_F(ApiServerStore, CreateAndGet) {
  // The request carries no uid, timestamp or version, so the metadata checked below was filled in
  // by the server. CreatePool has already checked for a 201.
  Json created = CreatePool("p1", {{"cidr", "10.0.0.0/24"}, {"futureField", {{"x", 1}}}});
  EXPECT_EQ(created["kind"], "IPPool");
  EXPECT_EQ(created["apiVersion"], "crd.nerova.dev/v1");
  // A UUID in text form is 32 hex digits and four hyphens, which makes 36 characters.
  EXPECT_EQ(created["metadata"]["uid"].get<std::string>().size(), 36u);
  // An exact time can be expected because the fixture gives the server a fake clock.
  EXPECT_EQ(created["metadata"]["creationTimestamp"], "2024-01-01T00:00:00Z");
  // The version is a decimal string in the object but a number in the server's counter. They agree
  // here because the create was the last write.
  EXPECT_EQ(created["metadata"]["resourceVersion"], std::to_string(server_.ResourceVersion()));

  // In Kubernetes a resourceVersion on a GET means "no older than", so asking for 1 is met by the
  // current object, which has to equal the create response field for field.
  Json got = Body(Call("GET", std::string(kPoolsPath) + "/p1", Json(), {{"resourceVersion", "1"}}));
  EXPECT_EQ(got, created);
  EXPECT_EQ(got["spec"]["futureField"]["x"], 1) << "unknown fields survive";

  // This body has no spec and still gets AlreadyExists, so the name alone decides.
  auto again = Call("POST", std::string(kPoolsPath), {{"metadata", {{"name", "p1"}}}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Body(again)["reason"], "AlreadyExists");
  EXPECT_EQ(Body(again)["message"], "ippools.crd.nerova.dev \"p1\" already exists");
  EXPECT_EQ(Body(again)["details"]["name"], "p1");

  // The name p2 is unused, so the refusal can only come from the resourceVersion in the body.
  auto withRv = Call("POST", std::string(kPoolsPath), {{"metadata", {{"name", "p2"}, {"resourceVersion", "5"}}}});
  EXPECT_EQ(withRv.status, 500);
  EXPECT_EQ(Body(withRv)["message"], "resourceVersion should not be set on objects to be created");

  auto missing = Call("GET", std::string(kPoolsPath) + "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Body(missing)["reason"], "NotFound");
  EXPECT_EQ(Body(missing)["message"], "ippools.crd.nerova.dev \"nope\" not found");
  EXPECT_EQ(Body(missing)["kind"], "Status");

  // A name that is not UTF-8 (a percent-escaped byte in a URL) still gets a Status document.
  auto badName = Call("GET", std::string(kPoolsPath) + "/bad\xff");
  // The byte 0xff cannot occur in UTF-8, so the message carries U+FFFD, the bytes EF BF BD, in its
  // place. Left raw, it would make the JSON parser in Body throw.
  EXPECT_EQ(badName.status, 404);
  EXPECT_EQ(Body(badName)["message"], "ippools.crd.nerova.dev \"bad\xef\xbf\xbd\" not found");
}

// PUT is a compare-and-swap on the resource version, with a UID precondition and the custom
// resources' refusal of an update without a resource version.
TEST_F(ApiServerStore, UpdateRules) {
  Json pool = CreatePool("p1");
  std::string path = std::string(kPoolsPath) + "/p1";

  // Both copies hold the version from the create. The PUT of pool moves the stored version on,
  // which leaves stale one write behind and causes the conflict below.
  Json stale = pool;
  pool["spec"]["cidr"] = "10.1.0.0/24";
  auto ok = Call("PUT", path, pool);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(Body(ok)["metadata"]["resourceVersion"], pool["metadata"]["resourceVersion"]);
  EXPECT_EQ(Body(ok)["metadata"]["uid"], pool["metadata"]["uid"]);

  auto conflict = Call("PUT", path, stale);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(Body(conflict)["reason"], "Conflict");
  EXPECT_EQ(Body(conflict)["message"],
            "Operation cannot be fulfilled on ippools.crd.nerova.dev \"p1\": the object has been modified; please "
            "apply your changes to the latest version and try again");

  // Starting from the latest body makes the erased version the only difference from a valid
  // update, so a conflict cannot hide the 422.
  Json noRv = Body(ok);
  noRv["metadata"].erase("resourceVersion");
  auto invalid = Call("PUT", path, noRv);
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(Body(invalid)["reason"], "Invalid");
  EXPECT_EQ(Body(invalid)["details"]["causes"][0]["field"], "metadata.resourceVersion");
  EXPECT_EQ(Body(invalid)["details"]["causes"][0]["reason"], "FieldValueInvalid");

  // The version is current here, so the 409 comes from the uid alone. Both refusals share that
  // code, and only the message tells them apart.
  Json otherUid = Body(ok);
  otherUid["metadata"]["uid"] = "00000000-0000-4000-8000-000000000000";
  auto uid = Call("PUT", path, otherUid);
  EXPECT_EQ(uid.status, 409);
  EXPECT_NE(Body(uid)["message"].get<std::string>().find("Precondition failed: UID in precondition"),
            std::string::npos);

  // The refused PUTs left the stored object alone, so the version in ok is still current and this
  // write is accepted. The counter belongs to the whole server, so an equal value means that no
  // revision was used up.
  uint64_t before = server_.ResourceVersion();
  auto same = Call("PUT", path, Body(ok));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(server_.ResourceVersion(), before) << "a write that changes nothing keeps the revision";

  // Body and path agree on the name, so the 404 means that the object does not exist: a PUT here
  // does not create it.
  pool["metadata"]["name"] = "other";
  EXPECT_EQ(Call("PUT", std::string(kPoolsPath) + "/other", pool).status, 404);

  // Native kinds take a PUT without resourceVersion as an unconditional replace.
  ASSERT_TRUE(server_.Seed(kNodes, {{"metadata", {{"name", "n1"}}}}));
  // The body leaves out the version, the same omission that gave the pool a 422 above.
  auto node = Call("PUT", "/api/v1/nodes/n1", {{"metadata", {{"name", "n1"}, {"labels", {{"a", "b"}}}}}});
  EXPECT_EQ(node.status, 200) << node.body;
}

// The status subresource: the object's writes keep the stored status, status writes change only
// the status, and for nodes the annotations too.
TEST_F(ApiServerStore, StatusSubresource) {
  Json pool = CreatePool("p1");
  EXPECT_FALSE(pool.contains("status"));
  std::string path = std::string(kPoolsPath) + "/p1";
  Json withStatus = pool;
  withStatus["status"] = {{"ok", true}};
  withStatus["spec"]["cidr"] = "changed-by-status-write";
  auto status = Call("PUT", path + "/status", withStatus);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Body(status)["status"]["ok"], true);
  EXPECT_EQ(Body(status)["spec"]["cidr"], "10.0.0.0/24");

  // The copy comes from the status response because the status write moved the version on. The
  // original pool would now be refused as a conflict.
  Json main = Body(status);
  main.erase("status");
  main["spec"]["cidr"] = "10.9.0.0/24";
  auto updated = Call("PUT", path, main);
  EXPECT_EQ(Body(updated)["status"]["ok"], true) << "a main write keeps the status";
  EXPECT_EQ(Body(updated)["spec"]["cidr"], "10.9.0.0/24");

  auto seeded = server_.Seed(kNodes, {{"metadata", {{"name", "n1"}}}, {"spec", {{"podCIDR", "10.2.0.0/24"}}}});
  ASSERT_TRUE(seeded);
  // Seed returns the object as stored, with its resourceVersion, so an edited copy can be sent
  // back as a normal update.
  Json node = *seeded;
  node["metadata"]["annotations"] = {{"nerova.dev/IPv4Address", "10.0.0.1/24"}};
  node["status"] = {{"addresses", Json::array({{{"type", "InternalIP"}, {"address", "10.0.0.1"}}})}};
  node["spec"]["podCIDR"] = "ignored";
  auto nodeStatus = Call("PUT", "/api/v1/nodes/n1/status", node);
  ASSERT_EQ(nodeStatus.status, 200) << nodeStatus.body;
  EXPECT_EQ(Body(nodeStatus)["metadata"]["annotations"]["nerova.dev/IPv4Address"], "10.0.0.1/24");
  EXPECT_EQ(Body(nodeStatus)["status"]["addresses"][0]["address"], "10.0.0.1");
  EXPECT_EQ(Body(nodeStatus)["spec"]["podCIDR"], "10.2.0.0/24");

  // Service accounts are a native kind without a status subresource, as the catalogue test below
  // also expects, so this path is not found.
  EXPECT_EQ(Call("PUT", "/api/v1/serviceaccounts/x/status", node).status, 404);
}

// A strategic-merge patch of a pod's status merges annotations ("" sets, null removes), treats
// resourceVersion and uid as preconditions; strategic merge of a custom resource, and patch
// types the API does not have, are refused with 415.
TEST_F(ApiServerStore, PodStatusPatch) {
  auto seeded = server_.Seed(kPods, {{"metadata",
                                      {{"name", "web"},
                                       {"namespace", "ns1"},
                                       {"annotations", {{"keep", "1"}, {"drop", "2"}}}}},
                                     {"spec", {{"nodeName", "n1"}}}});
  ASSERT_TRUE(seeded);
  std::string path = "/api/v1/namespaces/ns1/pods/web/status";
  const std::string smp = "application/strategic-merge-patch+json";
  // The three annotations cover three cases: a new key, an existing key set to null and an
  // existing key set to the empty string. The stored keep=1 and drop=2 thus become an empty keep
  // plus the new podIP.
  Json patch = {{"metadata", {{"annotations", {{"cni.nerova.dev/podIP", "10.0.0.5/32"}, {"drop", nullptr}, {"keep", ""}}}}}};
  auto patched = Call("PATCH", path, patch, {}, smp);
  ASSERT_EQ(patched.status, 200) << patched.body;
  Json annotations = Body(patched)["metadata"]["annotations"];
  // The whole map is compared, so a drop key left behind with a null value would fail the test as
  // well.
  EXPECT_EQ(annotations, Json({{"keep", ""}, {"cni.nerova.dev/podIP", "10.0.0.5/32"}}));
  EXPECT_EQ(Body(patched)["spec"]["nodeName"], "n1");

  // The patch above carried no version and applied to whatever was stored. Naming one turns it
  // into a precondition, and the version from the seed is already one write old.
  Json staleRv = {{"metadata", {{"resourceVersion", (*seeded)["metadata"]["resourceVersion"]}}}};
  EXPECT_EQ(Body(Call("PATCH", path, staleRv, {}, smp))["reason"], "Conflict");
  Json otherUid = {{"metadata", {{"uid", "00000000-0000-4000-8000-000000000000"}}}};
  auto uid = Call("PATCH", path, otherUid, {}, smp);
  EXPECT_EQ(uid.status, 409);
  EXPECT_NE(uid.body.find("UID in precondition"), std::string::npos);
  auto unknown = Call("PATCH", path, patch, {}, "application/x-unknown-patch");
  EXPECT_EQ(unknown.status, 415);
  // The list in the message depends on the kind: three types for a native pod, two for the pool
  // below. Strategic merge relies on merge rules known per field, which the built-in kinds have.
  EXPECT_EQ(Body(unknown)["message"],
            "the body of the request was in an unknown format - accepted media types include: "
            "application/json-patch+json, application/merge-patch+json, application/strategic-merge-patch+json");
  CreatePool("p1");
  auto custom = Call("PATCH", std::string(kPoolsPath) + "/p1", patch, {}, smp);
  EXPECT_EQ(custom.status, 415) << "custom resources take no strategic merge";
  EXPECT_EQ(Body(custom)["reason"], "UnsupportedMediaType");
  EXPECT_EQ(Body(custom)["message"],
            "the body of the request was in an unknown format - accepted media types include: "
            "application/json-patch+json, application/merge-patch+json");
  EXPECT_EQ(Call("PATCH", "/api/v1/namespaces/ns1/pods/absent/status", patch, {}, smp).status, 404);
}

// Merge patch and JSON patch apply to custom and native objects and to their status; each keeps
// the server's metadata, bumps the resource version only when something changed, and a patch
// of the status changes nothing else.
TEST_F(ApiServerStore, MergeAndJsonPatchOnEveryResource) {
  ASSERT_TRUE(server_.Seed(kPods, {{"metadata", {{"name", "web"}, {"namespace", "ns1"}, {"labels", {{"a", "1"}}}}},
                                   {"spec", {{"nodeName", "n1"}}}}));
  CreatePool("p1");
  const std::string merge = "application/merge-patch+json";
  const std::string json = "application/json-patch+json";
  // One row is one patch, and field picks the part of the response that is compared with want. The
  // rows share two objects and run in order, so some need what earlier ones left: adding
  // /status/podIP needs the status made by the row before it, and removing blockSize needs the
  // pool's merge row. Keep the order when adding rows.
  struct Case {
    std::string path;
    std::string type;
    Json patch;
    std::string field;  // a JSON pointer into the result
    Json want;
  };
  const std::string pod = "/api/v1/namespaces/ns1/pods/web";
  const std::string pool = std::string(kPoolsPath) + "/p1";
  // A null in a merge patch removes the key, so the labels go from a=1 to b=2. In a JSON pointer
  // ~1 stands for a slash, so the second row adds the label c/d. In the third, one patch copies
  // nodeName to hostname, moves that to subdomain, and then tests that n1 arrived, so each
  // operation sees the result of the one before.
  const std::vector<Case> cases = {
      {pod, merge, {{"metadata", {{"labels", {{"a", nullptr}, {"b", "2"}}}}}}, "/metadata/labels", {{"b", "2"}}},
      {pod, json, Json::array({{{"op", "add"}, {"path", "/metadata/labels/c~1d"}, {"value", "3"}}}),
       "/metadata/labels/c~1d", "3"},
      {pod, json,
       Json::array({{{"op", "copy"}, {"from", "/spec/nodeName"}, {"path", "/spec/hostname"}},
                    {{"op", "move"}, {"from", "/spec/hostname"}, {"path", "/spec/subdomain"}},
                    {{"op", "test"}, {"path", "/spec/subdomain"}, {"value", "n1"}}}),
       "/spec", {{"nodeName", "n1"}, {"subdomain", "n1"}}},
      {pod + "/status", merge, {{"status", {{"phase", "Running"}}}, {"spec", {{"nodeName", "n2"}}}}, "/spec/nodeName",
       "n1"},
      {pod + "/status", json, Json::array({{{"op", "add"}, {"path", "/status/podIP"}, {"value", "10.0.0.5"}}}),
       "/status", {{"phase", "Running"}, {"podIP", "10.0.0.5"}}},
      {pool, merge, {{"spec", {{"blockSize", 26}}}}, "/spec", {{"cidr", "10.0.0.0/24"}, {"blockSize", 26}}},
      {pool, json,
       Json::array({{{"op", "replace"}, {"path", "/spec/cidr"}, {"value", "10.1.0.0/24"}},
                    {{"op", "remove"}, {"path", "/spec/blockSize"}}}),
       "/spec", {{"cidr", "10.1.0.0/24"}}},
      {pool + "/status", merge, {{"status", {{"ready", true}}}}, "/status/ready", true},
  };
  // Setup writes are already counted here, so the first row has to go beyond them. A new row must
  // really change its object, or the version check in the loop fails.
  uint64_t lastRv = server_.ResourceVersion();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type + " " + c.patch.dump());
    auto response = Call("PATCH", c.path, c.patch, {}, c.type);
    ASSERT_EQ(response.status, 200) << response.body;
    Json body = Body(response);
    EXPECT_EQ(body[Json::json_pointer(c.field)], c.want);
    // Versions are compared as numbers because as strings "9" would sort after "10".
    uint64_t rv = std::stoull(body["metadata"]["resourceVersion"].get<std::string>());
    EXPECT_GT(rv, lastRv);
    lastRv = rv;
    EXPECT_FALSE(body["metadata"]["uid"].get<std::string>().empty());
  }
  // The same merge patch again changes nothing and keeps the revision.
  auto again = Call("PATCH", pool + "/status", {{"status", {{"ready", true}}}}, {}, merge);
  // The last row wrote this same pool status, so lastRv is the pool's current version and the
  // repeat has to return it unchanged.
  EXPECT_EQ(Body(again)["metadata"]["resourceVersion"], std::to_string(lastRv));
}

// A patch the server cannot apply is a 4xx Status naming why, and the stored object is untouched.
TEST_F(ApiServerStore, PatchFailuresAreClientErrors) {
  CreatePool("p1");
  const std::string pool = std::string(kPoolsPath) + "/p1";
  const std::string json = "application/json-patch+json";
  // The body is text, not Json, because one row is malformed JSON and another is YAML. Call would
  // not send either as it stands.
  struct Case {
    std::string type;
    std::string body;
    int code;
    std::string reason;
  };
  // A 422 marks a well-formed patch that does not fit the object: a failed test, a missing target
  // or parent, a step into a string, a move into its own child, or a root that is no longer an
  // object. A 400 marks a broken patch: an unknown op, a path without its leading slash, a missing
  // value, or an object where an array belongs. A changed resourceVersion counts as a failed
  // precondition and gives 409.
  const std::vector<Case> cases = {
      {json, R"([{"op":"test","path":"/spec/cidr","value":"10.9.0.0/24"}])", 422, "Invalid"},
      {json, R"([{"op":"replace","path":"/spec/absent","value":1}])", 422, "Invalid"},
      {json, R"([{"op":"remove","path":"/spec/cidr/x"}])", 422, "Invalid"},
      {json, R"([{"op":"add","path":"/spec/list/3","value":1}])", 422, "Invalid"},
      {json, R"([{"op":"move","from":"/spec","path":"/spec/inner"}])", 422, "Invalid"},
      {json, R"([{"op":"replace","path":"","value":[1]}])", 422, "Invalid"},
      {json, R"([{"op":"replace","path":"/metadata/resourceVersion","value":"1"}])", 409, "Conflict"},
      {json, R"([{"op":"frobnicate","path":"/spec"}])", 400, "BadRequest"},
      {json, R"([{"op":"add","path":"spec","value":1}])", 400, "BadRequest"},
      {json, R"([{"op":"add","path":"/spec/x"}])", 400, "BadRequest"},
      {json, R"({"op":"add"})", 400, "BadRequest"},
      {"application/merge-patch+json", "{not json", 400, "BadRequest"},
      {"application/apply-patch+yaml", "spec: {}", 415, "UnsupportedMediaType"},
  };
  // The copy is taken before the first row and compared after the last, version included, so a row
  // that wrote even part of its patch would show up.
  const Json before = *server_.Stored(kPools, "", "p1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpRequest request = Req("PATCH", pool, {}, {{"Content-Type", c.type}}, c.body);
    auto response = server_.InProcess().RoundTrip(Context::Background(), request);
    // A refusal is still a completed round trip: the result holds a response, and the error code
    // is in its status.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.code) << response->body;
    Json status = Body(*response);
    EXPECT_EQ(status["kind"], "Status");
    EXPECT_EQ(status["reason"], c.reason);
  }
  EXPECT_EQ(*server_.Stored(kPools, "", "p1"), before);
}

// Strategic merge patches lists with a merge key item by item (containers by name, container
// ports by containerPort, service ports by port, conditions by type, owner references by uid),
// adds finalizers as a set, replaces other lists, and honours the patch directives.
TEST_F(ApiServerStore, StrategicMergeOfBuiltInKinds) {
  // Containers, owner references and conditions have two items each, so a patch can touch one and
  // show that the other is handled on its own.
  ASSERT_TRUE(server_.Seed(
      kPods,
      Json::parse(R"({"metadata":{"name":"web","namespace":"ns1","finalizers":["a"],
        "ownerReferences":[{"uid":"u1","name":"rs1","kind":"ReplicaSet"},{"uid":"u2","name":"rs2","kind":"ReplicaSet"}]},
        "spec":{"nodeName":"n1","tolerations":[{"key":"t1"}],
          "containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80,"name":"http"}]},
                        {"name":"side","image":"side:1","args":["x","y"]}]},
        "status":{"conditions":[{"type":"Ready","status":"False"},{"type":"Initialized","status":"True"}]}})")));
  const std::string smp = "application/strategic-merge-patch+json";
  const std::string pod = "/api/v1/namespaces/ns1/pods/web";
  // Finalizers [a] plus [b, a] give a and b once each. Owner u2 is deleted by its directive, u3 is
  // added, and u1 stays because it is not named. Container app takes the new image and gains port
  // 443 beside 80, since the port number is the key. The args of side have no merge key, so ["z"]
  // replaces ["x","y"] whole, while its image stays.
  auto patched = Call("PATCH", pod, Json::parse(R"({
      "metadata":{"finalizers":["b","a"],"ownerReferences":[{"uid":"u2","$patch":"delete"},{"uid":"u3","name":"rs3"}]},
      "spec":{"$setElementOrder/containers":[{"name":"side"},{"name":"app"}],"tolerations":[{"key":"t2"}],
        "containers":[{"name":"app","image":"app:2","ports":[{"containerPort":443,"name":"https"}]},
                      {"name":"side","args":["z"]},{"name":"new","image":"new:1"}]}})"),
                      {}, smp);
  ASSERT_EQ(patched.status, 200) << patched.body;
  Json body = Body(patched);
  EXPECT_EQ(body["metadata"]["finalizers"], Json({"a", "b"}));
  EXPECT_EQ(body["metadata"]["ownerReferences"],
            Json::parse(R"([{"uid":"u1","name":"rs1","kind":"ReplicaSet"},{"uid":"u3","name":"rs3"}])"));
  EXPECT_EQ(body["spec"]["tolerations"], Json::parse(R"([{"key":"t2"}])"));
  // Items keep their stored order and new ones go to the end, even though $setElementOrder lists
  // side before app.
  EXPECT_EQ(body["spec"]["containers"], Json::parse(R"([
      {"name":"app","image":"app:2","ports":[{"containerPort":80,"name":"http"},{"containerPort":443,"name":"https"}]},
      {"name":"side","image":"side:1","args":["z"]},{"name":"new","image":"new:1"}])"));

  // Only Ready is sent. It is matched by type and flips in place, and Initialized stays as it was.
  auto status = Call("PATCH", pod + "/status",
                     Json::parse(R"({"status":{"conditions":[{"type":"Ready","status":"True"}],"podIP":"10.0.0.5"}})"),
                     {}, smp);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Body(status)["status"]["conditions"],
            Json::parse(R"([{"type":"Ready","status":"True"},{"type":"Initialized","status":"True"}])"));

  // $patch: replace and $retainKeys replace what they name; $deleteFromPrimitiveList removes values.
  auto replaced = Call("PATCH", pod, Json::parse(R"({
      "metadata":{"$deleteFromPrimitiveList/finalizers":["a"]},
      "spec":{"containers":[{"name":"only","image":"only:1"},{"$patch":"replace"}],
              "$retainKeys":["containers","nodeName"]}})"),
                       {}, smp);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // $retainKeys lists nodeName without giving a value, so the stored n1 stays, while the unlisted
  // tolerations are dropped. The $patch item is a marker and is not stored itself: it makes the
  // new list replace app, side and new.
  Json spec = Body(replaced)["spec"];
  EXPECT_EQ(spec, Json::parse(R"({"nodeName":"n1","containers":[{"name":"only","image":"only:1"}]})"));
  EXPECT_EQ(Body(replaced)["metadata"]["finalizers"], Json({"b"}));

  // A service's ports merge by port.
  const ResourceId services{"", "v1", "services"};
  ASSERT_TRUE(server_.Seed(services, Json::parse(R"({"metadata":{"name":"svc","namespace":"ns1"},
      "spec":{"ports":[{"port":80,"name":"http"}],"selector":{"app":"web"}}})")));
  auto service = Call("PATCH", "/api/v1/namespaces/ns1/services/svc",
                      Json::parse(R"({"spec":{"ports":[{"port":443,"name":"https"},{"port":80,"targetPort":8080}]}})"),
                      {}, smp);
  ASSERT_EQ(service.status, 200) << service.body;
  // The patch names 443 first, yet 80 keeps its place and its name and gains a targetPort, and 443
  // is appended after it.
  EXPECT_EQ(Body(service)["spec"]["ports"],
            Json::parse(R"([{"port":80,"name":"http","targetPort":8080},{"port":443,"name":"https"}])"));

  // An item of a keyed list without its key is the patch's fault.
  auto keyless = Call("PATCH", pod, Json::parse(R"({"spec":{"containers":[{"image":"x"}]}})"), {}, smp);
  // Without a name the server cannot tell which container is meant, so it refuses the patch.
  EXPECT_EQ(keyless.status, 400) << keyless.body;
}

// Bodies are JSON: a protobuf body is refused with 415 and the media types the server reads.
// GET /version names the release.
TEST_F(ApiServerStore, MediaTypesAndVersion) {
  const std::string protobuf = "application/vnd.kubernetes.protobuf";
  // The list holds C strings. Binding each to a std::string makes the comparison with "POST" below
  // compare text instead of pointers.
  for (const std::string& method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    // A create goes to the collection and an update to the named object. The namespace demo is
    // created only after the loop, so a 415 for the PUT, not a 404, shows that the media type is
    // judged before the lookup.
    std::string path = method == "POST" ? "/api/v1/namespaces" : "/api/v1/namespaces/demo";
    // The length is given because the body has a zero byte after its third character, where a
    // plain C string would end. All six bytes have to be sent.
    HttpRequest request = Req(method, path, {}, {{"Content-Type", protobuf}}, std::string("k8s\0\n\x0f", 6));
    auto response = server_.InProcess().RoundTrip(Context::Background(), request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 415);
    Json status = Body(*response);
    EXPECT_EQ(status["reason"], "UnsupportedMediaType");
    EXPECT_EQ(status["message"],
              "the body of the request was in an unknown format - accepted media types include: application/json");
  }
  // A charset parameter after the media type must not stop the body from being read as JSON.
  EXPECT_EQ(Call("POST", "/api/v1/namespaces", {{"metadata", {{"name", "demo"}}}}, {}, "application/json; charset=utf-8")
                .status,
            201);

  auto version = Call("GET", "/version");
  ASSERT_EQ(version.status, 200);
  Json info = Body(version);
  for (const char* field : {"major", "minor", "gitVersion", "gitCommit", "gitTreeState", "buildDate", "goVersion",
                            "compiler", "platform"}) {
    // Indexing a missing key yields null, so an absent field fails the is_string check instead of
    // throwing.
    EXPECT_TRUE(info[field].is_string() && !info[field].get<std::string>().empty()) << field;
  }
  // With major 1 and minor 30, for example, gitVersion has to be v1.30.0.
  EXPECT_EQ(info["gitVersion"], fmt::format("v{}.{}.0", info["major"].get<std::string>(), info["minor"].get<std::string>()));
}

// Discovery lists every native kind of the catalogue with its scope, short names and status.
TEST_F(ApiServerStore, NativeCatalogue) {
  // A null shortNames means that discovery leaves the key out, and status says whether the kind
  // has a status entry of its own.
  struct Want {
    std::string groupVersion;
    std::string resource;
    bool namespaced;
    Json shortNames;
    bool status;
  };
  const std::vector<Want> wants = {
      {"v1", "configmaps", true, {"cm"}, false},
      {"v1", "secrets", true, nullptr, false},
      {"v1", "namespaces", false, {"ns"}, true},
      {"v1", "nodes", false, {"no"}, true},
      {"v1", "pods", true, {"po"}, true},
      {"v1", "services", true, {"svc"}, true},
      {"v1", "serviceaccounts", true, {"sa"}, false},
      {"discovery.k8s.io/v1", "endpointslices", true, nullptr, false},
      {"networking.k8s.io/v1", "networkpolicies", true, {"netpol"}, false},
      {"policy.networking.k8s.io/v1alpha2", "clusternetworkpolicies", false, nullptr, true},
      {"kubevirt.io/v1", "virtualmachines", true, {"vm", "vms"}, true},
      {"kubevirt.io/v1", "virtualmachineinstances", true, {"vmi", "vmis"}, true},
      {"kubevirt.io/v1", "virtualmachineinstancemigrations", true, {"vmim", "vmims"}, true},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.resource);
    // The core group has an empty name and is served under /api/v1. Named groups are served under
    // /apis with their group and version.
    std::string path = want.groupVersion == "v1" ? "/api/v1" : "/apis/" + want.groupVersion;
    Json list = Body(Call("GET", path));
    Json entry, status;
    // Discovery lists a subresource as a separate entry, such as pods/status beside pods, so one
    // pass looks for both. Whichever is not found stays null.
    for (const Json& r : list["resources"]) {
      if (r["name"] == want.resource) {
        entry = r;
      }
      if (r["name"] == want.resource + "/status") {
        status = r;
      }
    }
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["namespaced"], want.namespaced);
    EXPECT_EQ(entry.value("shortNames", Json()), want.shortNames);
    EXPECT_EQ(status.is_object(), want.status);
    EXPECT_EQ(entry["verbs"], Json({"create", "delete", "get", "list", "patch", "update", "watch"}));
    // Pods give /api/v1/namespaces/ns1/pods and nodes give /api/v1/nodes. Creating and patching an
    // object shows that a listed kind is really served. The namespace ns1 is not created first,
    // which the fixture's freeNamespaces option allows.
    std::string objects = want.namespaced ? path + "/namespaces/ns1/" + want.resource : path + "/" + want.resource;
    EXPECT_EQ(Call("POST", objects, {{"metadata", {{"name", "x"}}}}).status, 201);
    EXPECT_EQ(Call("PATCH", objects + "/x", {{"metadata", {{"labels", {{"k", "v"}}}}}}, {}, "application/merge-patch+json")
                  .status,
              200);
  }
}

// The OpenAPI v3 index names one document per served group-version; each document has the
// kind's paths with the write parameters, the patch types the kind takes, and a schema marked
// with its group, version and kind. Version 2 is one document, served as JSON.
TEST_F(ApiServerStore, OpenApiDocuments) {
  Json index = Body(Call("GET", "/openapi/v3"));
  ASSERT_TRUE(index["paths"].contains("api/v1"));
  ASSERT_TRUE(index["paths"].contains("apis/crd.nerova.dev/v1"));
  ASSERT_TRUE(index["paths"].contains("apis/kubevirt.io/v1"));
  std::string url = index["paths"]["api/v1"]["serverRelativeURL"];
  // Only the part before the hash value is compared, so the test does not depend on the document's
  // content.
  ASSERT_TRUE(url.starts_with("/openapi/v3/api/v1?hash=")) << url;

  struct Case {
    std::string document;
    std::string path;
    std::string schema;
    Json gvk;
    bool strategic;
  };
  // A custom kind's schema name starts with its group reversed: crd.nerova.dev becomes
  // dev.nerova.crd, then v1.IPPool. The last column repeats the split seen in the patch tests,
  // where only native kinds take a strategic merge.
  const std::vector<Case> cases = {
      {"api/v1", "/api/v1/namespaces/{namespace}/configmaps/{name}", "io.k8s.api.core.v1.ConfigMap",
       {{"group", ""}, {"kind", "ConfigMap"}, {"version", "v1"}}, true},
      {"api/v1", "/api/v1/nodes/{name}/status", "io.k8s.api.core.v1.Node",
       {{"group", ""}, {"kind", "Node"}, {"version", "v1"}}, true},
      {"apis/crd.nerova.dev/v1", "/apis/crd.nerova.dev/v1/ippools/{name}", "dev.nerova.crd.v1.IPPool",
       {{"group", "crd.nerova.dev"}, {"kind", "IPPool"}, {"version", "v1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = Call("GET", "/openapi/v3/" + c.document);
    ASSERT_EQ(response.status, 200);
    Json doc = Body(response);
    EXPECT_EQ(doc["openapi"], "3.0.0");
    const Json& patch = doc["paths"][c.path]["patch"];
    EXPECT_EQ(patch["x-kubernetes-group-version-kind"], c.gvk);
    EXPECT_NE(patch["parameters"].dump().find("\"fieldValidation\""), std::string::npos);
    EXPECT_EQ(patch["requestBody"]["content"].contains("application/strategic-merge-patch+json"), c.strategic);
    EXPECT_TRUE(patch["requestBody"]["content"].contains("application/merge-patch+json"));
    const Json& schema = doc["components"]["schemas"][c.schema];
    EXPECT_EQ(schema["type"], "object");
    // An operation names its kind as a single object, whereas a schema carries a list of kinds, so
    // the same value is wrapped in an array here.
    EXPECT_EQ(schema["x-kubernetes-group-version-kind"], Json::array({c.gvk}));
    EXPECT_TRUE(schema["properties"].contains("metadata"));
  }
  EXPECT_EQ(Call("GET", "/openapi/v3/apis/absent.example/v1").status, 404);

  auto v2 = Call("GET", "/openapi/v2");
  ASSERT_EQ(v2.status, 200);
  Json swagger = Body(v2);
  EXPECT_EQ(swagger["swagger"], "2.0");
  EXPECT_TRUE(swagger["definitions"].contains("io.k8s.api.core.v1.Secret"));
  EXPECT_TRUE(swagger["paths"].contains("/apis/discovery.k8s.io/v1/namespaces/{namespace}/endpointslices"));
  // The request accepts nothing but protobuf. That concerns the response, so the refusal is 406,
  // unlike the 415 for a request body of the wrong type.
  HttpRequest protobuf = Req("GET", "/openapi/v2", {}, {{"Accept", "application/com.github.proto-openapi.spec.v2@v1.0+protobuf"}});
  auto refused = server_.InProcess().RoundTrip(Context::Background(), protobuf);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 406);

  // The index follows the catalogue: an uninstalled group-version drops out.
  server_.UninstallResource({"kubevirt.io", "v1", "virtualmachines"});
  server_.UninstallResource({"kubevirt.io", "v1", "virtualmachineinstances"});
  server_.UninstallResource({"kubevirt.io", "v1", "virtualmachineinstancemigrations"});
  // The catalogue test lists three kinds in kubevirt.io/v1, and all three are gone before the
  // index is read again.
  EXPECT_FALSE(Body(Call("GET", "/openapi/v3"))["paths"].contains("apis/kubevirt.io/v1"));
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver

// Real Kubernetes clients against the HTTP face: kubectl and the Python client. Each skips when
// its client is missing, and fails instead under CI.

#include "tests/support/k8s_apiserver/api_server.h"

#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tests::k8s_apiserver {
namespace {

// Runs kubectl and the Python client as child processes against an ApiServer listening on loopback
// HTTP, then judges them by exit code, printed text, the server's request log and the objects it
// stores. The kubectl tests share a fixture that gives each test a fresh server and a kubectl
// bound to its URL. Within a test the steps build on each other: later ones rely on the objects,
// labels and revisions that earlier ones left, so their order matters. Objects arrive through
// Seed, which goes round the client, or through the client itself. The request log is cleared just
// before a step whose requests are counted.
const ResourceId kPools{"crd.nerova.dev", "v1", "ippools"};

// kubectl prints each watch event as an indented JSON document; splits them at the top-level braces.
std::vector<std::string> SplitJsonDocuments(std::string_view text) {
  std::vector<std::string> docs;
  // Counts open braces outside strings. Square brackets need no count, since a document here
  // starts and ends with a brace.
  int depth = 0;
  bool inString = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    // Braces inside a string are plain text and must not move the depth.
    if (inString) {
      if (ch == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string, while the
        // quote after an escaped backslash does.
        ++i;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{') {
      if (depth++ == 0) {
        start = i;
      }
    } else if (ch == '}' && --depth == 0) {
      // Both braces are kept and the text between documents is dropped, as is a last document that
      // never closes. For {"a":{}}, a newline and {"b":1} the depth runs 1, 2, 1, 0 and then 1, 0,
      // giving the pieces at offset 0 with length 8 and at offset 9 with length 7.
      docs.emplace_back(text.substr(start, i - start + 1));
    }
  }
  return docs;
}

// Seeds cluster-scoped pools p0000, p0001 and so on up to n - 1. The zero padding makes name order
// match number order up to 10,000 pools. A failed ASSERT leaves only this helper, not the test
// that called it.
void SeedPools(ApiServer& server, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(server.Seed(kPools, {{"metadata", {{"name", fmt::format("p{:04}", i)}}}, {"spec", {{"cidr", "10.0.0.0/26"}}}}));
  }
}

// GoogleTest builds a new fixture for each test, so objects, revisions and the request log do not
// carry over from one test to the next.
class KubectlRuns : public ::testing::Test {
 protected:
  // The server has to start first, because its URL with the chosen port is known only then. A
  // fatal failure here keeps the test body from running, so the body can rely on kubectl_ holding
  // a value.
  void SetUp() override {
    auto url = server_.StartHttp();
    ASSERT_TRUE(url) << url.error().Message();
    kubectl_.emplace(*url);
  }

  // Separates failing to run kubectl, recorded here as a test failure, from kubectl exiting with
  // an error, which the caller checks because several steps expect it. EXPECT is used because
  // ASSERT cannot return from a function with a result.
  ProcessResult Kubectl(std::vector<std::string> args, std::string stdinText = "") {
    auto result = kubectl_->Run(args, std::move(stdinText));
    EXPECT_TRUE(result) << result.error().Message();
    return result ? *result : ProcessResult{};
  }

  ApiServer server_;
  // Empty until SetUp knows the server's URL.
  std::optional<k8s_apiserver::Kubectl> kubectl_;
};

// kubectl creates, reads, pages through 1,200 objects with --chunk-size, watches, and reports
// the server's not-found, already-exists and conflict errors.
TEST_F(KubectlRuns, CreateGetPageWatchAndErrors) {
  NEROVA_REQUIRE_KUBECTL();
  SeedPools(server_, 1200);
  const std::string pool = R"({"apiVersion":"crd.nerova.dev/v1","kind":"IPPool",)"
                           R"("metadata":{"name":"kc"},"spec":{"cidr":"10.7.0.0/24"}})";
  // With -o json kubectl prints the object as the server returned it, including the
  // resourceVersion that the replace further down sends back.
  auto created = Kubectl({"create", "--validate=false", "-o", "json", "-f", "-"}, pool);
  ASSERT_EQ(created.exitCode, 0) << created.err;
  Json stored = Json::parse(created.out);
  EXPECT_EQ(stored["metadata"]["name"], "kc");

  server_.ClearRequests();
  auto listed = Kubectl({"get", "ippools.crd.nerova.dev", "--chunk-size=500", "-o", "name"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  // The 1,200 seeded pools plus kc, one name to a line.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1201);
  int pages = 0;
  for (const RequestRecord& r : server_.Requests()) {
    // The path and limit together leave out kubectl's discovery requests. The 1,201 objects come
    // as pages of 500, 500 and 201, hence three matches.
    if (r.path == "/apis/crd.nerova.dev/v1/ippools" && r.Query("limit") == "500") {
      ++pages;
      // pages is already incremented, so it is 1 for the first page, which must carry no continue
      // token, and above 1 for the later ones, which must carry one.
      EXPECT_EQ(r.Query("continue").has_value(), pages > 1);
    }
  }
  EXPECT_EQ(pages, 3);

  auto missing = Kubectl({"get", "ippools.crd.nerova.dev", "absent", "-o", "name"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.err.find(R"(ippools.crd.nerova.dev "absent" not found)"), std::string::npos) << missing.err;

  // The same body as the first create, whose object is still stored.
  auto again = Kubectl({"create", "--validate=false", "-f", "-"}, pool);
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

  // A replace with the revision kubectl first saw, after the server moved on.
  ASSERT_TRUE(server_.Seed(kPools, {{"metadata", {{"name", "kc"}}}, {"spec", {{"cidr", "10.8.0.0/24"}}}}));
  // The body still holds the resourceVersion from the create, which makes the replace conditional.
  // The Seed above gave the object a newer one, so the server must refuse.
  auto conflict = Kubectl({"replace", "--validate=false", "-f", "-"}, stored.dump());
  EXPECT_NE(conflict.exitCode, 0);
  EXPECT_NE(conflict.err.find("the object has been modified"), std::string::npos) << conflict.err << conflict.out;

  // kubectl get -w lists, then watches; a change made while it watches arrives as MODIFIED, and
  // the request timeout ends the watch.
  ProcessResult watched;
  // kubectl -w blocks until its watch ends, so it runs on its own thread while this one changes
  // the object. The thread writes watched, which is read here only after the join.
  std::thread watcher(
      [&] { watched = Kubectl({"get", "ippools.crd.nerova.dev", "kc", "-w", "--output-watch-events", "-o", "json",
                               "--request-timeout=2s"}); });
  // Waits up to 3,000 times 10 ms, or 30 seconds, for the watch to open. A change made before
  // kubectl lists would show up in the first ADDED object, and no MODIFIED event would follow.
  for (int i = 0; i < 3000 && server_.OpenWatches(kPools) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server_.Seed(kPools, {{"metadata", {{"name", "kc"}}}, {"spec", {{"cidr", "10.9.0.0/24"}}}}));
  watcher.join();
  ASSERT_EQ(watched.exitCode, 0) << watched.err;
  std::vector<Json> events;
  for (const std::string& piece : SplitJsonDocuments(watched.out)) {
    events.push_back(Json::parse(piece));
  }
  // The listed object is printed as ADDED and the one change as MODIFIED. Any further event would
  // break the count.
  ASSERT_EQ(events.size(), 2u) << watched.out;
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[1]["type"], "MODIFIED");
  EXPECT_EQ(events[1]["object"]["spec"]["cidr"], "10.9.0.0/24");
}

// kubectl version, label, annotate and patch of each type against objects of built-in kinds seeded
// through the raw JSON helper; kubectl's own protobuf create is refused with the server's 415.
TEST_F(KubectlRuns, VersionLabelAnnotateAndPatchTypes) {
  NEROVA_REQUIRE_KUBECTL();
  auto version = Kubectl({"version", "-o", "json"});
  ASSERT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(Json::parse(version.out)["serverVersion"]["gitVersion"], "v1.32.0");

  auto made = kubectl_->CreateRaw("/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                         {"metadata", {{"name", "demo"}}}});
  // Tells whether kubectl ran at all. It comes first because the result can be read only then, and
  // the exit code says whether the server accepted the object.
  ASSERT_TRUE(made);
  ASSERT_EQ(made->exitCode, 0) << made->err;
  auto protobuf = Kubectl({"create", "namespace", "other"});
  EXPECT_NE(protobuf.exitCode, 0);
  EXPECT_NE(protobuf.err.find("the body of the request was in an unknown format"), std::string::npos) << protobuf.err;

  const ResourceId namespaces{"", "v1", "namespaces"};
  // One kubectl command and the value that it must leave at one place in the stored namespace.
  struct Step {
    std::vector<std::string> args;
    std::string field;  // a JSON pointer into the stored object
    Json want;
  };
  // The order matters. The second team label needs --overwrite because the first step set one, and
  // the JSON patch can add labels/j only because labels exists by then. The last step removes team
  // and compares the whole label map, which shows that m and j survived the steps after them.
  const std::vector<Step> steps = {
      {{"label", "ns", "demo", "team=a"}, "/metadata/labels/team", "a"},
      {{"annotate", "ns", "demo", "note=hi"}, "/metadata/annotations/note", "hi"},
      {{"label", "ns", "demo", "team=b", "--overwrite"}, "/metadata/labels/team", "b"},
      {{"patch", "ns", "demo", "--type=merge", "-p", R"({"metadata":{"labels":{"m":"1"}}})"}, "/metadata/labels/m", "1"},
      {{"patch", "ns", "demo", "--type=json", "-p", R"([{"op":"add","path":"/metadata/labels/j","value":"2"}])"},
       "/metadata/labels/j", "2"},
      {{"patch", "ns", "demo", "--type=strategic", "-p", R"({"spec":{"finalizers":["kubernetes"]}})"},
       "/spec/finalizers", Json({"kubernetes"})},
      {{"label", "ns", "demo", "team-"}, "/metadata/labels", Json({{"m", "1"}, {"j", "2"}})},
  };
  // Starts from the server's current revision, so even the first step has to move past it.
  uint64_t lastRv = server_.ResourceVersion();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + step.args.back());
    auto run = Kubectl(step.args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Namespaces are cluster-scoped, so the namespace argument is empty.
    Json stored = *server_.Stored(namespaces, "", "demo");
    // On this non-const local object a missing member reads as null, so a patch that did nothing
    // fails the comparison instead of throwing.
    EXPECT_EQ(stored[Json::json_pointer(step.field)], step.want);
    // The API carries revisions as strings. They are compared as numbers because as text "9" sorts
    // after "10".
    uint64_t rv = std::stoull(stored["metadata"]["resourceVersion"].get<std::string>());
    EXPECT_GT(rv, lastRv);
    lastRv = rv;
  }
  // A JSON patch must fail when it removes a member that is not there.
  auto failed = Kubectl({"patch", "ns", "demo", "--type=json", "-p", R"([{"op":"remove","path":"/spec/absent"}])"});
  EXPECT_NE(failed.exitCode, 0);
  EXPECT_NE(failed.err.find("is invalid"), std::string::npos) << failed.err;

  // This test has made no ConfigMap, and a list across all namespaces must succeed even when it
  // finds nothing.
  auto configMaps = Kubectl({"get", "cm", "-A", "-o", "name"});
  EXPECT_EQ(configMaps.exitCode, 0) << configMaps.err;
}

// The first value of a query parameter in a logged request, or "".
std::string QueryOf(const RequestRecord& request, std::string_view name) { return request.Query(name).value_or(""); }

// One session of kubectl with client validation on (it learns from the OpenAPI documents that the
// server validates), then the Python client over the same objects. Custom kinds go through
// create -f and apply -f; built-in kinds are made through the raw JSON helper.
TEST_F(KubectlRuns, ScenarioThroughKubectlAndPython) {
  NEROVA_REQUIRE_KUBECTL();
  auto version = Kubectl({"version", "-o", "json"});
  ASSERT_EQ(version.exitCode, 0) << version.err;
  Json versions = Json::parse(version.out);
  EXPECT_EQ(versions["serverVersion"]["major"], "1");
  EXPECT_EQ(versions["serverVersion"]["platform"], "linux/amd64");

  auto resources = Kubectl({"api-resources", "--no-headers"});
  ASSERT_EQ(resources.exitCode, 0) << resources.err;
  // Each pattern is one row of the table. " +" takes up the column padding, so widths may change,
  // and the true or false column tells whether the kind is namespaced. The rows for secrets and
  // ippools have no short names between name and version.
  for (const char* line : {"configmaps +cm +v1 +true +ConfigMap", "secrets +v1 +true +Secret",
                           "virtualmachineinstances +vmi,vmis +kubevirt.io/v1 +true +VirtualMachineInstance",
                           "ippools +crd.nerova.dev/v1 +false +IPPool"}) {
    EXPECT_TRUE(std::regex_search(resources.out, std::regex(line))) << line << "\n" << resources.out;
  }

  // create -f of two custom objects, validated by the server as kubectl asks it to.
  server_.ClearRequests();
  // Two YAML documents in one input. kubectl sends one POST for each, in this order, hence the two
  // output lines and the count of two below.
  const std::string pools = R"(apiVersion: crd.nerova.dev/v1
kind: IPPool
metadata: {name: a, labels: {team: a}}
spec: {cidr: 10.1.0.0/24}
---
apiVersion: crd.nerova.dev/v1
kind: IPPool
metadata: {name: b, labels: {team: b}}
spec: {cidr: 10.2.0.0/24}
)";
  auto created = Kubectl({"create", "-f", "-"}, pools);
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.out, "ippool.crd.nerova.dev/a created\nippool.crd.nerova.dev/b created\n");
  EXPECT_EQ(created.err.find("openapi"), std::string::npos) << created.err;
  int posts = 0;
  for (const RequestRecord& r : server_.Requests()) {
    if (r.method == "POST") {
      ++posts;
      // Strict asks the server to refuse unknown and duplicate fields instead of dropping them.
      EXPECT_EQ(QueryOf(r, "fieldValidation"), "Strict") << r.path;
    }
  }
  EXPECT_EQ(posts, 2);

  // Built-in kinds through the helper.
  auto ns = kubectl_->CreateRaw("/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                       {"metadata", {{"name", "demo"}}}});
  ASSERT_TRUE(ns);
  ASSERT_EQ(ns->exitCode, 0) << ns->err;
  Json settings = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "settings"}, {"namespace", "demo"}}},
                   {"data", {{"mode", "one"}}}};
  auto cm = kubectl_->CreateRaw("/api/v1/namespaces/demo/configmaps", settings);
  ASSERT_TRUE(cm);
  ASSERT_EQ(cm->exitCode, 0) << cm->err;
  // settings holds no resourceVersion, so the replace is not tied to the revision that the create
  // returned.
  settings["data"]["mode"] = "two";
  auto replaced = kubectl_->ReplaceRaw("/api/v1/namespaces/demo/configmaps/settings", settings);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->exitCode, 0) << replaced->err;
  const ResourceId configMaps{"", "v1", "configmaps"};
  // Reads the server's store and not kubectl's output, so it proves that the write took effect.
  EXPECT_EQ((*server_.Stored(configMaps, "demo", "settings"))["data"]["mode"], "two");

  // apply twice: it creates, then patches (a merge patch, as custom kinds take no strategic merge).
  auto applied = [](std::string_view cidr) {
    return fmt::format("apiVersion: crd.nerova.dev/v1\nkind: IPPool\nmetadata: {{name: ap}}\nspec: {{cidr: {}}}\n", cidr);
  };
  auto first = Kubectl({"apply", "-f", "-"}, applied("10.3.0.0/24"));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "ippool.crd.nerova.dev/ap created\n");
  // Taken before the second apply, so there is an older revision to compare with.
  std::string rvCreated = (*server_.Stored(kPools, "", "ap"))["metadata"]["resourceVersion"];
  server_.ClearRequests();
  // Only the cidr differs from the first manifest. With an equal one kubectl would report
  // "unchanged" and not "configured".
  auto second = Kubectl({"apply", "-f", "-"}, applied("10.4.0.0/24"));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "ippool.crd.nerova.dev/ap configured\n");
  Json ap = *server_.Stored(kPools, "", "ap");
  EXPECT_EQ(ap["spec"]["cidr"], "10.4.0.0/24");
  EXPECT_GT(std::stoull(ap["metadata"]["resourceVersion"].get<std::string>()), std::stoull(rvCreated));
  std::vector<std::string> patchTypes;
  for (const RequestRecord& r : server_.Requests()) {
    if (r.method == "PATCH") {
      patchTypes.push_back(r.contentType);
    }
  }
  // Comparing the whole list checks the number as well as the type: exactly one PATCH was sent.
  EXPECT_EQ(patchTypes, std::vector<std::string>{"application/merge-patch+json"});

  // label, annotate and patch of each type; strategic merge of a custom kind is the server's 415.
  struct Step {
    std::vector<std::string> args;
    ResourceId id;
    std::string ns;
    std::string name;
    std::string field;
    Json want;
  };
  const std::vector<Step> steps = {
      {{"label", "ippools.crd.nerova.dev", "a", "team=c", "--overwrite"}, kPools, "", "a", "/metadata/labels/team", "c"},
      {{"annotate", "ippools.crd.nerova.dev", "a", "note=x"}, kPools, "", "a", "/metadata/annotations/note", "x"},
      {{"patch", "ippools.crd.nerova.dev", "a", "--type=merge", "-p", R"({"spec":{"blockSize":26}})"}, kPools, "", "a",
       "/spec/blockSize", 26},
      {{"patch", "ippools.crd.nerova.dev", "a", "--type=json", "-p", R"([{"op":"replace","path":"/spec/cidr","value":"10.5.0.0/24"}])"},
       kPools, "", "a", "/spec/cidr", "10.5.0.0/24"},
      {{"patch", "cm", "settings", "-n", "demo", "-p", R"({"data":{"extra":"1"}})"}, configMaps, "demo", "settings",
       "/data", {{"mode", "two"}, {"extra", "1"}}},
      {{"label", "cm", "settings", "-n", "demo", "team=c"}, configMaps, "demo", "settings", "/metadata/labels/team", "c"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + step.args.back());
    // Read anew for each step, since the steps switch between two objects with revisions of their
    // own.
    std::string before = (*server_.Stored(step.id, step.ns, step.name))["metadata"]["resourceVersion"];
    auto run = Kubectl(step.args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Json stored = *server_.Stored(step.id, step.ns, step.name);
    EXPECT_EQ(stored[Json::json_pointer(step.field)], step.want);
    EXPECT_GT(std::stoull(stored["metadata"]["resourceVersion"].get<std::string>()), std::stoull(before));
  }
  auto strategic = Kubectl({"patch", "ippools.crd.nerova.dev", "a", "--type=strategic", "-p", R"({"spec":{"x":1}})"});
  EXPECT_NE(strategic.exitCode, 0);
  EXPECT_NE(strategic.err.find("the body of the request was in an unknown format - accepted media types include: "
                               "application/json-patch+json, application/merge-patch+json"),
            std::string::npos)
      << strategic.err;
  auto unfit = Kubectl({"patch", "ippools.crd.nerova.dev", "a", "--type=json", "-p", R"([{"op":"test","path":"/spec/cidr","value":"0"}])"});
  EXPECT_NE(unfit.exitCode, 0);
  EXPECT_NE(unfit.err.find("The IPPool \"a\" is invalid: patch: test operation failed"), std::string::npos) << unfit.err;

  // get -l selects by label across kinds; --chunk-size pages; a bounded watch lists and ends.
  auto selected = Kubectl({"get", "ippools.crd.nerova.dev,cm", "-A", "-l", "team=c", "-o", "name"});
  ASSERT_EQ(selected.exitCode, 0) << selected.err;
  // Pool b has team=b and ap has no label, so neither appears. The output follows the order in
  // which the resources were asked for.
  EXPECT_EQ(selected.out, "ippool.crd.nerova.dev/a\nconfigmap/settings\n");
  server_.ClearRequests();
  auto paged = Kubectl({"get", "ippools.crd.nerova.dev", "--chunk-size=1", "-o", "name"});
  ASSERT_EQ(paged.exitCode, 0) << paged.err;
  EXPECT_EQ(paged.out, "ippool.crd.nerova.dev/a\nippool.crd.nerova.dev/ap\nippool.crd.nerova.dev/b\n");
  int continued = 0;
  for (const RequestRecord& r : server_.Requests()) {
    if (r.path == "/apis/crd.nerova.dev/v1/ippools") {
      EXPECT_EQ(QueryOf(r, "limit"), "1");
      // Three pools at one to a page take three requests. The first has no continue token and adds
      // 0, the other two add 1 each, hence 2 below.
      continued += QueryOf(r, "continue").empty() ? 0 : 1;
    }
  }
  EXPECT_EQ(continued, 2);
  // This needs no second thread, because nothing has to change while it runs. It prints the one
  // listed match and ends at the request timeout.
  auto watched = Kubectl({"get", "ippools.crd.nerova.dev", "-l", "team=b", "-w", "-o", "name", "--request-timeout=2s"});
  EXPECT_EQ(watched.exitCode, 0) << watched.err;
  EXPECT_EQ(watched.out, "ippool.crd.nerova.dev/b\n");

  // explain reads the OpenAPI v3 documents.
  auto explained = Kubectl({"explain", "ippools.crd.nerova.dev"});
  ASSERT_EQ(explained.exitCode, 0) << explained.err;
  EXPECT_NE(explained.out.find("IPPool"), std::string::npos) << explained.out;
  EXPECT_NE(explained.out.find("spec"), std::string::npos) << explained.out;
  auto explainedData = Kubectl({"explain", "configmaps"});
  ASSERT_EQ(explainedData.exitCode, 0) << explainedData.err;
  // The settings object has no binaryData, so this name can come only from the schema.
  EXPECT_NE(explainedData.out.find("binaryData"), std::string::npos) << explainedData.out;

  // delete, then the object is gone as the API says.
  auto deleted = Kubectl({"delete", "ippools.crd.nerova.dev", "b"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "ippool.crd.nerova.dev \"b\" deleted\n");
  auto gone = Kubectl({"get", "ippools.crd.nerova.dev", "b"});
  EXPECT_NE(gone.exitCode, 0);
  EXPECT_NE(gone.err.find("Error from server (NotFound): ippools.crd.nerova.dev \"b\" not found"), std::string::npos)
      << gone.err;

  // The Python client sees the same objects.
  std::string python = PythonWith({"kubernetes"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the kubernetes module", "python3-kubernetes");
  // The script gathers what it sees and prints it as one JSON object at the end, leaving the
  // comparisons to the code below. An exception it does not catch makes it exit with an error, and
  // missing is set only if the read of the absent ConfigMap raises ApiException.
  const std::string script = R"(
import json, sys
from kubernetes import client
from kubernetes.client.rest import ApiException
configuration = client.Configuration()
configuration.host = sys.argv[1]
api = client.ApiClient(configuration)
core, custom = client.CoreV1Api(api), client.CustomObjectsApi(api)
out = {}
listed = custom.list_cluster_custom_object("crd.nerova.dev", "v1", "ippools", label_selector="team=c")
out["selected"] = [o["metadata"]["name"] for o in listed["items"]]
cm = core.read_namespaced_config_map("settings", "demo")
patched = core.patch_namespaced_config_map("settings", "demo", {"data": {"py": "1"}})
out["data"] = patched.data
out["rvs"] = [cm.metadata.resource_version, patched.metadata.resource_version]
try:
    core.read_namespaced_config_map("absent", "demo")
except ApiException as e:
    out["missing"] = [e.status, json.loads(e.body)["reason"]]
print(json.dumps(out))
)";
  // SetUp has already started the server, so this just returns the same URL again.
  auto url = server_.StartHttp();
  ASSERT_TRUE(url);
  auto run = RunProcess({python, "-c", script, *url}, {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  Json seen = Json::parse(run->out);
  EXPECT_EQ(seen["selected"], Json({"a"}));
  // The values kubectl left must survive, as the Python patch sends only py.
  EXPECT_EQ(seen["data"], Json({{"mode", "two"}, {"extra", "1"}, {"py", "1"}}));
  // The first revision was read before the patch and the second comes from the patch's own reply,
  // so it must be higher.
  EXPECT_LT(std::stoull(seen["rvs"][0].get<std::string>()), std::stoull(seen["rvs"][1].get<std::string>()));
  EXPECT_EQ(seen["missing"], Json({404, "NotFound"}));
}

// The Python client's checks in testdata/python_client.py all pass against the server.
TEST(PythonClient, CustomObjectsCoreAndPatch) {
  std::string python = PythonWith({"kubernetes"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the kubernetes module", "python3-kubernetes");
  // This test stands outside the fixture, so it makes its own server, after the check for the
  // Python module.
  ApiServer server;
  SeedPools(server, 1200);
  ASSERT_TRUE(server.Seed({"", "v1", "pods"}, {{"metadata", {{"name", "web"}, {"namespace", "ns1"}}}}));
  auto url = server.StartHttp();
  ASSERT_TRUE(url) << url.error().Message();
  auto run = RunProcess({python, std::string(NEROVA_K8S_APISERVER_TESTDATA) + "/python_client.py", *url},
                        {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  // Checked besides the exit code, so a script that ends early with code 0 does not count as a
  // success.
  EXPECT_NE(run->out.find("PASS"), std::string::npos) << run->out << run->err;
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver

// Real Kubernetes clients against the HTTP face: kubectl and the Python client. Each skips when
// its client is missing, and fails instead under CI.

#include "tests/support/k8s_apiserver/api_server.h"

#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tests::k8s_apiserver {
namespace {

const ResourceId kPools{"crd.nerova.dev", "v1", "ippools"};

// kubectl prints each watch event as an indented JSON document; splits them at the top-level braces.
std::vector<std::string> SplitJsonDocuments(std::string_view text) {
  std::vector<std::string> docs;
  int depth = 0;
  bool inString = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (inString) {
      if (ch == '\\') {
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
      docs.emplace_back(text.substr(start, i - start + 1));
    }
  }
  return docs;
}

void SeedPools(ApiServer& server, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(server.Seed(kPools, {{"metadata", {{"name", fmt::format("p{:04}", i)}}}, {"spec", {{"cidr", "10.0.0.0/26"}}}}));
  }
}

class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = server_.StartHttp();
    ASSERT_TRUE(url) << url.error().Message();
    kubectl_.emplace(*url);
  }

  ProcessResult Kubectl(std::vector<std::string> args, std::string stdinText = "") {
    auto result = kubectl_->Run(args, std::move(stdinText));
    EXPECT_TRUE(result) << result.error().Message();
    return result ? *result : ProcessResult{};
  }

  ApiServer server_;
  std::optional<k8s_apiserver::Kubectl> kubectl_;
};

// kubectl creates, reads, pages through 1,200 objects with --chunk-size, watches, and reports
// the server's not-found, already-exists and conflict errors.
TEST_F(KubectlTest, CreateGetPageWatchAndErrors) {
  NEROVA_REQUIRE_KUBECTL();
  SeedPools(server_, 1200);
  const std::string pool = R"({"apiVersion":"crd.nerova.dev/v1","kind":"IPPool",)"
                           R"("metadata":{"name":"kc"},"spec":{"cidr":"10.7.0.0/24"}})";
  auto created = Kubectl({"create", "--validate=false", "-o", "json", "-f", "-"}, pool);
  ASSERT_EQ(created.exitCode, 0) << created.err;
  Json stored = Json::parse(created.out);
  EXPECT_EQ(stored["metadata"]["name"], "kc");

  server_.ClearRequests();
  auto listed = Kubectl({"get", "ippools.crd.nerova.dev", "--chunk-size=500", "-o", "name"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1201);
  int pages = 0;
  for (const RequestRecord& r : server_.Requests()) {
    if (r.path == "/apis/crd.nerova.dev/v1/ippools" && r.Query("limit") == "500") {
      ++pages;
      EXPECT_EQ(r.Query("continue").has_value(), pages > 1);
    }
  }
  EXPECT_EQ(pages, 3);

  auto missing = Kubectl({"get", "ippools.crd.nerova.dev", "absent", "-o", "name"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.err.find(R"(ippools.crd.nerova.dev "absent" not found)"), std::string::npos) << missing.err;

  auto again = Kubectl({"create", "--validate=false", "-f", "-"}, pool);
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

  // A replace with the revision kubectl first saw, after the server moved on.
  ASSERT_TRUE(server_.Seed(kPools, {{"metadata", {{"name", "kc"}}}, {"spec", {{"cidr", "10.8.0.0/24"}}}}));
  auto conflict = Kubectl({"replace", "--validate=false", "-f", "-"}, stored.dump());
  EXPECT_NE(conflict.exitCode, 0);
  EXPECT_NE(conflict.err.find("the object has been modified"), std::string::npos) << conflict.err << conflict.out;

  // kubectl get -w lists, then watches; a change made while it watches arrives as MODIFIED, and
  // the request timeout ends the watch.
  ProcessResult watched;
  std::thread watcher(
      [&] { watched = Kubectl({"get", "ippools.crd.nerova.dev", "kc", "-w", "--output-watch-events", "-o", "json",
                               "--request-timeout=2s"}); });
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
  ASSERT_EQ(events.size(), 2u) << watched.out;
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[1]["type"], "MODIFIED");
  EXPECT_EQ(events[1]["object"]["spec"]["cidr"], "10.9.0.0/24");
}

// kubectl version, label, annotate and patch of each type against objects of built-in kinds seeded
// through the raw JSON helper; kubectl's own protobuf create is refused with the server's 415.
TEST_F(KubectlTest, VersionLabelAnnotateAndPatchTypes) {
  NEROVA_REQUIRE_KUBECTL();
  auto version = Kubectl({"version", "-o", "json"});
  ASSERT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(Json::parse(version.out)["serverVersion"]["gitVersion"], "v1.32.0");

  auto made = kubectl_->CreateRaw("/api/v1/namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                         {"metadata", {{"name", "demo"}}}});
  ASSERT_TRUE(made);
  ASSERT_EQ(made->exitCode, 0) << made->err;
  auto protobuf = Kubectl({"create", "namespace", "other"});
  EXPECT_NE(protobuf.exitCode, 0);
  EXPECT_NE(protobuf.err.find("the body of the request was in an unknown format"), std::string::npos) << protobuf.err;

  const ResourceId namespaces{"", "v1", "namespaces"};
  struct Step {
    std::vector<std::string> args;
    std::string field;  // a JSON pointer into the stored object
    Json want;
  };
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
  uint64_t lastRv = server_.ResourceVersion();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + step.args.back());
    auto run = Kubectl(step.args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Json stored = *server_.Stored(namespaces, "", "demo");
    EXPECT_EQ(stored[Json::json_pointer(step.field)], step.want);
    uint64_t rv = std::stoull(stored["metadata"]["resourceVersion"].get<std::string>());
    EXPECT_GT(rv, lastRv);
    lastRv = rv;
  }
  auto failed = Kubectl({"patch", "ns", "demo", "--type=json", "-p", R"([{"op":"remove","path":"/spec/absent"}])"});
  EXPECT_NE(failed.exitCode, 0);
  EXPECT_NE(failed.err.find("is invalid"), std::string::npos) << failed.err;

  auto configMaps = Kubectl({"get", "cm", "-A", "-o", "name"});
  EXPECT_EQ(configMaps.exitCode, 0) << configMaps.err;
}

// The Python client's checks in testdata/python_client.py all pass against the server.
TEST(PythonClientTest, CustomObjectsCoreAndPatch) {
  std::string python = PythonWith({"kubernetes"});
  NEROVA_REQUIRE(!python.empty(), "python3 with the kubernetes module", "python3-kubernetes");
  ApiServer server;
  SeedPools(server, 1200);
  ASSERT_TRUE(server.Seed({"", "v1", "pods"}, {{"metadata", {{"name", "web"}, {"namespace", "ns1"}}}}));
  auto url = server.StartHttp();
  ASSERT_TRUE(url) << url.error().Message();
  auto run = RunProcess({python, std::string(NEROVA_K8S_APISERVER_TESTDATA) + "/python_client.py", *url},
                        {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("PASS"), std::string::npos) << run->out << run->err;
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver

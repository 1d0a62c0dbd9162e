// The shutdown command as its users run it: against the test API server over HTTP.

#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string_view>
#include <string>
#include <vector>

namespace nerova::cmd::nerova_windows {
namespace {

using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::ResourceId;

const ResourceId kNodes{"", "v1", "nodes"};

Json OldCondition(std::string type, std::string status) {
  return Json{{"type", type},
              {"status", status},
              {"lastHeartbeatTime", "2023-05-01T10:00:00Z"},
              {"lastTransitionTime", "2023-05-01T10:00:00Z"},
              {"reason", "AsItWas"},
              {"message", "as it was"}};
}

class ShutdownCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"node-a", "k8s-node-a"}) {
      Json node = {{"metadata", {{"name", name}}},
                   {"status",
                    {{"conditions", Json::array({OldCondition("Ready", "True"), OldCondition("MemoryPressure", "False"),
                                                 OldCondition("NetworkUnavailable", "False")})}}}};
      ASSERT_TRUE(server_.Seed(kNodes, node));
    }
    auto url = server_.StartHttp();
    ASSERT_TRUE(url) << url.error();
    url_ = *url;
    kubeconfig_ = dir_.Write("kubeconfig", tests::k8s_apiserver::KubeconfigFor(url_)).string();
    server_.ClearRequests();
  }

  // Runs the shutdown command with the node's settings and these.
  tests::ProcessResult Shutdown(std::vector<std::string> env) {
    env.insert(env.end(), {"NODENAME=node-a", "KUBECONFIG=" + kubeconfig_, "NEROVA_K8S_NODE_REF=",
                           "NEROVA_NETWORKING_BACKEND=", "KUBERNETES_SERVICE_HOST=", "CNI_COMMAND=",
                           "NEROVA_NODENAME_FILE=" + (dir_ / "nodename").string(),
                           "NEROVA_SHUTDOWN_TIMESTAMP_FILE=" + (dir_ / "shutdownTS").string()});
    // The first setting of a name wins: the test's own come first.
    std::vector<std::string> unique;
    for (const std::string& entry : env) {
      const std::string name = entry.substr(0, entry.find('='));
      bool seen = false;
      for (const std::string& kept : unique) {
        seen = seen || kept.starts_with(name + "=");
      }
      if (!seen) {
        unique.push_back(entry);
      }
    }
    auto run = tests::RunProcess({NEROVA_WINDOWS_BINARY, "component", "node", "shutdown"},
                                 {.env = unique, .workingDir = dir_.Path().string(), .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(run) << run.error();
    return run ? *run : tests::ProcessResult{};
  }

  tests::TempDir dir_;
  ApiServer server_;
  std::string url_;
  std::string kubeconfig_;
};

// RFC 3339 in UTC to the second: "2025-03-01T12:00:00Z".
bool IsTimestamp(const std::string& text) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (kForm[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kForm[i]) {
      return false;
    }
  }
  return true;
}

// The routine writes its timestamp and patches NetworkUnavailable to true on the node's status
// as one strategic-merge patch; the node's other conditions stay, as kubectl reads them back.
TEST_F(ShutdownCommand, MarksTheNodeUnavailable) {
  tests::ProcessResult run = Shutdown({});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(IsTimestamp(tests::ReadFileOrEmpty(dir_ / "shutdownTS"))) << tests::ReadFileOrEmpty(dir_ / "shutdownTS");
  EXPECT_NE(run.err.find("[INFO]"), std::string::npos);
  EXPECT_NE(run.err.find("Shutting down node node-a"), std::string::npos) << run.err;

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].path, "/api/v1/nodes/node-a/status");
  EXPECT_EQ(requests[0].contentType, "application/strategic-merge-patch+json");
  const Json body = Json::parse(requests[0].body);
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["status"].size(), 1u);
  const Json& sent = body["status"]["conditions"];
  ASSERT_EQ(sent.size(), 1u);
  const std::string now = sent[0]["lastHeartbeatTime"];
  EXPECT_TRUE(IsTimestamp(now)) << now;
  EXPECT_EQ(sent[0].dump(),
            Json({{"type", "NetworkUnavailable"},
                  {"status", "True"},
                  {"lastHeartbeatTime", now},
                  {"lastTransitionTime", now},
                  {"reason", "NerovaIsDown"},
                  {"message", "Nerova is shutting down on this node"}})
                .dump());

  NEROVA_REQUIRE_KUBECTL();
  tests::k8s_apiserver::Kubectl kubectl(url_);
  auto read = kubectl.Run({"get", "node", "node-a", "-o", "json"});
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->exitCode, 0) << read->err;
  const Json conditions = Json::parse(read->out)["status"]["conditions"];
  std::map<std::string, std::string> statusByType;
  for (const Json& condition : conditions) {
    statusByType[condition["type"]] = condition["status"];
    if (condition["type"] != "NetworkUnavailable") {
      EXPECT_EQ(condition["message"], "as it was");
    }
  }
  EXPECT_EQ(statusByType, (std::map<std::string, std::string>{
                              {"MemoryPressure", "False"}, {"NetworkUnavailable", "True"}, {"Ready", "True"}}));
}

// NEROVA_K8S_NODE_REF names the Kubernetes node to patch.
TEST_F(ShutdownCommand, NodeRefNamesTheKubernetesNode) {
  tests::ProcessResult run = Shutdown({"NEROVA_K8S_NODE_REF=k8s-node-a"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/nodes/k8s-node-a/status");
  EXPECT_NE(run.err.find("Shutting down node node-a"), std::string::npos) << run.err;
}

// With the networking backend "none", or without a client configuration, nothing is sent; the
// timestamp is still written, by default into "c:\NerovaWindows\shutdownTS", which is a file name
// in the working folder on this host.
TEST_F(ShutdownCommand, NothingSentWithoutABackendOrAClient) {
  tests::ProcessResult none = Shutdown({"NEROVA_NETWORKING_BACKEND=none", "NEROVA_SHUTDOWN_TIMESTAMP_FILE="});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_NE(none.err.find("Shutting down node node-a"), std::string::npos) << none.err;
  EXPECT_TRUE(IsTimestamp(tests::ReadFileOrEmpty(dir_ / "c:\\NerovaWindows\\shutdownTS")));

  tests::ProcessResult noClient = Shutdown({"KUBECONFIG=" + (dir_ / "missing-kubeconfig").string()});
  EXPECT_EQ(noClient.exitCode, 0) << noClient.err;
  EXPECT_TRUE(server_.Requests().empty());
}

// No name at all (the host's name aside, which always exists here) is not this case; a node name
// file that cannot be read ends the routine through Terminate with 1.
TEST_F(ShutdownCommand, AnUnreadableNameFileTerminates) {
  std::filesystem::create_directory(dir_ / "nodename");
  tests::ProcessResult run = Shutdown({"NODENAME="});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Failed to read " + (dir_ / "nodename").string()), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Terminating"), std::string::npos) << run.err;
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace nerova::cmd::nerova_windows

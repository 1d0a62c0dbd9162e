// The start-up's own steps in process: the completion on a fake clock against the test API
// server over HTTP, the Kubernetes client that cannot be built, the datastore wait, the AS
// number and the node reference.

#include "node/pkg/startup/startup.h"

#include "node/pkg/startup/startup_testing.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

namespace nerova::node::startup {
namespace {

namespace log = platform::log;
using tests::k8s_apiserver::Json;

class Completion : public testing::StartupTest {
 protected:
  void SetUp() override {
    testing::StartupTest::SetUp();
    Json node = {{"metadata", {{"name", "node-a"}}}};
    ASSERT_TRUE(server_.Seed({"", "v1", "nodes"}, node));
    auto url = server_.StartHttp();
    ASSERT_TRUE(url) << url.error();
    ASSERT_TRUE(env_.Set("KUBECONFIG", dir_.Write("kubeconfig", tests::k8s_apiserver::KubeconfigFor(*url)).string()));
    ASSERT_TRUE(env_.Set("NEROVA_SHUTDOWN_TIMESTAMP_FILE", (dir_ / "shutdownTS").string()));
    dir_.Write("shutdownTS", "2026-01-01T00:00:00Z");
    // No supervised service files: no BIRD check applies.
    state::FixedPaths paths;
    paths.serviceDir = (dir_ / "services").string() + "/";
    state::SetPathsForTest(paths);
    server_.ClearRequests();
  }
  void TearDown() override {
    state::SetPathsForTest({});
    testing::StartupTest::TearDown();
  }

  // The NetworkUnavailable patches the server received.
  std::vector<std::string> Patches() {
    std::vector<std::string> out;
    for (const auto& request : server_.Requests()) {
      if (request.method == "PATCH" && request.path == "/api/v1/nodes/node-a/status") {
        out.push_back(Json::parse(request.body)["status"]["conditions"][0]["status"].get<std::string>());
      }
    }
    return out;
  }

  tests::TempDir dir_;
  tests::k8s_apiserver::ApiServer server_;
};

// No check applies: the wait lasts its whole timeout, then the condition is cleared anyway and
// the shutdown timestamp removed; the call stays until its context ends.
TEST_F(Completion, NoCheckWaitsTheTimeoutThenClears) {
  auto running = stdx::context::WithCancel(ctx_);
  Result<void> ended = Error::New("not yet");
  std::thread manage([&] { ended = ManageNodeCondition(running.ctx, std::chrono::seconds(3), MakeHost()); });
  for (int second = 0; second < 3; ++second) {
    clock_.WaitForTimers(2);  // the timeout and the pause between checks
    EXPECT_TRUE(Patches().empty());
    clock_.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(waiter_->WaitFor("Nerova started successfully"));
  EXPECT_EQ(waiter_->Count("Nerova is not ready yet, waiting..."), 3);
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Nerova failed to become ready, continuing anyway"));
  EXPECT_EQ(Patches(), std::vector<std::string>{"False"});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "shutdownTS"));
  running.cancel();
  manage.join();
  EXPECT_TRUE(ended) << ended.error();
}

// A context ending during the wait: success at once, nothing patched.
TEST_F(Completion, ContextEndingDuringTheWaitPatchesNothing) {
  auto running = stdx::context::WithCancel(ctx_);
  Result<void> ended = Error::New("not yet");
  std::thread manage([&] { ended = ManageNodeCondition(running.ctx, std::chrono::seconds(300), MakeHost()); });
  clock_.WaitForTimers(2);
  running.cancel();
  manage.join();
  EXPECT_TRUE(ended) << ended.error();
  EXPECT_TRUE(Patches().empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "shutdownTS"));
}

// The checks that apply are run until they pass; then the condition is cleared.
TEST_F(Completion, ReadyAfterRetries) {
  std::filesystem::create_directories(dir_ / "services" / "bird");
  dir_.Write("services/bird/run", "");
  ASSERT_TRUE(env_.Set("TOVAK_HEALTHENABLED", "true"));
  std::atomic<int> calls = 0;
  Host host = MakeHost();
  host.readiness = [&](const health::Checks& checks) -> Result<void> {
    EXPECT_TRUE(checks.birdReady);
    EXPECT_FALSE(checks.bird6Ready);
    EXPECT_TRUE(checks.tovakReady);
    EXPECT_FALSE(checks.tovakLive || checks.birdLive || checks.bird6Live);
    EXPECT_EQ(checks.thresholdTime, std::chrono::seconds(300));
    return ++calls < 3 ? Result<void>(Error::New("bird is not ready")) : Ok();
  };
  auto running = stdx::context::WithCancel(ctx_);
  std::thread manage([&] { (void)ManageNodeCondition(running.ctx, std::chrono::seconds(300), host); });
  for (int i = 0; i < 2; ++i) {
    clock_.WaitForTimers(2);
    clock_.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(waiter_->WaitFor("Nerova started successfully"));
  EXPECT_EQ(logs_.Count(log::Level::kWarning, "Nerova is not ready yet, waiting...", "reason=\"bird is not ready\""), 2u);
  EXPECT_FALSE(logs_.Logged(log::Level::kError, "Nerova failed to become ready, continuing anyway"));
  EXPECT_EQ(Patches(), std::vector<std::string>{"False"});
  running.cancel();
  manage.join();
}

// MarkNetworkAvailable without a backend, without a Kubernetes configuration, and with the
// Kubernetes datastore that needs one.
TEST_F(Completion, MarkNetworkAvailableCases) {
  ASSERT_TRUE(env_.Set("NEROVA_NETWORKING_BACKEND", "none"));
  EXPECT_TRUE(MarkNetworkAvailable(MakeHost()));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo,
                           "Nerova is not managing networking, skipping NetworkUnavailable condition update"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "shutdownTS"));

  ASSERT_TRUE(env_.Set("NEROVA_NETWORKING_BACKEND", "vxlan"));
  ASSERT_TRUE(env_.Set("KUBECONFIG", ""));
  EXPECT_TRUE(MarkNetworkAvailable(MakeHost()));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo,
                           "Kubernetes configuration not detected; skipping NetworkUnavailable condition update"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "shutdownTS"));

  ASSERT_TRUE(env_.Set("DATASTORE_TYPE", "kubernetes"));
  EXPECT_FALSE(MarkNetworkAvailable(MakeHost()));
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "Failed to build Kubernetes config"));
  EXPECT_TRUE(Patches().empty());
}

// A Kubernetes client that cannot be built ends start-up (before the node name file), so a
// completion that follows never marks a half-started node available.
TEST_F(Completion, ClientThatCannotBeBuiltTerminates) {
  ASSERT_TRUE(env_.Set("NEROVA_NODENAME_FILE", (dir_ / "nodename").string()));
  ASSERT_TRUE(env_.Set("IP", "10.0.0.5"));
  ASSERT_TRUE(env_.Set("NEROVA_NETWORKING_BACKEND", "none"));
  Host host = MakeHost();
  host.newClientset = [](const auto&, std::chrono::milliseconds timeout) {
    EXPECT_EQ(timeout, std::chrono::milliseconds(2000));
    return Result<std::shared_ptr<platform::k8s::client::Clientset>>(Error::New("no transport"));
  };
  RunWithClient(config_, *client_, host);
  EXPECT_EQ(ExitCodes(), std::vector<int>{1});
  EXPECT_EQ(logs_.Count(log::Level::kError, "Failed to create clientset", "no transport"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nodename"));
  EXPECT_TRUE(server_.Requests().empty());
}

using StartupSteps = testing::StartupTest;

// A datastore that answers the "foo" lookup with not-found is reachable.
TEST_F(StartupSteps, WaitForConnection) {
  ASSERT_TRUE(internal::WaitForConnection(ctx_, *client_, MakeHost()));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Datastore connection verified"));
}

TEST_F(StartupSteps, ASNumberAndNodeRef) {
  struct Case {
    std::string as;
    std::string backend;
    bool changed;
    std::string stored;  // the AS number afterwards; "" for none
    bool terminates;
  };
  const std::vector<Case> cases = {
      {"65001", "vxlan", true, "65001", false},
      {"1.10", "vxlan", true, "65546", false},
      {"", "vxlan", false, "", false},
      {"65001", "none", false, "", false},
      {"lots", "vxlan", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as + " " + c.backend);
    ASSERT_TRUE(env_.Set("AS", c.as));
    ASSERT_TRUE(env_.Set("NEROVA_NETWORKING_BACKEND", c.backend));
    exitCodes_.clear();
    Node node;
    auto changed = internal::ConfigureASNumber(node, env_);
    EXPECT_EQ(static_cast<bool>(changed), !c.terminates);
    EXPECT_EQ(ExitCodes().size(), c.terminates ? 1u : 0u);
    if (changed) {
      EXPECT_EQ(*changed, c.changed);
    }
    EXPECT_EQ(node.spec.bgp && node.spec.bgp->asNumber ? node.spec.bgp->asNumber->String() : "", c.stored);
  }
  EXPECT_TRUE(logs_.Logged(log::Level::kError, "The AS number specified in the environment (AS=lots) is not valid"));

  // The reference replaces what is stored and counts as a change every time.
  Node node;
  ASSERT_TRUE(env_.Set("NEROVA_K8S_NODE_REF", ""));
  EXPECT_FALSE(internal::ConfigureNodeRef(node, env_));
  EXPECT_FALSE(node.spec.orchRefs);
  ASSERT_TRUE(env_.Set("NEROVA_K8S_NODE_REF", "k8s-a"));
  node.spec.orchRefs = std::vector<apis::internalapi::OrchRef>{{.nodeName = "old", .orchestrator = "cni"},
                                                                {.nodeName = "k8s-a", .orchestrator = "k8s"}};
  EXPECT_TRUE(internal::ConfigureNodeRef(node, env_));
  EXPECT_TRUE(internal::ConfigureNodeRef(node, env_));
  ASSERT_EQ(node.spec.orchRefs->size(), 1u);
  EXPECT_EQ((*node.spec.orchRefs)[0].nodeName, "k8s-a");
  EXPECT_EQ((*node.spec.orchRefs)[0].orchestrator, "k8s");
}

}  // namespace
}  // namespace nerova::node::startup

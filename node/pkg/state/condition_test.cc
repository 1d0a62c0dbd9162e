/*
 * Checks the condition patch and its retry loop against an in-process API server, with the loop
 * and the server on one fake clock. The blocking call runs on a worker thread while the test
 * thread moves the time. A test that expects retries first waits until the worker has its timers
 * set, then advances the clock, and calls Finish to join the worker before it reads the result.
 * Patches are counted by requests to the node's status path.
 */
#include "node/pkg/state/condition.h"

#include "lib/std/clock/fake_clock.h"
#include "platform/k8s/client/clientset.h"
#include "platform/log/log.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace nerova::node::state {
namespace {

namespace k8s = platform::k8s;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::ResourceId;
using namespace std::chrono_literals;

const ResourceId kNodes{"", "v1", "nodes"};
constexpr std::string_view kStatusPath = "/api/v1/nodes/node-a/status";

// The fixed 2023 times and the message "as it was" mark a condition as untouched, since the fake
// clock starts in 2024 and the patch brings its own message.
Json Condition(std::string type, std::string status, std::string reason) {
  return Json{{"type", type},
              {"status", status},
              {"lastHeartbeatTime", "2023-05-01T10:00:00Z"},
              {"lastTransitionTime", "2023-05-01T10:00:00Z"},
              {"reason", reason},
              {"message", "as it was"}};
}

class NodeCondition : public ::testing::Test {
 protected:
  void SetUp() override {
    // NetworkUnavailable sits between two other conditions, so a patch that replaced the whole
    // list or the wrong entry would show.
    Json node = {{"metadata", {{"name", "node-a"}}},
                 {"status",
                  {{"conditions",
                    Json::array({Condition("Ready", "True", "KubeletReady"),
                                 Condition("NetworkUnavailable", "False", "RouteCreated"),
                                 Condition("MemoryPressure", "False", "KubeletHasSufficientMemory")})}}}};
    ASSERT_TRUE(server_.Seed(kNodes, node));
    // Request counts and lists in the tests start from here, after the seeding.
    server_.ClearRequests();
  }

  // Sets the condition on a task of its own; the result once it returns.
  void Start(bool unavailable, std::chrono::nanoseconds timeout) {
    // The call sleeps on the fake clock, so on the test's own thread it would block with nobody
    // left to advance the time.
    worker_ = std::jthread([this, unavailable, timeout] {
      result_ = SetNodeNetworkUnavailableCondition(clients_, "node-a", unavailable, timeout, clock_);
    });
  }
  Result<void> Finish() {
    // The join comes first: it makes the worker's write to result_ complete and visible to this
    // thread.
    worker_.join();
    return *result_;
  }
  int Patches() const { return server_.RequestCount(kStatusPath); }

  // The order of the members matters: they are destroyed in reverse, so worker_ is joined before
  // the result, clients, server and clock it uses go away. The clients' transport pointer has an
  // empty deleter because the server keeps ownership.
  stdx::clock::FakeClock clock_;
  ApiServer server_{{.clock = &clock_}};
  // No rate limit, so every request goes out at once on the fake clock.
  k8s::client::Clientset clients_{
      std::shared_ptr<k8s::client::Transport>(&server_.InProcess(), [](k8s::client::Transport*) {}), {.qps = 0}};
  std::optional<Result<void>> result_;
  std::jthread worker_;
};

// The patch carries one condition, its keys in the API's order and both times now.
TEST_F(NodeCondition, PatchBody) {
  // Moves the clock from 2024-01-01T00:00:00Z to 00:01:30, so the expected times prove that the
  // patch reads the clock it was given.
  clock_.Advance(90s);
  auto down = NetworkUnavailablePatch(true, clock_);
  ASSERT_TRUE(down);
  EXPECT_EQ(*down,
            R"({"status":{"conditions":[{"type":"NetworkUnavailable","status":"True",)"
            R"("lastHeartbeatTime":"2024-01-01T00:01:30Z","lastTransitionTime":"2024-01-01T00:01:30Z",)"
            R"("reason":"NerovaIsDown","message":"Nerova is shutting down on this node"}]}})");
  auto up = NetworkUnavailablePatch(false, clock_);
  ASSERT_TRUE(up);
  EXPECT_EQ(*up,
            R"({"status":{"conditions":[{"type":"NetworkUnavailable","status":"False",)"
            R"("lastHeartbeatTime":"2024-01-01T00:01:30Z","lastTransitionTime":"2024-01-01T00:01:30Z",)"
            R"("reason":"NerovaIsUp","message":"Nerova is running on this node"}]}})");
}

// One strategic-merge patch of the status subresource replaces the condition of that type and
// keeps the node's others.
TEST_F(NodeCondition, PatchReplacesOnlyItsOwnCondition) {
  tests::LogCapture logs;
  Start(true, 30s);
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Setting NetworkUnavailable to true"));

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].path, kStatusPath);
  EXPECT_EQ(requests[0].contentType, "application/strategic-merge-patch+json");
  // The clock has not moved since the call, so building the body again gives the same bytes, times
  // included.
  auto body = NetworkUnavailablePatch(true, clock_);
  ASSERT_TRUE(body);
  EXPECT_EQ(requests[0].body, *body);

  auto stored = server_.Stored(kNodes, "", "node-a");
  ASSERT_TRUE(stored);
  const Json& conditions = (*stored)["status"]["conditions"];
  ASSERT_EQ(conditions.size(), 3u) << conditions.dump();
  for (const Json& condition : conditions) {
    if (condition["type"] == "NetworkUnavailable") {
      EXPECT_EQ(condition["status"], "True");
      EXPECT_EQ(condition["reason"], "NerovaIsDown");
      EXPECT_EQ(condition["lastTransitionTime"], "2024-01-01T00:00:00Z");
    } else {
      EXPECT_EQ(condition["message"], "as it was") << condition.dump();
      EXPECT_EQ(condition["lastHeartbeatTime"], "2023-05-01T10:00:00Z");
    }
  }
}

// A server that keeps refusing is asked again 100 ms after the first failure, then after twice
// the last pause up to 5 s, until the timeout; then the last failure comes back in the error.
TEST_F(NodeCondition, RefusalsAreRetriedWithGrowingPausesUntilTheTimeout) {
  // 1000 refusals are far more than the 11 patches this test sends, so the server never starts to
  // accept.
  server_.FailNext({.verb = "patch", .resource = "nodes"},
                   {.code = 403, .reason = "Forbidden", .message = "nodes \"node-a\" is forbidden"}, 1000);
  constexpr auto kTimeout = 30s;
  std::vector<std::chrono::nanoseconds> pauses;
  std::chrono::nanoseconds elapsed{0}, pause = 100ms;
  // Collects the pauses that end before the timeout. The first six add up to 6.3 s and four of 5 s
  // make 26.3 s; a fifth would reach 31.3 s, past the 30 s limit.
  while (elapsed + pause < kTimeout) {
    pauses.push_back(pause);
    elapsed += pause;
    pause = std::min<std::chrono::nanoseconds>(pause * 2, 5s);
  }
  ASSERT_EQ(pauses.size(), 10u) << "0.1, 0.2, 0.4, 0.8, 1.6, 3.2, then 5 s four times";

  tests::LogCapture logs;
  Start(true, kTimeout);
  int sent = 1;
  for (const auto& p : pauses) {
    clock_.WaitForTimers(2);  // the timeout and the pause
    EXPECT_EQ(Patches(), sent);
    // Stopping 1 ns short of the pause and then adding that 1 ns pins its exact length: a shorter
    // pause would send a patch too early.
    clock_.Advance(p - 1ns);
    EXPECT_EQ(Patches(), sent) << "no patch before the pause is over";
    clock_.Advance(1ns);
    ++sent;
    // Two timers are pending again only once the next patch has failed and its pause has begun, so
    // the count is settled when it is read.
    clock_.WaitForTimers(2);
    EXPECT_EQ(Patches(), sent);
  }
  // The remaining 3.7 s is less than the 5 s pause under way, so the timeout ends that sleep and
  // no twelfth patch goes out.
  clock_.Advance(kTimeout - elapsed);
  auto result = Finish();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("timed out patching node, last error was: ")) << result.error();
  EXPECT_NE(result.error().Message().find("nodes \"node-a\" is forbidden"), std::string::npos) << result.error();
  EXPECT_EQ(Patches(), sent) << "none after the timeout";
  EXPECT_EQ(logs.Count(platform::log::Level::kWarning, "Failed to set NetworkUnavailable; will retry"),
            static_cast<size_t>(sent));
}

// The shutdown routine's 100 years do not overflow: the patch is retried and taken.
TEST_F(NodeCondition, AHundredYearTimeoutKeepsTrying) {
  server_.FailNext({.verb = "patch", .resource = "nodes"}, {.code = 500, .message = "busy"}, 2);
  // 100 years of 365.25 days. In nanoseconds that is about 3.16e18, which fits a signed 64-bit
  // count with its limit of about 9.22e18.
  Start(false, std::chrono::seconds(3'155'760'000));
  clock_.WaitForTimers(2);
  // The two refusals cost pauses of 100 ms and 200 ms; the third patch is accepted, hence the
  // count of 3.
  clock_.Advance(100ms);
  clock_.WaitForTimers(2);
  clock_.Advance(200ms);
  ASSERT_TRUE(Finish());
  EXPECT_EQ(Patches(), 3);
  auto stored = server_.Stored(kNodes, "", "node-a");
  ASSERT_TRUE(stored);
  for (const Json& condition : (*stored)["status"]["conditions"]) {
    if (condition["type"] == "NetworkUnavailable") {
      EXPECT_EQ(condition["reason"], "NerovaIsUp");
    }
  }
}

}  // namespace
}  // namespace nerova::node::state

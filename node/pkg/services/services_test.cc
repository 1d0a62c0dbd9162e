// The supervisor as a process over stand-in services: which services start, how SIGTERM and a
// failing service end it.

#include "node/pkg/services/services.h"

#include "platform/os/env.h"
#include "tests/support/etcd_server.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nerova::node::services {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kAll = {"startup", "tunnel", "status", "addresses", "token"};

// Polls the child's standard error every 5 ms for up to 30 s until it holds every text.
bool WaitForLines(tests::StartedProcess& child, const std::vector<std::string>& texts) {
  // Each round searches the whole output again, so the texts may arrive in any order. 6000 rounds
  // of 5 ms make up the 30 s.
  for (int i = 0; i < 6000; ++i) {
    const std::string err = child.Err();
    bool all = true;
    for (const std::string& text : texts) all = all && err.find(text) != std::string::npos;
    if (all) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::vector<std::string> Running(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const std::string& name : names) lines.push_back(name + " running");
  return lines;
}

// The environment decides which services start: exact, case-sensitive comparisons.
TEST(NodeServices, StartedServicesFollowTheEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string_view> lines;
  };
  // Kept in start order, because the cases pick from it by index: 3 is address monitoring and 4
  // the token monitor.
  const std::vector<std::string_view> all = {
      "Starting complete-startup service", "Starting tunnel IP allocator service",
      "Starting node status reporter service", "Starting monitor-addresses service",
      "Starting CNI token monitor service"};
  // Only the exact values "none" and "false" leave a service out. "None", "False" and "0" still
  // start all five, and the last case shows that the two settings act independently.
  const std::vector<Case> cases = {
      {{}, all},
      {{{"NEROVA_NETWORKING_BACKEND", "none"}}, {all[0], all[1], all[2], all[4]}},
      {{{"NEROVA_NETWORKING_BACKEND", "None"}}, all},
      {{{"NEROVA_MANAGE_CNI", "false"}}, {all[0], all[1], all[2], all[3]}},
      {{{"NEROVA_MANAGE_CNI", "False"}}, all},
      {{{"NEROVA_MANAGE_CNI", "0"}}, all},
      {{{"NEROVA_NETWORKING_BACKEND", "none"}, {"NEROVA_MANAGE_CNI", "false"}}, {all[0], all[1], all[2]}},
  };
  for (const Case& c : cases) {
    platform::os::FakeEnv env;
    for (const auto& [name, value] : c.env) ASSERT_TRUE(env.Set(name, value));
    std::vector<std::string_view> got;
    // The operations are empty functions, which is enough here: Started copies them into the
    // services without calling one.
    for (const Service& service : Started(env, Operations{})) got.push_back(service.startLine);
    EXPECT_EQ(got, c.lines) << (c.env.empty() ? "unset" : c.env.front().first + "=" + c.env.front().second);
  }
}

// SIGTERM stops every service; the process ends with 0 when all return without error, 1 when
// one fails while stopping.
TEST(NodeServices, SigtermStopsEveryServiceInOrder) {
  for (const bool failOnCancel : {false, true}) {
    SCOPED_TRACE(failOnCancel ? "a service fails while stopping" : "all stop cleanly");
    std::vector<std::string> env;
    if (failOnCancel) env.push_back("NODE_SERVICES_FAIL_ON_CANCEL=status");
    auto child = tests::StartedProcess::Start({NEROVA_SERVICES_CHILD}, {.env = env});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(WaitForLines(**child, Running(kAll))) << (*child)->Err();
    (*child)->Signal(SIGTERM);
    auto ended = (*child)->Wait();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->exitCode, failOnCancel ? 1 : 0) << ended->err;
    EXPECT_NE(ended->err.find("Received signal, shutting down node services"), std::string::npos) << ended->err;
    EXPECT_NE(ended->err.find("signal=\"terminated\""), std::string::npos) << ended->err;
    for (const std::string& name : kAll) {
      EXPECT_NE(ended->err.find(name + " cancelled"), std::string::npos) << name;
    }
    // Shows that the supervisor passes its 300 s limit to the start-up service.
    EXPECT_NE(ended->err.find("startup timeout 300"), std::string::npos);
    if (failOnCancel) {
      EXPECT_NE(ended->err.find("Node services exiting due to error"), std::string::npos) << ended->err;
      EXPECT_NE(ended->err.find("status failed while stopping"), std::string::npos) << ended->err;
      // The fatal log ends the process before the completion line can be written.
      EXPECT_EQ(ended->err.find("Node services shutdown complete"), std::string::npos);
    } else {
      EXPECT_NE(ended->err.find("Node services shutdown complete"), std::string::npos) << ended->err;
    }
  }
}

// A service failing cancels the others, and the process ends with 1 naming the error.
TEST(NodeServices, AFailingServiceStopsTheOthers) {
  // No signal is sent, so Wait returns only because the tunnel's error cancels the services that
  // would otherwise wait on their context.
  auto child = tests::StartedProcess::Start({NEROVA_SERVICES_CHILD}, {.env = {"NODE_SERVICES_FAIL=tunnel"}});
  ASSERT_TRUE(child) << child.error();
  auto ended = (*child)->Wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->exitCode, 1) << ended->err;
  EXPECT_NE(ended->err.find("Node services exiting due to error"), std::string::npos) << ended->err;
  EXPECT_NE(ended->err.find("tunnel failed"), std::string::npos) << ended->err;
  EXPECT_EQ(ended->err.find("Received signal"), std::string::npos);
  // Whichever of the others had started saw its context cancelled.
  for (const std::string& name : {"status", "addresses", "token"}) {
    // The tunnel may fail before another service has begun, so a "running" line is not certain.
    // What must hold is the pairing: a service that logged "running" also logged "cancelled", and
    // one that did not logged neither.
    const bool ran = ended->err.find(name + " running") != std::string::npos;
    EXPECT_EQ(ended->err.find(name + " cancelled") != std::string::npos, ran) << name;
  }
}

// The node-services command itself over a real etcd: with address monitoring and the token
// monitor switched off three services start and SIGTERM ends it with 0; without NODENAME the
// allocator fails at once and the process ends with 1.
TEST(NodeServices, TheCommandRunsTheRealServices) {
  NEROVA_REQUIRE_ETCD();
  auto etcd = tests::EtcdServer::Start();
  ASSERT_TRUE(etcd) << etcd.error();
  // Shared by both runs below, which differ only in NODENAME, so the different endings can be put
  // down to it.
  const std::vector<std::string> env = {"DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + (*etcd)->Endpoint(),
                                        "NEROVA_NETWORKING_BACKEND=none", "NEROVA_MANAGE_CNI=false"};
  const std::vector<std::string> argv = {NEROVA_WINDOWS_BINARY, "component", "node", "node-services"};
  std::vector<std::string> named = env;
  named.push_back("NODENAME=node-1");
  auto child = tests::StartedProcess::Start(argv, {.env = named});
  ASSERT_TRUE(child) << child.error();
  // The supervisor logs these lines before it calls the services, so they prove that signal
  // handling is in place, not that each service has finished its own preparation.
  ASSERT_TRUE(WaitForLines(**child, {"Starting complete-startup service", "Starting tunnel IP allocator service",
                                     "Starting node status reporter service"}))
      << (*child)->Err();
  (*child)->Signal(SIGTERM);
  auto ended = (*child)->Wait();
  ASSERT_TRUE(ended) << ended.error() << "\n" << (*child)->Err();
  // An exit code of 0 also requires each of the three real services to treat cancellation as a
  // normal end and return no error.
  EXPECT_EQ(ended->exitCode, 0) << ended->err;
  EXPECT_NE(ended->err.find("Node services shutdown complete"), std::string::npos) << ended->err;
  EXPECT_EQ(ended->err.find("Starting monitor-addresses service"), std::string::npos);
  EXPECT_EQ(ended->err.find("Starting CNI token monitor service"), std::string::npos);

  std::vector<std::string> unnamed = env;
  // Given as empty instead of being left out, so that a value in the test's own environment cannot
  // take its place.
  unnamed.push_back("NODENAME=");
  // Runs to its end without a signal: the allocator's error alone has to stop the other two
  // services.
  auto failed = tests::RunProcess(argv, {.env = unnamed});
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->exitCode, 1) << failed->err;
  EXPECT_NE(failed->err.find("Node services exiting due to error"), std::string::npos) << failed->err;
  EXPECT_NE(failed->err.find("NODENAME environment is not set"), std::string::npos) << failed->err;
}

}  // namespace
}  // namespace nerova::node::services

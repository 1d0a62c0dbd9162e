#pragma once
// node/pkg/startup/startup_testing.h: the fixture of the in-process start-up tests: a real
// etcd with a resource client over it, an environment and host interfaces of the test's own,
// a fake clock, and the process exit replaced by a record of its code. Test code only.

#include "lib/apiconfig/config.h"
#include "lib/clientv3/client.h"
#include "lib/std/clock/fake_clock.h"
#include "node/pkg/autodetect/autodetect.h"
#include "node/pkg/startup/host.h"
#include "node/pkg/state/state.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nerova::node::startup::testing {

/// Waits for log lines: Fire counts every message; WaitFor blocks until one was seen n times.
class LineWaiter final : public platform::log::Hook {
 public:
  std::vector<platform::log::Level> Levels() const override {
    return {platform::log::Level::kPanic, platform::log::Level::kFatal, platform::log::Level::kError,
            platform::log::Level::kWarning, platform::log::Level::kInfo, platform::log::Level::kDebug,
            platform::log::Level::kTrace};
  }
  Result<void> Fire(platform::log::Entry& entry) override {
    std::lock_guard lock(mu_);
    ++seen_[entry.Message()];
    changed_.notify_all();
    return Ok();
  }
  /// True once message was logged n times; false (a test failure follows) after a minute,
  /// which only a hung component reaches.
  bool WaitFor(const std::string& message, int n = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return seen_[message] >= n; });
  }
  int Count(const std::string& message) {
    std::lock_guard lock(mu_);
    return seen_[message];
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> seen_;
};

/// Host interfaces the test changes while a component reads them.
class ScriptedInterfaces {
 public:
  void Set(std::vector<autodetect::EnumeratedInterface> interfaces) {
    std::lock_guard lock(mu_);
    interfaces_ = std::move(interfaces);
  }
  autodetect::Enumeration Enumeration() {
    return [this] {
      std::lock_guard lock(mu_);
      return Result<std::vector<autodetect::EnumeratedInterface>>(interfaces_);
    };
  }

 private:
  std::mutex mu_;
  std::vector<autodetect::EnumeratedInterface> interfaces_;
};

inline autodetect::EnumeratedInterface If(std::string name, std::vector<std::string> addresses) {
  return {.name = std::move(name), .addresses = std::move(addresses), .addressError = std::nullopt};
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    auto etcd = tests::EtcdServer::Start();
    ASSERT_TRUE(etcd) << etcd.error();
    etcd_ = std::move(*etcd);
    config_.spec.datastoreType = "etcdv3";
    config_.spec.etcdConfig.etcdEndpoints = etcd_->Endpoint();
    auto client = clientv3::New(config_);
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
    state::SetExitHookForTest([this](int code) {
      std::lock_guard lock(exitMu_);
      exitCodes_.push_back(code);
    });
    waiter_ = std::make_shared<LineWaiter>();
    platform::log::StandardLogger().AddHook(waiter_);
    (void)env_.Set("NODENAME", "node-a");
    interfaces_.Set({If("Ethernet", {"10.0.0.5/24", "fd00::5/64"})});
  }
  void TearDown() override { state::SetExitHookForTest(nullptr); }

  Host MakeHost() {
    Host host;
    host.env = &env_;
    host.clock = &clock_;
    host.enumeration = interfaces_.Enumeration();
    return host;
  }

  std::vector<int> ExitCodes() {
    std::lock_guard lock(exitMu_);
    return exitCodes_;
  }

  tests::LogCapture logs_;
  std::shared_ptr<LineWaiter> waiter_;
  std::unique_ptr<tests::EtcdServer> etcd_;
  apiconfig::NerovaAPIConfig config_;
  clientv3::InterfacePtr client_;
  platform::os::FakeEnv env_;
  ScriptedInterfaces interfaces_;
  stdx::clock::FakeClock clock_;
  Context ctx_ = Context::Background();
  std::mutex exitMu_;
  std::vector<int> exitCodes_;
};

}  // namespace nerova::node::startup::testing

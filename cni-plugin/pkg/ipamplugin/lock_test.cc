// The host-wide IPAM lock and the upgrade marker with real processes: waiting for a holder,
// a killed holder, an unusable lock folder, the modes, and the marker at its fixed path.

#include "cni-plugin/pkg/ipamplugin/ipam_testing.h"

#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/ipamplugin/ipam.h"
#include "tests/support/etcd_server.h"
#include "platform/os/file_lock.h"
#include "tests/support/log_capture.h"
#include "tests/support/mount_namespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace nerova::cni_plugin::ipamplugin::testing {
namespace {

using namespace std::chrono_literals;

// An ADD process waits for as long as the test holds the lock file, then finishes; the folder
// it made is 0755 and the file 0600.
TEST_F(IpamOps, AnAddProcessWaitsForTheHeldLock) {
  const fs::path lockFile = dir_ / "lock" / "ipam.lock";
  fs::create_directories(lockFile.parent_path());
  auto held = platform::os::FileLock::Lock(lockFile.string());
  ASSERT_TRUE(held) << held.error();
  auto add = tests::StartedProcess::Start(
      {IpamBinary()}, {.stdinText = Conf(), .env = utils::CniEnv("ADD", {"CNI_ARGS=" + PodArgs("web-0")})});
  ASSERT_TRUE(add) << add.error();
  ASSERT_TRUE(WaitUntil([&] { return SomeoneWaitsOnLock(lockFile) || (*add)->Exited(); })) << (*add)->Err();
  EXPECT_FALSE((*add)->Exited()) << (*add)->Err();
  EXPECT_EQ((*add)->Err().find("Acquired host-wide IPAM lock."), std::string::npos);
  ASSERT_TRUE(held->Unlock());
  auto run = (*add)->Wait();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 0) << run->err;
  EXPECT_NE(run->out.find("10.65."), std::string::npos) << run->out;
  EXPECT_NE(run->err.find("Released host-wide IPAM lock."), std::string::npos) << run->err;
  EXPECT_EQ(Mode(lockFile), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("web-0"))));
  EXPECT_TRUE(Handles().empty());
}

// kill -9 of a process that holds the lock (its engine call stalled on a paused etcd) frees the
// lock for the next one. The lock's folder, made by the plugin, is 0755.
TEST_F(IpamOps, KillingTheHolderFreesTheLock) {
  const fs::path lockFile = dir_ / "lock" / "ipam.lock";
  etcd_->Pause();
  auto holder = tests::StartedProcess::Start(
      {IpamBinary()}, {.stdinText = Conf(), .env = utils::CniEnv("ADD", {"CNI_CONTAINERID=held", "CNI_ARGS=" + PodArgs("web-0")})});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(WaitUntil([&] {
    return (*holder)->Err().find("Acquired host-wide IPAM lock.") != std::string::npos || (*holder)->Exited();
  })) << (*holder)->Err();
  ASSERT_FALSE((*holder)->Exited()) << (*holder)->Err();
  EXPECT_EQ(Mode(lockFile.parent_path()), k0755) << "the folder the holder made";
  auto waiter = tests::StartedProcess::Start(
      {IpamBinary()}, {.stdinText = Conf(), .env = utils::CniEnv("ADD", {"CNI_CONTAINERID=next", "CNI_ARGS=" + PodArgs("web-0")})});
  ASSERT_TRUE(waiter) << waiter.error();
  ASSERT_TRUE(WaitUntil([&] { return SomeoneWaitsOnLock(lockFile) || (*waiter)->Exited(); })) << (*waiter)->Err();
  EXPECT_FALSE((*waiter)->Exited()) << (*waiter)->Err();
  (*holder)->Signal(SIGKILL);
  auto killed = (*holder)->Wait();
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->exitCode, 128 + SIGKILL);
  ASSERT_TRUE(WaitUntil([&] {
    return (*waiter)->Err().find("Acquired host-wide IPAM lock.") != std::string::npos || (*waiter)->Exited();
  })) << (*waiter)->Err();
  etcd_->Resume();
  auto run = (*waiter)->Wait();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  EXPECT_EQ(ByHandle("net1.held").size(), 0u) << "the killed holder assigned nothing";
  ASSERT_TRUE(Del(ctx_, Args("next", PodArgs("web-0"))));
  EXPECT_TRUE(Handles().empty());
}

// ADD processes started at once for eight sandboxes each get an address of their own.
TEST_F(IpamOps, ConcurrentAddProcessesGetDistinctAddresses) {
  std::vector<std::unique_ptr<tests::StartedProcess>> adds;
  for (int i = 0; i < 8; ++i) {
    auto add = tests::StartedProcess::Start(
        {IpamBinary()}, {.stdinText = Conf(),
                         .env = utils::CniEnv("ADD", {"CNI_CONTAINERID=p" + std::to_string(i),
                                                      "CNI_ARGS=" + PodArgs("web-" + std::to_string(i))})});
    ASSERT_TRUE(add) << add.error();
    adds.push_back(std::move(*add));
  }
  std::set<std::string> addresses;
  for (auto& add : adds) {
    auto run = add->Wait();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
    const Json answer = Json::parse(run->out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << run->out;
    addresses.insert(answer["ips"][0].value("address", ""));
  }
  EXPECT_EQ(addresses.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Del(ctx_, Args("p" + std::to_string(i), PodArgs("web-" + std::to_string(i)))));
  }
  EXPECT_TRUE(Handles().empty());
}

// A lock folder that cannot be made: two error lines, and the ADD goes on without the lock.
TEST_F(IpamOps, AnUnusableLockFolderLeavesTheAddUnlocked) {
  const fs::path blocker = dir_ / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  std::string conf = Conf();
  const std::string lockKey = R"("ipam_lock_file":")";
  const size_t at = conf.find(lockKey) + lockKey.size();
  conf.replace(at, conf.find('"', at) - at, (blocker / "sub" / "ipam.lock").string());
  tests::LogCapture logs;
  auto result = AddOk(Args("c1", PodArgs("web-0"), conf));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Failed to make directory for IPAM lock"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Failed to grab IPAM lock, may contend for datastore updates"));
  EXPECT_FALSE(logs.Logged(platform::log::Level::kInfo, "Acquired host-wide IPAM lock."));
  ASSERT_TRUE(Del(ctx_, Args("c1", PodArgs("web-0"), conf)));
  EXPECT_TRUE(Handles().empty());

  // No ipam_lock_file: the fixed default.
  conf.replace(conf.find(lockKey), lockKey.size() + (blocker / "sub" / "ipam.lock").string().size() + 2, "");
  const fs::path fallback = utils::Paths().ipamLockFile;
  ASSERT_TRUE(AddOk(Args("c2", PodArgs("web-0"), conf)));
  EXPECT_TRUE(fs::exists(fallback));
  EXPECT_EQ(Mode(fallback), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Del(ctx_, Args("c2", PodArgs("web-0"), conf)));
  EXPECT_TRUE(Handles().empty());
}

// The upgrade check: without the marker one upgrade, then the marker (0644, its folder 0755);
// with it no datastore call at all, even with etcd stopped; an upgrade failure names itself
// twice and leaves no marker.
TEST_F(IpamOps, TheUpgradeMarkerIsWrittenOnceAndThenSparesTheDatastore) {
  const fs::path marker = utils::Paths().ipamUpgradedFile;
  fs::remove_all(fs::path(marker).parent_path().parent_path());
  // A request whose context has ended: the upgrade's datastore read fails.
  auto [ended, end] = stdx::context::WithCancel(ctx_);
  end();
  auto failed = Add(ended, Args("u0", PodArgs("web-0", ";IP=10.65.204.1")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to upgrade IPAM database: failed to upgrade IPAM database: "))
      << failed.error();
  EXPECT_FALSE(fs::exists(marker));

  auto upgraded = AddOk(Args("u1", PodArgs("web-0", ";IP=10.65.204.1")));
  ASSERT_TRUE(upgraded) << upgraded.error();
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(Mode(marker), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  EXPECT_EQ(Mode(fs::path(marker).parent_path()), k0755);

  etcd_->Pause();
  auto [bounded, cancel] = stdx::context::WithTimeout(ctx_, 30s);
  auto engine = client_->IPAM();
  EXPECT_TRUE(MaybeUpgradeIPAM(bounded, *engine, "node-1"));
  EXPECT_FALSE(bounded.Err()) << "answered without waiting on the datastore";
  cancel();
  etcd_->Resume();
  ASSERT_TRUE(Del(ctx_, Args("u1", PodArgs("web-0"))));
  EXPECT_TRUE(Handles().empty());
}

// The real binary at its real marker path, in a private mount namespace: the first explicit
// ADD writes "/var/run/nerova/cni/ipam_upgraded".
TEST_F(IpamOps, TheProcessWritesTheMarkerAtItsFixedPath) {
  NEROVA_REQUIRE_MOUNT_NAMESPACE();
  const fs::path run = dir_ / "var-run";
  fs::create_directories(run);
  const tests::ProcessResult added = utils::RunPlugin(
      tests::InMountNamespace({{.source = run, .target = "/var/run"}}, {IpamBinary()}),
      utils::CniEnv("ADD", {"CNI_CONTAINERID=m1", "CNI_ARGS=" + PodArgs("web-0", ";IP=10.65.205.3")}), Conf());
  EXPECT_EQ(added.exitCode, 0) << added.out << added.err;
  EXPECT_TRUE(fs::exists(run / "nerova" / "cni" / "ipam_upgraded"));
  EXPECT_EQ(Mode(run / "nerova" / "cni"), k0755);
  const tests::ProcessResult deleted = utils::RunPlugin(
      tests::InMountNamespace({{.source = run, .target = "/var/run"}}, {IpamBinary()}),
      utils::CniEnv("DEL", {"CNI_CONTAINERID=m1", "CNI_ARGS=" + PodArgs("web-0")}), Conf());
  EXPECT_EQ(deleted.exitCode, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(Handles().empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::ipamplugin::testing

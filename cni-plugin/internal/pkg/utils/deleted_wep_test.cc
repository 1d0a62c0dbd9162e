// The deleted-pod record and the spurious ADD check over the simulated registry.

#include "cni-plugin/internal/pkg/utils/deleted_wep.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/gofmt/rfc3339.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace nerova::cni_plugin::utils {
namespace {

using namespace std::chrono_literals;
namespace reg = platform::windows;

class DeletedWep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = reg::SimulatedRegistry::Open(root_.Path().string());
    ASSERT_TRUE(registry) << registry.error();
    registry_ = std::move(*registry);
    host_ = {.registry = registry_.get(), .clock = &clock_, .networkApplicationContainer = [this](const auto& args) {
               attached_.push_back(args.netns);
               return attachResult_;
             }};
  }
  // Stores containerID's deletion as recorded `ago` before now.
  void RecordedAgo(const std::string& containerID, std::chrono::seconds ago) {
    ASSERT_TRUE(EnsureNerovaKey(host_));
    ASSERT_TRUE(registry_->StoreValueForTest(
        kPodDeletedKey, containerID,
        {.data = stdx::gofmt::FormatRFC3339Local(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now()) -
                                                 ago)}));
  }
  bool Stored(const std::string& containerID) {
    return static_cast<bool>(registry_->LoadValueForTest(kPodDeletedKey, containerID));
  }
  Result<std::optional<platform::cni::ResultCurrent>> Check(std::string netns, int64_t timeout = 0,
                                                            const apis::internalapi::WorkloadEndpoint* ep = nullptr) {
    platform::cni::CmdArgs args{.containerID = "abc", .netns = std::move(netns), .ifName = "eth0"};
    types::NetConf conf;
    conf.windowsPodDeletionTimestampTimeout = timeout;
    WEPIdentifiers ids;
    ids.containerID = "abc";
    return CheckForSpuriousDockerAdd(host_, args, conf, ids, ep, platform::log::WithField("t", 1));
  }

  tests::TempDir root_;
  stdx::clock::FakeClock clock_;
  std::unique_ptr<reg::SimulatedRegistry> registry_;
  DeletedWepHost host_;
  std::vector<std::string> attached_;
  Result<void> attachResult_ = Ok();
  tests::LogCapture logs_;
};

// A pause container's ADD for a sandbox deleted within the timeout is refused; older
// deletions are pruned and the ADD goes on. The timeout defaults to 600 s.
TEST_F(DeletedWep, PauseAddsAfterARecentDeletion) {
  struct Case {
    std::chrono::seconds ago;
    int64_t timeout;
    bool refused;
  };
  for (const Case& c : {Case{30s, 0, true}, Case{601s, 0, false}, Case{4s, 5, true}, Case{6s, 5, false}}) {
    SCOPED_TRACE(std::to_string(c.ago.count()) + " s ago, timeout " + std::to_string(c.timeout));
    RecordedAgo("abc", c.ago);
    auto answer = Check("none", c.timeout);
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().Message(), "endpoint with same ID was recently deleted");
      EXPECT_TRUE(Stored("abc"));
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, std::nullopt) << "a normal ADD";
      EXPECT_FALSE(Stored("abc")) << "pruned by the maintenance";
    }
  }
}

// An endpoint already networked answers with a lookup; an application container is attached
// to its sandbox's endpoint, then looked up; an ordinary namespace never reads the registry.
TEST_F(DeletedWep, LookupsAndOrdinaryAdds) {
  apis::internalapi::WorkloadEndpoint ep;
  ep.spec.ipNetworks = std::vector<std::string>{"10.0.0.5/32"};
  auto networked = Check("none", 0, &ep);
  ASSERT_TRUE(networked) << networked.error();
  ASSERT_TRUE(networked->has_value());
  ASSERT_EQ((*networked)->ips.size(), 1u);
  EXPECT_EQ((*networked)->ips[0].address, "10.0.0.5/32");
  EXPECT_TRUE(attached_.empty());

  auto application = Check("container:pause-id", 0, &ep);
  ASSERT_TRUE(application) << application.error();
  ASSERT_TRUE(application->has_value());
  EXPECT_EQ(attached_, std::vector<std::string>{"container:pause-id"});
  attachResult_ = Error::New("no such endpoint");
  auto failed = Check("container:pause-id", 0, &ep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no such endpoint");
  attachResult_ = Ok();
  EXPECT_FALSE(Check("container:pause-id", 0, nullptr)) << "nothing stored to look up";

  // Every registry operation fails from here: an ordinary ADD does not notice.
  ASSERT_TRUE(registry_->AddFault({.op = reg::RegistryOp::kOpen, .keyPath = std::string(kPodDeletedKey)}));
  auto ordinary = Check("/var/run/netns/x");
  ASSERT_TRUE(ordinary) << ordinary.error();
  EXPECT_EQ(*ordinary, std::nullopt);
  EXPECT_EQ(logs_.Count(platform::log::Level::kDebug, "cni add request not from dockershim"), 1u);
}

// On a fresh host the first docker-style ADD makes the key path, and so does the first
// recorded deletion; another registry failure is returned.
TEST_F(DeletedWep, FreshHostsAndRegistryFailures) {
  ASSERT_TRUE(Check("none"));
  EXPECT_TRUE(registry_->OpenKey(kPodDeletedKey, reg::kQueryValue)) << "made by the maintenance";

  tests::TempDir otherRoot;
  auto fresh = reg::SimulatedRegistry::Open(otherRoot.Path().string());
  ASSERT_TRUE(fresh);
  DeletedWepHost freshHost{.registry = fresh->get(), .clock = &clock_};
  ASSERT_TRUE(RegisterDeletedWep(freshHost, "first")) << "a deletion on a fresh host is recorded";
  auto stored = (*fresh)->LoadValueForTest(kPodDeletedKey, "first");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->data, stdx::gofmt::FormatRFC3339Local(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now())));

  ASSERT_TRUE(registry_->AddFault({.op = reg::RegistryOp::kOpen, .keyPath = std::string(kPodDeletedKey)}));
  auto denied = RegisterDeletedWep(host_, "abc");
  ASSERT_FALSE(denied);
  EXPECT_EQ(reg::RegistryErrorCode(denied.error()), reg::kErrorAccessDenied);
  EXPECT_TRUE(MaintainWepDeletionTimestamps(host_, 0)) << "maintenance ends quietly";
}

// A value that does not parse stays and fails its own container's check, while the others
// are still pruned.
TEST_F(DeletedWep, AnUnparsableValueStaysAndTheRestArePruned) {
  RecordedAgo("old-1", 700s);
  ASSERT_TRUE(registry_->StoreValueForTest(kPodDeletedKey, "abc", {.data = "yesterday"}));
  RecordedAgo("old-2", 700s);
  RecordedAgo("recent", 10s);
  auto maintained = MaintainWepDeletionTimestamps(host_, 0);
  ASSERT_FALSE(maintained);
  EXPECT_NE(maintained.error().Message().find("yesterday"), std::string::npos) << maintained.error();
  EXPECT_FALSE(Stored("old-1"));
  EXPECT_FALSE(Stored("old-2"));
  EXPECT_TRUE(Stored("recent"));
  EXPECT_TRUE(Stored("abc"));
  EXPECT_FALSE(Check("none")) << "the unparsable value fails its container's ADD";
}

// The recorded value is read back until the registry shows it, 30 times 100 ms at most.
TEST_F(DeletedWep, TheRecordIsReadBack) {
  ASSERT_TRUE(EnsureNerovaKey(host_));
  ASSERT_TRUE(MaintainWepDeletionTimestamps(host_, 0));
  for (const int hidden : {3, 31}) {
    SCOPED_TRACE(hidden);
    ASSERT_TRUE(registry_->SetVisibilityDelay(kPodDeletedKey, hidden));
    Result<void> recorded = Error::New("not run");
    std::thread task([&] { recorded = RegisterDeletedWep(host_, "id-" + std::to_string(hidden)); });
    for (int i = 0; i < 30 && !(hidden < 30 && i >= hidden); ++i) {
      clock_.WaitForTimers(1);
      clock_.Advance(100ms);
    }
    task.join();
    if (hidden < 30) {
      EXPECT_TRUE(recorded) << recorded.error();
    } else {
      ASSERT_FALSE(recorded);
      EXPECT_EQ(recorded.error().Message(), "timeout waiting registry update for id-31");
    }
  }
}

}  // namespace
}  // namespace nerova::cni_plugin::utils

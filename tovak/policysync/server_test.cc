// The server driven in process: calls without credentials refused, the stream's identity and
// join UIDs, a second Sync ending the first, the endpoint's removal ending the stream, a client
// whose sends fail, and Report into the statistics queue.

#include "tovak/policysync/server.h"

#include "binder/credentials.h"
#include "tests/support/log_capture.h"
#include "tovak/policysync/policysync_testing.h"

#include <gmock/gmock.h>
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::policysync {
namespace {

using ::testing::ElementsAre;

// A stream that records what it is sent; with failAfter set, sends fail from that many on.
class FakeStream final : public proto::SyncStream {
 public:
  explicit FakeStream(int failAfter = -1) : failAfter_(failAfter) {}

  bool Send(const pb::ToDataplane& msg) override {
    std::lock_guard lock(mu_);
    if (failAfter_ >= 0 && static_cast<int>(got_.size()) >= failAfter_) {
      return false;
    }
    got_.push_back(testing::Describe(msg));
    cv_.notify_all();
    return true;
  }
  grpc::ServerContext& Context() override { return ctx_; }

  // Waits (a minute at most: a hung test) until n messages came; what came.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  const int failAfter_;
  grpc::ServerContext ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

const binder::Credentials kCaller{.uid = "u1", .workload = "web-1", .namespaceName = "prod", .serviceAccount = "sa"};

struct Fixture {
  Fixture() : processor(NewProcessor(updates)) {
    server = NewServer(processor->JoinUpdates(), stats, [this] { return uids->NextUID(); });
    processor->Start();
  }
  // A Sync call with the caller's credentials on a thread of its own.
  std::jthread Call(FakeStream& stream, grpc::Status& status) {
    return std::jthread([this, &stream, &status] {
      binder::CallerScope scope(stream.Context(), kCaller);
      status = server->Sync(pb::SyncRequest(), stream);
    });
  }

  Channel<calc::Event> updates = Channel<calc::Event>::Make(0);
  StatsChannel stats = StatsChannel::Make(1);
  std::unique_ptr<UIDAllocator> uids = NewUIDAllocator();
  std::unique_ptr<Processor> processor;
  std::unique_ptr<Server> server;
};

// Without credentials both methods are refused; no UID is used and nothing joins.
TEST(Server, RefusesCallsWithoutCredentials) {
  tests::LogCapture quiet;
  Fixture f;
  FakeStream stream;
  const grpc::Status sync = f.server->Sync(pb::SyncRequest(), stream);
  EXPECT_EQ(sync.error_message(), "unable to authenticate client");
  EXPECT_FALSE(sync.ok());
  grpc::ServerContext ctx;
  pb::ReportResult result;
  const grpc::Status report = f.server->Report(ctx, pb::DataplaneStats(), result);
  EXPECT_EQ(report.error_message(), "unable to authenticate client");
  EXPECT_FALSE(result.successful());
  EXPECT_EQ(f.stats.Len(), 0u);
  EXPECT_EQ(f.uids->NextUID(), 1u);
}

// A stream joins {"k8s", "prod/web-1", "eth0"}; a second call for the workload ends the first
// without error after what was queued for it, and the first's late leave changes nothing; the
// endpoint's removal is the second's last message and ends it without error.
TEST(Server, StreamsAndHandsOverBetweenCalls) {
  tests::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.updates.Send(testing::Namespace("prod")));
  pb::WorkloadEndpointUpdate wep;
  wep.mutable_id()->set_orchestrator_id("k8s");
  wep.mutable_id()->set_workload_id("prod/web-1");
  wep.mutable_id()->set_endpoint_id("eth0");
  ASSERT_TRUE(f.updates.Send(calc::MakeEvent(pb::WorkloadEndpointUpdate(wep))));
  ASSERT_TRUE(f.updates.Send(testing::InSync()));

  FakeStream first;
  grpc::Status firstStatus = grpc::Status(grpc::StatusCode::INTERNAL, "not ended");
  std::jthread firstCall = f.Call(first, firstStatus);
  EXPECT_THAT(first.WaitFor(3), ElementsAre("Wep prod/web-1", "NS prod", "InSync"));

  FakeStream second;
  grpc::Status secondStatus = grpc::Status(grpc::StatusCode::INTERNAL, "not ended");
  std::jthread secondCall = f.Call(second, secondStatus);
  EXPECT_THAT(second.WaitFor(3), ElementsAre("Wep prod/web-1", "NS prod", "InSync"));
  firstCall.join();
  EXPECT_TRUE(firstStatus.ok()) << firstStatus.error_message();

  ASSERT_TRUE(f.updates.Send(testing::ServiceAccount("after")));
  pb::WorkloadEndpointRemove remove;
  *remove.mutable_id() = wep.id();
  ASSERT_TRUE(f.updates.Send(calc::MakeEvent(pb::WorkloadEndpointRemove(remove))));
  secondCall.join();
  EXPECT_TRUE(secondStatus.ok()) << secondStatus.error_message();
  EXPECT_THAT(second.WaitFor(5),
              ElementsAre("Wep prod/web-1", "NS prod", "InSync", "SA after", "WepRemove prod/web-1"));
  EXPECT_EQ(f.uids->NextUID(), 3u) << "the two calls took 1 and 2";
  EXPECT_EQ(logs.Count(platform::log::Level::kInfo, "New policy sync connection identified", "joinID=1"), 1u);
  EXPECT_EQ(logs.Count(platform::log::Level::kInfo, "New policy sync connection identified", "joinID=2"), 1u);
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Leave request doesn't match active connection, ignoring"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Finished shutting down policy sync connection"));
}

// A send that fails ends the call with an error, after the leave; the endpoint stays, without
// a client, and a later call gets it in full.
TEST(Server, FailedSendLeaves) {
  tests::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.updates.Send(testing::Namespace("a")));
  ASSERT_TRUE(f.updates.Send(testing::Namespace("b")));
  FakeStream broken(1);
  grpc::Status status;
  f.Call(broken, status).join();
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Failed to send update to policy sync client"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Leave request for active connection, closing channel."));
  FakeStream again;
  grpc::Status againStatus;
  std::jthread call = f.Call(again, againStatus);
  EXPECT_EQ(again.WaitFor(2).size(), 2u);
  ASSERT_TRUE(f.updates.Send(testing::Namespace("c")));
  EXPECT_EQ(again.WaitFor(3).back(), "NS c");
  // The endpoint's announcement and removal end the call.
  pb::WorkloadEndpointUpdate wep;
  wep.mutable_id()->set_orchestrator_id("k8s");
  wep.mutable_id()->set_workload_id("prod/web-1");
  wep.mutable_id()->set_endpoint_id("eth0");
  ASSERT_TRUE(f.updates.Send(calc::MakeEvent(pb::WorkloadEndpointUpdate(wep))));
  pb::WorkloadEndpointRemove remove;
  *remove.mutable_id() = wep.id();
  ASSERT_TRUE(f.updates.Send(calc::MakeEvent(pb::WorkloadEndpointRemove(remove))));
  call.join();
  EXPECT_TRUE(againStatus.ok());
  std::vector<std::string> got = again.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 2), ::testing::UnorderedElementsAre("NS a", "NS b"));
  EXPECT_THAT(std::vector<std::string>(got.begin() + 2, got.end()),
              ElementsAre("NS c", "Wep prod/web-1", "WepRemove prod/web-1"));
}

// Report puts the statistics on the queue and answers successful; without a queue it answers
// unsuccessful at once.
TEST(Server, ReportReachesTheStatisticsQueue) {
  tests::LogCapture quiet;
  Fixture f;
  grpc::ServerContext ctx;
  binder::CallerScope scope(ctx, kCaller);
  pb::DataplaneStats stats;
  stats.set_src_ip("10.0.0.1");
  pb::ReportResult result;
  ASSERT_TRUE(f.server->Report(ctx, stats, result).ok());
  EXPECT_TRUE(result.successful());
  std::optional<std::shared_ptr<const pb::DataplaneStats>> got = f.stats.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->src_ip(), "10.0.0.1");

  auto off = NewServer(f.processor->JoinUpdates(), StatsChannel(), [] { return uint64_t{1}; });
  pb::ReportResult offResult;
  offResult.set_successful(true);
  ASSERT_TRUE(off->Report(ctx, stats, offResult).ok());
  EXPECT_FALSE(offResult.successful());
}

}  // namespace
}  // namespace nerova::tovak::policysync

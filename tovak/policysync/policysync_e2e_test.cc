// Policy sync end to end: the binder's sockets in a temporary search path, the processor fed a
// scripted graph stream, the server, and real gRPC clients (python3-grpcio, messages generated
// by protoc) making generic calls on "/tovak.PolicySync/Sync" and "/tovak.PolicySync/Report".

#include "binder/binder.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/policysync/policysync_e2e_testing.h"
#include "tovak/policysync/policysync_testing.h"
#include "tovak/policysync/processor.h"
#include "tovak/policysync/server.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::policysync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class PolicySyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = tests::PythonWith({"google.protobuf", "grpc"});
    NEROVA_REQUIRE(!python_.empty(), "python3 with the grpc module", "python3-grpcio");
    ASSERT_OK(
        tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto", generated_.Path()));
  }

  void Start() {
    processor_ = NewProcessor(updates_, {.clock = &clock_});
    server_ = NewServer(processor_->JoinUpdates(), stats_, [this] { return uids_->NextUID(); });
    binder_ = binder::NewBinder({.searchPath = dir_.Path().string(),
                                 .print = [](const std::string&) {},
                                 .afterEvent =
                                     [this] {
                                       std::lock_guard lock(mu_);
                                       ++binderEvents_;
                                       cv_.notify_all();
                                     }});
    server_->RegisterGrpc(binder_->Server());
    processor_->Start();
    binderTask_ = std::jthread([this] { binder_->SearchAndBind(stop_); });
    client_ = std::make_unique<testing::PyClient>(
        python_, std::string(NEROVA_POLICYSYNC_TESTDATA) + "/policysync_client.py", generated_.Path());
  }

  void TearDown() override {
    client_.reset();
    if (binderTask_.joinable()) {
      auto done = std::make_shared<stdx::sync::WaitGroup>();
      done->Add(1);
      stop_.Send(done);
      done->Wait();
      binderTask_.join();
    }
    processor_.reset();  // ends the streams still joined: their queues go unread
    binder_.reset();
    server_.reset();
  }

  // The mount directory first, then the credentials file; returns once the binder handled it.
  std::string AddWorkload(const std::string& uid, const std::string& ns, const std::string& name) {
    fs::create_directories(dir_ / "mount" / uid);
    fs::create_directories(dir_ / "creds");
    {
      std::ofstream(dir_ / "creds" / (uid + ".tmp"))
          << R"({"uid":")" << uid << R"(","workload":")" << name << R"(","namespace":")" << ns << R"("})";
    }
    fs::rename(dir_ / "creds" / (uid + ".tmp"), dir_ / "creds" / (uid + ".json"));
    WaitBinderEvents(++expectedEvents_);
    return (dir_ / "mount" / uid / "socket").string();
  }
  void RemoveWorkload(const std::string& uid) {
    fs::remove(dir_ / "creds" / (uid + ".json"));
    WaitBinderEvents(++expectedEvents_);
  }
  void WaitBinderEvents(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 1min, [&] { return binderEvents_ >= n; }));
  }
  void Feed(const calc::Event& e) { ASSERT_TRUE(updates_.Send(e)); }

  std::string python_;
  tests::TempDir generated_;
  tests::TempDir dir_;
  tests::LogCapture logs_;
  stdx::clock::FakeClock clock_;
  Channel<calc::Event> updates_ = Channel<calc::Event>::Make(0);
  StatsChannel stats_ = StatsChannel::Make(1000);
  std::unique_ptr<UIDAllocator> uids_ = NewUIDAllocator();
  std::unique_ptr<Processor> processor_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<binder::Binder> binder_;
  Channel<binder::StopRequest> stop_ = Channel<binder::StopRequest>::Make(0);
  std::jthread binderTask_;
  std::unique_ptr<testing::PyClient> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  int binderEvents_ = 0;
  int expectedEvents_ = 0;
};

// Returns once done holds; fails the test after a minute (a hung test: the wait is for
// something the code under test must do).
void WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gave up waiting";
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<std::string> Members(int n, int base) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const int v = base + i;
    out.push_back("10." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
                  std::to_string(v & 255) + "/32");
  }
  return out;
}

// The join order, a 200k-member set in three pieces, removals after the endpoint update, a
// second Sync ending the first, the endpoint's removal ending the stream, Report reaching the
// statistics queue, and a removed workload's socket refusing.
TEST_F(PolicySyncE2E, StreamsOverTheWorkloadsSocket) {
  Start();
  const std::string socket = AddWorkload("uid-1", "prod", "web");
  ASSERT_TRUE(fs::is_socket(socket));

  Feed(testing::IPSet("s:big", Members(200000, 0)));
  Feed(testing::IPSet("s:small", {"10.200.0.1/32"}));
  Feed(testing::Policy("p1", {"s:big"}));
  Feed(testing::Policy("p2", {"s:small"}));
  Feed(testing::Profile("pr", {}));
  Feed(testing::Wep("prod/web", {{.ingress = {"p1"}, .egress = {"p2"}}}, {"pr"}));
  Feed(testing::ServiceAccount("sa"));
  Feed(testing::Namespace("prod"));
  Feed(testing::InSync());

  client_->Command("sync A " + socket);
  std::vector<std::string> a = client_->Until("A", "msg InSync");
  ASSERT_EQ(a.size(), 11u) << ::testing::PrintToString(a);
  EXPECT_THAT(std::vector<std::string>(a.begin(), a.begin() + 4),
              UnorderedElementsAre("msg IPSet s:big 82200", "msg Delta s:big +82200 -0", "msg Delta s:big +35600 -0",
                                   "msg IPSet s:small 1"));
  std::vector<std::string> big;
  for (int i = 0; i < 4; ++i) {
    if (a[i].find("s:big") != std::string::npos) {
      big.push_back(a[i]);
    }
  }
  EXPECT_THAT(big, ElementsAre("msg IPSet s:big 82200", "msg Delta s:big +82200 -0", "msg Delta s:big +35600 -0"));
  EXPECT_THAT(std::vector<std::string>(a.begin() + 4, a.end()),
              ElementsAre("msg Policy p1", "msg Policy p2", "msg Profile pr", "msg Wep prod/web", "msg SA sa",
                          "msg NS prod", "msg InSync"));

  Feed(testing::Wep("prod/web", {{.ingress = {"p1"}}}, {"pr"}));
  EXPECT_THAT(client_->Until("A", "msg IPSetRemove"),
              ElementsAre("msg Wep prod/web", "msg PolicyRemove p2", "msg IPSetRemove s:small"));

  client_->Command("sync B " + socket);
  EXPECT_EQ(client_->Next("A"), "end 0 ") << "the first stream ends cleanly";
  std::vector<std::string> b = client_->Until("B", "msg InSync");
  EXPECT_EQ(b.size(), 9u) << ::testing::PrintToString(b);
  Feed(testing::ServiceAccount("sa2"));
  EXPECT_EQ(client_->Next("B"), "msg SA sa2") << "the first's late leave changed nothing";

  client_->Command("report " + socket);
  EXPECT_EQ(client_->Next("report"), "successful True");
  std::optional<std::shared_ptr<const pb::DataplaneStats>> reported = stats_.TryRecv();
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ((*reported)->dst_port(), 80);

  pb::WorkloadEndpointRemove remove;
  remove.mutable_id()->set_orchestrator_id("k8s");
  remove.mutable_id()->set_workload_id("prod/web");
  remove.mutable_id()->set_endpoint_id("eth0");
  Feed(calc::MakeEvent(std::move(remove)));
  EXPECT_THAT(client_->Until("B", "end"), ElementsAre("msg WepRemove prod/web", "end 0 "));

  // A third call gets UID 3; its stream stays open after its workload's file goes.
  client_->Command("sync C " + socket);
  WaitUntil([&] { return logs_.Count(platform::log::Level::kInfo, "New policy sync connection identified") == 3; });
  RemoveWorkload("uid-1");
  EXPECT_FALSE(fs::exists(socket));
  client_->Command("report " + socket);
  EXPECT_THAT(client_->Next("report"), ::testing::StartsWith("error 14 ")) << "nothing listens there";
  EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "New policy sync connection identified", "joinID=1"), 1u);
  EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "New policy sync connection identified", "joinID=2"), 1u);
  EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "New policy sync connection identified", "joinID=3"), 1u);
}

// A client that never reads is cut off once a send to it has waited the bound, while another
// client keeps receiving. The stalled one is a C++ gRPC client whose flow-control window stays at
// its initial 64 KiB.
TEST_F(PolicySyncE2E, ClientThatNeverReadsIsCutOff) {
  Start();
  const std::string stalled = AddWorkload("uid-a", "prod", "a");
  const std::string reading = AddWorkload("uid-b", "prod", "b");
  Feed(testing::IPSet("s:a", {}));
  Feed(testing::Policy("pa", {"s:a"}));
  Feed(testing::Wep("prod/a", {{.ingress = {"pa"}}}, {}));
  Feed(testing::Wep("prod/b", {}, {}));
  testing::StalledCall stalledCall(stalled);
  WaitUntil([&] { return logs_.Count(platform::log::Level::kInfo, "New policy sync connection identified") == 1; });
  client_->Command("sync B " + reading);
  EXPECT_EQ(client_->Next("B"), "msg Wep prod/b");

  // Deltas that only A's endpoint uses, more than its stream and queue hold.
  std::jthread feeder([this] {
    for (int i = 0; i < 300; ++i) {
      updates_.Send(testing::Delta("s:a", Members(1000, 1000 * i), {}));
    }
    updates_.Send(testing::Namespace("after"));
    updates_.Send(testing::InSync());
  });
  clock_.WaitForTimers(1);  // the processor waits for room in A's queue
  clock_.Advance(kDefaultSendTimeout);
  feeder.join();
  EXPECT_THAT(client_->Until("B", "msg InSync"), ElementsAre("msg NS after", "msg InSync"));
  // A's call was cancelled: its blocked write ended and its stream left.
  WaitUntil(
      [&] { return logs_.Count(platform::log::Level::kInfo, "Finished shutting down policy sync connection") == 1; });
  EXPECT_TRUE(logs_.Logged(platform::log::Level::kWarning,
                           "Policy sync client did not take an update in time, closing its stream"));
  EXPECT_TRUE(logs_.Logged(platform::log::Level::kWarning, "Failed to send update to policy sync client"));
  EXPECT_EQ(logs_.Count(platform::log::Level::kInfo, "Leave request doesn't match active connection, ignoring"), 1u);
}

// Served without the binder, calls carry no credentials and both methods are refused.
TEST_F(PolicySyncE2E, CallsWithoutCredentialsAreRefused) {
  processor_ = NewProcessor(updates_);
  server_ = NewServer(processor_->JoinUpdates(), stats_, [this] { return uids_->NextUID(); });
  const std::string socket = (dir_ / "plain.sock").string();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  server_->RegisterGrpc(builder);
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  ASSERT_NE(grpcServer, nullptr);
  client_ = std::make_unique<testing::PyClient>(
      python_, std::string(NEROVA_POLICYSYNC_TESTDATA) + "/policysync_client.py", generated_.Path());
  client_->Command("sync A " + socket);
  EXPECT_EQ(client_->Next("A"), "end 2 unable to authenticate client");
  client_->Command("report " + socket);
  EXPECT_EQ(client_->Next("report"), "error 2 unable to authenticate client");
  client_.reset();
  grpcServer->Shutdown();
  grpcServer->Wait();
}

}  // namespace
}  // namespace nerova::tovak::policysync

// The policy-sync service over a Unix socket, called by a real gRPC client (python3-grpcio)
// on the method paths: the bare base, a streaming implementation, Report, a body that does
// not decode, and a client that cancels.

#include "tovak/proto/policy_sync.h"

#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace nerova::tovak::proto {
namespace {

using namespace std::chrono_literals;

// Streams envelopes and records what it saw. With limit 0 it streams until the client goes.
class TestServer final : public UnimplementedPolicySyncServer {
 public:
  explicit TestServer(int limit) : limit_(limit) {}

  grpc::Status Report(grpc::ServerContext&, const pb::DataplaneStats& stats, pb::ReportResult& result) override {
    std::lock_guard<std::mutex> lock(mu_);
    reportedSource_ = stats.src_ip();
    result.set_successful(true);
    return grpc::Status::OK;
  }

  grpc::Status Sync(const pb::SyncRequest&, SyncStream& stream) override {
    active_.fetch_add(1);
    pb::ToDataplane msg;
    msg.mutable_ipset_update()->set_id("s:abc");
    msg.mutable_ipset_update()->add_members("10.0.0.1/32");
    for (int sent = 0; limit_ == 0 || sent < limit_; ++sent) {
      if (sent == limit_ - 1) {
        msg.mutable_in_sync();
      }
      if (!stream.Send(msg)) {
        break;
      }
    }
    const bool cancelled = stream.Context().IsCancelled();
    active_.fetch_sub(1);
    std::lock_guard<std::mutex> lock(mu_);
    syncEnded_ = true;
    endedCancelled_ = cancelled;
    cv_.notify_all();
    return grpc::Status::OK;
  }

  bool WaitSyncEnded(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return syncEnded_; });
  }
  bool EndedCancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return endedCancelled_;
  }
  std::string ReportedSource() {
    std::lock_guard<std::mutex> lock(mu_);
    return reportedSource_;
  }
  int Active() const { return active_.load(); }

 private:
  const int limit_;
  std::atomic<int> active_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool syncEnded_ = false;
  bool endedCancelled_ = false;
  std::string reportedSource_;
};

class PolicySyncService : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = tests::PythonWith({"google.protobuf", "grpc"});
    NEROVA_REQUIRE(!python_.empty(), "python3 with the grpc module", "python3-grpcio");
    ASSERT_OK(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto", dir_.Path()));
  }

  void Serve(UnimplementedPolicySyncServer& impl) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + Socket(), grpc::InsecureServerCredentials());
    RegisterPolicySyncServer(builder, impl);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }

  // Runs one client scenario to its end and gives what it printed.
  std::string Client(const std::string& scenario) {
    auto run = tests::RunProcess(
        {python_, std::string(NEROVA_TOVAK_PROTO_DIR) + "/testdata/sync_client.py", dir_.Path().string(), Socket(),
         scenario},
        {.timeout = std::chrono::seconds(90)});
    EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().Message());
    return run ? run->out : "";
  }

  std::string Socket() const { return (dir_ / "sync.sock").string(); }

  void TearDown() override {
    if (server_ != nullptr) {
      server_->Shutdown();
      server_->Wait();
    }
  }

  std::string python_;
  tests::TempDir dir_;
  std::unique_ptr<grpc::Server> server_;
};

// The bare base answers both methods with code 12 and its own text.
TEST_F(PolicySyncService, BareBaseIsUnimplemented) {
  UnimplementedPolicySyncServer impl;
  Serve(impl);
  EXPECT_EQ(Client("unimplemented"),
            "status 12 method Sync not implemented\n"
            "status 12 method Report not implemented\n");
}

// Envelopes stream in order, and the call ends OK when the implementation returns.
TEST_F(PolicySyncService, StreamEndsWhenSyncReturns) {
  TestServer impl(3);
  Serve(impl);
  EXPECT_EQ(Client("stream"),
            "msg ipset_update 0\n"
            "msg ipset_update 0\n"
            "msg in_sync 0\n"
            "status 0 \n");
  EXPECT_TRUE(impl.WaitSyncEnded(10s));
}

// Report hands over the statistics and answers successful.
TEST_F(PolicySyncService, ReportAnswersSuccessful) {
  TestServer impl(1);
  Serve(impl);
  EXPECT_EQ(Client("report"), "successful True\n");
  EXPECT_EQ(impl.ReportedSource(), "10.0.0.1");
}

// A body that does not decode is refused by the library (code 13, internal, no details)
// before the implementation sees it.
TEST_F(PolicySyncService, UndecodableBodyIsRefused) {
  TestServer impl(1);
  Serve(impl);
  EXPECT_EQ(Client("garbage"), "status 13 \n") << "internal, with no details";
  EXPECT_EQ(impl.ReportedSource(), "");
}

// A client that cancels mid-stream ends the server's Sync (its next send fails), and the
// server then shuts down with no call still running.
TEST_F(PolicySyncService, ClientCancelEndsSync) {
  TestServer impl(0);
  Serve(impl);
  EXPECT_EQ(Client("cancel"),
            "msg ipset_update 0\n"
            "msg ipset_update 0\n"
            "msg ipset_update 0\n"
            "status 1 \n");
  ASSERT_TRUE(impl.WaitSyncEnded(30s)) << "Sync still running after the client cancelled";
  EXPECT_TRUE(impl.EndedCancelled());
  server_->Shutdown(std::chrono::system_clock::now() + 10s);
  server_->Wait();
  server_.reset();
  EXPECT_EQ(impl.Active(), 0);
}

}  // namespace
}  // namespace nerova::tovak::proto

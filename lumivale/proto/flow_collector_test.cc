// The flow collector service over a Unix socket in a temporary folder, against a real gRPC
// peer (python3-grpcio) on the method path: a Python client calling the bare base and a test
// implementation, and our client sending to a Python server.

#include "lumivale/proto/flow_collector.h"

#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::lumivale::proto {
namespace {

using namespace std::chrono_literals;

// Answers every update with a receipt and records the source name of each.
class Recorder final : public UnimplementedFlowCollectorServer {
 public:
  grpc::Status Connect(ConnectServerStream& stream) override {
    pb::FlowUpdate update;
    while (stream.Recv(update)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(update.flow().key().source_name());
      }
      if (!stream.Send(pb::FlowReceipt())) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "receipt not sent");
      }
    }
    return grpc::Status::OK;
  }

  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class FlowCollectorService : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = tests::PythonWith({"google.protobuf", "grpc"});
    NEROVA_REQUIRE(!python_.empty(), "python3 with the grpc module", "python3-grpcio");
    ASSERT_OK(tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_LUMIVALE_PROTO_DIR, "api.proto", dir_.Path()));
  }

  void TearDown() override {
    if (server_ != nullptr) {
      server_->Shutdown();
      server_->Wait();
    }
  }

  void Serve(UnimplementedFlowCollectorServer& impl) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + Socket(), grpc::InsecureServerCredentials());
    RegisterFlowCollectorServer(builder, impl);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }

  // Runs the Python peer with args to its end and gives what it printed.
  std::string Peer(std::vector<std::string> args) {
    std::vector<std::string> argv = {python_, std::string(NEROVA_LUMIVALE_PROTO_DIR) + "/testdata/collector_peer.py",
                                     dir_.Path().string(), Socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = tests::RunProcess(argv, {.timeout = 120s});
    EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().Message());
    return run ? run->out : "";
  }

  std::string Socket() const { return (dir_ / "flows.sock").string(); }

  std::string python_;
  tests::TempDir dir_;
  std::unique_ptr<grpc::Server> server_;
};

// The bare base answers Connect with code 12 and its own text (not gRPC's empty one).
TEST_F(FlowCollectorService, BareBaseIsUnimplemented) {
  UnimplementedFlowCollectorServer impl;
  Serve(impl);
  EXPECT_EQ(Peer({"client", "unimplemented"}), "status 12 method Connect not implemented\n");
}

// Each update gets one receipt, the client sends the next only after it, and the call ends OK
// when the client closes its side.
TEST_F(FlowCollectorService, OneReceiptPerUpdate) {
  Recorder impl;
  Serve(impl);
  EXPECT_EQ(Peer({"client", "updates", "3"}), "receipt 0\nreceipt 1\nreceipt 2\nstatus 0 \n");
  EXPECT_EQ(impl.Seen(), (std::vector<std::string>{"pod-0", "pod-1", "pod-2"}));
}

// Our client's updates reach a Python server as sent, each receipt is read before the next
// update, and closing the sending side ends the call OK.
TEST_F(FlowCollectorService, ClientSendsWhatServerReads) {
  std::string printed;
  std::thread peer([&] { printed = Peer({"server"}); });

  // The server may still be starting: the call waits for it, retrying the socket often.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  auto client = NewFlowCollectorClient(
      grpc::CreateCustomChannel("unix:" + Socket(), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + 90s);
  ConnectClientStreamPtr stream = client->Connect(ctx);
  for (int i = 0; i < 2; ++i) {
    auto flow = NewFlow();
    flow->mutable_key()->set_dest_name("svc-" + std::to_string(i));
    flow->mutable_key()->set_reporter(pb::Src);
    flow->add_dest_labels("app=db");
    flow->set_bytes_out(1500 * (i + 1));
    pb::FlowUpdate update;
    update.set_allocated_flow(flow.release());
    ASSERT_TRUE(stream->Send(update)) << stream->Finish().error_message();
    pb::FlowReceipt receipt;
    ASSERT_TRUE(stream->Recv(receipt)) << stream->Finish().error_message();
  }
  EXPECT_TRUE(stream->CloseSend());
  pb::FlowReceipt extra;
  EXPECT_FALSE(stream->Recv(extra)) << "no receipt without an update";
  const grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  peer.join();
  EXPECT_EQ(printed,
            "update flow { Key { dest_name: \"svc-0\" reporter: Src policies { } } dest_labels: \"app=db\" "
            "bytes_out: 1500 }\n"
            "update flow { Key { dest_name: \"svc-1\" reporter: Src policies { } } dest_labels: \"app=db\" "
            "bytes_out: 3000 }\n"
            "end\n");
}

// A client whose server is not there learns it from Finish: the library's unavailable status.
TEST_F(FlowCollectorService, NoServerShowsInFinish) {
  auto client = NewFlowCollectorClient(grpc::CreateChannel("unix:" + Socket(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  ConnectClientStreamPtr stream = client->Connect(ctx);
  pb::FlowReceipt receipt;
  EXPECT_FALSE(stream->Recv(receipt));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace nerova::lumivale::proto

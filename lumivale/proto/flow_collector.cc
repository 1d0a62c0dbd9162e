/*
 * Adapts the generated gRPC code to the small stream interfaces of the header, so that callers and
 * implementations need not touch gRPC's stream types. On the client side a GrpcClient opens a call
 * on its stub and hands it out as a GrpcClientStream. On the server side gRPC calls
 * ForwardingService, which wraps the raw stream for the length of the call and passes it to the
 * implementation's virtual Connect. The implementation owns that forwarding service, while the
 * service only refers back to it, so the two are destroyed together.
 */
#include "lumivale/proto/flow_collector.h"

#include "api.grpc.pb.h"

namespace nerova::lumivale::proto {

namespace {

using ClientStream = grpc::ClientReaderWriter<pb::FlowUpdate, pb::FlowReceipt>;
using ServerStream = grpc::ServerReaderWriter<pb::FlowReceipt, pb::FlowUpdate>;

class GrpcClientStream final : public ConnectClientStream {
 public:
  explicit GrpcClientStream(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}

  // ConnectClientStream
  bool Send(const pb::FlowUpdate& update) override { return stream_->Write(update); }
  bool Recv(pb::FlowReceipt& receipt) override { return stream_->Read(&receipt); }
  bool CloseSend() override { return stream_->WritesDone(); }
  grpc::Status Finish() override { return stream_->Finish(); }

 private:
  std::unique_ptr<ClientStream> stream_;
};

class GrpcClient final : public FlowCollectorClient {
 public:
  explicit GrpcClient(std::shared_ptr<grpc::ChannelInterface> conn) : stub_(pb::FlowCollector::NewStub(conn)) {}

  // FlowCollectorClient
  ConnectClientStreamPtr Connect(grpc::ClientContext& ctx) override {
    // The call keeps using ctx after this returns, and gRPC allows a ClientContext to serve one
    // call only, so each Connect needs a fresh one.
    return std::make_unique<GrpcClientStream>(stub_->Connect(&ctx));
  }

 private:
  std::unique_ptr<pb::FlowCollector::Stub> stub_;
};

// Borrows both the context and the stream from the running call, so a reference to it must not be
// kept once Connect has returned.
class GrpcServerStream final : public ConnectServerStream {
 public:
  GrpcServerStream(grpc::ServerContext& ctx, ServerStream& stream) : ctx_(ctx), stream_(stream) {}

  // ConnectServerStream
  bool Recv(pb::FlowUpdate& update) override { return stream_.Read(&update); }
  bool Send(const pb::FlowReceipt& receipt) override { return stream_.Write(receipt); }
  grpc::ServerContext& Context() override { return ctx_; }

 private:
  grpc::ServerContext& ctx_;
  ServerStream& stream_;
};

// The generated service: gRPC calls Connect on a server thread for every new stream.
class ForwardingService final : public pb::FlowCollector::Service {
 public:
  explicit ForwardingService(FlowCollectorServer& impl) : impl_(impl) {}

  // pb::FlowCollector::Service
  grpc::Status Connect(grpc::ServerContext* ctx, ServerStream* stream) override {
    GrpcServerStream wrapped(*ctx, *stream);
    // The virtual call reaches the derived class's override, and its status becomes the status of
    // the RPC.
    return impl_.Connect(wrapped);
  }

 private:
  FlowCollectorServer& impl_;
};

}  // namespace

FlowCollectorClientPtr NewFlowCollectorClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return std::make_unique<GrpcClient>(std::move(conn));
}

// The object is still under construction here, which is fine because ForwardingService only stores
// the reference. It is first used when a call arrives.
UnimplementedFlowCollectorServer::UnimplementedFlowCollectorServer()
    : service_(std::make_unique<ForwardingService>(*this)) {}

UnimplementedFlowCollectorServer::~UnimplementedFlowCollectorServer() = default;

grpc::Status UnimplementedFlowCollectorServer::Connect(ConnectServerStream&) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method Connect not implemented");
}

// Takes the base class rather than the interface because service_ lives there. The builder gets a
// plain pointer and does not own the service.
void RegisterFlowCollectorServer(grpc::ServerBuilder& builder, UnimplementedFlowCollectorServer& impl) {
  builder.RegisterService(impl.service_.get());
}

}  // namespace nerova::lumivale::proto

#pragma once
// lumivale/proto/flow_collector.h: both sides of the flow collector service
// ("lumivale.FlowCollector"), whose one method Connect ("/lumivale.FlowCollector/Connect")
// streams in both directions: the client sends FlowUpdate messages, each carrying one Flow;
// the server answers each update it has taken in with one empty FlowReceipt; the client ends
// the conversation by closing its sending side.
//
//   auto client = proto::NewFlowCollectorClient(grpc::CreateChannel("unix:/run/flows.sock", creds));
//   grpc::ClientContext ctx;
//   auto stream = client->Connect(ctx);
//   stream->Send(update); stream->Recv(receipt); stream->CloseSend(); stream->Finish();
//
//   class Collector final : public proto::UnimplementedFlowCollectorServer {
//     grpc::Status Connect(proto::ConnectServerStream& stream) override { ... }
//   };
//   Collector collector;
//   grpc::ServerBuilder builder;
//   builder.AddListeningPort("unix:/run/flows.sock", grpc::InsecureServerCredentials());
//   proto::RegisterFlowCollectorServer(builder, collector);
//
// Each Connect call runs on a thread of the gRPC server; an implementation must be safe for
// concurrent calls and must outlive the server it is registered with. A client stream belongs
// to one task at a time, and its ClientContext must outlive it.

#include "lumivale/proto/messages.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <memory>

namespace nerova::lumivale::proto {

/// The client side of one Connect stream.
class ConnectClientStream {
 public:
  virtual ~ConnectClientStream() = default;
  /// Sends one update; false once the stream is broken (Finish then gives why).
  virtual bool Send(const pb::FlowUpdate& update) = 0;
  /// Reads the next receipt; false at the end of the stream or once it is broken.
  virtual bool Recv(pb::FlowReceipt& receipt) = 0;
  /// Closes the sending side; false when the stream is already broken.
  virtual bool CloseSend() = 0;
  /// The call's status, once Recv has returned false. A stream that could not be opened (no
  /// server, a refused connection) shows it here, as the library gave it.
  virtual grpc::Status Finish() = 0;
};
using ConnectClientStreamPtr = std::unique_ptr<ConnectClientStream>;

/// The client of the service over one connection. Safe from several tasks; each Connect
/// opens a stream of its own.
class FlowCollectorClient {
 public:
  virtual ~FlowCollectorClient() = default;
  /// Opens a Connect stream under ctx, which carries the call's options (deadline, metadata).
  virtual ConnectClientStreamPtr Connect(grpc::ClientContext& ctx) = 0;
};
using FlowCollectorClientPtr = std::unique_ptr<FlowCollectorClient>;

/// The client of the service on conn.
FlowCollectorClientPtr NewFlowCollectorClient(std::shared_ptr<grpc::ChannelInterface> conn);

/// The server side of one Connect call.
class ConnectServerStream {
 public:
  virtual ~ConnectServerStream() = default;
  /// Reads the next update; false at the end of the stream (the client closed its side) or
  /// once it is broken.
  virtual bool Recv(pb::FlowUpdate& update) = 0;
  /// Sends one receipt; false once the stream is broken.
  virtual bool Send(const pb::FlowReceipt& receipt) = 0;
  /// The call's context: its peer, its deadline, whether it was cancelled.
  virtual grpc::ServerContext& Context() = 0;
};

/// What an implementation of the service provides.
class FlowCollectorServer {
 public:
  virtual ~FlowCollectorServer() = default;
  /// Serves one stream until it returns; OK ends the call normally, any other status ends it
  /// with that status.
  virtual grpc::Status Connect(ConnectServerStream& stream) = 0;
};

/// The base every implementation derives from: unless overridden, Connect fails with status 12
/// (unimplemented) and "method Connect not implemented". Not copyable; holds the generated
/// service that forwards calls to it.
class UnimplementedFlowCollectorServer : public FlowCollectorServer {
 public:
  UnimplementedFlowCollectorServer();
  ~UnimplementedFlowCollectorServer() override;
  UnimplementedFlowCollectorServer(const UnimplementedFlowCollectorServer&) = delete;
  UnimplementedFlowCollectorServer& operator=(const UnimplementedFlowCollectorServer&) = delete;

  // FlowCollectorServer
  grpc::Status Connect(ConnectServerStream& stream) override;

 private:
  friend void RegisterFlowCollectorServer(grpc::ServerBuilder& builder, UnimplementedFlowCollectorServer& impl);
  std::unique_ptr<grpc::Service> service_;
};

/// Registers the service "lumivale.FlowCollector" (metadata "api.proto"), served by impl, with
/// the server that builder builds. impl must outlive that server.
void RegisterFlowCollectorServer(grpc::ServerBuilder& builder, UnimplementedFlowCollectorServer& impl);

}  // namespace nerova::lumivale::proto

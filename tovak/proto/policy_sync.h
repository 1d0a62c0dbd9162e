#pragma once
// tovak/proto/policy_sync.h: the server side of the policy-sync service ("tovak.PolicySync").
//
//   class Server final : public proto::UnimplementedPolicySyncServer {
//     grpc::Status Sync(const pb::SyncRequest&, proto::SyncStream& stream) override { ... }
//   };
//   Server server;
//   grpc::ServerBuilder builder;
//   builder.AddListeningPort("unix:/run/nerova/sync/ws-1.sock", grpc::InsecureServerCredentials());
//   proto::RegisterPolicySyncServer(builder, server);
//
// Two methods: Sync ("/tovak.PolicySync/Sync"), one SyncRequest then a stream of
// ToDataplane envelopes that ends when the implementation returns (OK closes the stream
// normally, any other status ends the call with it); Report ("/tovak.PolicySync/Report"),
// unary, DataplaneStats in and ReportResult out. A request that does not decode is refused
// by the gRPC library before the implementation sees it.
//
// Each call runs on a thread of the gRPC server; an implementation must be safe for
// concurrent calls and must outlive the server it is registered with.

#include "tovak/proto/messages.h"

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <memory>

namespace nerova::tovak::proto {

/// The server side of one Sync call.
class SyncStream {
 public:
  virtual ~SyncStream() = default;
  /// Sends one envelope; false once the stream is broken (the client cancelled or went away),
  /// after which nothing more reaches the client.
  virtual bool Send(const pb::ToDataplane& msg) = 0;
  /// The call's context: its peer, its deadline, whether it was cancelled.
  virtual grpc::ServerContext& Context() = 0;
};

/// What an implementation of the service provides.
class PolicySyncServer {
 public:
  virtual ~PolicySyncServer() = default;
  /// Takes one report of flow statistics and fills result.
  virtual grpc::Status Report(grpc::ServerContext& ctx, const pb::DataplaneStats& stats, pb::ReportResult& result) = 0;
  /// Streams envelopes to the caller until it returns.
  virtual grpc::Status Sync(const pb::SyncRequest& request, SyncStream& stream) = 0;
};

/// The base every implementation derives from: a method it does not override fails with
/// status 12 (unimplemented) and "method Sync not implemented" or "method Report not
/// implemented". Not copyable; holds the generated service that forwards calls to it.
class UnimplementedPolicySyncServer : public PolicySyncServer {
 public:
  UnimplementedPolicySyncServer();
  ~UnimplementedPolicySyncServer() override;
  UnimplementedPolicySyncServer(const UnimplementedPolicySyncServer&) = delete;
  UnimplementedPolicySyncServer& operator=(const UnimplementedPolicySyncServer&) = delete;

  // PolicySyncServer
  grpc::Status Report(grpc::ServerContext& ctx, const pb::DataplaneStats& stats, pb::ReportResult& result) override;
  grpc::Status Sync(const pb::SyncRequest& request, SyncStream& stream) override;

 private:
  friend void RegisterPolicySyncServer(grpc::ServerBuilder& builder, UnimplementedPolicySyncServer& impl);
  std::unique_ptr<grpc::Service> service_;
};

/// Registers the service "tovak.PolicySync" (metadata "tovakbackend.proto"), served by impl,
/// with the server that builder builds. impl must outlive that server.
void RegisterPolicySyncServer(grpc::ServerBuilder& builder, UnimplementedPolicySyncServer& impl);

}  // namespace nerova::tovak::proto

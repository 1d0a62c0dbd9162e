#pragma once
// tovak/policysync/server.h: the policy-sync service ("tovak.PolicySync") that per-workload
// enforcers call on their own sockets.
//
//   Server         Sync joins the caller's endpoint and streams what the processor queues for
//                  it; Report hands flow statistics to flow collection
//   NewServer      the server over the processor's join queue, the statistics queue (nil
//                  when flow collection is off) and the join-UID source
//   StatsChannel   the send side of flow collection's statistics queue (the collector's
//                  ReportingChannel: capacity 1000, a send waits when it is full)
//   UIDAllocator   join UIDs 1, 2, 3, ... in call order, never 0
//
//   auto uids = NewUIDAllocator();
//   auto server = NewServer(processor->JoinUpdates(), collector.ReportingChannel(),
//                           [&uids] { return uids->NextUID(); });
//   server->RegisterGrpc(binder->Server());
//
// The caller is known only by the credentials its workload's socket attached to the call
// (binder::CallerFromContext): a call without them is refused with "unable to authenticate
// client", Sync and Report alike. A stream joins the workload endpoint {"k8s",
// "<namespace>/<workload>", "eth0"}.
//
// Threads: every call runs on a thread of the gRPC server, any number at once; the server must
// outlive every server it is registered with.

#include "binder/binder.h"
#include "lib/std/chans/channel.h"
#include "tovak/policysync/processor.h"
#include "tovak/proto/policy_sync.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace nerova::tovak::policysync {

using StatsChannel = Channel<std::shared_ptr<const pb::DataplaneStats>>;

/// The capacity of a stream's queue.
inline constexpr size_t kClientQueueCapacity = 100;

class UIDAllocator {
 public:
  /// The next join UID: 1 for the first call.
  uint64_t NextUID();

 private:
  std::mutex l_;
  uint64_t nextUID_ = 0;  // guarded by l_
};

std::unique_ptr<UIDAllocator> NewUIDAllocator();

class Server final : public proto::UnimplementedPolicySyncServer {
 public:
  Server(Channel<JoinUpdate> joinUpdates, StatsChannel stats, std::function<uint64_t()> nextJoinUID);

  /// Registers the service on every workload socket the binder serves.
  void RegisterGrpc(binder::GrpcServer& server);
  /// Registers the service on a server that builder builds (its calls carry no credentials).
  void RegisterGrpc(grpc::ServerBuilder& builder);

  // proto::PolicySyncServer
  grpc::Status Report(grpc::ServerContext& ctx, const pb::DataplaneStats& stats, pb::ReportResult& result) override;
  grpc::Status Sync(const pb::SyncRequest& request, proto::SyncStream& stream) override;

 private:
  Channel<JoinUpdate> joinUpdates_;
  StatsChannel stats_;
  std::function<uint64_t()> nextJoinUID_;
};

std::unique_ptr<Server> NewServer(Channel<JoinUpdate> joinUpdates, StatsChannel stats,
                                  std::function<uint64_t()> nextJoinUID);

}  // namespace nerova::tovak::policysync

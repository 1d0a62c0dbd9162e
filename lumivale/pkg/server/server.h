#pragma once
// lumivale/pkg/server/server.h: the server side of the flow collector's Connect stream, and the
// node-local flow server that keeps received flows until a watcher takes them.
//
//   FlowServerPtr server = NewFlowServer(SocketDir());
//   NEROVA_CHECK(server->Run());              // listens on "<dir>/flows.sock"
//   server->Watch(ctx, -1, 1s, [](const types::FlowPtr& f) { Print(*f); });
//   server->Stop();
//
// Each stream is served on a thread of the gRPC server: every FlowUpdate gets one empty
// FlowReceipt, and a flow its peer already sent (same key, start and end, from the same peer)
// is not handed to the sink again. The peer is the transport's address text, without the port
// for TCP. An update without a flow or a key is answered and skipped with a rate-limited
// warning. The flow server sweeps its de-duplication cache every 30 s, keeping entries 360 s:
// the client's 300 s replay window and its 30 s sweep, so replays are still recognised.
//
// The socket folder is made 0700. Everything here is safe from any thread.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/time/clock.h"
#include "lumivale/pkg/internal/flowcache/flowcache.h"
#include "lumivale/pkg/server/metrics.h"
#include "lumivale/pkg/types/flow.h"
#include "lumivale/proto/flow_collector.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::lumivale::server {

inline constexpr std::string_view kSocketDir = "/var/run/nerova/flows";
inline constexpr std::string_view kSocketName = "flows.sock";

/// The socket folder: kSocketDir, unless a test has overridden it.
std::string SocketDir();
/// Points SocketDir at dir (tests only; before any user reads it).
void OverrideSocketDirForTest(std::string dir);
/// "<dir>/flows.sock".
std::string SocketPath(std::string_view dir);
/// "unix://<dir>/flows.sock", the client's target.
std::string SocketTarget(std::string_view dir);

/// Where the service hands each new flow.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Receive(types::FlowPtr flow) = 0;
};

/// The Connect stream's server (registered on a gRPC server with RegisterWith).
class FlowCollectorService final : public proto::UnimplementedFlowCollectorServer {
 public:
  /// dedupLifetime: how long a received flow is remembered.
  FlowCollectorService(Sink& sink, stdx::time::Duration dedupLifetime,
                       const CollectorMetrics& metrics = ProcessCollectorMetrics());

  grpc::Status Connect(proto::ConnectServerStream& stream) override;
  void RegisterWith(grpc::ServerBuilder& builder);
  /// Sweeps the de-duplication cache every 30 s until ctx ends.
  void Run(const Context& ctx);

  flowcache::ExpiringFlowCache& Deduplicator() { return deduplicator_; }

 private:
  Sink& sink_;
  flowcache::ExpiringFlowCache deduplicator_;
  CollectorMetrics metrics_;
};

/// The peer's scope: its address text, without the port (and brackets) for "ipv4:" and
/// "ipv6:" peers; "unknown" for none.
std::string PeerScope(std::string_view peer);

/// The flow server's sink: flows in arrival order until taken.
class FlowStore final : public Sink {
 public:
  void Receive(types::FlowPtr flow) override;
  /// Every stored flow; the store is left empty.
  std::vector<types::FlowPtr> Take();

 private:
  std::shared_mutex lock_;
  std::vector<types::FlowPtr> flows_;
};

class FlowServer {
 public:
  FlowServer(std::string dir, const CollectorMetrics& metrics);
  FlowServer(const FlowServer&) = delete;
  FlowServer& operator=(const FlowServer&) = delete;
  ~FlowServer();

  /// Makes the folder (0700), removes a stale socket, and on the first call listens; the
  /// listener's error ("Failed to listen on local socket") or the folder's.
  Result<void> Run();
  /// Hands stored flows to fn, one pass every interval, until ctx ends or at least limit
  /// were delivered (limit < 0: no limit; tested between passes).
  void Watch(const Context& ctx, int64_t limit, stdx::time::Duration interval,
             const std::function<void(const types::FlowPtr&)>& fn);
  /// Removes the socket and stops the server at once, closing open streams.
  void Stop();

  const std::string& Dir() const { return dir_; }
  /// The sink the service fills.
  FlowStore& Store() { return store_; }
  /// Flows the de-duplication cache holds now.
  size_t RememberedFlows() { return service_.Deduplicator().Size(); }

 private:
  FlowStore store_;
  FlowCollectorService service_;
  std::unique_ptr<grpc::Server> grpcServer_;
  std::atomic<bool> stopped_{false};
  std::once_flag once_;
  Result<void> listened_ = Ok();
  std::string dir_;
  std::mutex mu_;
  stdx::context::CancelFunc stopSweep_;  // guarded by mu_
  std::jthread sweeper_;
};
using FlowServerPtr = std::unique_ptr<FlowServer>;

/// A server for the socket in dir whose service remembers flows for 360 s.
FlowServerPtr NewFlowServer(std::string dir, const CollectorMetrics& metrics = ProcessCollectorMetrics());

}  // namespace nerova::lumivale::server

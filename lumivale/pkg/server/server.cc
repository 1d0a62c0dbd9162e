/*
 * Receives flows from peers over gRPC, drops repeats and keeps the rest in memory for a polling
 * reader. Each Connect stream passes its updates through a shared deduplicator under the sender's
 * scope, hands new flows to the sink and answers each update with a receipt. FlowServer puts this
 * service on a unix socket with a FlowStore as the sink: Run starts listening and the sweeper
 * thread, Watch drains the store, and Stop ends the gRPC server before the sweeper.
 */
#include "lumivale/pkg/server/server.h"

#include "lib/logrusr/rate_limited_logger.h"
#include "lib/std/chans/select.h"
#include "platform/log/log.h"

#include <grpcpp/security/server_credentials.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace nerova::lumivale::server {

namespace log = platform::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex& DirMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
// Read or written only with DirMu held. An empty string means no override, and SocketDir then
// falls back to kSocketDir.
std::string& DirOverride() {
  static auto* dir = new std::string();
  return *dir;
}

// One limiter serves the streams of all peers, so a peer sending many malformed updates also uses
// up the log allowance of the others.
const logrusr::RateLimitedLogger& MalformedLogger() {
  static const auto* logger = new logrusr::RateLimitedLogger(logrusr::NewRateLimitedLogger({.interval = 30s, .burst = 10}));
  return *logger;
}

// Removes a stale socket file; a failure is logged at error level when asked, else at debug.
void RemoveSocket(const std::string& path, bool failureIsError) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::Entry entry = log::WithFields({{"error", ec.message()}, {"address", path}});
    if (failureIsError) {
      entry.Error("Failed to clean up local socket");
    } else {
      entry.Debug("Failed to clean up local socket");
    }
  }
}

}  // namespace

std::string SocketDir() {
  std::lock_guard lock(DirMu());
  return DirOverride().empty() ? std::string(kSocketDir) : DirOverride();
}

void OverrideSocketDirForTest(std::string dir) {
  std::lock_guard lock(DirMu());
  DirOverride() = std::move(dir);
}

std::string SocketPath(std::string_view dir) { return std::string(dir) + "/" + std::string(kSocketName); }
std::string SocketTarget(std::string_view dir) { return "unix://" + SocketPath(dir); }

std::string PeerScope(std::string_view peer) {
  if (peer.empty()) {
    return "unknown";
  }
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (peer.starts_with(scheme)) {
      std::string_view addr = peer.substr(scheme.size());
      // The search starts from the end because an IPv6 address has colons of its own before the
      // one of the port.
      if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
        addr = addr.substr(0, colon);
      }
      // gRPC writes the brackets of an IPv6 address plain or escaped ("%5B::1%5D").
      if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
        addr = addr.substr(1, addr.size() - 2);
      } else if (addr.size() >= 6 && addr.starts_with("%5B") && addr.ends_with("%5D")) {
        addr = addr.substr(3, addr.size() - 6);
      }
      return std::string(addr);
    }
  }
  return std::string(peer);
}

FlowCollectorService::FlowCollectorService(Sink& sink, stdx::time::Duration dedupLifetime,
                                           const CollectorMetrics& metrics)
    : sink_(sink), deduplicator_(dedupLifetime), metrics_(metrics) {}

grpc::Status FlowCollectorService::Connect(proto::ConnectServerStream& stream) {
  metrics_.numClients->Increment();
  int64_t numFlows = 0;
  // The destructor runs on every return below, which keeps the client gauge balanced. It holds
  // numFlows by reference and so logs the final count, not the zero it started with.
  struct Done {
    const CollectorMetrics& metrics;
    const int64_t& numFlows;
    ~Done() {
      log::WithField("numFlows", numFlows).Info("Connection from client completed.");
      metrics.numClients->Decrement();
    }
  } done{metrics_, numFlows};

  // The log name keeps the port, to tell connections of one host apart; scope leaves it out.
  const std::string who = stream.Context().peer().empty() ? "unknown" : stream.Context().peer();
  const std::string scope = PeerScope(stream.Context().peer());
  log::WithField("who", who).Info("Connection from client");
  ::prometheus::Counter& received = metrics_.receivedFlows->Add({{"source", scope}});
  ::prometheus::Histogram& latency =
      metrics_.processLatency->Add({{"source", scope}}, ::prometheus::Histogram::BucketBoundaries(DefaultBuckets()));

  pb::FlowUpdate update;
  const pb::FlowReceipt receipt;
  for (;;) {
    log::Debug("Waiting for flows from client");
    if (!stream.Recv(update)) {
      // Recv returns false both for a finished client and for a cancelled call, and only the
      // context tells them apart.
      if (stream.Context().IsCancelled()) {
        log::WithField("error", "context canceled").Error("Failed to receive flow");
        return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      }
      log::Info("Client closed connection");
      return grpc::Status::OK;
    }
    received.Increment();
    const stdx::time::WallTime start = stdx::time::Now();
    // A malformed update is skipped but still counted and receipted, and the stream goes on.
    // Without this check, flows lacking a key would share the empty key in the deduplicator.
    if (!update.has_flow() || !update.flow().has_key()) {
      MalformedLogger().WithField("who", who).Warn("Skipping flow update without a flow or a flow key");
    } else {
      auto flow = std::make_shared<const types::Flow>(types::ProtoToFlow(*update.mutable_flow()));
      // One step for the check and the add: streams of one scope sending the same flow at once
      // must not both reach the sink.
      if (!deduplicator_.AddIfAbsent(flow, scope)) {
        log::Debug("Skipping already learned flow");
      } else {
        log::Debug("Sending Flow to sink");
        sink_.Receive(flow);
      }
    }
    ++numFlows;
    if (!stream.Send(receipt)) {
      log::WithField("error", "stream closed").Error("Failed to send receipt");
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send receipt");
    }
    // Observed in seconds, after the receipt is sent, so the time includes the send; an update
    // whose receipt fails is not observed.
    latency.Observe(std::chrono::duration<double>(stdx::time::Since(start)).count());
  }
}

void FlowCollectorService::RegisterWith(grpc::ServerBuilder& builder) {
  proto::RegisterFlowCollectorServer(builder, *this);
  log::Info("Registered FlowCollector Server");
}

void FlowCollectorService::Run(const Context& ctx) {
  log::Info("Starting flow collector");
  deduplicator_.Run(ctx, 30s);
}

void FlowStore::Receive(types::FlowPtr flow) {
  std::unique_lock lock(lock_);
  flows_.push_back(std::move(flow));
}

std::vector<types::FlowPtr> FlowStore::Take() {
  std::unique_lock lock(lock_);
  // Swapping the vector out keeps the lock short: the reader walks the flows, in order of arrival,
  // while streams go on adding to the empty one.
  return std::exchange(flows_, {});
}

// A repeat from the same scope is dropped for at least 360 s, and with the sweep every 30 s
// usually for no more than about 390 s.
FlowServer::FlowServer(std::string dir, const CollectorMetrics& metrics)
    : service_(store_, 360s, metrics), dir_(std::move(dir)) {}

FlowServer::~FlowServer() { Stop(); }

FlowServerPtr NewFlowServer(std::string dir, const CollectorMetrics& metrics) {
  return std::make_unique<FlowServer>(std::move(dir), metrics);
}

// Returns once the server is listening rather than when it ends; calls are served on gRPC's
// threads.
Result<void> FlowServer::Run() {
  log::Debug("Checking if local socket directory exists.");
  std::error_code ec;
  const bool exists = fs::exists(dir_, ec);
  if (!exists && !ec) {
    log::WithField("directory", dir_).Debug("Local socket directory does not exist");
    if (fs::create_directories(dir_, ec); ec) {
      Error err = Error::New(ec.message());
      log::WithFields({{"error", err}, {"directory", dir_}}).Error("Failed to create local socket directory");
      log::WithField("error", err).Error("Failed to create local socket");
      return err;
    }
    log::WithField("directory", dir_).Debug("Created local socket directory");
  }
  // Only the owner may reach the socket: the folder is searchable and writable by it alone.
  if (::chmod(dir_.c_str(), 0700) != 0 && errno != ENOENT) {
    log::WithFields({{"error", std::strerror(errno)}, {"directory", dir_}})
        .Warn("Failed to restrict the local socket directory");
  }
  const std::string path = SocketPath(dir_);
  RemoveSocket(path, false);

  // A failed listen also completes the once-block, so later calls return the same stored error
  // without trying again.
  std::call_once(once_, [&] {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
    service_.RegisterWith(builder);
    grpcServer_ = builder.BuildAndStart();
    if (grpcServer_ == nullptr) {
      listened_ = Error::New("failed to listen on unix socket " + path);
      log::WithField("error", listened_.error()).Error("Failed to listen on local socket");
      return;
    }
    log::WithField("address", path).Info("Running local server");
    stdx::context::CancelableContext sweep = stdx::context::WithCancel(Context::Background());
    {
      // Stop calls stopSweep_ under the same mutex and may do so from another thread.
      std::lock_guard lock(mu_);
      stopSweep_ = sweep.cancel;
    }
    sweeper_ = std::jthread([this, ctx = sweep.ctx] { service_.Run(ctx); });
  });
  return listened_;
}

// A negative limit means no limit, and zero returns without taking anything. Batches are delivered
// whole, so the limit can be passed: with a limit of 5, batches of 3 and 4 deliver 7. The callback
// runs on the caller's thread with no store lock held.
void FlowServer::Watch(const Context& ctx, int64_t limit, stdx::time::Duration interval,
                       const std::function<void(const types::FlowPtr&)>& fn) {
  log::Debug("Starting to watch local socket");
  int64_t delivered = 0;
  while (!ctx.Done() && (limit < 0 || delivered < limit)) {
    std::vector<types::FlowPtr> flows = store_.Take();
    for (const types::FlowPtr& flow : flows) {
      fn(flow);
    }
    delivered += static_cast<int64_t>(flows.size());
    // Checked before the pause so that a satisfied limit does not cost one more interval.
    if (limit >= 0 && delivered >= limit) {
      break;
    }
    stdx::chans::Channel<stdx::time::MonoTime> pause = stdx::time::GetClock().After(interval);
    stdx::chans::Select().Recv(pause, [](std::optional<stdx::time::MonoTime>) {}).Done(ctx).Wait();
  }
  log::Debug("Stopped watching local socket");
}

// May be called again after Run, as the destructor does: the exchange lets one call shut gRPC
// down, and joinable skips a sweeper already joined.
void FlowServer::Stop() {
  RemoveSocket(SocketPath(dir_), true);
  if (grpcServer_ != nullptr && !stopped_.exchange(true)) {
    // A deadline of now cancels open calls at once; otherwise a stream waiting in Recv could hold
    // up Wait for as long as its client stays connected.
    grpcServer_->Shutdown(std::chrono::system_clock::now());
    grpcServer_->Wait();
  }
  {
    std::lock_guard lock(mu_);
    // Has to come before the join, because the sweeper returns only when its context ends.
    stopSweep_();
  }
  if (sweeper_.joinable()) {
    sweeper_.join();
  }
}

}  // namespace nerova::lumivale::server

#pragma once
// binder/binder.h: the workload socket binder. For every credentials file S/creds/<uid>.json it
// opens a Unix socket S/mount/<uid>/socket and serves the policy-sync service on it; calls on
// a workload's socket carry that workload's credentials (binder::CallerFromContext).
//
//   GrpcServer    where the services every workload socket serves are registered
//   Binder        SearchAndBind runs the binder until a stop request
//   NewBinder     a binder over a search path S
//   StopRequest   a completion counter the binder marks done once every socket is closed
//
//   auto binder = binder::NewBinder({.searchPath = "/var/run/nerova/policysync"});
//   server->RegisterGrpc(binder->Server());
//   std::jthread task([&] { binder->SearchAndBind(stops); });
//
// The credentials directory is polled every 100 ms (on the injected clock), also while it
// does not exist yet. A credentials file is read once, when its UID is first seen: a file
// changed in place is not read again, and a UID whose binding failed is tried again only after
// its file has gone and come back. A UID that is empty, "." or "..", or holds "/" or "\", is
// refused with a line naming it. A directory that cannot be read is reported once per distinct
// error and read again at the next poll (backing off), the known UIDs kept.
//
// Messages are plain lines, prefixed by the local date and time to the second, on standard
// error (BinderOptions::print in tests), not through the structured logger.
//
// A stop request is taken only while the binder waits for events; the stop closes every
// socket, keeps the workloads stored and ends SearchAndBind. Destroy the binder only after
// SearchAndBind has returned (or was never called); that shuts down every workload's server.

#include "binder/credentials.h"
#include "binder/transport.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/sync/wait_group.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace nerova::tovak::proto {
class PolicySyncServer;
}  // namespace nerova::tovak::proto

namespace nerova::binder {

class GrpcServer {
 public:
  /// impl serves "tovak.PolicySync" on every workload socket; it must outlive the binder.
  void RegisterPolicySync(tovak::proto::PolicySyncServer& impl);
  /// The registered service, or null.
  tovak::proto::PolicySyncServer* PolicySync() const;

 private:
  mutable std::mutex mu_;
  tovak::proto::PolicySyncServer* policySync_ = nullptr;  // guarded by mu_
};

using StopRequest = std::shared_ptr<stdx::sync::WaitGroup>;

/// How often the credentials directory is listed.
inline constexpr std::chrono::milliseconds kPollInterval{100};

class Binder {
 public:
  virtual ~Binder() = default;
  /// Runs the binder until a stop request comes on stop.
  virtual void SearchAndBind(Channel<StopRequest> stop) = 0;
  virtual const std::string& SearchPath() const = 0;
  /// Where services are to be registered, before SearchAndBind.
  virtual GrpcServer& Server() = 0;
};

struct BinderOptions {
  std::string searchPath;
  /// The clock of the poll; the process's real clock when null.
  stdx::clock::Clock* clock = nullptr;
  /// Writes one message line; standard error, prefixed by the local date and time, when empty.
  std::function<void(const std::string&)> print;
  /// The POSIX transport when null.
  std::unique_ptr<WorkloadTransport> transport;
  /// Tests: called on the binder's task once it has handled each event.
  std::function<void()> afterEvent;
};

std::unique_ptr<Binder> NewBinder(BinderOptions options);

}  // namespace nerova::binder

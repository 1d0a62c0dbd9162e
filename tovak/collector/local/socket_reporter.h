#pragma once
// tovak/collector/local/socket_reporter.h: the "socket" flow-log dispatcher, which pushes flow
// logs to the node-local flow socket while a trusted socket is there.
//
//   LocalSocketReporter reporter;          // the socket of lumivale/pkg/server's SocketDir()
//   reporter.Start();                      // the watch task: every 10 s, follow the socket
//   reporter.Report(std::any(flowlog::FlowLogsPtr(logs)));
//
// Every 10 s (by the process clock) the watch task looks at the socket: while it is there and
// trusted the reporter keeps a plain-text flow client connected to it; once it goes, the
// client's context is cancelled and the client dropped, so its tasks leave. Flows reported
// while there is no client are lost. A socket is trusted when the socket and its folder
// belong to root or to the agent's own user and the folder is a real folder that neither its
// group nor others may write: anyone who could place the socket would read every flow log.
// An untrusted socket counts as absent, with a rate-limited warning.
//
// Report runs on the flow-log reporter's task, the watch task on its own; the client is
// guarded by one lock (written by the watch task only).

#include "lib/std/errors/errors.h"
#include "lumivale/pkg/client/client.h"
#include "tovak/collector/types/metric_update.h"

#include <sys/types.h>

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace nerova::tovak::collector::local {

/// Whether the socket at path in dir may be used; the reason when not.
Result<void> CheckSocketTrust(const std::string& dir, const std::string& path, uid_t agentUser);

class LocalSocketReporter final : public types::Reporter {
 public:
  /// A reporter of the socket in the node's flow socket folder.
  LocalSocketReporter();
  /// A reporter of the socket in dir (tests), trusting root and agentUser.
  LocalSocketReporter(std::string dir, uid_t agentUser);
  LocalSocketReporter(const LocalSocketReporter&) = delete;
  LocalSocketReporter& operator=(const LocalSocketReporter&) = delete;
  /// Stops the watch task and drops the client.
  ~LocalSocketReporter() override;

  /// Converts and pushes each flow log into the current client; none: dropped.
  Result<void> Report(const std::any& value) override;
  /// The first call starts the watch task.
  Result<void> Start() override;

  /// The watch task's passes so far; each is counted once its 10 s wait is armed (tests).
  uint64_t Passes() const { return passes_.load(); }

 private:
  void Watch(std::stop_token stop);
  void StartClient();
  void StopClient();

  std::string dir_;
  uid_t agentUser_;
  ::nerova::lumivale::client::FlowClientPtr client_;
  std::shared_mutex clientLock_;  // guards client_ and clientCancel_
  stdx::context::CancelFunc clientCancel_;
  std::once_flag once_;
  std::atomic<uint64_t> passes_{0};
  std::jthread task_;
};

}  // namespace nerova::tovak::collector::local

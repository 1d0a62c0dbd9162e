/*
 * Forwards flow logs to a local socket for as long as one is there to take them. A watch thread
 * looks at the socket path every 10 s, creates a client when the socket is present and passes
 * CheckSocketTrust, and drops the client when either no longer holds. Report runs on the caller's
 * thread and pushes flows to the current client, or discards them when there is none. The two
 * sides share client_ under clientLock_: Report takes it shared, while creating or dropping the
 * client takes it exclusively.
 */
#include "tovak/collector/local/socket_reporter.h"

#include "lib/logrusr/rate_limited_logger.h"
#include "lib/std/chans/select.h"
#include "lib/std/time/clock.h"
#include "lumivale/pkg/server/server.h"
#include "platform/log/log.h"
#include "tovak/collector/lumivale/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace nerova::tovak::collector::local {

namespace log = platform::log;
namespace server = ::nerova::lumivale::server;
using namespace std::chrono_literals;

namespace {

const logrusr::RateLimitedLogger& TrustLogger() {
  // Allocated once and never destroyed, so it stays usable by a thread still logging while the
  // process exits.
  static const auto* logger = new logrusr::RateLimitedLogger(logrusr::NewRateLimitedLogger({.interval = 30s, .burst = 10}));
  return *logger;
}

// With agentUser 1000, owners 0 and 1000 pass and 1001 does not.
bool TrustedOwner(uid_t owner, uid_t agentUser) { return owner == 0 || owner == agentUser; }

}  // namespace

Result<void> CheckSocketTrust(const std::string& dir, const std::string& path, uid_t agentUser) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder fails the folder check below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return Error::New("folder " + dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::New("folder " + dir + " is not a folder");
  }
  if (!TrustedOwner(st.st_uid, agentUser)) {
    return Error::New("folder " + dir + " belongs to user " + std::to_string(st.st_uid));
  }
  // Write access to a folder allows replacing the entries in it, whoever owns them. Mode 0755
  // passes; 0775 is refused for its group bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::New("folder " + dir + " is writable by other users");
  }
  if (::lstat(path.c_str(), &st) != 0) {
    return Error::New("socket " + path + ": " + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Error::New(path + " is not a socket");
  }
  if (!TrustedOwner(st.st_uid, agentUser)) {
    return Error::New("socket " + path + " belongs to user " + std::to_string(st.st_uid));
  }
  return Ok();
}

LocalSocketReporter::LocalSocketReporter() : LocalSocketReporter(server::SocketDir(), ::geteuid()) {}

LocalSocketReporter::LocalSocketReporter(std::string dir, uid_t agentUser)
    : dir_(std::move(dir)), agentUser_(agentUser) {}

LocalSocketReporter::~LocalSocketReporter() {
  // The thread must be joined before StopClient, or a last pass of Watch could create a client
  // again after it was dropped. It is not joinable if Start was never called.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  StopClient();
}

Result<void> LocalSocketReporter::Start() {
  // Repeated calls must not start a second watcher; FlowLogReporter calls Start on its dispatchers
  // again at each health tick.
  std::call_once(once_, [this] { task_ = std::jthread([this](std::stop_token stop) { Watch(stop); }); });
  return Ok();
}

void LocalSocketReporter::Watch(std::stop_token stop) {
  const std::string path = server::SocketPath(dir_);
  while (!stop.stop_requested()) {
    std::error_code ec;
    // Looks at the entry itself, so a dangling link counts as present and is then refused as no
    // socket. A lookup error counts as absent.
    const bool present = std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
    if (!present) {
      StopClient();
    } else if (auto trusted = CheckSocketTrust(dir_, path, agentUser_); !trusted) {
      TrustLogger().WithField("error", trusted.error()).Warn("Not using the local flow socket");
      StopClient();
    } else {
      StartClient();
    }
    stdx::chans::Channel<stdx::time::MonoTime> pause = stdx::time::GetClock().After(10s);
    // Raised after the timer is armed, so whoever sees the new count can advance the clock and
    // wake this pass.
    passes_.fetch_add(1);
    stdx::chans::Select().Recv(pause, [](std::optional<stdx::time::MonoTime>) {}).Stopped(stop).Wait();
  }
}

void LocalSocketReporter::StartClient() {
  {
    // The usual pass finds a client and leaves under the shared lock, without holding up Report.
    std::shared_lock lock(clientLock_);
    if (client_ != nullptr) {
      return;
    }
  }
  std::unique_lock lock(clientLock_);
  auto client = ::nerova::lumivale::client::NewFlowClient(server::SocketTarget(dir_), "", "", "");
  if (!client) {
    log::WithField("error", client.error()).Warn("Failed to create local socket client");
    // client_ stays null, so the next pass tries again.
    return;
  }
  log::Info("Created local socket client");
  stdx::context::CancelableContext ctx = stdx::context::WithCancel(Context::Background());
  clientCancel_ = ctx.cancel;
  client_ = std::move(*client);
  // Still under the exclusive lock, so no flow is pushed until Connect has returned.
  client_->Connect(ctx.ctx);
}

void LocalSocketReporter::StopClient() {
  ::nerova::lumivale::client::FlowClientPtr dropped;
  {
    std::shared_lock lock(clientLock_);
    if (client_ == nullptr) {
      return;
    }
  }
  {
    std::unique_lock lock(clientLock_);
    // Set together with client_, so the null check above also ensures there is something to
    // cancel.
    clientCancel_();
    dropped = std::move(client_);
    log::Info("Destroyed local socket client");
  }
  // Dropped outside the lock; its tasks leave on their own once they see the cancellation.
  dropped.reset();
}

Result<void> LocalSocketReporter::Report(const std::any& value) {
  lumivale::DispatchFlowLogs(value, "Dispatching flow logs to local socket",
                             [this](::nerova::lumivale::types::FlowPtr flow) {
                               // Taken for each flow, so the client may change in the middle of a
                               // batch and the remaining flows go to the new one or are discarded.
                               std::shared_lock lock(clientLock_);
                               if (client_ != nullptr) {
                                 client_->Push(std::move(flow));
                               }
                             });
  return Ok();
}

}  // namespace nerova::tovak::collector::local

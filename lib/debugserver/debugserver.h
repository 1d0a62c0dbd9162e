#pragma once
// lib/debugserver/debugserver.h: the profiling server, started only when a debug port is
// configured.
//
//   auto debug = debugserver::StartDebugPprofServer(ctx, config.DebugHost, config.DebugPort);
//   // GET http://localhost:6060/debug/pprof/          the index
//   // GET http://localhost:6060/debug/pprof/cmdline   the command line, arguments NUL-joined
//
// This build offers no run-time profiles: every other "/debug/pprof/<name>" answers 404 and
// says so. The endpoints are unauthenticated; the server binds where host says (any host but
// "localhost" draws a warning) at health::ListenAddress(host, port), and retries a failed
// listen every second by the clock given, with an error line each time.

#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace nerova::debugserver {

/// The server's task. Destroying it ends the serving and waits for the task.
class DebugServer {
 public:
  DebugServer(const Context& parent, std::string host, int port, stdx::clock::Clock& clock);
  ~DebugServer();
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;

 private:
  void Run(const Context& ctx) const;

  const std::string host_;
  const int port_;
  stdx::clock::Clock& clock_;
  stdx::context::CancelFunc cancel_;
  std::jthread task_;
};

/// Logs where the server listens (a warning for any host but "localhost"), starts its task
/// and returns at once; the task serves until ctx ends or the server is destroyed. The clock
/// must outlive the server.
std::unique_ptr<DebugServer> StartDebugPprofServer(const Context& ctx, std::string_view host, int port,
                                                   stdx::clock::Clock& clock = stdx::clock::RealClock());

}  // namespace nerova::debugserver

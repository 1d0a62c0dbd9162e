#pragma once
// lib/health/listen.h: how the system's HTTP endpoints listen (cpp-httplib), shared by the
// health, metrics and profiling servers.
//
//   for (;;) {                                   // a fresh server for every attempt
//     httplib::Server server;
//     server.Get("/metrics", Handler);
//     const std::string failure = ListenAndServe(server, host, port, ctx);
//     if (ctx.Done()) break;
//     log::WithField("error", failure).Error("... failed, trying to restart it...");
//   }
//
// A server object is listened on once: its task builds a new one for every attempt.

#include "lib/std/context/context.h"

#include <string>
#include <string_view>

namespace httplib {
class Server;
}  // namespace httplib

namespace nerova::health {

/// Binds server to port on host: every interface of both families for an empty host, the
/// address as given, a host name resolved first (its IPv4 address preferred). "" once bound,
/// else the failure ("listen tcp 127.0.0.1:9091: bind: Address already in use").
std::string BindServer(httplib::Server& server, const std::string& host, int port);

/// Binds server as BindServer does and serves until serving fails or ctx ends, whichever
/// comes first (ctx may end before the serving starts); why it ended: the bind failure, or
/// "http: Server closed" once ctx ended. It first makes sure SIGPIPE is ignored process-wide,
/// so a peer that leaves in the middle of an answer (a TLS write has no other guard) cannot
/// end the process. The listening socket takes SO_REUSEADDR only (server's own socket options
/// are replaced), so no other socket can share the port.
std::string ListenAndServe(httplib::Server& server, std::string_view host, int port, const Context& ctx);

}  // namespace nerova::health

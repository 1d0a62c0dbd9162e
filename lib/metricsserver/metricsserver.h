#pragma once
// lib/metricsserver/metricsserver.h: the Prometheus metrics endpoint "/metrics", over plain
// HTTP or over HTTPS with a client-certificate mode.
//
//   std::jthread metrics([&] {
//     metricsserver::ServePrometheusMetricsHTTP(ctx, prometheus::ProcessRegistry().Collectable(),
//                                               "", 9091);
//   });
//   auto served = metricsserver::ServePrometheusMetricsHTTPS(
//       ctx, gatherer, "localhost", 9091,
//       {.certFile = crt, .keyFile = key, .clientAuth = "RequireAndVerifyClientCert", .caFile = ca});
//   if (!served) log::WithError(served.error()).Error("Error starting metrics https server.");
//
// "/metrics" answers every GET with the gatherer's metrics in the text exposition format
// (version 0.0.4). Each server listens at health::ListenAddress(host, port) ("[::1]:9091"; an
// empty host is every interface) and runs on its caller's task, restarting a failed server
// (an address in use, say) with an error line: plain HTTP after 1 s, HTTPS after 200 ms, by
// the clock given. Both return once ctx ends; the agent passes one that never does.
//
// The HTTPS server reads its certificate, key and CA files, and converts the mode name, again
// for every new connection, so a certificate renewed on disk is served by the next connection
// without a restart; a connection whose reading fails is refused alone and the server stays.
// Starting a server makes sure SIGPIPE is ignored process-wide.

#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <prometheus/collectable.h>

#include <memory>
#include <string>
#include <string_view>

namespace nerova::metricsserver {

/// Where "/metrics" collects from, as lib/prometheus's Registry::Collectable() gives it.
using Gatherer = std::shared_ptr<::prometheus::Collectable>;

/// The HTTPS server's TLS files and client-certificate mode.
struct TLSFiles {
  /// The server's certificate chain and private key (PEM).
  std::string certFile;
  std::string keyFile;
  /// "NoClientCert" (or ""), "RequireAnyClientCert", "VerifyClientCertIfGiven" or
  /// "RequireAndVerifyClientCert".
  std::string clientAuth;
  /// The CAs that client certificates must chain to (PEM).
  std::string caFile;
};

/// Serves "/metrics" over plain HTTP until ctx ends (see the file comment).
void ServePrometheusMetricsHTTP(const Context& ctx, const Gatherer& gatherer, std::string_view host, int port,
                                stdx::clock::Clock& clock = stdx::clock::RealClock());

/// Serves "/metrics" over HTTPS until ctx ends, then Ok. Returns at once, without serving, when
/// the files cannot be read at the start ("Failed to load initial TLS configuration: <error>")
/// or the mode name is invalid ("Failed to convert ClientAuthType <error>").
Result<void> ServePrometheusMetricsHTTPS(const Context& ctx, const Gatherer& gatherer, std::string_view host,
                                         int port, const TLSFiles& tls,
                                         stdx::clock::Clock& clock = stdx::clock::RealClock());

}  // namespace nerova::metricsserver

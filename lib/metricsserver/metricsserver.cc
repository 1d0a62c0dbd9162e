/*
 * Serves Prometheus metrics over HTTP or HTTPS through one shared retry loop; the two differ in
 * the pause, the log lines and the factory that makes a server for each attempt. The HTTPS entry
 * point builds its TLS settings once before the loop, so bad files or a bad mode name go back to
 * the caller instead of being retried. Those settings set up each server, and a client-hello
 * callback then rebuilds them from the files for every connection.
 */
#include "lib/metricsserver/metricsserver.h"

#include "crypto/pkg/tls/tls.h"
#include "lib/health/listen.h"
#include "platform/log/log.h"
#include "platform/tls/openssl_context.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <functional>

namespace nerova::metricsserver {
namespace {

namespace log = platform::log;
namespace ctls = crypto::pkg::tls;
using namespace std::chrono_literals;

// Holds views only, so the text must outlive the loop; both callers pass string literals.
struct LoopLines {
  std::string_view starting;  // info, with the fields host and port
  std::string_view failed;    // error, with the field error
};

// Serves "/metrics" of gatherer on a fresh server from makeServer for every attempt, pausing
// retry after each failure, until ctx ends. makeServer gives a server, or why it cannot.
void ServeLoop(const Context& ctx, const Gatherer& gatherer, std::string_view host, int port,
               stdx::clock::Duration retry, stdx::clock::Clock& clock, const LoopLines& lines,
               const std::function<Result<std::unique_ptr<httplib::Server>>()>& makeServer) {
  while (!ctx.Done()) {
    log::WithFields({{"host", host}, {"port", port}}).Info(lines.starting);
    std::string failure;
    if (auto server = makeServer(); server) {
      (*server)->Get("/metrics", [gatherer](const httplib::Request&, httplib::Response& res) {
        // Collects on each request, so every scrape sees current values. The handler holds its own
        // copy of the shared pointer.
        res.set_content(::prometheus::TextSerializer().Serialize(gatherer->Collect()),
                        "text/plain; version=0.0.4; charset=utf-8");
      });
      failure = health::ListenAndServe(**server, host, port, ctx);
    } else {
      failure = server.error().Message();
    }
    // A server that stopped because ctx ended is a normal shutdown, so it is neither logged as a
    // failure nor retried.
    if (ctx.Done()) {
      return;
    }
    log::WithField("error", failure).Error(lines.failed);
    // The pause runs on the given clock, which lets a fake clock drive the retries; a false result
    // ends the loop without another attempt.
    if (!clock.Sleep(ctx, retry)) {
      return;
    }
  }
}

// Before each handshake: the settings built again from the files, switched onto the
// connection. A failure refuses this connection alone.
int ReloadOnClientHello(SSL* ssl, int* alert, void* arg) {
  // arg is the TLSFiles pointer registered with the callback, so that object must outlive every
  // handshake.
  const auto& tls = *static_cast<const TLSFiles*>(arg);
  *alert = SSL_AD_INTERNAL_ERROR;
  auto config = ctls::NewMutualTLSConfig(tls.certFile, tls.keyFile, tls.caFile);
  if (!config) {
    log::WithError(config.error()).Error("Failed to reload TLS configuration");
    return SSL_CLIENT_HELLO_ERROR;
  }
  auto mode = ctls::StringToTLSClientAuthType(tls.clientAuth);
  if (!mode) {
    log::WithError(mode.error()).Error("TLS handshake error");
    return SSL_CLIENT_HELLO_ERROR;
  }
  config->clientAuth = *mode;
  auto ctx = platform::tls::NewSslContext(*config, platform::tls::Role::kServer);
  if (!ctx) {
    log::WithError(ctx.error()).Error("Failed to reload TLS configuration");
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The connection takes its own reference to the new context, with its certificate and its
  // trust store; the verification mode and the version range are the connection's own.
  if (SSL_set_SSL_CTX(ssl, ctx->get()) == nullptr) {
    log::WithField("error", platform::tls::TakeOpenSSLErrors()).Error("Failed to reload TLS configuration");
    return SSL_CLIENT_HELLO_ERROR;
  }
  // Without these three calls the connection would keep the values it took from the server's
  // start-up context.
  SSL_set_verify(ssl, SSL_CTX_get_verify_mode(ctx->get()), SSL_CTX_get_verify_callback(ctx->get()));
  SSL_set_min_proto_version(ssl, SSL_CTX_get_min_proto_version(ctx->get()));
  SSL_set_max_proto_version(ssl, SSL_CTX_get_max_proto_version(ctx->get()));
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

void ServePrometheusMetricsHTTP(const Context& ctx, const Gatherer& gatherer, std::string_view host, int port,
                                stdx::clock::Clock& clock) {
  // This factory returns no error, so a failure logged here comes from listening.
  ServeLoop(ctx, gatherer, host, port, 1s, clock,
            {.starting = "Starting prometheus metrics endpoint",
             .failed = "Prometheus http metrics endpoint failed, trying to restart it..."},
            [] { return Result<std::unique_ptr<httplib::Server>>(std::make_unique<httplib::Server>()); });
}

Result<void> ServePrometheusMetricsHTTPS(const Context& ctx, const Gatherer& gatherer, std::string_view host,
                                         int port, const TLSFiles& tls, stdx::clock::Clock& clock) {
  auto initial = ctls::NewMutualTLSConfig(tls.certFile, tls.keyFile, tls.caFile);
  if (!initial) {
    return Error::New(fmt::format("Failed to load initial TLS configuration: {}", initial.error().Message()));
  }
  auto mode = ctls::StringToTLSClientAuthType(tls.clientAuth);
  if (!mode) {
    return Error::New(fmt::format("Failed to convert ClientAuthType {}", mode.error().Message()));
  }
  initial->clientAuth = *mode;
  // The factory below captures config and files by reference; that holds because ServeLoop runs on
  // this call's own stack and returns before they go.
  const platform::tls::Config config = std::move(*initial);
  const TLSFiles files = tls;  // read by every handshake while the servers below live
  ServeLoop(ctx, gatherer, host, port, 200ms, clock,
            {.starting = "Starting Prometheus metrics endpoint with TLS",
             .failed = "Prometheus https metrics endpoint failed, restarting..."},
            [&config, &files]() -> Result<std::unique_ptr<httplib::Server>> {
              std::string setupError;
              // The constructor runs this callback before it returns, so setupError is already
              // filled when is_valid() is checked. Returning false leaves the server invalid.
              auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& sslCtx) {
                if (auto applied = platform::tls::ApplyConfig(config, &sslCtx, platform::tls::Role::kServer);
                    !applied) {
                  setupError = applied.error().Message();
                  return false;
                }
                // The const_cast is there because OpenSSL takes a void*; the callback only reads
                // through it.
                SSL_CTX_set_client_hello_cb(&sslCtx, ReloadOnClientHello, const_cast<TLSFiles*>(&files));
                return true;
              });
              // This error does not reach the caller: ServeLoop logs it and tries again after 200
              // ms.
              if (!server->is_valid()) {
                return Error::New(fmt::format("TLS set-up: {}", setupError));
              }
              return std::unique_ptr<httplib::Server>(std::move(server));
            });
  // Reached only after ctx has ended, since ServeLoop retries every other failure.
  return Ok();
}

}  // namespace nerova::metricsserver

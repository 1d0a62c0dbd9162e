#pragma once
// platform/k8s/client/curl_transport.h: the Transport that speaks HTTP(S) to a real API server
// through libcurl.
//
//   NEROVA_TRY(auto transport, CurlTransport::New(config));
//   RestClient nodes(std::move(transport), {.apiPath = "/api", .version = "v1"});
//
// From the RestConfig it takes the server URL, the TLS settings (CA, client certificate and
// key as files or as PEM data handed to curl in memory, never written to disk; the insecure
// flag; the server name checked in the certificate and sent for SNI) and the bearer token or
// token file. A token file is read again whenever its modification time or size changes; a
// failed re-read keeps the token last read. Every call follows its Context: the context's
// deadline bounds the transfer and its end aborts it at once. Tokens and key data never
// appear in errors or logs.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/transport.h"
#include "platform/k8s/rest/config.h"

#include <chrono>
#include <memory>

namespace nerova::platform::k8s::client {

struct CurlTransportOptions {
  /// Bounds each whole request (not watches, which run until they end); 0 is no bound
  /// besides the context's deadline.
  std::chrono::milliseconds requestTimeout{0};
  /// Bounds connecting, TLS handshake included.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
};

/// Safe from several threads: each request runs on its own curl handle and connection; DNS
/// answers and TLS sessions are shared between them.
class CurlTransport final : public Transport {
 public:
  /// Checks the settings (a host with an http or https scheme; key without certificate and
  /// the reverse are refused; the token file, when set, must be readable).
  static Result<std::shared_ptr<CurlTransport>> New(const rest::RestConfig& config,
                                                    CurlTransportOptions options = {});
  ~CurlTransport() override;

  // Transport
  Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& request) override;
  Result<void> Stream(const Context& ctx, const HttpRequest& request, const ResponseHeadHandler& onHead,
                      const BodyChunkHandler& onChunk) override;

  /// The URL of request: the host, the path and query percent-escaped.
  std::string UrlOf(const HttpRequest& request) const;

  struct State;  // defined in the .cc, where curl is included

 private:
  explicit CurlTransport(std::unique_ptr<State> state);
  Result<void> Perform(const Context& ctx, const HttpRequest& request, const ResponseHeadHandler& onHead,
                       const BodyChunkHandler& onChunk, bool stream);
  std::unique_ptr<State> state_;
};

}  // namespace nerova::platform::k8s::client

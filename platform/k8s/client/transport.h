#pragma once
// platform/k8s/client/transport.h: how a Kubernetes API client exchanges HTTP requests with a
// server. The client speaks to a Transport; the production one runs over libcurl, and the test
// API server offers one that serves requests in process, without a socket.
//
//   HttpRequest    method, path, query parameters, headers, body
//   HttpResponse   status code, headers, body
//   Transport      RoundTrip (whole body) and Stream (body delivered as it arrives, for watches)
//
//   HttpRequest request{.method = "GET", .path = "/api/v1/namespaces/default/pods",
//                       .query = {{"limit", "500"}}, .headers = {{"Accept", "application/json"}}};
//   NEROVA_TRY(auto response, transport.RoundTrip(ctx, request));
//
// Query values and paths are given unescaped; the transport escapes them for the wire. Header
// names are compared without regard to case.

#include "lib/std/ascii/ascii.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::client {

/// Name and value pairs, in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method{};  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string path{};    // from the server's root, e.g. "/apis/nerova.dev/v3/ippools/p1"
  QueryList query{};
  HeaderList headers{};
  std::string body{};
};

struct HttpResponse {
  int status = 0;
  HeaderList headers{};
  std::string body{};

  /// The value of the first header of that name (compared without regard to case), or "".
  std::string_view Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (stdx::ascii::EqualsIgnoreCase(key, name)) {
        return value;
      }
    }
    return {};
  }
};

/// Receives the pieces of a streamed response body as they arrive; answers false to stop.
using BodyChunkHandler = std::function<bool(std::string_view chunk)>;
/// Receives the status and headers of a streamed response before any of its body.
using ResponseHeadHandler = std::function<void(const HttpResponse& head)>;

class Transport {
 public:
  virtual ~Transport() = default;

  /// Sends request and reads the whole response. A transport failure (no connection, reset,
  /// timeout) is an error; any HTTP status, 4xx and 5xx included, is a response. When ctx ends
  /// first the call returns an error that wraps ctx's own.
  virtual Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& request) = 0;

  /// Sends request and hands the response over as it arrives: onHead once with the status and
  /// headers (empty body), then onChunk for each piece of the body, until the server ends the
  /// body (success), onChunk answers false (success), the transport fails (error), or ctx ends
  /// (an error that wraps ctx's own). No handler is called after Stream returns.
  virtual Result<void> Stream(const Context& ctx, const HttpRequest& request, const ResponseHeadHandler& onHead,
                              const BodyChunkHandler& onChunk) = 0;
};

}  // namespace nerova::platform::k8s::client

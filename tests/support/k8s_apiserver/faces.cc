// tests/support/k8s_apiserver/faces.cc: the two faces over the one handler: a Transport served in
// process and HTTP on loopback through cpp-httplib.

#include "tests/support/k8s_apiserver/server_internal.h"

#include <fmt/format.h>
#include <httplib.h>

#include <utility>

namespace nerova::tests::k8s_apiserver {
namespace internal {
namespace {

using platform::k8s::client::BodyChunkHandler;
using platform::k8s::client::HttpRequest;
using platform::k8s::client::HttpResponse;
using platform::k8s::client::ResponseHeadHandler;

// A request reaches State::Handle by a direct call or through the loopback listener, and the reply
// is either a whole body or a watch stream to be drained line by line. Each read of a stream waits
// at most this long, so both faces keep returning to their reasons to stop: the context in
// process, and shutdown or a departed client over HTTP.
constexpr std::chrono::milliseconds kPoll{100};
// Each open watch takes one of these workers, so this many watches at once would leave none for
// other requests.
constexpr size_t kHttpWorkers = 48;

// Falls back to the plain cancelled error when the context reports none of its own.
Error Cancelled(const Context& ctx, std::string_view what) {
  return Error::Wrap(ctx.Err().value_or(stdx::context::Canceled()), what);
}

// Holds the state weakly because the state owns this transport through inProcess. A strong pointer
// would form a cycle, and neither would ever be freed.
class InProcessTransport final : public platform::k8s::client::Transport {
 public:
  explicit InProcessTransport(std::weak_ptr<ApiServer::State> state) : state_(std::move(state)) {}

  // platform::k8s::client::Transport
  Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& request) override {
    // Built on Stream, so both calls share one path: the head arrives first without a body, and
    // the chunks are joined behind it. For a watch this returns only when the stream closes or the
    // context ends.
    HttpResponse whole;
    std::string body;
    NEROVA_CHECK(Stream(
        ctx, request, [&](const HttpResponse& head) { whole = head; },
        [&](std::string_view chunk) {
          body.append(chunk);
          return true;
        }));
    whole.body = std::move(body);
    return whole;
  }

  Result<void> Stream(const Context& ctx, const HttpRequest& request, const ResponseHeadHandler& onHead,
                      const BodyChunkHandler& onChunk) override {
    // Checked before the handler runs, so a request that is already cancelled changes nothing on
    // the server.
    if (ctx.Done()) {
      return Cancelled(ctx, fmt::format("{} {}", request.method, request.path));
    }
    Reply reply;
    {
      // The strong pointer lives only for this block, so a long watch does not keep the server's
      // state alive.
      std::shared_ptr<ApiServer::State> state = state_.lock();
      if (state == nullptr) {
        return Error::New(fmt::format("{} {}: the test API server is gone", request.method, request.path));
      }
      reply = state->Handle(request, ctx);
    }
    if (ctx.Done()) {
      // The context may end while the handler runs. A stream opened by then has no reader and must
      // be closed here.
      if (reply.stream) {
        reply.stream->Close();
      }
      return Cancelled(ctx, fmt::format("{} {}", request.method, request.path));
    }
    HttpResponse head = reply.response;
    head.body.clear();
    onHead(head);
    if (!reply.stream) {
      if (!reply.response.body.empty()) {
        onChunk(reply.response.body);
      }
      return Ok();
    }
    // The stream belongs to this call from here on; the server only pushes to it or closes it.
    std::shared_ptr<WatchStream> stream = std::move(reply.stream);
    // The loop would notice the cancelled context within kPoll anyway. This wakes the waiting read
    // so that it need not sit out that time.
    stdx::context::Registration wake = ctx.OnDone([stream] { stream->Wake(); });
    std::string line;
    for (;;) {
      if (ctx.Done()) {
        stream->Close();
        return Cancelled(ctx, fmt::format("watch {}", request.path));
      }
      switch (stream->Take(line, kPoll)) {
        case WatchStream::Next::kLine:
          // A handler that returns false has seen enough, which is a normal end and not an error.
          if (!onChunk(line)) {
            stream->Close();
            return Ok();
          }
          break;
        case WatchStream::Next::kIdle:
          break;
        case WatchStream::Next::kClosed:
          return Ok();
      }
    }
  }

 private:
  std::weak_ptr<ApiServer::State> state_;
};

// Repeated query parameters and headers stay separate entries, as they are in httplib's multimaps.
HttpRequest FromHttplib(const httplib::Request& req) {
  HttpRequest request;
  request.method = req.method;
  request.path = req.path;
  for (const auto& [key, value] : req.params) {
    request.query.emplace_back(key, value);
  }
  for (const auto& [key, value] : req.headers) {
    request.headers.emplace_back(key, value);
  }
  request.body = req.body;
  return request;
}

}  // namespace

void AttachInProcess(const std::shared_ptr<ApiServer::State>& state) {
  state->inProcess = std::make_unique<InProcessTransport>(state);
}

// AttachInProcess must have run first, since inProcess is dereferenced without a check.
platform::k8s::client::Transport& InProcessFace(ApiServer::State& state) { return *state.inProcess; }

}  // namespace internal

// Once the server runs, further calls return its URL and ignore their arguments. Nothing is
// recorded in the state until the bind has succeeded, so a failed start can be tried again.
Result<std::string> ApiServer::StartHttp(std::optional<TlsFiles> tls, uint16_t port) {
  State& state = *state_;
  std::lock_guard lock(state.httpMu);
  if (state.http) {
    return state.httpUrl;
  }
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
    if (!ssl->is_valid()) {
      return Error::New(fmt::format("test API server: cannot use the certificate {} and key {}", tls->certFile,
                                    tls->keyFile));
    }
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // A watch holds a worker for as long as it runs (one whose client went away until the next
  // poll notices it), so keep workers to spare.
  server->new_task_queue = [] { return new httplib::ThreadPool(internal::kHttpWorkers); };
  // An idle kept-alive connection holds its worker until this passes, also at shutdown.
  server->set_keep_alive_timeout(1);
  // Address reuse only: the library's default also shares the port with any other socket of
  // this user bound to it, so a port already served would be taken a second time.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  State* raw = &state;
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    // The background context never ends, so a client that leaves is noticed by the stream code
    // below and not through the context.
    internal::Reply reply = raw->Handle(internal::FromHttplib(req), Context::Background());
    res.status = reply.response.status;
    std::string contentType = std::string(reply.response.Header("Content-Type"));
    if (contentType.empty()) {
      contentType = "application/json";
    }
    if (!reply.stream) {
      res.set_content(std::move(reply.response.body), contentType.c_str());
      return;
    }
    std::shared_ptr<internal::WatchStream> stream = std::move(reply.stream);
    res.set_chunked_content_provider(
        contentType,
        [stream, raw](size_t, httplib::DataSink& sink) {
          std::string line;
          // httplib calls this again and again, and each call handles at most one line. Returning
          // true without writing asks for another call, and returning false drops the connection.
          switch (stream->Take(line, internal::kPoll)) {
            case internal::WatchStream::Next::kLine:
              if (!sink.write(line.data(), line.size())) {
                stream->Close();
                return false;
              }
              return true;
            case internal::WatchStream::Next::kIdle:
              // With no line to write, no write can fail, so a departed client or a shutdown has
              // to be looked for here.
              if (raw->shuttingDown || !sink.is_writable()) {
                stream->Close();
                return false;
              }
              return true;
            case internal::WatchStream::Next::kClosed:
              // Ends the chunked body properly, so the client sees a finished response and not a
              // broken connection.
              sink.done();
              return true;
          }
          return false;
        },
        [stream](bool) { stream->Close(); });
  };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) {
    return Error::New(port == 0 ? std::string("test API server: cannot bind a port on 127.0.0.1")
                                : fmt::format("test API server: cannot bind 127.0.0.1:{}", port));
  }
  state.httpPort = static_cast<uint16_t>(bound);
  state.httpUrl = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", bound);
  // Taken before the move below empties server. The listener thread uses this pointer.
  httplib::Server* running = server.get();
  state.http = std::move(server);
  state.httpThread = std::thread([running, raw] {
    running->listen_after_bind();
    // Lets StopHttp stop waiting when the listener failed and never reached the running state.
    raw->listenReturned = true;
  });
  return state.httpUrl;
}

// Defined here, where httplib::Server is a complete type, as destroying the pointer in http
// requires.
ApiServer::State::~State() = default;

void ApiServer::State::StopHttp() {
  std::lock_guard lock(httpMu);
  if (!http) {
    return;
  }
  // stop() acts only on a running server, so wait until the listener has started (or failed).
  while (!http->is_running() && !listenReturned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http->stop();
  // The listener thread still uses the server through a raw pointer, so it must finish before the
  // reset below.
  if (httpThread.joinable()) {
    httpThread.join();
  }
  http.reset();
}

}  // namespace nerova::tests::k8s_apiserver

/*
 * Serves a small set of debug pages over HTTP from a background task. StartDebugPprofServer logs
 * the address and builds a DebugServer, whose constructor derives a cancellable context and starts
 * a thread on Run. Run registers the handlers on a new server, blocks while it serves, and tries
 * again after a pause until the context ends. The destructor cancels that context before it joins
 * the thread.
 */
#include "lib/debugserver/debugserver.h"

#include "lib/health/listen.h"
#include "platform/log/log.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace nerova::debugserver {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

// The cmdline link is relative, so it resolves correctly only when the page is loaded from a path
// ending in a slash.
constexpr std::string_view kIndex =
    "<html>\n"
    "<head><title>/debug/pprof/</title></head>\n"
    "<body>\n"
    "/debug/pprof/<br>\n"
    "<br>\n"
    "This build offers no run-time profiles (CPU, heap, task stacks and the like).<br>\n"
    "<br>\n"
    "<a href=\"cmdline?debug=1\">cmdline</a>: the command line invocation of the current program<br>\n"
    "</body>\n"
    "</html>\n";

// The process's arguments joined by NUL bytes.
std::string CommandLine() {
  // A file that can't be opened gives an empty string. For "prog -v" the file holds prog, NUL, -v,
  // NUL, and the result is prog, NUL, -v.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!args.empty() && args.back() == '\0') {
    args.pop_back();  // each argument ends in a NUL; they are joined by one
  }
  return args;
}

void AddProfilingHandlers(httplib::Server& server) {
  // Without this redirect the index's relative link would lead to /debug/cmdline.
  server.Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/debug/pprof/", 301);
  });
  server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kIndex), "text/html; charset=utf-8");
  });
  server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(CommandLine(), "text/plain; charset=utf-8");
  });
  // httplib tries patterns in the order they were registered, and this one also matches "cmdline",
  // so it must come last. A request for /debug/pprof/heap captures "heap" for the message.
  server.Get(R"(/debug/pprof/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    res.set_content("Unknown profile: " + std::string(req.matches[1]) + ": this build offers no run-time profiles\n",
                    "text/plain; charset=utf-8");
  });
}

}  // namespace

std::unique_ptr<DebugServer> StartDebugPprofServer(const Context& ctx, std::string_view host, int port,
                                                   stdx::clock::Clock& clock) {
  if (host == "localhost") {
    log::Infof("pprof debug server enabled on %s:%d. Use kubectl port-forward for remote access.", host, port);
  } else {
    log::Warnf(
        "pprof debug server enabled on %s:%d. Its endpoints are unauthenticated and expose heap dumps, task stacks "
        "and CPU profiles to anyone who can reach them; bind it to localhost and use kubectl port-forward for remote "
        "access.",
        host, port);
  }
  return std::make_unique<DebugServer>(ctx, std::string(host), port, clock);
}

DebugServer::DebugServer(const Context& parent, std::string host, int port, stdx::clock::Clock& clock)
    : host_(std::move(host)), port_(port), clock_(clock) {
  auto [ctx, cancel] = stdx::context::WithCancel(parent);
  cancel_ = cancel;
  // The thread starts once the other members are set, since Run reads them. The lambda keeps its
  // own copy of the context, because the local one ends with the constructor.
  task_ = std::jthread([this, ctx = ctx] { Run(ctx); });
}

DebugServer::~DebugServer() {
  // Must precede the join: Run watches only its context, not the jthread's stop token.
  cancel_();
  task_ = std::jthread();  // joins the task, which sees the end of its context
}

void DebugServer::Run(const Context& ctx) const {
  while (!ctx.Done()) {
    log::Infof("Attempting to open debug port %s:%d", host_, port_);
    httplib::Server server;  // a fresh server for every attempt
    AddProfilingHandlers(server);
    const std::string failure = health::ListenAndServe(server, host_, port_, ctx);
    // Serving that ended because of cancellation is not logged as a failure.
    if (ctx.Done()) {
      return;
    }
    log::WithField("error", failure).Error("Debug port HTTP server failed.  Will retry...");
    if (!clock_.Sleep(ctx, 1s)) {
      return;
    }
  }
}

}  // namespace nerova::debugserver

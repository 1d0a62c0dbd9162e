#include "lib/health/health.h"

#include "lib/health/listen.h"
#include "lib/std/chans/select.h"
#include "platform/log/log.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace nerova::health {

namespace log = platform::log;
using namespace std::chrono_literals;

// One configured server and the task serving it. The task serves only while the slot is the
// aggregator's current one, so a task that outlives a stop never serves a later server.
struct HealthAggregator::ServingSlot {
  std::string host;
  int port = 0;
  std::shared_ptr<httplib::Server> live;  // guarded by mu_: the server of the attempt under way
  stdx::chans::Channel<bool> stopped = stdx::chans::Channel<bool>::Make(0);  // closed on stop
  bool done = false;                       // guarded by mu_: the task has ended
  std::jthread task;
};

std::string ListenAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

void HealthAggregator::ServeHTTP(bool enabled, std::string_view host, int port) {
  std::shared_ptr<ServingSlot> stopping;
  std::shared_ptr<httplib::Server> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (enabled) {
      const log::Entry entry = log::WithFields({{"host", host}, {"port", port}});
      if (httpServer_ != nullptr) {
        entry.Info("Health enabled.  Server is already running.");
        return;
      }
      entry.Info("Health enabled.  Starting server.");
      ReapServingTasks();
      auto slot = std::make_shared<ServingSlot>();
      slot->host = std::string(host);
      slot->port = port;
      httpServer_ = slot;
      slots_.push_back(slot);
      slot->task = std::jthread([this, slot] { Serve(slot); });
      return;
    }
    if (httpServer_ == nullptr) {
      return;
    }
    log::Info("Health disabled.  Stopping server.");
    stopping = std::move(httpServer_);
    httpServer_ = nullptr;
    stopping->stopped.Close();
    live = stopping->live;
  }
  // A server stopped before its listen loop began would not notice, so stop it until its
  // task reports that the listen attempt ended; the port is closed then.
  while (live != nullptr) {
    live->stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping->live != live) {
        break;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
}

void HealthAggregator::Serve(std::shared_ptr<ServingSlot> slot) {
  for (;;) {
    // A fresh server for every attempt: a server object is never listened on twice.
    auto server = std::make_shared<httplib::Server>();
    // A response goes out in more than one write; without this a kept-alive prober waits
    // for the delayed acknowledgement of the first.
    server->set_tcp_nodelay(true);
    // Answered before routing, whatever the method and without reading a body, which some
    // methods would otherwise require.
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/readiness" && req.path != "/liveness") {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      const Answer answer = Handle(req.path);
      res.status = answer.status;
      if (answer.status != 204) {
        res.set_content(answer.body, "text/plain; charset=utf-8");
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (httpServer_ != slot) {
        break;
      }
      slot->live = server;
    }
    std::string failure = BindServer(*server, slot->host, slot->port);
    if (failure.empty()) {
      server->listen_after_bind();
      failure = "http: Server closed";
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot->live = nullptr;
    }
    log::WithField("error", failure).Error("Health endpoint failed, trying to restart it...");
    // One second by the clock, cut short when the slot is stopped.
    stdx::clock::TimerPtr timer = clock_.NewTimer(1s);
    stdx::chans::Select()
        .Recv(timer->C(), [](std::optional<stdx::clock::MonoTime>) {})
        .Recv(slot->stopped, [](std::optional<bool>) {})
        .Wait();
  }
  std::lock_guard<std::mutex> lock(mu_);
  slot->done = true;
}

void HealthAggregator::ReapServingTasks() {
  std::erase_if(slots_, [](const std::shared_ptr<ServingSlot>& slot) {
    if (!slot->done) {
      return false;
    }
    slot->task.join();  // it has left its loop and takes the lock no more
    return true;
  });
}

HealthAggregator::~HealthAggregator() {
  ServeHTTP(false, "", 0);
  std::vector<std::shared_ptr<ServingSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slots.swap(slots_);
  }
  for (const auto& slot : slots) {
    slot->task.join();
  }
}

}  // namespace nerova::health

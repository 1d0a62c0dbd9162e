#pragma once
// lib/health/health.h: the health aggregator behind "/readiness" and "/liveness".
//
//   HealthAggregator        named reporters, each covering liveness, readiness or both, with
//                           a time-out; the combined verdict as a HealthReport whose detail
//                           is a table of every reporter; the HTTP endpoints.
//   HealthReport            live, ready and a detail text.
//   SetGlobalTimeoutOverrides / GlobalOverride
//                           the process-wide time-outs that replace registered ones by name.
//
//   HealthAggregator health;
//   health.RegisterReporter("CalculationGraph", {.live = true, .ready = true}, 30s);
//   health.Report("CalculationGraph", {.live = true, .ready = true});
//   health.ServeHTTP(true, "localhost", 9099);   // GET /readiness -> 200 and the table
//
// A reporter is live and not ready from its registration until it reports; one silent for
// longer than its time-out (0: never) fails what it covers. Every operation may be called
// from any task; one lock serialises them, the summaries and their logging included. The
// overrides have a process-wide lock of their own, always taken after an aggregator's.

#include "lib/std/clock/clock.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::health {

using Duration = stdx::clock::Duration;

/// A component's state, or (at registration) which properties it reports on.
struct HealthReport {
  bool live = false;
  bool ready = false;
  std::string detail{};

  /// "live", "ready" and "detail=<text>", those that apply, joined by ",".
  std::string String() const;
  friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

/// The listen address text: host, ":" and port, with the host in square brackets when it
/// contains ":" ("[::1]:9099"); an empty host gives ":9099", all interfaces.
std::string ListenAddress(std::string_view host, int port);

class HealthAggregator {
 public:
  /// Time-outs and time stamps come from clock, which must outlive the aggregator.
  explicit HealthAggregator(stdx::clock::Clock& clock = stdx::clock::RealClock());
  /// Stops the HTTP server, if any, and waits for its task.
  ~HealthAggregator();
  HealthAggregator(const HealthAggregator&) = delete;
  HealthAggregator& operator=(const HealthAggregator&) = delete;

  /// Registers name (replacing any reporter of that name, which starts afresh): reports says
  /// which properties it covers (its detail only shows in log lines), timeout the longest
  /// silence allowed, 0 for none.
  void RegisterReporter(std::string_view name, const HealthReport& reports, Duration timeout);
  /// The reporter's current state; logs a change at info. A name never registered is
  /// ignored with a warning.
  void Report(std::string_view name, const HealthReport& report);
  /// The combined verdict, its detail the table of every reporter.
  HealthReport Summary();

  /// Starts the HTTP server on host and port when enabled and none is configured, stops it
  /// when not enabled. A failure to listen or serve is logged and retried every second while
  /// the server stays configured. Returns once a stopped server has closed its port.
  void ServeHTTP(bool enabled, std::string_view host, int port);

  /// The answer to a request on path ("/readiness" or "/liveness"): status and body.
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer Handle(std::string_view path);

 private:
  struct Reporter {
    std::string name;
    HealthReport reports;  // which properties it covers
    Duration timeout{};
    HealthReport latest;
    stdx::clock::MonoTime timestamp{};
    stdx::clock::WallTime wallTimestamp{};  // the same moment, for log lines
  };
  struct ServingSlot;

  // The effective time-out of r and whether it is an override; takes the overrides lock.
  std::pair<Duration, bool> TimeoutOf(const Reporter& r) const;
  std::string StringOf(const Reporter& r, stdx::clock::MonoTime now) const;
  void Serve(std::shared_ptr<ServingSlot> slot);
  void ReapServingTasks();

  stdx::clock::Clock& clock_;
  std::mutex mu_;  // guards everything below
  HealthReport lastReport_;
  std::map<std::string, Reporter, std::less<>> reporters_;
  bool everReady_ = false;
  std::shared_ptr<ServingSlot> httpServer_;          // the configured server, if any
  std::vector<std::shared_ptr<ServingSlot>> slots_;  // every serving task not yet joined
};

/// Replaces the whole override table with a copy of overrides.
void SetGlobalTimeoutOverrides(const std::map<std::string, Duration>& overrides);
/// The override for name, when the table has one.
std::optional<Duration> GlobalOverride(std::string_view name);

}  // namespace nerova::health

/*
 * Collects health reports from named components and folds them into one verdict on liveness and
 * readiness. A component registers first and then reports; each accepted report stores its state
 * and the time. Summary later judges state and silence together, so a time-out is noticed only
 * when a summary is taken. Handle answers a request from such a fresh summary. One mutex guards
 * the reporters and the memory of earlier summaries, which decides what is logged and at which
 * level.
 */
#include "lib/health/health.h"

#include "lib/health/table_internal.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <absl/strings/ascii.h>

#include <chrono>
#include <ctime>
#include <utility>

namespace nerova::health {

namespace log = platform::log;

namespace {

struct Verdict {
  bool good;
  std::string_view text;
};

// The verdict on one property: "-" for a property the reporter does not cover.
Verdict Judge(bool covers, bool timedOut, bool state, std::string_view goodText, std::string_view badText) {
  // Coverage comes first: a property the reporter does not cover stays good even after a time-out.
  if (!covers) {
    return {true, "-"};
  }
  if (timedOut) {
    return {false, "timed out"};
  }
  return state ? Verdict{true, goodText} : Verdict{false, badText};
}

// The form of report in the change log: only the properties the reporter covers.
std::string ShortForm(const HealthReport& covers, const HealthReport& report) {
  std::string out;
  if (covers.live) {
    out = report.live ? "live" : "non-live";
  }
  if (covers.ready) {
    out += out.empty() ? "" : ",";
    out += report.ready ? "ready" : "non-ready";
  }
  return out;
}

std::string TimeOfDay(stdx::clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%H:%M:%S", &local);
  return buf;
}

}  // namespace

std::string HealthReport::String() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    out.append(out.empty() ? "" : ",").append(part);
  };
  if (live) {
    add("live");
  }
  if (ready) {
    add("ready");
  }
  if (!detail.empty()) {
    add("detail=" + detail);
  }
  return out;
}

HealthAggregator::HealthAggregator(stdx::clock::Clock& clock) : clock_(clock) {}

// Registering a name again replaces its entry. The new state is live but not ready, and its clock
// starts now, so a reporter that never reports can still time out.
void HealthAggregator::RegisterReporter(std::string_view name, const HealthReport& reports, Duration timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  reporters_.insert_or_assign(std::string(name), Reporter{.name = std::string(name),
                                                          .reports = reports,
                                                          .timeout = timeout,
                                                          .latest = {.live = true},
                                                          .timestamp = clock_.Monotonic(),
                                                          .wallTimestamp = clock_.Now()});
}

void HealthAggregator::Report(std::string_view name, const HealthReport& report) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = reporters_.find(name);
  if (it == reporters_.end()) {
    log::WithField("name", name).Warn("Ignoring a health report under a name that was never registered");
    return;
  }
  Reporter& r = it->second;
  if (report != r.latest) {
    log::WithFields({{"name", r.name},
                     {"newReport", ShortForm(r.reports, report)},
                     {"oldReport", ShortForm(r.reports, r.latest)}})
        .Info("Health of component changed");
    r.latest = report;
  }
  // Refreshed even when the report changed nothing; otherwise a component repeating the same state
  // would time out.
  r.timestamp = clock_.Monotonic();
  r.wallTimestamp = clock_.Now();
}

// The bool tells whether an override was used. An override of zero still counts as present, so it
// wins and switches the time-out off.
std::pair<Duration, bool> HealthAggregator::TimeoutOf(const Reporter& r) const {
  if (std::optional<Duration> override = GlobalOverride(r.name)) {
    return {*override, true};
  }
  return {r.timeout, false};
}

std::string HealthAggregator::StringOf(const Reporter& r, stdx::clock::MonoTime now) const {
  std::string when = "-";
  std::string ago = "-";
  if (r.wallTimestamp != stdx::clock::WallTime{}) {
    when = TimeOfDay(r.wallTimestamp);
    ago = stdx::gofmt::Sprintf("%.1f", std::chrono::duration<double>(now - r.timestamp).count());
  }
  const std::string timeout = r.timeout == Duration::zero() ? "none" : stdx::gofmt::FormatDuration(r.timeout);
  return stdx::gofmt::Sprintf("health.reporterState{name:%q, reports:%q, latest:%q, timestamp:%s(%ss ago) timeout:%s}",
                              r.name, r.reports.String(), r.latest.String(), when, ago, timeout);
}

HealthReport HealthAggregator::Summary() {
  std::lock_guard<std::mutex> lock(mu_);
  const stdx::clock::MonoTime now = clock_.Monotonic();
  // Starts good and is only ever lowered, so with no reporters both verdicts are true.
  HealthReport result{.live = true, .ready = true};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(reporters_.size());
  for (const auto& [name, r] : reporters_) {
    // This check avoids building the reporter's text when debug lines are off.
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithField("reporter", log::Stringer{StringOf(r, now)}).Debug("Checking state of reporter");
    }
    const auto [timeout, overridden] = TimeoutOf(r);
    // Strictly greater: with a time-out of 10s, silence of exactly 10s is good and 10s plus 1ns is
    // not.
    const bool timedOut = timeout != Duration::zero() && now - r.timestamp > timeout;
    const Verdict live = Judge(r.reports.live, timedOut, r.latest.live, "reporting live", "reporting non-live");
    const Verdict ready = Judge(r.reports.ready, timedOut, r.latest.ready, "reporting ready", "reporting non-ready");
    if (!live.good) {
      log::WithField("name", name).Warnf("Reporter is not live: %v.", live.text);
      result.live = false;
    }
    if (!ready.good) {
      const log::Entry entry = log::WithField("name", name);
      // Until a summary has come out ready, a reporter that is not ready is logged as info;
      // afterwards it is a warning.
      if (everReady_) {
        entry.Warnf("Reporter is not ready: %v.", ready.text);
      } else {
        entry.Infof("Reporter is not ready: %v.", ready.text);
      }
      result.ready = false;
    }
    std::string timeoutText = timeout == Duration::zero() ? "-" : stdx::gofmt::FormatDuration(timeout);
    if (overridden) {
      timeoutText += " (override)";
    }
    rows.push_back({name, std::move(timeoutText), std::string(live.text), std::string(ready.text), r.latest.detail});
  }
  static const std::vector<std::string> kHeader = {"COMPONENT", "TIMEOUT", "LIVENESS", "READINESS", "DETAIL"};
  // The rendered table ends with a newline, which is stripped here.
  result.detail = std::string(absl::StripAsciiWhitespace(internal::RenderTable(kHeader, rows)));
  log::Debugf("Calculated health summary: live=%v ready=%v\n%s", result.live, result.ready, result.detail);
  // Compares with the last summary, so polling an unchanged state does not log the table at info
  // again.
  if (result != lastReport_) {
    lastReport_ = result;
    log::Infof("Overall health status changed: live=%v ready=%v\n%s", result.live, result.ready, result.detail);
  }
  // Set after the loop and not cleared here, so a later loss of readiness is logged as a warning.
  if (result.ready) {
    everReady_ = true;
  }
  return result;
}

// Any path other than "/readiness" is answered as liveness. The caller must not hold mu_, since
// Summary locks it and std::mutex is not recursive.
HealthAggregator::Answer HealthAggregator::Handle(std::string_view path) {
  const bool readiness = path == "/readiness";
  log::Debug(readiness ? "GET /readiness" : "GET /liveness");
  const HealthReport summary = Summary();
  if (!(readiness ? summary.ready : summary.live)) {
    return {503, summary.detail};
  }
  log::Debug(readiness ? "Health: ready" : "Health: live");
  // The table has a header even with no reporters, so a good answer is 200 in practice; 204 is for
  // an empty detail.
  return {summary.detail.empty() ? 204 : 200, summary.detail};
}

}  // namespace nerova::health

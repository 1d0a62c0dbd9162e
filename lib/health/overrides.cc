/*
 * Keeps one process-wide table of time-outs by name, swapped whole and read under one mutex, so a
 * lookup sees the old table or the new, never a mix.
 */
#include "lib/health/health.h"

namespace nerova::health {

namespace {

struct Overrides {
  std::mutex mu;
  std::optional<std::map<std::string, Duration, std::less<>>> table;  // absent until first set
};

// Never deleted, so calls made during static destruction still find a live mutex and table.
Overrides& TheOverrides() {
  static Overrides* overrides = new Overrides();
  return *overrides;
}

}  // namespace

void SetGlobalTimeoutOverrides(const std::map<std::string, Duration>& overrides) {
  // Copied before locking, so lookups don't wait for it.
  std::map<std::string, Duration, std::less<>> copy(overrides.begin(), overrides.end());
  Overrides& o = TheOverrides();
  std::lock_guard<std::mutex> lock(o.mu);
  o.table = std::move(copy);
}

std::optional<Duration> GlobalOverride(std::string_view name) {
  Overrides& o = TheOverrides();
  std::lock_guard<std::mutex> lock(o.mu);
  if (!o.table) {
    return std::nullopt;
  }
  auto it = o.table->find(name);
  if (it == o.table->end()) {
    return std::nullopt;
  }
  // An entry of 0s comes back as a value, distinct from nullopt.
  return it->second;
}

}  // namespace nerova::health

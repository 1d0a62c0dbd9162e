#pragma once
// lib/prometheus/collectors.h: the process's own figures as metrics, brought up to date before
// each scrape.
//
//   Collector               families and the refresh that fills them, removable as one
//   NewProcessCollector     CPU time, resident and virtual memory, open and allowed file
//                           descriptors, start time, read from /proc/self
//   NewRuntimeCollector     the number of the process's threads
//   ProcessCollector(), RuntimeCollector()   the two the process registry is made with
//
//   prometheus::RuntimeCollector().Unregister();   // the run-time figures are not wanted
//
// Registered in ProcessRegistry() when it is first used, so every process's scrape carries
// them until someone unregisters them. Safe from any thread.

#include "lib/prometheus/registry.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nerova::prometheus {

class Collector {
 public:
  Collector(Registry& registry, std::vector<std::function<bool()>> removers, uint64_t refresh)
      : registry_(registry), removers_(std::move(removers)), refresh_(refresh) {}
  ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  /// Takes its families and its refresh out of the registry; later calls do nothing.
  void Unregister();
  bool Registered() const;

 private:
  Registry& registry_;
  mutable std::mutex mu_;
  std::vector<std::function<bool()>> removers_;  // guarded by mu_
  uint64_t refresh_;
  bool registered_ = true;  // guarded by mu_
};

/// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
/// process_open_fds, process_max_fds and process_start_time_seconds in registry.
Result<std::unique_ptr<Collector>> NewProcessCollector(Registry& registry);
/// runtime_threads in registry.
Result<std::unique_ptr<Collector>> NewRuntimeCollector(Registry& registry);

/// The collectors of ProcessRegistry().
Collector& ProcessCollector();
Collector& RuntimeCollector();

}  // namespace nerova::prometheus

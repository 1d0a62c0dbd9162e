/*
 * Turns figures that Linux keeps about the running process into Prometheus metrics. A factory
 * registers its families, takes references to their unlabelled metrics and adds a refresh callback
 * that rereads /proc and writes through those references. The resulting Collector holds the
 * callback's id and one remover per family, so the whole set can be withdrawn together. The
 * process-wide pair is installed into a registry handed in, then reached through accessors that
 * first make sure ProcessRegistry() exists.
 */
#include "lib/prometheus/collectors.h"

#include "lib/std/errors/panic.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace nerova::prometheus {

namespace {

// The fields of /proc/self/stat after the command name, numbered as proc(5) numbers them from
// 3 ("state") on; empty when it cannot be read.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself hold spaces or ")", so splitting starts
  // after the last one; fields[0] is then field 3.
  const size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) {
    return fields;
  }
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) {
    fields.push_back(f);
  }
  return fields;
}

// Field n (proc(5) numbering) as a number; 0 when absent.
double Field(const std::vector<std::string>& fields, size_t n) {
  // Testing n < 3 first keeps the unsigned n - 3 from wrapping round. Field 14, for example, is
  // read from index 11.
  if (n < 3 || n - 3 >= fields.size()) {
    return 0;
  }
  return std::strtod(fields[n - 3].c_str(), nullptr);
}

// Seconds since the Unix epoch at which the system booted; 0 when unknown.
double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) {
      return std::strtod(line.c_str() + 6, nullptr);
    }
  }
  return 0;
}

// Counts the entries of /proc/self/fd, including the descriptor the iterator itself holds open
// while listing. A directory that cannot be opened gives 0; an error midway ends the count there.
double OpenFds() {
  std::error_code ec;
  double n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Hides the metric type, so counter and gauge families fit in one list. The registry is captured
// by reference and must outlive the returned function.
template <class T>
std::function<bool()> Remover(Registry& registry, ::prometheus::Family<T>* family) {
  return [&registry, family] { return registry.Remove(*family); };
}

}  // namespace

void Collector::Unregister() {
  std::lock_guard lock(mu_);
  if (!registered_) {
    return;
  }
  registered_ = false;
  // The refresh goes first because it writes to metrics owned by the families removed next.
  registry_.RemoveRefresh(refresh_);
  for (const auto& remove : removers_) {
    remove();
  }
  removers_.clear();
}

bool Collector::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

Result<std::unique_ptr<Collector>> NewProcessCollector(Registry& registry) {
  NEROVA_TRY(auto* cpu, registry.RegisterCounter({.name = "process_cpu_seconds_total",
                                                  .help = "Total user and system CPU time spent in seconds."}));
  NEROVA_TRY(auto* rss, registry.RegisterGauge(
                            {.name = "process_resident_memory_bytes", .help = "Resident memory size in bytes."}));
  NEROVA_TRY(auto* vsize,
             registry.RegisterGauge({.name = "process_virtual_memory_bytes", .help = "Virtual memory size in bytes."}));
  NEROVA_TRY(auto* fds,
             registry.RegisterGauge({.name = "process_open_fds", .help = "Number of open file descriptors."}));
  NEROVA_TRY(auto* maxFds,
             registry.RegisterGauge({.name = "process_max_fds", .help = "Maximum number of open file descriptors."}));
  NEROVA_TRY(auto* start, registry.RegisterGauge({.name = "process_start_time_seconds",
                                                  .help = "Start time of the process since unix epoch in seconds."}));
  ::prometheus::Counter& cpuSeconds = cpu->Add({});
  ::prometheus::Gauge& rssBytes = rss->Add({});
  ::prometheus::Gauge& vsizeBytes = vsize->Add({});
  ::prometheus::Gauge& openFds = fds->Add({});
  ::prometheus::Gauge& maxOpenFds = maxFds->Add({});
  ::prometheus::Gauge& startTime = start->Add({});
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Held by pointer because a mutex cannot be copied, which would make the lambda uncopyable too.
  auto mu = std::make_shared<std::mutex>();
  const uint64_t refresh =
      registry.AddRefresh([=, &cpuSeconds, &rssBytes, &vsizeBytes, &openFds, &maxOpenFds, &startTime] {
        const std::vector<std::string> stat = StatFields();
        std::lock_guard lock(*mu);  // two scrapes at once must not both add the same CPU time
        const double cpuNow = (Field(stat, 14) + Field(stat, 15)) / ticks;
        // A counter can only rise, so just the difference is added: 250 + 50 ticks at 100 per
        // second make 3 s, and a counter at 2.5 gains 0.5. A lower reading, such as the 0 from an
        // unreadable stat, changes nothing.
        if (cpuNow > cpuSeconds.Value()) {
          cpuSeconds.Increment(cpuNow - cpuSeconds.Value());
        }
        vsizeBytes.Set(Field(stat, 23));
        // Field 24 counts pages, whereas field 23 above is already in bytes.
        rssBytes.Set(Field(stat, 24) * page);
        // Field 22 is in ticks after boot: boot time 1700000000 and 4200 ticks at 100 per second
        // give 1700000042.
        startTime.Set(BootTime() + Field(stat, 22) / ticks);
        openFds.Set(OpenFds());
        rlimit limit{};
        // Reports the soft limit, the one enforced; if the call fails the gauge keeps its last
        // value.
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
          maxOpenFds.Set(static_cast<double>(limit.rlim_cur));
        }
      });
  return std::make_unique<Collector>(
      registry,
      std::vector<std::function<bool()>>{Remover(registry, cpu), Remover(registry, rss), Remover(registry, vsize),
                                         Remover(registry, fds), Remover(registry, maxFds), Remover(registry, start)},
      refresh);
}

Result<std::unique_ptr<Collector>> NewRuntimeCollector(Registry& registry) {
  NEROVA_TRY(auto* threads,
             registry.RegisterGauge({.name = "runtime_threads", .help = "Number of OS threads of the process."}));
  ::prometheus::Gauge& count = threads->Add({});
  // Field 20 is the thread count. Set replaces the value rather than adding to it, so no mutex is
  // shared between scrapes here.
  const uint64_t refresh = registry.AddRefresh([&count] { count.Set(Field(StatFields(), 20)); });
  return std::make_unique<Collector>(registry, std::vector<std::function<bool()>>{Remover(registry, threads)}, refresh);
}

namespace {

// The collectors of the process registry, set once when it is made.
std::unique_ptr<Collector>* processCollector = nullptr;
std::unique_ptr<Collector>* runtimeCollector = nullptr;

}  // namespace

namespace internal {

void InstallProcessCollectors(Registry& registry) {
  auto process = NewProcessCollector(registry);
  auto runtime = NewRuntimeCollector(registry);
  if (!process || !runtime) {
    // A fresh registry refuses no name: a fault of the program.
    throw Panic("registering the process collectors: " + (process ? runtime.error() : process.error()).Message());
  }
  // Never deleted, so references from the accessors stay valid during static destruction as well.
  processCollector = new std::unique_ptr<Collector>(std::move(*process));
  runtimeCollector = new std::unique_ptr<Collector>(std::move(*runtime));
}

}  // namespace internal

Collector& ProcessCollector() {
  // Called for its side effect: making the registry sets the pointer dereferenced next, which is
  // null until then.
  ProcessRegistry();
  return **processCollector;
}

Collector& RuntimeCollector() {
  ProcessRegistry();
  return **runtimeCollector;
}

}  // namespace nerova::prometheus

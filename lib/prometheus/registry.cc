/*
 * Puts a prometheus-cpp registry behind an interface where a refused registration comes back as an
 * error value and refresh functions run ahead of each collection. The four typed Register methods
 * pass their builder to one template, which turns the library's exception into a Result. Scrape
 * and a metrics server share one path through the collectable: run the refresh functions, then
 * collect. The Registry and its collectable share the refresh list, so functions added or removed
 * later take effect for both.
 */
#include "lib/prometheus/registry.h"

#include <fmt/format.h>
#include <prometheus/text_serializer.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace nerova::prometheus {

namespace {

template <class T>
Result<::prometheus::Family<T>*> Register(::prometheus::detail::Builder<T>&& builder, ::prometheus::Registry& registry,
                                          const FamilyOptions& options) {
  // Only std::invalid_argument, which the library throws for a refused name or label, becomes an
  // Error; other exceptions pass through to the caller.
  try {
    ::prometheus::Labels labels(options.constLabels.begin(), options.constLabels.end());
    return &builder.Name(options.name).Help(options.help).Labels(labels).Register(registry);
  } catch (const std::invalid_argument& e) {
    return Error::New(fmt::format("registering metric \"{}\": {}", options.name, e.what()));
  }
}

}  // namespace

// The object is never deleted, so the reference stays valid even while other statics are being
// destroyed at exit.
const ::prometheus::Summary::Quantiles& DefaultSummaryObjectives() {
  static const auto* objectives = new ::prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  return *objectives;
}

// The registry as a metrics server collects it: refreshed, then collected.
class Registry::Refreshing final : public ::prometheus::Collectable {
 public:
  // Shared ownership of both parts lets a metrics server go on collecting from this object after
  // the Registry itself is gone.
  Refreshing(std::shared_ptr<::prometheus::Registry> registry, std::shared_ptr<Refreshes> refreshes)
      : registry_(std::move(registry)), refreshes_(std::move(refreshes)) {}
  std::vector<::prometheus::MetricFamily> Collect() const override {
    refreshes_->Run();
    return registry_->Collect();
  }

 private:
  std::shared_ptr<::prometheus::Registry> registry_;
  std::shared_ptr<Refreshes> refreshes_;
};

void Registry::Refreshes::Run() {
  std::vector<std::shared_ptr<const std::function<void()>>> current;
  {
    // The lock covers only the copying, so a refresh function may itself call AddRefresh or
    // RemoveRefresh without deadlocking. The copied pointers keep each function alive through the
    // run, even one removed meanwhile, which this run still calls. Functions run in order of id,
    // that is, in the order they were added.
    std::lock_guard lock(mu);
    for (const auto& [id, fn] : fns) {
      current.push_back(fn);
    }
  }
  for (const auto& fn : current) {
    (*fn)();
  }
}

// collectable_ is built from the other two members, so it must stay declared after them.
// InsertBehavior::Throw is what makes a second family under a taken name fail instead of joining
// the first.
Registry::Registry()
    : registry_(std::make_shared<::prometheus::Registry>(::prometheus::Registry::InsertBehavior::Throw)),
      refreshes_(std::make_shared<Refreshes>()),
      collectable_(std::make_shared<Refreshing>(registry_, refreshes_)) {}

template <class T>
bool Registry::Remove(const ::prometheus::Family<T>& family) {
  return registry_->Remove(family);
}
// The template's body is visible only here, so callers link against these instantiations; another
// metric type needs its own line.
template bool Registry::Remove(const ::prometheus::Family<::prometheus::Counter>&);
template bool Registry::Remove(const ::prometheus::Family<::prometheus::Gauge>&);
template bool Registry::Remove(const ::prometheus::Family<::prometheus::Summary>&);
template bool Registry::Remove(const ::prometheus::Family<::prometheus::Histogram>&);

uint64_t Registry::AddRefresh(std::function<void()> fn) {
  std::lock_guard lock(refreshes_->mu);
  // Ids count up and are not handed out again after a removal, so an old id cannot take away a
  // newer function.
  const uint64_t id = refreshes_->next++;
  refreshes_->fns.emplace(id, std::make_shared<const std::function<void()>>(std::move(fn)));
  return id;
}

void Registry::RemoveRefresh(uint64_t id) {
  std::lock_guard lock(refreshes_->mu);
  refreshes_->fns.erase(id);
}

Result<::prometheus::Family<::prometheus::Counter>*> Registry::RegisterCounter(const FamilyOptions& options) {
  return Register(::prometheus::BuildCounter(), *registry_, options);
}

Result<::prometheus::Family<::prometheus::Gauge>*> Registry::RegisterGauge(const FamilyOptions& options) {
  return Register(::prometheus::BuildGauge(), *registry_, options);
}

Result<::prometheus::Family<::prometheus::Summary>*> Registry::RegisterSummary(const FamilyOptions& options) {
  return Register(::prometheus::BuildSummary(), *registry_, options);
}

Result<::prometheus::Family<::prometheus::Histogram>*> Registry::RegisterHistogram(const FamilyOptions& options) {
  return Register(::prometheus::BuildHistogram(), *registry_, options);
}

std::string Registry::Scrape() const { return ::prometheus::TextSerializer().Serialize(collectable_->Collect()); }

namespace internal {
// collectors.cc: registers the process and run-time collectors in the process registry.
void InstallProcessCollectors(Registry& registry);
}  // namespace internal

Registry& ProcessRegistry() {
  // The static's initializer runs once even when several threads call first, and the collectors
  // are in place before a caller gets the reference. InstallProcessCollectors must use the
  // registry it is given: calling ProcessRegistry from inside would re-enter this initializer.
  static Registry* registry = [] {
    auto* r = new Registry();
    internal::InstallProcessCollectors(*r);
    return r;
  }();
  return *registry;
}

}  // namespace nerova::prometheus

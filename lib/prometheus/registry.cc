#include "lib/prometheus/registry.h"

#include <fmt/format.h>
#include <prometheus/text_serializer.h>

#include <stdexcept>
#include <utility>

namespace nerova::prometheus {

namespace {

template <class T>
Result<::prometheus::Family<T>*> Register(::prometheus::detail::Builder<T>&& builder, ::prometheus::Registry& registry,
                                          const FamilyOptions& options) {
  try {
    ::prometheus::Labels labels(options.constLabels.begin(), options.constLabels.end());
    return &builder.Name(options.name).Help(options.help).Labels(labels).Register(registry);
  } catch (const std::invalid_argument& e) {
    return Error::New(fmt::format("registering metric \"{}\": {}", options.name, e.what()));
  }
}

}  // namespace

const ::prometheus::Summary::Quantiles& DefaultSummaryObjectives() {
  static const auto* objectives = new ::prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  return *objectives;
}

Registry::Registry()
    : registry_(std::make_shared<::prometheus::Registry>(::prometheus::Registry::InsertBehavior::Throw)) {}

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

std::string Registry::Scrape() const { return ::prometheus::TextSerializer().Serialize(registry_->Collect()); }

Registry& ProcessRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace nerova::prometheus

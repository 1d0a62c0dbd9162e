// lib/validator/v3/schema.cc: the process-wide switch of the schema layer.

#include "lib/validator/v3/schema_internal.h"
#include "lib/validator/v3/validator.h"

#include <atomic>

namespace nerova::validator::v3 {
namespace internal {
namespace {

std::atomic<std::shared_ptr<const SchemaRegistry>>& Registry() {
  static auto* registry = new std::atomic<std::shared_ptr<const SchemaRegistry>>();  // never destroyed
  return *registry;
}

}  // namespace

std::vector<SchemaFinding> SchemaRegistry::DefaultAndValidate(std::string_view, void*,
                                                              const platform::validator::TypeInfo&) const {
  return {};
}

std::shared_ptr<const SchemaRegistry> CurrentSchemaRegistry() { return Registry().load(); }

void InstallSchemaRegistryForTest(std::shared_ptr<const SchemaRegistry> registry) {
  Registry().store(std::move(registry));
}

}  // namespace internal

void SetCRDValidationEnabled(bool enabled) {
  if (!enabled) {
    internal::Registry().store(nullptr);
    return;
  }
  // A registry already installed keeps what it has loaded.
  std::shared_ptr<const internal::SchemaRegistry> none;
  internal::Registry().compare_exchange_strong(none, std::make_shared<const internal::SchemaRegistry>());
}

}  // namespace nerova::validator::v3

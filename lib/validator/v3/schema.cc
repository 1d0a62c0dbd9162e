// lib/validator/v3/schema.cc: the process-wide switch of the schema layer.

#include "lib/validator/v3/schema_internal.h"
#include "lib/validator/v3/validator.h"

#include <mutex>
#include <utility>

namespace nerova::validator::v3 {
namespace internal {
namespace {

// The installed registry behind a mutex: a read copies the pointer, so a call keeps the registry
// it read while the switch changes.
struct Switch {
  std::mutex mu;
  std::shared_ptr<const SchemaRegistry> registry;
};

Switch& Registry() {
  static auto* registry = new Switch();  // never destroyed: validation may run during exit
  return *registry;
}

}  // namespace

std::vector<SchemaFinding> SchemaRegistry::DefaultAndValidate(std::string_view, void*,
                                                              const platform::validator::TypeInfo&) const {
  return {};
}

std::shared_ptr<const SchemaRegistry> CurrentSchemaRegistry() {
  Switch& s = Registry();
  std::lock_guard lock(s.mu);
  return s.registry;
}

void InstallSchemaRegistryForTest(std::shared_ptr<const SchemaRegistry> registry) {
  Switch& s = Registry();
  std::lock_guard lock(s.mu);
  s.registry = std::move(registry);
}

}  // namespace internal

void SetCRDValidationEnabled(bool enabled) {
  internal::Switch& s = internal::Registry();
  std::shared_ptr<const internal::SchemaRegistry> dropped;
  std::lock_guard lock(s.mu);
  if (!enabled) {
    dropped = std::move(s.registry);  // released after the lock
    return;
  }
  // A registry already installed keeps what it has loaded.
  if (s.registry == nullptr) {
    s.registry = std::make_shared<const internal::SchemaRegistry>();
  }
}

}  // namespace nerova::validator::v3

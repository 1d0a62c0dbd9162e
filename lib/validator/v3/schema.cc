// lib/validator/v3/schema.cc: the process-wide switch of the schema layer.
//
// A mutex guards the installed registry; a reader copies the pointer out, so a call keeps the
// registry it read while the switch changes.

#include "lib/validator/v3/crd_registry_internal.h"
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
  std::unique_lock lock(s.mu);
  std::swap(s.registry, registry);
  lock.unlock();  // the registry replaced is released outside the lock
}

void InstallSchemaRegistryIfNone(const std::function<std::shared_ptr<const SchemaRegistry>()>& make) {
  Switch& s = Registry();
  std::lock_guard lock(s.mu);
  if (s.registry == nullptr) {
    s.registry = make();
  }
}

}  // namespace internal

void SetCRDValidationEnabled(bool enabled) {
  if (!enabled) {
    internal::InstallSchemaRegistryForTest(nullptr);
    return;
  }
  internal::InstallSchemaRegistryIfNone(
      [] { return std::make_shared<const internal::CRDSchemaRegistry>(internal::EmbeddedCRDSource()); });
}

}  // namespace nerova::validator::v3

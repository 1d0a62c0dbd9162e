/*
 * Unwraps backend keys and list options, builds Kubernetes watch options and makes refusals for
 * the clients of native objects. The unwrapped pointers are borrowed from the caller's key or
 * list, which must outlive their use; another type gives an error that prints it. Watch options
 * pass through the same name narrowing that is offered on its own.
 */
#include "lib/backend/k8s/resources/native_clients_internal.h"

#include "lib/errors/errors.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace nerova::backend::k8s::resources::internal {

namespace client = platform::k8s::client;
namespace log = platform::log;

Result<const model::ResourceKey*> ResourceKeyOf(const model::Key& key) {
  const auto* resourceKey = key.Get<model::ResourceKey>();
  if (resourceKey == nullptr) {
    return Error::New(fmt::format("key is not a ResourceKey: {}", key.String()));
  }
  return resourceKey;
}

Result<const model::ResourceListOptions*> ResourceListOptionsOf(const model::ListInterface& list) {
  const auto* options = list.Get<model::ResourceListOptions>();
  if (options == nullptr) {
    return Error::New(fmt::format("ListInterface is not a ResourceListOptions: {}", list.String()));
  }
  return options;
}

conversion::ConverterPtr OrDefault(conversion::ConverterPtr converter) {
  return converter != nullptr ? std::move(converter) : conversion::NewConverter();
}

Error Refused(log::Level level, std::string_view message, std::string_view operation,
              const errors::AnyValue& identifier) {
  // Tested before the level, so an empty message keeps a refusal silent at any level.
  if (message.empty()) {
  } else if (level == log::Level::kWarning) {
    log::Warning(message);
  } else {
    log::Debug(message);
  }
  return Error::Make<errors::ErrorOperationNotSupported>(std::string(operation), identifier);
}

client::ListOptions Named(client::ListOptions options, std::string_view name) {
  // A non-empty name replaces any field selector already in options; an empty one leaves it as it
  // was.
  if (!name.empty()) {
    options.fieldSelector = client::FieldSelectorTerm("metadata.name", name);
  }
  return options;
}

client::ListOptions K8sWatchOptions(std::string_view revision, bool allowWatchBookmarks, std::string_view name) {
  return Named({.resourceVersion = std::string(revision), .allowWatchBookmarks = allowWatchBookmarks}, name);
}

}  // namespace nerova::backend::k8s::resources::internal

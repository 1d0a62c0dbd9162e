/*
 * Delivers each update to the handlers registered for its key's concrete type and each sync status
 * to all status handlers. Registration fills a map from key type to an ordered handler list, which
 * OnUpdate looks up and walks. A handler that returns true ends the walk in its own list only,
 * because OnUpdate itself reports false to a parent. Registration must be finished before updates
 * flow, since adding handlers can move the map entries and vectors being walked.
 */
#include "tovak/dispatcher/dispatcher.h"

#include "lib/std/errors/panic.h"
#include "platform/log/log.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace nerova::tovak::dispatcher {

namespace log = platform::log;
using backend::api::SyncStatus;
using backend::api::Update;

// A handler must not append to this same list while it runs: growing the vector would invalidate
// the loop's iterators.
void UpdateHandlers::DispatchToAll(const Update& update) const {
  for (const UpdateHandler& handler : handlers_) {
    if (handler(update)) {
      return;
    }
  }
}

namespace {

std::string DemangledKeyTypeName(std::type_index type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. `full` only views
  // that buffer, so the results below are copied into strings before it is freed.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string_view full = status == 0 && demangled ? std::string_view(demangled.get()) : type.name();
  // The package and the type, as Go prints a type: the last two segments of the C++ name.
  size_t last = full.rfind("::");
  if (last == std::string_view::npos) {
    return std::string(full);
  }
  // Searching from last - 1 keeps rfind from matching the same separator again. For
  // "a::model::PolicyKey", last is 8 and before is 1, so the package is the 5 characters from 3
  // and the result "model.PolicyKey". With a single separator the package starts at 0.
  size_t before = full.rfind("::", last == 0 ? 0 : last - 1);
  std::string_view package = full.substr(before == std::string_view::npos ? 0 : before + 2,
                                         last - (before == std::string_view::npos ? 0 : before + 2));
  return std::string(package) + "." + std::string(full.substr(last + 2));
}

}  // namespace

// The table is shared by all dispatchers in the process, so it has its own mutex although a
// dispatcher has none. The name is returned as a copy, made while the lock is held.
std::string KeyTypeName(std::type_index type) {
  // Every graph registers the same few key types: each name is demangled once per process.
  static std::mutex mu;
  static std::unordered_map<std::type_index, std::string> names;
  std::lock_guard lock(mu);
  auto [it, added] = names.try_emplace(type);
  if (added) {
    it->second = DemangledKeyTypeName(type);
  }
  return it->second;
}

void Dispatcher::Register(const backend::model::Key& key, UpdateHandler handler) {
  if (!key.HasKey()) {
    throw Panic("Register expects a key of the wanted type");
  }
  auto [it, added] = typeToHandler_.try_emplace(key.Type());
  if (added) {
    it->second.typeName = KeyTypeName(key.Type());
  }
  // The number is taken before the append, so the first handler of a type is logged as #1.
  if (log::IsLevelEnabled(log::Level::kInfo)) {
    log::Infof("Registering listener for type %v: %#v", it->second.typeName,
               "UpdateHandler#" + std::to_string(it->second.handlers.Len() + 1));
  }
  // registrant_ is copied, not moved, because it also names the registrations that follow.
  it->second.handlers.Append(std::move(handler), registrant_);
}

void Dispatcher::RegisterStatusHandler(StatusHandler handler) {
  // The two vectors are parallel: entry i of one names entry i of the other, so they must grow
  // together.
  statusHandlers_.push_back(std::move(handler));
  statusHandlerNames_.push_back(registrant_);
}

void Dispatcher::OnUpdates(const std::vector<Update>& updates) {
  for (const Update& update : updates) {
    OnUpdate(update);
  }
}

bool Dispatcher::OnUpdate(const Update& update) {
  // An empty key goes straight to end(), so it takes the same path as a type nobody registered and
  // is dropped.
  auto it = update.key.HasKey() ? typeToHandler_.find(update.key.Type()) : typeToHandler_.end();
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    std::string keyText = update.key.HasKey() ? update.key.String() : "<nil>";
    std::string typeName = it != typeToHandler_.end() ? it->second.typeName : KeyTypeName(update.key.Type());
    log::Debugf("Dispatching %v of type %v", keyText + " (" + backend::api::ToString(update.updateType) + ")",
                typeName);
    log::WithField("typeSpecificHandlers", it != typeToHandler_.end() ? it->second.handlers.Len() : size_t{0})
        .Debug("Looked up type-specific handlers");
  }
  if (it != typeToHandler_.end()) {
    it->second.handlers.DispatchToAll(update);
  }
  // A nested dispatcher never stops the handlers its parent registered after it.
  return false;
}

void Dispatcher::OnStatusUpdated(SyncStatus status) {
  for (const StatusHandler& handler : statusHandlers_) {
    handler(status);
  }
}

UpdateHandler Dispatcher::AsUpdateHandler() {
  // The closure holds a bare pointer to this dispatcher, which must therefore outlive the parent
  // it is registered on.
  return [this](const Update& update) { return OnUpdate(update); };
}

StatusHandler Dispatcher::AsStatusHandler() {
  return [this](SyncStatus status) { OnDatamodelStatus(status); };
}

size_t Dispatcher::NumHandlers(const backend::model::Key& key) const {
  auto it = key.HasKey() ? typeToHandler_.find(key.Type()) : typeToHandler_.end();
  return it == typeToHandler_.end() ? 0 : it->second.handlers.Len();
}

std::vector<std::string> Dispatcher::HandlerNames(const backend::model::Key& key) const {
  auto it = key.HasKey() ? typeToHandler_.find(key.Type()) : typeToHandler_.end();
  return it == typeToHandler_.end() ? std::vector<std::string>{} : it->second.handlers.Names();
}

namespace {

Dispatcher& Named(Dispatcher* dispatcher, std::string_view name) {
  if (dispatcher == nullptr) {
    throw Panic("RegisterWith needs the " + std::string(name) + " dispatcher");
  }
  return *dispatcher;
}

}  // namespace

Dispatcher& Dispatchers::AllUpdates() const { return Named(allUpdates, "all-updates"); }
Dispatcher& Dispatchers::LocalEndpoints() const { return Named(localEndpoints, "local endpoint"); }
Dispatcher& Dispatchers::RemoteEndpoints() const { return Named(remoteEndpoints, "remote endpoint"); }

}  // namespace nerova::tovak::dispatcher

/*
 * Keeps a local, indexed copy of a set of Kubernetes objects and tells handlers how it changes.
 * One background thread lists the objects, brings the store in line with the list, then applies
 * watch events from the list's resource version until the watch ends, and lists again. Handlers
 * run on that thread, after the store has changed and with no store lock held, so they may read
 * the store. The store has its own reader-writer lock, while a separate mutex guards the synced
 * and finished flags.
 */
#include "platform/k8s/informer/informer.h"

#include "platform/log/log.h"

#include <algorithm>

namespace nerova::platform::k8s::informer {

// Gives "prod/web" for a namespaced object and the bare name, such as "node-1", for one without a
// namespace.
std::string KeyOf(const meta::ObjectMeta& metadata) {
  if (metadata.namespaceName.empty()) {
    return metadata.name;
  }
  return metadata.namespaceName + "/" + metadata.name;
}

namespace internal {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{200};
constexpr std::chrono::milliseconds kMaxBackoff{30000};

}  // namespace

RawStore::RawStore(std::map<std::string, RawIndexFunc, std::less<>> indexers) : indexers_(std::move(indexers)) {}

Object RawStore::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.object;
}

std::vector<Object> RawStore::List() const {
  std::shared_lock lock(mu_);
  std::vector<Object> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    out.push_back(entry.object);
  }
  return out;
}

std::vector<std::string> RawStore::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    out.push_back(key);
  }
  return out;
}

std::vector<Object> RawStore::ByIndex(std::string_view index, std::string_view value) const {
  std::shared_lock lock(mu_);
  std::vector<Object> out;
  auto byValue = indexes_.find(index);
  if (byValue == indexes_.end()) {
    return out;
  }
  auto keys = byValue->second.find(value);
  if (keys == byValue->second.end()) {
    return out;
  }
  for (const std::string& key : keys->second) {
    // The lookup needs no check: index and entries change together under the exclusive lock, so
    // every indexed key has an entry.
    out.push_back(entries_.find(key)->second.object);
  }
  return out;
}

size_t RawStore::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::string RawStore::ResourceVersion(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? std::string() : it->second.resourceVersion;
}

void RawStore::Unindex(const std::string& key, const Entry& entry) {
  for (const auto& [index, values] : entry.indexed) {
    auto& byValue = indexes_[index];
    for (const std::string& value : values) {
      auto it = byValue.find(value);
      if (it == byValue.end()) {
        // An index function may return the same value twice; the first pass may already have
        // removed the whole set.
        continue;
      }
      it->second.erase(key);
      if (it->second.empty()) {
        // Dropping emptied sets keeps values that no object carries any more from piling up.
        byValue.erase(it);
      }
    }
  }
}

// Returns the object that was stored before, or null for a new key; callers choose between add and
// update by this.
Object RawStore::Upsert(const Item& item) {
  Entry entry{.resourceVersion = item.resourceVersion, .object = item.object, .indexed = {}};
  for (const auto& [index, fn] : indexers_) {
    // Index functions run before the lock is taken, so a slow one does not hold up readers.
    std::vector<std::string> values = fn(item.object.get());
    if (!values.empty()) {
      entry.indexed.emplace(index, std::move(values));
    }
  }
  std::unique_lock lock(mu_);
  Object previous;
  if (auto it = entries_.find(item.key); it != entries_.end()) {
    previous = it->second.object;
    // The old values must go first. If an object's indexed value changes from "web" to "api", its
    // key would otherwise stay listed under "web" too.
    Unindex(item.key, it->second);
  }
  for (const auto& [index, values] : entry.indexed) {
    for (const std::string& value : values) {
      indexes_[index][value].insert(item.key);
    }
  }
  entries_.insert_or_assign(item.key, std::move(entry));
  return previous;
}

Object RawStore::Erase(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return nullptr;
  }
  Object previous = it->second.object;
  // Must precede the erase, since both arguments refer into the entry.
  Unindex(it->first, it->second);
  entries_.erase(it);
  return previous;
}

RawInformer::RawInformer(Source source, std::string what, client::ListOptions selectors,
                         std::map<std::string, RawIndexFunc, std::less<>> indexers, RawHandlers handlers)
    : source_(std::move(source)),
      what_(std::move(what)),
      selectors_(std::move(selectors)),
      handlers_(std::move(handlers)),
      store_(std::move(indexers)),
      ctx_(stdx::context::WithCancel(Context::Background())) {}

RawInformer::~RawInformer() {
  // The thread uses this object's members, so it has to be cancelled and joined before they are
  // destroyed. A handler must therefore not destroy its own informer, as the thread cannot join
  // itself. An informer that was never started has nothing to join.
  Stop();
  if (task_.joinable()) {
    task_.join();
  }
}

void RawInformer::Start() {
  task_ = std::thread([this] {
    Run();
    std::lock_guard lock(mu_);
    finished_ = true;
  });
}

void RawInformer::Stop() { ctx_.cancel(); }

bool RawInformer::HasSynced() const {
  std::lock_guard lock(mu_);
  return synced_;
}

bool RawInformer::WaitForSync(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns false if no list has completed within the timeout. The flag is not cleared later, so
  // once synced this returns at once.
  return cv_.wait_for(lock, timeout, [this] { return synced_; });
}

bool RawInformer::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void RawInformer::Run() {
  std::string resourceVersion;
  while (!ctx_.ctx.Done()) {
    if (!ListAndReplace(resourceVersion)) {
      continue;
    }
    WatchFrom(resourceVersion);
  }
}

bool RawInformer::Backoff() {
  // Successive failures wait 200, 400, 800 ms and so on up to 25600 ms; the next doubling, 51200,
  // is capped at 30000.
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  return !ctx_.ctx.WaitFor(backoff_);
}

bool RawInformer::ListAndReplace(std::string& resourceVersion) {
  auto listed = source_.list(ctx_.ctx, selectors_);
  if (!listed) {
    if (!ctx_.ctx.Done()) {
      log::WithField("error", listed.error()).Warningf("Failed to list %s", what_);
      Backoff();
    }
    return false;
  }
  // Objects the list no longer holds were deleted while no watch saw it.
  std::set<std::string, std::less<>> present;
  for (const Item& item : listed->items) {
    present.insert(item.key);
  }
  for (const std::string& key : store_.Keys()) {
    if (!present.contains(key)) {
      Object last = store_.Erase(key);
      if (handlers_.onDelete) {
        // No delete event was seen, so the handler gets the last stored object, and true marks the
        // deletion as inferred from a list.
        handlers_.onDelete(key, last, true);
      }
    }
  }
  for (const Item& item : listed->items) {
    const std::string stored = store_.ResourceVersion(item.key);
    // Versions are compared for equality only, not order. An object without a version is never
    // taken as unchanged and is stored again.
    if (!stored.empty() && stored == item.resourceVersion) {
      continue;  // unchanged since the last list or event
    }
    Object previous = store_.Upsert(item);
    if (previous == nullptr) {
      if (handlers_.onAdd) {
        handlers_.onAdd(item.object);
      }
    } else if (handlers_.onUpdate) {
      handlers_.onUpdate(previous, item.object);
    }
  }
  // The watch resumes from the version of this list, so changes made between the two calls are
  // still delivered.
  resourceVersion = listed->resourceVersion;
  {
    std::lock_guard lock(mu_);
    // Set after the handlers have run, so a caller that sees the sync knows the first list was
    // fully reported.
    synced_ = true;
  }
  cv_.notify_all();
  return true;
}

void RawInformer::WatchFrom(const std::string& resourceVersion) {
  // Copies the list's selectors so that the watch covers the same objects.
  client::ListOptions options = selectors_;
  options.resourceVersion = resourceVersion;
  auto watch = source_.watch(ctx_.ctx, options);
  if (!watch) {
    if (!ctx_.ctx.Done()) {
      log::WithField("error", watch.error()).Warningf("Failed to watch %s", what_);
      Backoff();
    }
    return;
  }
  // Only an opened watch resets the delay; if lists succeed but watches keep failing, the wait
  // goes on growing.
  backoff_ = std::chrono::milliseconds(0);
  auto events = (*watch)->ResultChan();
  while (auto event = events.Recv(ctx_.ctx)) {
    if (event->type == "ERROR") {
      // 410 Expired among others: the next list starts afresh.
      log::WithField("error", event->error ? event->error->Message() : std::string())
          .Infof("Watch of %s ended with an error; listing again", what_);
      return;
    }
    Apply(*event);
  }
  log::Debugf("Watch of %s closed; listing again", what_);
}

void RawInformer::Apply(const client::WatchEvent& event) {
  if (event.type != "ADDED" && event.type != "MODIFIED" && event.type != "DELETED") {
    return;  // BOOKMARK, or a type this informer does not know
  }
  auto item = source_.decode(event);
  if (!item) {
    // The stored entry stays as it was until a later event or list brings the object again.
    log::WithField("error", item.error()).Warningf("Dropping a %s event of %s", event.type, what_);
    return;
  }
  if (event.type == "DELETED") {
    // A delete for a key that is not stored is not reported, so handlers see no deletion of an
    // object they were never given.
    if (store_.Erase(item->key) != nullptr && handlers_.onDelete) {
      handlers_.onDelete(item->key, item->object, false);
    }
    return;
  }
  // The store, not the event type, decides the callback: ADDED for a known key calls onUpdate, and
  // MODIFIED for an unknown one calls onAdd.
  Object previous = store_.Upsert(*item);
  if (previous == nullptr) {
    if (handlers_.onAdd) {
      handlers_.onAdd(item->object);
    }
  } else if (handlers_.onUpdate) {
    handlers_.onUpdate(previous, item->object);
  }
}

}  // namespace internal
}  // namespace nerova::platform::k8s::informer

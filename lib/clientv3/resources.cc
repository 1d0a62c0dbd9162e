/*
 * Checks a resource's metadata, turns it into a key or key/value pair, calls the backend client
 * and shapes what comes back for the typed templates. A write runs through the metadata check, the
 * create defaults, TakeMeta, PairOf and WriteCore in that order, because each step relies on what
 * the one before left in the object. Reads and deletes need just a kind, namespace and name. A
 * watch adds a thread that moves backend events into a bounded queue until its context is
 * cancelled or the backend's channel ends; that context is what the thread, the handle and the
 * backend watch share.
 */
#include "lib/clientv3/resources.h"

#include "lib/errors/errors.h"
#include "lib/namespace/namespace.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/uuid/uuid.h"
#include "platform/k8s/meta/time.h"
#include "platform/k8s/runtime/schema.h"
#include "platform/log/log.h"

#include <atomic>
#include <memory>
#include <thread>

namespace nerova::clientv3 {

namespace runtime = nerova::platform::k8s::runtime;
namespace meta = nerova::platform::k8s::meta;

namespace model = nerova::backend::model;
namespace backend_api = nerova::backend::api;

namespace log = nerova::platform::log;
using nerova::errors::ErroredField;
using nerova::errors::ErrorValidation;

namespace {

// How many events a watch queues for its consumer.
constexpr size_t kWatchQueueSize = 100;

// Go's text of the zero time, the only creation timestamp a rejection can name.
constexpr std::string_view kZeroTimeText = "0001-01-01 00:00:00 +0000 UTC";

Error Rejection(std::string name, errors::AnyValue value, std::string reason) {
  return Error::Make<ErrorValidation>(
      std::vector<ErroredField>{{.name = std::move(name), .value = std::move(value), .reason = std::move(reason)}});
}

log::Entry LogWithResource(const meta::TypeMeta& type, const meta::ObjectMeta& metadata) {
  return log::WithFields({{"Kind", runtime::FromAPIVersionAndKind(type.apiVersion, type.kind).String()},
                          {"Name", metadata.name},
                          {"Namespace", metadata.namespaceName},
                          {"ResourceVersion", metadata.resourceVersion}});
}

// Rejects an empty namespace just for namespaced kinds; a namespace set on a cluster-wide kind
// passes. The rejection carries no value, which prints as "<nil>", while an empty name or UID
// prints as an empty string.
std::optional<Error> CheckNamespace(std::string_view kind, std::string_view namespaceName) {
  if (namespace_::IsNamespaced(kind) && namespaceName.empty()) {
    return Rejection("Metadata.Namespace", {}, "namespace is not specified on namespaced resource");
  }
  return std::nullopt;
}

model::ResourceKey KeyOf(std::string_view kind, std::string_view namespaceName, std::string_view name) {
  return model::ResourceKey{.name = std::string(name), .namespaceName = std::string(namespaceName),
                            .kind = std::string(kind)};
}

// The state of one resource watch; the handle owns it and its task.
class Watcher final : public watch::Interface {
 public:
  // The cancel function must belong to ctx: Stop relies on it to wake a loop that is waiting on
  // that context.
  Watcher(backend_api::WatchPtr backend, Context ctx, CancelFunc cancel, WatcherConverter converter,
          PairDecoder decode)
      : backend_(std::move(backend)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        converter_(std::move(converter)),
        decode_(std::move(decode)) {}

  // Cancelling comes before the join, since the loop may be blocked on either channel and would
  // otherwise never return. The join must finish before the members go away because the thread
  // uses them through this. A watcher that was never started has nothing to join.
  ~Watcher() override {
    Stop();
    if (task_.joinable()) {
      task_.join();
    }
  }

  // Call once: assigning to a std::thread that is still joinable terminates the process.
  void Start() {
    task_ = std::thread([this] { Loop(); });
  }

  stdx::chans::Channel<watch::Event> ResultChan() const override { return results_; }
  // Returns without waiting for the loop; the consumer sees the end when the result channel
  // closes.
  void Stop() override { cancel_(); }

 private:
  void Loop() {
    log::Info("Main client watcher loop");
    auto events = backend_->ResultChan();
    while (true) {
      auto received = events.RecvWithStatus(ctx_);
      if (received.status == stdx::chans::Status::kCanceled) {
        log::Info("Process backend watcher done event in main client");
        break;
      }
      // Any remaining status but kOk means there is no event to convert, so the value is
      // dereferenced only below this test.
      if (received.status != stdx::chans::Status::kOk) {
        log::Debug("Watcher results channel closed by remote");
        break;
      }
      watch::Event event = Convert(*received.value);
      // With 100 events queued the send waits for the consumer. Passing the context lets Stop end
      // that wait, and the event in hand is then dropped.
      if (results_.SendWithStatus(std::move(event), ctx_) != stdx::chans::Status::kOk) {
        log::Info("Process backend watcher done event during watch event in main client");
        break;
      }
    }
    log::Info("Terminating main client watcher loop");
    // Reached from each break, so the context is released even when the backend closed its channel
    // first. The loop is the sole sender on results_, which makes this the place to close it
    // without racing a send.
    cancel_();
    results_.Close();
  }

  watch::ObjectPtr Object(const model::KVPair& pair) const {
    watch::ObjectPtr object = decode_(pair);
    // An empty converter is allowed and leaves the decoded object as it is.
    if (converter_) {
      object = converter_(std::move(object));
    }
    return object;
  }

  watch::Event Convert(const backend_api::WatchEvent& in) const {
    watch::Event out;
    // A type outside these four leaves the event's type at its default, and the event is still
    // delivered with its error and objects.
    if (in.type == backend_api::kWatchAdded || in.type == backend_api::kWatchModified ||
        in.type == backend_api::kWatchDeleted || in.type == backend_api::kWatchError) {
      out.type = in.type;
    }
    out.error = in.error;
    // A pair without a value (a bookmark's revision, a deletion the datastore gave no old value
    // for) has no object to give.
    if (in.oldPair && in.oldPair->value.HasValue()) {
      out.previous = Object(*in.oldPair);
    }
    if (in.newPair && in.newPair->value.HasValue()) {
      out.object = Object(*in.newPair);
    }
    return out;
  }

  backend_api::WatchPtr backend_;
  Context ctx_;
  CancelFunc cancel_;
  WatcherConverter converter_;
  PairDecoder decode_;
  stdx::chans::Channel<watch::Event> results_ = stdx::chans::Channel<watch::Event>::Make(kWatchQueueSize);
  std::thread task_;
};

}  // namespace

// The first failing check decides the answer. An object with no name and revision "7" is rejected
// for Metadata.Name alone; with a name, the same revision is the reason.
std::optional<Error> Resources::CheckCreate(const meta::TypeMeta& type, const meta::ObjectMeta& metadata,
                                            std::string_view kind) {
  if (metadata.name.empty()) {
    std::string reason = "field must be set for a Create request";
    if (!metadata.generateName.empty()) {
      reason += " (GenerateName is not supported)";
    }
    return Rejection("Metadata.Name", metadata.name, std::move(reason));
  }
  if (!metadata.resourceVersion.empty()) {
    LogWithResource(type, metadata).Info("Rejecting Create request with non-empty resource version");
    return Rejection("Metadata.ResourceVersion", metadata.resourceVersion,
                     "field must not be set for a Create request");
  }
  return CheckNamespace(kind, metadata.namespaceName);
}

// Checks run in the order revision, namespace, creation time, UID, and stop at the first failure.
// The op text reaches just the log line; a status update is rejected with the same "Update
// request" wording.
std::optional<Error> Resources::CheckUpdate(const meta::TypeMeta& type, const meta::ObjectMeta& metadata,
                                            std::string_view kind, std::string_view op) {
  if (metadata.resourceVersion.empty()) {
    LogWithResource(type, metadata).Info("Rejecting " + std::string(op) + " request with empty resource version");
    return Rejection("Metadata.ResourceVersion", metadata.resourceVersion, "field must be set for an Update request");
  }
  if (auto err = CheckNamespace(kind, metadata.namespaceName)) {
    return err;
  }
  if (metadata.creationTimestamp.IsZero()) {
    return Rejection("Metadata.CreationTimestamp", kZeroTimeText, "field must be set for an Update request");
  }
  if (metadata.uid.empty()) {
    return Rejection("Metadata.UID", metadata.uid, "field must be set for an Update request");
  }
  return std::nullopt;
}

// Writes into the caller's object, after CheckCreate has passed. A refused create does not undo
// these values, so a retry with the same object sends the same UID and creation time.
void Resources::DefaultCreate(meta::ObjectMeta& metadata) {
  if (metadata.creationTimestamp.IsZero()) {
    metadata.creationTimestamp = meta::Time::Now(stdx::clock::RealClock());
  }
  if (metadata.uid.empty()) {
    metadata.uid = stdx::uuid::New().String();
  }
}

TakenMeta Resources::TakeMeta(meta::TypeMeta& type, meta::ObjectMeta& metadata, std::string_view kind) {
  TakenMeta taken{.resourceVersion = std::move(metadata.resourceVersion), .selfLink = std::move(metadata.selfLink)};
  // A moved-from string has an unspecified value, so both fields are cleared explicitly before the
  // object is copied into the pair.
  metadata.resourceVersion.clear();
  metadata.selfLink.clear();
  type.apiVersion = std::string(api::constants::kGroupVersion);
  type.kind = std::string(kind);
  return taken;
}

// The revision comes from taken because TakeMeta has already emptied the one in metadata. For a
// create it is empty, as CheckCreate refuses anything else.
model::KVPair Resources::PairOf(const meta::ObjectMeta& metadata, std::string_view kind, const TakenMeta& taken,
                                const options::SetOptions& opts) {
  return model::KVPair{.key = KeyOf(kind, metadata.namespaceName, metadata.name),
                       .revision = taken.resourceVersion,
                       .ttl = opts.ttl};
}

meta::TypeMeta Resources::ListTypeMeta(std::string_view listKind) {
  return meta::TypeMeta{.kind = std::string(listKind), .apiVersion = std::string(api::constants::kGroupVersion)};
}

void Resources::WrongType(const model::KVPair& pair, std::string_view expected) {
  std::string held(pair.value.TypeName());
  log::Panicf("Backend returned %s for %s, expected *%s", held.empty() ? "no value" : held, pair.key.String(),
              expected);
  // Panicf throws; should it ever return, nothing may go on with a missing value.
  std::abort();
}

// Gives a pair alone, an error alone, or an error with the pair it carried. Write restores the
// caller's revision and self link only in the error-alone case, so dropping a carried pair here
// would change what the caller's object holds afterwards.
Resources::WriteAnswer Resources::AnswerOf(Result<model::KVPair> result) {
  if (result) {
    return {std::move(*result), std::nullopt};
  }
  WriteAnswer answer{.error = result.error()};
  if (const model::KVPair* pair = backend_api::PairOf(*answer.error)) {
    answer.pair = *pair;
  }
  return answer;
}

Resources::WriteAnswer Resources::WriteCore(Op op, const Context& ctx, model::KVPair& kv) const {
  Result<model::KVPair> written = [&] {
    switch (op) {
      case Op::kCreate:
        return backend_->Create(ctx, kv);
      case Op::kUpdate:
        return backend_->Update(ctx, kv);
      case Op::kUpdateStatus:
        // Status support is discovered at run time from the backend's type. A backend without it
        // gets a plain update, which writes the whole object and not just its status.
        if (auto* status = dynamic_cast<backend_api::StatusClient*>(backend_.get())) {
          return status->UpdateStatus(ctx, kv);
        }
        return backend_->Update(ctx, kv);
    }
    return backend_->Update(ctx, kv);
  }();
  return AnswerOf(std::move(written));
}

Resources::WriteAnswer Resources::DeleteCore(const Context& ctx, const options::DeleteOptions& opts,
                                             std::string_view kind, std::string_view namespaceName,
                                             std::string_view name) const {
  if (auto err = CheckNamespace(kind, namespaceName)) {
    return {std::nullopt, std::move(*err)};
  }
  // The caller's revision and UID travel in the pair as preconditions for the backend; for example
  // revision "5" and UID "u-9" are handed over as they are. The name is not checked here.
  model::KVPair kv{.key = KeyOf(kind, namespaceName, name), .revision = opts.resourceVersion, .uid = opts.uid};
  return AnswerOf(backend_->DeleteKVP(ctx, kv));
}

Result<model::KVPair> Resources::GetCore(const Context& ctx, const options::GetOptions& opts, std::string_view kind,
                                         std::string_view namespaceName, std::string_view name) const {
  if (auto err = CheckNamespace(kind, namespaceName)) {
    return std::move(*err);
  }
  return backend_->Get(ctx, KeyOf(kind, namespaceName, name), opts.resourceVersion);
}

// Unlike Get and Delete, a list has no namespace check: with an empty namespace, network sets in
// ns1 and ns2 both come back.
Result<model::KVPairList> Resources::ListCore(const Context& ctx, const options::ListOptions& opts,
                                              std::string_view kind) const {
  model::ResourceListOptions list{.name = opts.name, .namespaceName = opts.namespaceName, .kind = std::string(kind),
                                  .prefix = opts.prefix};
  return backend_->List(ctx, list, opts.resourceVersion);
}

Result<watch::InterfacePtr> Resources::WatchCore(const Context& ctx, const options::ListOptions& opts,
                                                 std::string_view kind, WatcherConverter converter,
                                                 PairDecoder decode) const {
  // A watch follows one exact name: the prefix flag is not passed on.
  model::ResourceListOptions list{.name = opts.name, .namespaceName = opts.namespaceName, .kind = std::string(kind)};
  // A child context lets Stop end this watch without touching the caller's context, while
  // cancelling the caller's context still ends the watch.
  auto [watchCtx, cancel] = stdx::context::WithCancel(ctx);
  auto started = backend_->Watch(watchCtx, list, {.revision = opts.resourceVersion, .allowWatchBookmarks = false});
  if (!started) {
    // No Watcher exists yet to cancel the child context, so the failure path has to do it.
    cancel();
    return started.error();
  }
  auto watcher = std::make_unique<Watcher>(std::move(*started), watchCtx, cancel, std::move(converter),
                                           std::move(decode));
  // Started once the watcher is at its final heap address, since the thread keeps a raw this. From
  // here on, destroying the returned handle stops and joins the thread.
  watcher->Start();
  return watch::InterfacePtr(std::move(watcher));
}

}  // namespace nerova::clientv3

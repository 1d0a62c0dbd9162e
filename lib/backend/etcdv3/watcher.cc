// lib/backend/etcdv3/watcher.cc: one task per watch turns an etcd watch stream into backend
// watch events.
//
// The task lists first when it has no start revision and sends every listed pair as "ADDED"
// (the default-allow profile left out), then watches from the revision after its start with
// previous entries, turning each etcd event into one backend event:
//   delete                  "DELETED", oldPair the entry before it at the deletion's revision
//                           (a missing one: "ERROR" carrying MissingEntryError())
//   put of a new entry      "ADDED", newPair
//   any other put           "MODIFIED", newPair and oldPair (none when the cluster did not
//                           report the entry before it)
// An entry whose key the list options do not parse gives nothing; one whose value does not
// decode gives one "ERROR" event; the watch goes on after both. The first error of the list
// or of the stream ends the watch with one "ERROR" event, except the watch context's own
// cancellation, which ends it quietly (an error that merely wraps it, as a list cut short
// gives, still counts as a failure). The task alone sends on the queue and finally closes it.

#include "lib/backend/etcdv3/watcher_internal.h"

#include "lib/backend/etcdv3/client.h"
#include "lib/backend/etcdv3/mapping_internal.h"
#include "lib/std/chans/channel.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/log/log.h"

#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::backend::etcdv3::internal {
namespace {

namespace etcd = platform::etcd;
namespace log = platform::log;

// What the watch task and its handle share.
struct State {
  State(api::Client& backendClient, etcd::Client& etcdClient, model::ListInterface options)
      : backend(backendClient), etcd(etcdClient), list(std::move(options)) {}

  api::Client& backend;
  etcd::Client& etcd;
  model::ListInterface list;
  int64_t initialRev = 0;
  Context context = Context::Background();
  CancelFunc cancel;
  Channel<api::WatchEvent> resultChan = Channel<api::WatchEvent>::Make(kWatchQueueSize);
  std::atomic<uint32_t> terminated{0};
};

// The watch context's own ending, as opposed to a failure that happened to follow it.
bool IsOwnCancellation(const State& state, const Error& err) {
  std::optional<Error> own = state.context.Err();
  return own && err.SameAs(*own);
}

// Waits for room in the queue or the end of the watch context; false when the event was not
// queued.
bool SendEvent(State& state, api::WatchEvent event) {
  if (state.resultChan.Len() >= kWatchQueueSize) {
    log::Warnf("Watch events backing up: %d events", kWatchQueueSize);
  }
  return state.resultChan.Send(std::move(event), state.context);
}

bool SendError(State& state, Error err) {
  return SendEvent(state, api::WatchEvent{.type = std::string(api::kWatchError), .error = std::move(err)});
}

// The backend event of one etcd event, nothing (entry filtered), or the error to report.
struct Converted {
  std::optional<api::WatchEvent> event{};
  std::optional<Error> error{};
};

Converted ConvertWatchEvent(const etcd::Event& event, const model::ListInterface& list) {
  const bool debug = log::IsLevelEnabled(log::Level::kDebug);
  if (debug) {
    log::WithField("etcdv3-etcdKey", event.kv.key).Debug("Processing etcdv3 event");
  }
  std::string_view type = api::kWatchModified;
  if (event.type == etcd::Event::Type::kDelete) {
    type = api::kWatchDeleted;
  } else if (event.kv.createRevision == event.kv.modRevision) {
    type = api::kWatchAdded;
  }
  std::optional<model::Key> key = list.KeyFromDefaultPath(event.kv.key);
  if (!key) {
    if (debug) {
      log::WithField("key", event.kv.key).Debug("key filtered");
    }
    return {};
  }
  if (debug) {
    log::WithField("model-etcdKey", KeyField{*key}).Debug("Key is valid and converted to model-etcdKey");
  }
  api::WatchEvent out{.type = std::string(type)};
  if (type != api::kWatchDeleted) {
    auto pair = EtcdToKVPair(*key, &event.kv);
    if (!pair) {
      return {.error = std::move(pair).error()};
    }
    out.newPair = std::move(*pair);
  }
  if (type != api::kWatchAdded) {
    auto pair = EtcdToKVPair(*key, event.prevKv ? &*event.prevKv : nullptr);
    if (pair) {
      out.oldPair = std::move(*pair);
      if (type == api::kWatchDeleted) {
        // The event's revision, not the entry's last write: a watch resumed from it must not
        // replay the changes between the two.
        out.oldPair->revision = std::to_string(event.kv.modRevision);
      }
    } else if (type == api::kWatchDeleted || !pair.error().SameAs(MissingEntryError())) {
      return {.error = std::move(pair).error()};
    }
  }
  return {.event = std::move(out)};
}

// The initial list: its pairs (the default-allow profile left out) and its revision.
Result<std::vector<std::shared_ptr<model::KVPair>>> ListCurrent(State& state, const ListRange& range) {
  log::Info("Performing initial list with no revision");
  NEROVA_TRY(model::KVPairList listed, state.backend.List(state.context, state.list, ""));
  auto revision = stdx::gofmt::ParseInt(listed.revision, 10, 64);
  if (!revision) {
    log::WithError(revision.error()).Error("List returned revision that could not be parsed");
    return std::move(revision).error();
  }
  state.initialRev = *revision;
  if (!listed.kvPairs.empty() && CoversDefaultAllowProfile(range.key)) {
    log::Debug("Filtering the default-allow profile out of the kvps list");
    std::erase_if(listed.kvPairs,
                  [](const std::shared_ptr<model::KVPair>& kv) { return kv->key == DefaultAllowProfileKey(); });
  }
  return std::move(listed.kvPairs);
}

void WatchLoop(State& state) {
  const log::Entry listCxt = log::WithField("list", log::Stringer{state.list.String()});
  const ListRange range = CalculateListKeyAndOptions(listCxt, state.list);
  listCxt.Debug("Starting watcher.watchLoop");
  if (state.initialRev == 0) {
    auto current = ListCurrent(state, range);
    if (!current) {
      log::Errorf("failed to list current with latest state: %v", current.error());
      if (!IsOwnCancellation(state, current.error())) {
        SendError(state, std::move(current).error());
      }
      return;
    }
    log::WithField("NumEntries", current->size()).Debug("Sending create events for each existing entry");
    for (std::shared_ptr<model::KVPair>& kv : *current) {
      if (!SendEvent(state, api::WatchEvent{.type = std::string(api::kWatchAdded), .newPair = std::move(*kv)})) {
        return;
      }
    }
  }
  if (state.initialRev == std::numeric_limits<int64_t>::max()) {
    SendError(state, Error::New("no change can follow the largest revision"));
    return;
  }
  const log::Entry watchCxt = log::WithFields({{"etcdv3-etcdKey", range.key}, {"rev", state.initialRev}});
  watchCxt.Debug("Starting etcdv3 watch");
  auto stream = state.etcd.Watch(state.context, etcd::WatchRequest{.key = range.key,
                                                                   .prefix = range.prefix,
                                                                   .startRevision = state.initialRev + 1,
                                                                   .prevKv = true});
  if (!stream) {
    watchCxt.WithError(stream.error()).Warn("Watch channel error");
    if (!IsOwnCancellation(state, stream.error())) {
      SendError(state, std::move(stream).error());
    }
    return;
  }
  while (std::optional<etcd::WatchResponse> response = (*stream)->Next()) {
    if (response->error) {
      watchCxt.WithError(*response->error).Warn("Watch channel error");
      if (!IsOwnCancellation(state, *response->error)) {
        SendError(state, std::move(*response->error));
      }
      return;
    }
    for (const etcd::Event& event : response->events) {
      Converted converted = ConvertWatchEvent(event, state.list);
      if (converted.event) {
        if (!SendEvent(state, std::move(*converted.event))) {
          return;
        }
      } else if (converted.error && !IsOwnCancellation(state, *converted.error)) {
        if (!SendError(state, std::move(*converted.error))) {
          return;
        }
      }
    }
  }
  watchCxt.Warn("etcdv3 watch channel closed");
}

void Run(State& state) {
  WatchLoop(state);
  log::Debug("Terminating etcdv3 watcher");
  state.cancel();
  state.resultChan.Close();
  state.terminated.fetch_add(1);
}

class Watcher final : public api::WatchInterface {
 public:
  explicit Watcher(std::shared_ptr<State> state)
      : state_(state), task_([state = std::move(state)] { Run(*state); }) {}
  ~Watcher() override {
    state_->cancel();
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // api::WatchInterface
  bool HasTerminated() const override { return state_->terminated.load() != 0; }
  Channel<api::WatchEvent> ResultChan() const override { return state_->resultChan; }
  void Stop() override { state_->cancel(); }

 private:
  std::shared_ptr<State> state_;
  std::jthread task_;
};

}  // namespace

api::WatchPtr StartWatcher(const Context& ctx, api::Client& backend, etcd::Client& etcd, model::ListInterface list,
                           int64_t initialRev) {
  auto state = std::make_shared<State>(backend, etcd, std::move(list));
  auto [context, cancel] = stdx::context::WithCancel(ctx);
  state->initialRev = initialRev;
  state->context = std::move(context);
  state->cancel = std::move(cancel);
  return std::make_unique<Watcher>(std::move(state));
}

}  // namespace nerova::backend::etcdv3::internal

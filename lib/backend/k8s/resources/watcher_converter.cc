/*
 * Runs one thread per watch that takes Kubernetes events, converts each into zero or more backend
 * events and puts them on a bounded queue for the consumer. The handle given to the caller and the
 * thread share one State, which is filled in completely before the thread starts. Both waits of
 * the thread, for input and for room in the queue, watch the same context, so cancelling it is
 * enough to end either one.
 */
#include "lib/backend/k8s/resources/watcher_converter.h"

#include "lib/std/chans/channel.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace log = platform::log;
using stdx::chans::Status;

// What the converter's task and its handle share.
struct State {
  explicit State(log::Entry entry) : logCxt(std::move(entry)) {}

  log::Entry logCxt;
  internal::RawConversion converter;
  client::WatchPtr k8sWatch;
  Context context = Context::Background();
  CancelFunc cancel;
  Channel<api::WatchEvent> resultChan = Channel<api::WatchEvent>::Make(kWatchEventQueueSize);
  // Raised once by the task after the result queue is closed; atomic because HasTerminated reads
  // it from other threads.
  std::atomic<uint32_t> terminated{0};

  // Safe to repeat, from any thread.
  void Stop() const {
    // The cancel frees a task that waits for room in a full queue, which stopping the Kubernetes
    // watch alone would not do.
    cancel();
    k8sWatch->Stop();
  }
};

api::WatchEvent ErrorEvent(Error err) { return {.type = std::string(api::kWatchError), .error = std::move(err)}; }

// The backend events of one Kubernetes event.
std::vector<api::WatchEvent> Convert(const State& state, const client::WatchEvent& event) {
  std::vector<api::WatchEvent> events;
  const bool added = event.type == api::kWatchAdded;
  const bool modified = event.type == api::kWatchModified;
  const bool deleted = event.type == api::kWatchDeleted;
  if (added || modified || deleted) {
    auto pairs = state.converter(event.object);
    if (!pairs) {
      state.logCxt.WithError(pairs.error()).Warn("Error converting Kubernetes resource to Nerova resource");
      // The error is moved out here, so the log line above has to come first.
      events.push_back(ErrorEvent(std::move(pairs).error()));
      return events;
    }
    events.reserve(pairs->size());
    for (model::KVPair& pair : *pairs) {
      // The type is copied, not moved, since one event may give several pairs and each needs it.
      api::WatchEvent out{.type = event.type};
      (deleted ? out.oldPair : out.newPair) = std::move(pair);
      events.push_back(std::move(out));
    }
  } else if (event.type == api::kWatchBookmark) {
    // Only the identity is read, so a bookmark does not go through the converter and cannot fail
    // as a T.
    auto identity = IdentityOfJson(event.object);
    if (!identity) {
      events.push_back(ErrorEvent(Error::Wrap(std::move(identity).error(), "reading a bookmark")));
    } else if (identity->resourceVersion.empty()) {
      // Resuming from no revision would watch from now and miss the changes in between.
      state.logCxt.Debug("Bookmark without a resource version ignored");
    } else {
      events.push_back({.type = std::string(api::kWatchBookmark),
                        .newPair = model::KVPair{.revision = std::move(identity->resourceVersion)}});
    }
  } else if (event.type == api::kWatchError) {
    // An error event may come without an error, and a consumer still gets one to look at.
    events.push_back(ErrorEvent(event.error ? *event.error : Error::New("watch error event without a status")));
  } else {
    events.push_back(ErrorEvent(Error::New("unhandled Kubernetes watcher event type: " + event.type)));
  }
  return events;
}

// The debug line of an event that gave nothing to send: its type and the object's identity.
void LogNoOp(const State& state, const client::WatchEvent& event) {
  // Checked first because finding the identity means parsing the object, which would be wasted on
  // each no-op event when debug lines are off.
  if (!state.logCxt.GetLogger().IsLevelEnabled(log::Level::kDebug)) {
    return;
  }
  auto identity = IdentityOfJson(event.object);
  const std::string object = identity ? identity->String() : "<unreadable>";
  state.logCxt.WithField("event", log::Stringer{fmt::format("{{Type:{} Object:{}}}", event.type, object)})
      .Debug("Event converted to a no-op");
}

void Run(State& state) {
  state.logCxt.Debug("Kubernetes watcher/converter started");
  const Channel<client::WatchEvent> input = state.k8sWatch->ResultChan();
  for (bool running = true; running;) {
    auto received = input.RecvWithStatus(state.context);
    if (received.status == Status::kCanceled) {
      state.logCxt.Debug("Process watcher done event in kdd client");
      break;
    }
    if (received.status != Status::kOk) {
      state.logCxt.Debug("Watcher channel closed by remote");
      break;
    }
    // Receiving gave kOk, so the value is present. A conversion error comes back as an event, so
    // it does not end the loop.
    std::vector<api::WatchEvent> events = Convert(state, *received.value);
    if (events.empty()) {
      LogNoOp(state, *received.value);
      continue;
    }
    for (api::WatchEvent& event : events) {
      state.logCxt.Debugf("Sending event: %s", event);
      // The event is moved away here, so it is logged before. This blocks while the queue is full;
      // on cancellation this event and the rest of its batch are dropped.
      if (state.resultChan.SendWithStatus(std::move(event), state.context) != Status::kOk) {
        state.logCxt.Debug("Process watcher done event during watch event in kdd client");
        running = false;
        break;
      }
      state.logCxt.Debug("Kubernetes event converted and sent to backend watcher");
    }
  }
  state.logCxt.Debug("Kubernetes watcher/converter stopped, closing result channel");
  // Needed here too, because when the server closes the stream nobody else may have called it.
  state.Stop();
  state.resultChan.Close();
  state.terminated.fetch_add(1);
}

class K8sWatcherConverter final : public api::WatchInterface {
 public:
  // The member takes a copy and the thread takes the parameter itself, so each owns the State.
  // This relies on state_ being declared before task_: in the other order the member would copy a
  // pointer already moved away.
  explicit K8sWatcherConverter(std::shared_ptr<State> state)
      : state_(state), task_([state = std::move(state)] { Run(*state); }) {}
  // Run takes no stop token, so Stop has to come before the join or it could wait forever. If the
  // handle is dropped on the task's own thread, for example from within a conversion, a join would
  // wait for itself; the thread is detached instead and its own pointer keeps the State alive.
  ~K8sWatcherConverter() override {
    state_->Stop();
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
  K8sWatcherConverter(const K8sWatcherConverter&) = delete;
  K8sWatcherConverter& operator=(const K8sWatcherConverter&) = delete;

  // api::WatchInterface
  bool HasTerminated() const override { return state_->terminated.load() != 0; }
  Channel<api::WatchEvent> ResultChan() const override { return state_->resultChan; }
  void Stop() override { state_->Stop(); }

 private:
  std::shared_ptr<State> state_;
  std::jthread task_;
};

}  // namespace

namespace internal {

api::WatchPtr StartWatcherConverter(const Context& ctx, std::string name, RawConversion convert,
                                    client::WatchPtr watch) {
  // A child context, so Stop ends this watch and leaves the caller's context and its other users
  // running.
  auto [context, cancel] = stdx::context::WithCancel(ctx);
  auto state = std::make_shared<State>(log::WithField("resource", std::move(name)));
  state->converter = std::move(convert);
  state->k8sWatch = std::move(watch);
  state->context = std::move(context);
  state->cancel = std::move(cancel);
  return std::make_unique<K8sWatcherConverter>(std::move(state));
}

Error UnexpectedObjectType(std::string_view object, std::optional<Error> cause) {
  auto identity = IdentityOfJson(object);
  // An object that cannot be read and one with an empty kind both give "<unknown>".
  const std::string kind = identity && !identity->kind.empty() ? identity->kind : "<unknown>";
  std::string message = "unexpected object type " + kind;
  if (cause) {
    return Error::WithCause(std::move(message), std::move(*cause));
  }
  return Error::New(std::move(message));
}

}  // namespace internal
}  // namespace nerova::backend::k8s::resources

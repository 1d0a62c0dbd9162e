/*
 * Merges two profile watches into one stream on a thread of its own. NewProfileWatcher hands both
 * sides to a ProfileWatcher, whose task loops in ProcessProfileEvents: select an event, let
 * Account bring the revisions up to date, send it to resultChan_. Other threads influence the task
 * through the context and the sides' queues, and learn of its end from the closed result queue and
 * terminated_. However the loop ends, the task leaves by the same steps, and their order matters
 * to consumers.
 */
#include "lib/backend/k8s/resources/profile_watcher.h"

#include "api/profile.h"
#include "lib/std/chans/channel.h"
#include "lib/std/chans/select.h"
#include "platform/log/log.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace nerova::backend::k8s::resources {
namespace {

namespace log = platform::log;
using stdx::chans::Status;

enum class Side { kNamespace, kServiceAccount };

// The part of a profile pair's revision that belongs to side: before the slash for a
// namespace, after it for a service account (the whole text when it has no slash).
std::string SidePart(std::string_view revision, Side side) {
  // Splits at the first slash: "12/" gives "12" for a namespace, and "/34" gives "34" for a
  // service account.
  const size_t slash = revision.find('/');
  if (slash == std::string_view::npos) {
    return std::string(revision);
  }
  return std::string(side == Side::kNamespace ? revision.substr(0, slash) : revision.substr(slash + 1));
}

class ProfileWatcher final : public api::WatchInterface {
 public:
  ProfileWatcher(const Context& ctx, conversion::ConverterPtr converter, api::WatchPtr nsWatch,
                 api::WatchPtr saWatch)
      : converter_(std::move(converter)), nsWatch_(std::move(nsWatch)), saWatch_(std::move(saWatch)) {
    // A child context lets Stop end this watch without ending the caller's, while the end of the
    // caller's context still reaches the task.
    auto [context, cancel] = stdx::context::WithCancel(ctx);
    context_ = std::move(context);
    cancel_ = std::move(cancel);
    // Started last, because the task reads context_ and its closing Stop calls cancel_, and both
    // get their values just above.
    task_ = std::jthread([this] { ProcessProfileEvents(); });
  }
  ~ProfileWatcher() override {
    // Must precede the join: cancelling frees a task that waits in Select or for room in the
    // queue, and the join would otherwise not return.
    Stop();
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else if (task_.joinable()) {
      task_.join();
    }
  }
  ProfileWatcher(const ProfileWatcher&) = delete;
  ProfileWatcher& operator=(const ProfileWatcher&) = delete;

  // api::WatchInterface
  bool HasTerminated() const override {
    // The task raises the count as its last step, so true also means that the result queue is
    // already closed.
    return terminated_.load() != 0 && nsWatch_->HasTerminated() && saWatch_->HasTerminated();
  }
  Channel<api::WatchEvent> ResultChan() const override { return resultChan_; }
  // Called by consumers, by the destructor and by the task itself, so the sides must accept being
  // stopped more than once. It does not wait for the task, which closes the result queue a little
  // later.
  void Stop() override {
    cancel_();
    nsWatch_->Stop();
    saWatch_->Stop();
  }

 private:
  void ProcessProfileEvents() {
    log::Debug("Watcher process started for profile.");
    const Channel<api::WatchEvent> saEvents = saWatch_->ResultChan();
    const Channel<api::WatchEvent> nsEvents = nsWatch_->ResultChan();
    for (;;) {
      // Select leaves its outcome in these three: done means the context ended, an empty event
      // means the queue of side closed, and otherwise event came from side.
      bool done = false;
      std::optional<api::WatchEvent> event;
      Side side = Side::kNamespace;
      stdx::chans::Select()
          .Done(context_, [&] { done = true; })
          .Recv(saEvents,
                [&](std::optional<api::WatchEvent> got) {
                  side = Side::kServiceAccount;
                  event = std::move(got);
                })
          .Recv(nsEvents,
                [&](std::optional<api::WatchEvent> got) {
                  side = Side::kNamespace;
                  event = std::move(got);
                })
          .Wait();
      if (done) {
        log::Debug("Process watcher done event in kdd client");
        break;
      }
      if (!event) {
        log::Debug(side == Side::kServiceAccount ? "Profile, serviceaccount watch channel closed by remote."
                                                  : "Profile, namespace watch channel closed by remote.");
        break;
      }
      log::Debug(side == Side::kServiceAccount ? "Processing ServiceAccount event" : "Processing Namespace event");
      // Comes before the send, which moves the event into the queue and out of the task's reach.
      Account(side, *event);
      // Read now because the send below moves the event, and its type text with it.
      const bool isError = event->type == api::kWatchError;
      // Waits for room or for the end of the context; in the second case the event in hand is
      // dropped.
      if (resultChan_.SendWithStatus(std::move(*event), context_) != Status::kOk) {
        log::Debug("Process watcher done event during watch event in kdd client");
        break;
      }
      if (isError) {
        log::Debug("Kubernetes event converted to backend watcher error event");
      }
    }
    log::Debug("Profile watcher process terminated");
    // When one side has closed, this is what ends the other. It comes before Close so that a
    // consumer who sees the queue end finds both sides already told to stop.
    Stop();
    resultChan_.Close();
    terminated_.fetch_add(1);
  }

  // The revision bookkeeping of one event of side.
  void Account(Side side, api::WatchEvent& event) {
    // A reference, so assigning latest updates nsRev_ or saRev_ in place for the joins that
    // follow.
    std::string& latest = side == Side::kNamespace ? nsRev_ : saRev_;
    if (event.type == api::kWatchBookmark) {
      if (event.newPair) {
        // Stored whole, since a side's bookmark has no slash to split at, and stored before the
        // join, which would otherwise carry the side's previous revision.
        latest = event.newPair->revision;
        event.newPair->revision = converter_->JoinProfileRevisions(nsRev_, saRev_);
      }
      return;
    }
    if (event.type == api::kWatchError) {
      return;
    }
    // A deletion has its object in oldPair; the other types have theirs in newPair.
    std::optional<model::KVPair>& pair = event.type == api::kWatchDeleted ? event.oldPair : event.newPair;
    // Such an event leaves both revisions as they were, and the caller still sends it on.
    if (!pair || !pair->value.HasValue()) {
      log::WithField("event", event.String()).Warning("Event without error or value");
      return;
    }
    // With nsRev_ at "7", an account pair at "/8" sets saRev_ to "8" and the profile's
    // resourceVersion to "7/8", while the pair stays at "/8".
    latest = SidePart(pair->revision, side);
    // The record in a value is shared and immutable, so the profile is copied, changed and put
    // back as a new value.
    if (const auto* profile = pair->value.Get<::nerova::api::Profile>()) {
      ::nerova::api::Profile changed = *profile;
      changed.metadata.resourceVersion = converter_->JoinProfileRevisions(nsRev_, saRev_);
      pair->value = model::Value::Make(std::move(changed));
    }
  }

  conversion::ConverterPtr converter_;
  api::WatchPtr nsWatch_;
  api::WatchPtr saWatch_;
  Context context_ = Context::Background();
  CancelFunc cancel_;
  Channel<api::WatchEvent> resultChan_ = Channel<api::WatchEvent>::Make(100);
  std::atomic<uint32_t> terminated_{0};
  // The latest revision of each side; touched only by the task.
  std::string nsRev_;
  std::string saRev_;
  std::jthread task_;  // last: starts after every other member is ready, joins before they go
};

}  // namespace

// Neither watch may be null: the task asks both for their queues as soon as it starts.
api::WatchPtr NewProfileWatcher(const Context& ctx, conversion::ConverterPtr converter, api::WatchPtr nsWatch,
                                api::WatchPtr saWatch) {
  return std::make_unique<ProfileWatcher>(ctx, std::move(converter), std::move(nsWatch), std::move(saWatch));
}

}  // namespace nerova::backend::k8s::resources

/*
 * Keeps the status of the NerovaNodeStatus resources that name this node filled with what the BIRD
 * populators report. Syncer callbacks pass updates through a channel to Run, which gathers them by
 * name, waits for the first in-sync status, and then starts, feeds or stops one Reporter per
 * resource. A Reporter owns a thread that wakes on a tick, a queued resource or a stop request,
 * fills a copy of its resource and writes it back if the status changed. The main loop's maps have
 * no lock, so Run must have returned before its object is destroyed. Show prints from the same
 * kind of registry without the datastore.
 */
#include "node/pkg/status/status.h"

#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/nodestatussyncer/nodestatussyncer.h"
#include "lib/errors/errors.h"
#include "lib/std/chans/select.h"
#include "node/pkg/nerovaclient/nerovaclient.h"
#include "node/pkg/state/state.h"
#include "pkg/buildinfo/buildinfo.h"
#include "platform/k8s/meta/time.h"
#include "platform/log/log.h"
#include "vunda/pkg/syncclientutils/syncclientutils.h"

#include <iostream>
#include <mutex>
#include <thread>

namespace nerova::node::status {
namespace {

namespace log = platform::log;
using stdx::gofmt::Sprintf;

// The largest uint32_t, held until a resource's own period is taken over. As a ticker length it is
// about 136 years, or 4.29e18 ns, which is below the 9.22e18 a signed 64-bit count can hold.
constexpr uint32_t kNoPeriod = 4294967295u;

stdx::clock::Duration Seconds(uint32_t s) { return std::chrono::seconds(s); }

}  // namespace

// One resource's reporter task.
class Reporter {
 public:
  // The ticker starts with the kNoPeriod length so that RunLoop has a tick channel to select on
  // even for a period of 0, where CheckAndUpdateTicker only stops it. The thread starts last
  // because RunLoop uses the ticker and the channels at once.
  Reporter(std::string name, std::string nodename, std::shared_ptr<clientv3::Interface> client,
           const bird::PopulatorRegistry& populators, const api::NerovaNodeStatus& resource, Timing timing)
      : name_(std::move(name)),
        nodename_(std::move(nodename)),
        client_(std::move(client)),
        ch_(stdx::chans::Channel<api::NerovaNodeStatus>::Make(10)),
        status_(std::make_shared<const api::NerovaNodeStatus>(resource)),
        populators_(populators),
        done_(stdx::chans::Channel<bool>::Make(0)),
        term_(stdx::chans::Channel<bool>::Make(0)),
        timing_(timing),
        logCtx_(log::WithField("object", name_)) {
    ticker_ = std::move(timing_.clock->NewTicker(Seconds(kNoPeriod)).value());
    CheckAndUpdateTicker(resource.spec.updatePeriodSeconds);
    thread_ = std::thread([this] { RunLoop(); });
  }

  // KillAndWait leaves the thread joined, so a reporter its owner has stopped is not signalled
  // again, which would block with no loop left to receive.
  ~Reporter() {
    if (thread_.joinable()) KillAndWait();
  }

  // Waits while ten requests are already queued, which holds up the main loop until this reporter
  // takes one.
  void RequestUpdate(const api::NerovaNodeStatus& resource) { ch_.Send(resource); }

  // Compares generations, not revisions, so the echo of the reporter's own status write counts as
  // known. With generation 1 held, an update of generation 1 gives true and one of generation 2
  // gives false.
  bool HasSameOrNewerSpec(const api::NerovaNodeStatus& resource) const {
    return Current()->metadata.generation >= resource.metadata.generation;
  }

  // May run once per reporter, since both hand-overs need a live RunLoop. done_ has no buffer, so
  // the send waits until a report in progress, with its retries, has finished. RunLoop then blocks
  // on term_ until it is received here, so the receive must come before the join.
  void KillAndWait() {
    done_.Send(true);
    term_.Recv();
    thread_.join();
    log::Debug("Node status reporter terminated.");
  }

 private:
  // Hands out a shared snapshot, so a reader keeps a valid resource after SetCurrent swaps in
  // another.
  std::shared_ptr<const api::NerovaNodeStatus> Current() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  void SetCurrent(api::NerovaNodeStatus resource) {
    auto next = std::make_shared<const api::NerovaNodeStatus>(std::move(resource));
    std::lock_guard lock(mu_);
    status_ = std::move(next);
  }

  // Needs no lock: the constructor calls it before the thread starts, and RunLoop after that. A
  // missing or unchanged period leaves the ticker alone, so repeated requests do not push the next
  // tick back. Going from 10 to 0 keeps the stopped ticker for the select; going from 0 to 10
  // replaces it.
  void CheckAndUpdateTicker(const std::optional<uint32_t>& period) {
    if (!period || *period == interval_) return;
    ticker_->Stop();
    interval_ = *period;
    if (*period > 0) {
      log::Info("Node status update interval updated");
      ticker_ = std::move(timing_.clock->NewTicker(Seconds(*period)).value());
    } else {
      log::Debug("Node status periodical update disabled");
    }
  }

  void RunLoop() {
    logCtx_.Debug("Start node status reporter");
    bool running = true;
    while (running) {
      // Built anew on each pass, so a ticker replaced while handling a request supplies the
      // channel for the next wait.
      stdx::chans::Select()
          .Recv(done_, [&](std::optional<bool>) { running = false; })
          .Recv(ticker_->C(), [&](std::optional<stdx::clock::MonoTime>) { ReportStatus(); })
          .Recv(ch_,
                [&](std::optional<api::NerovaNodeStatus> request) {
                  if (!request) return;
                  if (request->metadata.name != name_) {
                    logCtx_.Errorf("node status reporter receive request with different name (%s), ignore it",
                                   request->metadata.name);
                    return;
                  }
                  if (request->spec.node != nodename_) {
                    logCtx_.Infof("node status reporter receive request for another node (%s), ignore it",
                                  request->spec.node);
                    return;
                  }
                  // Copied out first, because the next line moves the request away.
                  auto period = request->spec.updatePeriodSeconds;
                  SetCurrent(std::move(*request));
                  // Comes before the report so that ReportStatus decides about retries with the
                  // new interval.
                  CheckAndUpdateTicker(period);
                  ReportStatus();
                })
          .Wait();
    }
    ticker_->Stop();
    term_.Send(true);
  }

  // A class without a populator is skipped with a warning, while a populator error ends the report
  // before any write, so a half-filled status is not stored. The held resource changes only after
  // a successful write, so the next tick starts again from the last known one.
  void ReportStatus() {
    auto current = Current();
    api::NerovaNodeStatus copy = *current;
    const std::vector<api::NodeStatusClassType> classes = copy.spec.classes.value_or(std::vector<std::string>{});
    for (const std::string family : {"4", "6"}) {
      for (const auto& cls : classes) {
        auto byFamily = populators_.find(family);
        const bird::Interface* populator = nullptr;
        if (byFamily != populators_.end()) {
          if (auto it = byFamily->second.find(cls); it != byFamily->second.end()) populator = it->second.get();
        }
        if (populator == nullptr) {
          logCtx_.Warnf("Wrong class (%s) requested for node status reporter", cls);
          continue;
        }
        if (auto filled = populator->Populate(copy); !filled) {
          logCtx_.WithField("error", filled.error()).Errorf("failed to populate status for ipv%s class %s", family, cls);
          return;
        }
      }
    }
    logCtx_.Debug("Status updated by populators");
    // lastUpdated still has its held value here. Setting it before this comparison would make each
    // report look changed and cause a write per tick.
    if (copy.status == current->status) return;
    // Retries send the same filled copy with a fresh lastUpdated; the populators do not run again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto [ctx, cancel] = timing_.clock->WithTimeout(Context::Background(), timing_.writeTimeout);
      copy.status.lastUpdated = platform::k8s::meta::Time::Now(*timing_.clock);
      auto written = client_->NerovaNodeStatus()->UpdateStatus(ctx, copy, options::SetOptions{});
      if (!written.error && written.object) {
        logCtx_.Debug("Latest status updated");
        // The written object carries the revision the next write must name; with the old one that
        // write would conflict.
        SetCurrent(std::move(*written.object));
        cancel();
        return;
      }
      const Error err = written.error.value_or(Error::New("no object written"));
      // This copy's revision is out of date, so repeating the write would not help. The latest
      // resource is queued to this same reporter instead, and RunLoop checks its name and node,
      // adopts it and reports on top of it.
      if (errors::As<errors::ErrorResourceUpdateConflict>(err)) {
        logCtx_.Warn("Node status resource update conflict, trying to catch-up with current resource");
        auto fetched = client_->NerovaNodeStatus()->Get(ctx, copy.metadata.name, options::GetOptions{});
        cancel();
        if (!fetched) {
          logCtx_.WithError(fetched.error()).Warn("Failed to catch-up with latest resource changes");
          return;
        }
        // This thread is the one that empties ch_, so a blocking send into a full queue would wait
        // for itself.
        if (!ch_.TrySend(std::move(*fetched))) logCtx_.Debug("Too much pending updates, skipping resource catch-up");
        return;
      }
      cancel();
      logCtx_.WithError(err).Warn("Failed to update node status resource; will retry");
      // A period of 30 s gets one attempt per report, a period of 31 s up to three.
      if (interval_ <= 30) return;
      if (attempt < 2 && timing_.retryPause > std::chrono::nanoseconds(0)) timing_.clock->After(timing_.retryPause).Recv();
    }
  }

  std::string name_;
  std::string nodename_;
  std::shared_ptr<clientv3::Interface> client_;
  stdx::chans::Channel<api::NerovaNodeStatus> ch_;
  mutable std::mutex mu_;  // guards status_, replaced by the reporter task, read by Run's
  std::shared_ptr<const api::NerovaNodeStatus> status_;
  uint32_t interval_ = kNoPeriod;
  stdx::clock::TickerPtr ticker_;
  // The copied registry shares its populators with the other reporters, so Populate can run on
  // several threads at once.
  bird::PopulatorRegistry populators_;
  stdx::chans::Channel<bool> done_;
  stdx::chans::Channel<bool> term_;
  Timing timing_;
  log::Entry logCtx_;
  std::thread thread_;
};

// syncerC_ holds one item, so a syncer waits while Run is busy. done_ holds one too, which keeps a
// Stop made before Run is waiting.
NodeStatusReporter::NodeStatusReporter(std::string nodename, std::shared_ptr<clientv3::Interface> client,
                                       bird::PopulatorRegistry populators, Timing timing)
    : nodename_(std::move(nodename)),
      client_(std::move(client)),
      syncerC_(stdx::chans::Channel<SyncerItem>::Make(1)),
      populators_(std::move(populators)),
      done_(stdx::chans::Channel<bool>::Make(1)),
      timing_(timing) {}

// Defined here because destroying reporter_ needs the full Reporter type, which the header only
// declares.
NodeStatusReporter::~NodeStatusReporter() { Cleanup(); }

void NodeStatusReporter::OnUpdates(std::vector<backend::api::Update>&& updates) {
  syncerC_.Send(SyncerItem(std::move(updates)));
}

void NodeStatusReporter::OnStatusUpdated(backend::api::SyncStatus status) {
  if (status == backend::api::SyncStatus::kInSync) syncerC_.Send(SyncerItem(status));
}

// Does not block: if a stop is already queued this one is dropped, and one is enough to end Run.
void NodeStatusReporter::Stop() { done_.TrySend(true); }

void NodeStatusReporter::Run() {
  while (true) {
    bool stopping = false;
    stdx::chans::Select()
        .Recv(done_, [&](std::optional<bool>) { stopping = true; })
        .Recv(syncerC_,
              [&](std::optional<SyncerItem> item) {
                if (!item) return;
                if (std::holds_alternative<backend::api::SyncStatus>(*item)) {
                  initialSyncCompleted_ = true;
                } else {
                  HandleUpdates(std::get<std::vector<backend::api::Update>>(*item));
                }
                // Until the first in-sync status, updates only gather; from then on each item is
                // acted on at once.
                if (initialSyncCompleted_) ProcessPendingUpdates();
              })
        .Wait();
    if (stopping) {
      Cleanup();
      // A syncer still delivering is refused from now on instead of waiting for good.
      syncerC_.Close();
      return;
    }
  }
}

// Reduces updates to one pending entry per name, the later replacing the earlier. An update
// skipped for its key, type or missing period leaves an earlier entry and a running reporter as
// they are.
void NodeStatusReporter::HandleUpdates(const std::vector<backend::api::Update>& updates) {
  for (const backend::api::Update& update : updates) {
    const auto* key = update.key.Get<backend::model::ResourceKey>();
    if (key == nullptr) {
      log::Warnf("Unexpected resource update: %s", update.key.String());
      continue;
    }
    if (!update.value) {
      pendingUpdates_[key->name] = std::nullopt;
      log::Infof("Deleted node status resource: %s", key->name);
      continue;
    }
    const auto* resource = update.value.Get<api::NerovaNodeStatus>();
    if (resource == nullptr) {
      log::Warnf("Unexpected resource update: %s", update.key.String());
      continue;
    }
    if (resource->spec.node != nodename_) {
      // No longer (or never) this node's: its reporter, if any, stops.
      pendingUpdates_[key->name] = std::nullopt;
      continue;
    }
    if (!resource->spec.updatePeriodSeconds) {
      log::Errorf("UpdatePeriodSeconds not set for node status resource: %s", key->name);
      continue;
    }
    log::Debugf("Updated node status resource: %s", key->name);
    api::NerovaNodeStatus pending = *resource;
    // The stored revision is the one a status write must name.
    if (pending.metadata.resourceVersion.empty()) pending.metadata.resourceVersion = update.revision;
    pendingUpdates_[key->name] = std::move(pending);
  }
}

// Each branch erases its entry or steps past it. name refers into the entry, so it must not be
// used after the erase.
void NodeStatusReporter::ProcessPendingUpdates() {
  for (auto it = pendingUpdates_.begin(); it != pendingUpdates_.end();) {
    const std::string& name = it->first;
    auto found = reporter_.find(name);
    if (!it->second) {
      if (found != reporter_.end()) {
        found->second->KillAndWait();
        reporter_.erase(found);
        reporterCount_ = reporter_.size();
      }
      it = pendingUpdates_.erase(it);
      continue;
    }
    if (found == reporter_.end()) {
      auto created = std::make_unique<Reporter>(name, nodename_, client_, populators_, *it->second, timing_);
      // The constructor only stores the resource; this request brings the first report without
      // waiting a period.
      created->RequestUpdate(*it->second);
      reporter_.emplace(name, std::move(created));
      reporterCount_ = reporter_.size();
      it = pendingUpdates_.erase(it);
      continue;
    }
    if (found->second->HasSameOrNewerSpec(*it->second)) {
      log::Debugf("Anticipated resource update: %s. Do nothing.", name);
      // The entry stays in the map and is compared again after later items, unless an update of
      // the same name replaces it.
      ++it;
      continue;
    }
    found->second->RequestUpdate(*it->second);
    it = pendingUpdates_.erase(it);
  }
}

// Stops the reporters one by one, so it can take as long as their unfinished reports together. A
// second call finds an empty map.
void NodeStatusReporter::Cleanup() {
  for (auto& [name, r] : reporter_) r->KillAndWait();
  reporter_.clear();
  reporterCount_ = 0;
}

Result<void> RunWithContext(const Context& ctx) {
  state::ConfigureLogging();
  const std::string nodename = platform::os::ProcessEnv().Get("NODENAME");
  if (nodename.empty()) return Error::New("NODENAME environment is not set");
  nerovaclient::Client created = nerovaclient::CreateClient();
  std::shared_ptr<clientv3::Interface> client = std::move(created.client);
  auto reporter = std::make_shared<NodeStatusReporter>(nodename, client, bird::NewPopulatorRegistry());
  auto vunda = vunda::syncclientutils::ReadVundaConfig({"TOVAK_", "NEROVA_"});
  std::unique_ptr<backend::api::Syncer> syncer;
  if (vunda::syncclientutils::MustStartSyncerClientIfVundaConfigured(
          vunda, "node-status", std::string(pkg::buildinfo::Version()), nodename,
          Sprintf("node-status %s", pkg::buildinfo::Version()), *reporter)) {
    log::Debug("Using vunda syncclient");
  } else {
    log::Debug("Using local syncer");
    auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(client.get());
    if (accessor == nullptr) log::Fatal("The resource client gives no access to its backend client");
    syncer = backend::syncersv1::nodestatussyncer::New(accessor->Backend(), reporter);
    syncer->Start();
  }
  // Stop leaves its token in done_, so a context that ends before Run starts waiting still ends
  // it.
  auto registration = ctx.OnDone([reporter] { reporter->Stop(); });
  reporter->Run();
  // The syncer is left running: the process ends next.
  syncer.release();
  return Ok();
}

// A family or class absent from the registry makes at throw, whereas ReportStatus skips it with a
// warning.
void Show(std::ostream& out, const bird::PopulatorRegistry& populators) {
  for (const std::string family : {"4", "6"}) {
    for (std::string_view cls : api::kNodeStatusClassTypes) {
      populators.at(family).at(std::string(cls))->Show(out);
    }
    out << "\n\n";
  }
}

void Show() {
  Show(std::cout, bird::NewPopulatorRegistry());
  std::cout.flush();
}

}  // namespace nerova::node::status

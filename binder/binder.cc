/*
 * Watches a credentials directory and keeps one listening socket and one server for each workload
 * whose JSON file is there. A watcher thread runs Poll, which compares each listing with the UIDs
 * it already knows and sends additions and removals over a channel. SearchAndBind receives them on
 * its caller's thread and is the one place where they change the store, while accepted connections
 * look up their server in that store under its lock. A server that is replaced or removed waits in
 * a retired list until its calls have ended. On a stop request the watcher is joined first, then
 * the listeners are closed, and only then is the requester told.
 */
#include "binder/binder.h"

#include "lib/std/chans/select.h"
#include "lib/std/errors/panic.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::binder {

// Keeps the address, not a copy, so impl must outlive its use through this server. A later
// registration replaces the earlier one.
void GrpcServer::RegisterPolicySync(tovak::proto::PolicySyncServer& impl) {
  std::lock_guard lock(mu_);
  policySync_ = &impl;
}

tovak::proto::PolicySyncServer* GrpcServer::PolicySync() const {
  // The lock covers reading the pointer only; calls on the returned object run outside it.
  std::lock_guard lock(mu_);
  return policySync_;
}

namespace {

namespace fs = std::filesystem;
using stdx::clock::Duration;

// The longest wait between two listings while the directory cannot be read.
constexpr std::chrono::milliseconds kMaxBackOff{3200};

// A line as Go's standard logger writes it: "2006/01/02 15:04:05 message".
void PrintToStandardError(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct instead of a shared static one, so threads printing
  // at the same time do not overwrite each other's time.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::cerr << stamp << ' ' << line << '\n' << std::flush;
}

enum class Operation { kAdd = 0, kRemove = 1 };

struct WorkloadEvent {
  Operation op = Operation::kAdd;
  std::string uid;
};

// Copies share the listener and server, so a copy taken from the store remains usable after the
// entry is deleted.
struct Workload {
  std::string uid;
  std::shared_ptr<WorkloadSocket> listener;
  Credentials creds;
  std::shared_ptr<WorkloadServer> server;
};

// The stored workloads; the handshake of every accepted connection reads them.
class WorkloadStore {
 public:
  // Returns copies so that callers can close listeners without holding the store's lock.
  std::vector<Workload> GetAll() const {
    std::shared_lock lock(mu_);
    std::vector<Workload> out;
    for (const auto& [uid, w] : creds_) {
      out.push_back(w);
    }
    return out;
  }
  std::optional<Workload> Get(const std::string& uid) const {
    std::shared_lock lock(mu_);
    auto it = creds_.find(uid);
    return it == creds_.end() ? std::nullopt : std::optional<Workload>(it->second);
  }
  // The server of uid's workload while the workload is stored with that very listener.
  std::shared_ptr<WorkloadServer> ServerFor(const std::string& uid, const WorkloadSocket* listener) const {
    std::shared_lock lock(mu_);
    auto it = creds_.find(uid);
    // The listener is compared by address and never dereferenced. If a UID is removed and added
    // again, connections from the old socket no longer match and get null. The returned pointer
    // keeps the server alive while the caller uses it.
    return it != creds_.end() && it->second.listener.get() == listener ? it->second.server : nullptr;
  }
  void Store(Workload w) {
    std::unique_lock lock(mu_);
    // Overwriting drops the store's hold on the earlier listener and server, so AddListener closes
    // the one and retires the other first.
    creds_.insert_or_assign(w.uid, std::move(w));
  }
  void Delete(const std::string& uid) {
    std::unique_lock lock(mu_);
    creds_.erase(uid);
  }
  void Clear() {
    std::unique_lock lock(mu_);
    creds_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  absl::flat_hash_map<std::string, Workload> creds_;
};

// Whether uid names one plain entry: not empty, ".", ".." and holds no separator.
bool PlainUID(const std::string& uid) {
  // The UID comes from a file name with its suffix cut off, so odd names do get here: ".json"
  // leaves nothing and "...json" leaves "..", which as a path part would point outside the mount
  // directory.
  return !uid.empty() && uid != "." && uid != ".." && uid.find('/') == std::string::npos &&
         uid.find('\\') == std::string::npos;
}

class BinderImpl final : public Binder {
 public:
  // Options left unset fall back to the real clock, standard error and the POSIX transport. A
  // clock passed in is held by reference and must outlive the binder.
  explicit BinderImpl(BinderOptions options)
      : searchPath_(std::move(options.searchPath)),
        clock_(options.clock != nullptr ? *options.clock : stdx::clock::RealClock()),
        print_(options.print ? std::move(options.print) : PrintToStandardError),
        transport_(options.transport ? std::move(options.transport) : NewPosixTransport()),
        afterEvent_(std::move(options.afterEvent)) {}

  ~BinderImpl() override {
    // Listeners close before the servers are released, so new connections stop arriving first.
    for (const Workload& w : store_.GetAll()) {
      w.listener->Close();
    }
    store_.Clear();  // every server goes with its last holder, which shuts it down
    retired_.clear();
  }

  void SearchAndBind(Channel<StopRequest> stop) override;
  const std::string& SearchPath() const override { return searchPath_; }
  GrpcServer& Server() override { return services_; }

 private:
  // The watcher task: lists the credentials directory every poll and hands over each UID
  // that appears or goes, in name order for new ones. Ends on a stop request, closing events.
  void Poll(Channel<WorkloadEvent> events, Channel<bool> stop);
  // Waits d, or less when a stop request comes (then false).
  bool Sleep(Duration d, const Channel<bool>& stop);
  void HandleEvent(const WorkloadEvent& event);
  void AddListener(const std::string& uid);
  void RemoveListener(const std::string& uid);
  // Shuts down the servers of removed workloads that have no call left.
  void SweepRetired();

  const std::string searchPath_;
  stdx::clock::Clock& clock_;
  const std::function<void(const std::string&)> print_;
  const std::unique_ptr<WorkloadTransport> transport_;
  const std::function<void()> afterEvent_;
  // Declared before store_ and retired_, so it is destroyed after the servers those two hold,
  // which were created with it.
  GrpcServer services_;
  WorkloadStore store_;
  std::vector<std::shared_ptr<WorkloadServer>> retired_;  // binder task only
};

bool BinderImpl::Sleep(Duration d, const Channel<bool>& stop) {
  stdx::clock::TimerPtr timer = clock_.NewTimer(d);
  bool stopped = false;
  // Receiving from stop consumes the request. A caller that gets false must therefore finish,
  // because no later check will see that request again.
  stdx::chans::Select().Recv(timer->C()).Recv(stop, [&stopped](std::optional<bool>) { stopped = true; }).Wait();
  return !stopped;
}

void BinderImpl::Poll(Channel<WorkloadEvent> events, Channel<bool> stop) {
  const fs::path credsDir = fs::path(searchPath_) / "creds";
  auto stopRequested = [&stop] { return stop.TryRecv().has_value(); };
  // Hands ev over; false when a stop request came first.
  auto send = [&](WorkloadEvent ev) {
    // Stays false if the stop request is received first; the event is then dropped and the request
    // used up.
    bool sent = false;
    stdx::chans::Select().Send(events, std::move(ev), [&sent](bool ok) { sent = ok; }).Recv(stop).Wait();
    return sent;
  };
  for (;;) {
    if (stopRequested()) {
      events.Close();
      return;
    }
    // With an error code the check does not throw, and a failed check counts as a directory that
    // is not there yet.
    std::error_code ec;
    if (fs::exists(credsDir, ec)) {
      break;
    }
    if (!Sleep(kPollInterval, stop)) {
      events.Close();
      return;
    }
  }
  print_("Ready to parse credential directory");

  // Holds the UIDs already announced, whether or not their binding succeeded. A file whose
  // credentials were refused is tried again only after it has been missing from one listing and
  // then reappears.
  absl::flat_hash_set<std::string> known;
  std::string lastError;
  Duration wait = kPollInterval;
  for (;;) {
    if (stopRequested()) {
      events.Close();
      return;
    }
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(credsDir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      // Nothing is read as gone from a listing that failed; the next poll tries again.
      const std::string text = fmt::format("error reading {}: {}", searchPath_, ec.message());
      // A lasting failure is printed once. It is printed again only if its text changes or a
      // listing succeeds in between.
      if (text != lastError) {
        print_(text);
        lastError = text;
      }
      // Doubles after each failure up to the cap: 1600 ms becomes 3200 ms and stays there. One
      // good listing restores the normal interval.
      wait = std::min<Duration>(wait * 2, kMaxBackOff);
    } else {
      lastError.clear();
      wait = kPollInterval;
      std::sort(names.begin(), names.end());
      // Starts as all known UIDs and loses each one that is seen, so the rest have vanished. With
      // a and b known and b.json and c.json listed, c is announced as added and then a as removed.
      absl::flat_hash_set<std::string> gone = known;
      for (const std::string& name : names) {
        // The length is tested first because size() - 5 is unsigned and would wrap around for a
        // shorter name.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) {
          continue;
        }
        std::string uid = name.substr(0, name.size() - 5);
        gone.erase(uid);
        if (!known.contains(uid)) {
          known.insert(uid);
          if (!send({.op = Operation::kAdd, .uid = uid})) {
            events.Close();
            return;
          }
        }
      }
      for (const std::string& uid : gone) {
        known.erase(uid);
        if (!send({.op = Operation::kRemove, .uid = uid})) {
          events.Close();
          return;
        }
      }
    }
    if (!Sleep(wait, stop)) {
      events.Close();
      return;
    }
  }
}

void BinderImpl::SearchAndBind(Channel<StopRequest> stop) {
  // Without a buffer, an event is handed over only when the loop below takes it, so no queue of
  // stale events builds up.
  auto events = Channel<WorkloadEvent>::Make(0);
  auto watcherStop = Channel<bool>::Make(0);
  std::jthread watcher([this, events, watcherStop] { Poll(events, watcherStop); });
  Channel<WorkloadEvent> pending = events;
  for (;;) {
    // Tells two outcomes apart: unset means an event was handled and the loop goes on, while set
    // means stop. It is set to null if the stop channel was closed without a request, and then
    // there is nobody to notify.
    std::optional<StopRequest> request;
    stdx::chans::Select()
        .Recv(pending,
              [&](std::optional<WorkloadEvent> event) {
                if (!event) {
                  pending = {};  // the watcher ended: only the stop request is left
                  return;
                }
                HandleEvent(*event);
                if (afterEvent_) {
                  afterEvent_();
                }
              })
        .Recv(stop, [&request](std::optional<StopRequest> r) { request = r ? std::move(*r) : nullptr; })
        .Wait();
    if (!request.has_value()) {
      continue;
    }
    // After the watcher has ended, nobody would receive this value and the send would block
    // forever.
    if (!pending.IsNil()) {
      watcherStop.Send(true);  // taken before the watcher's next look, or while it hands over
    }
    watcher.join();
    // Only the listeners close here. The servers stay in the store until the destructor, so calls
    // already running are not cut off by the stop itself.
    for (const Workload& w : store_.GetAll()) {
      w.listener->Close();
    }
    if (*request != nullptr) {
      (*request)->Done();
    }
    return;
  }
}

void BinderImpl::HandleEvent(const WorkloadEvent& event) {
  // Retired servers are checked only when an event arrives, so an idle one may remain until the
  // next event or the destructor.
  SweepRetired();
  switch (event.op) {
    case Operation::kAdd:
      AddListener(event.uid);
      return;
    case Operation::kRemove:
      RemoveListener(event.uid);
      return;
  }
  throw Panic("Unknown workloadEvent op");
}

void BinderImpl::AddListener(const std::string& uid) {
  const fs::path mount = fs::path(searchPath_) / "mount";
  // Refuses the UID before it is used to read a file or open a socket. The second test requires
  // the normalised socket path to sit directly in the workload's own directory, as
  // mount/web/socket does for "web".
  if (!PlainUID(uid) || (mount / uid / "socket").lexically_normal().parent_path() != (mount / uid).lexically_normal()) {
    print_(fmt::format("refusing credentials for workload UID \"{}\": not a plain file name", uid));
    return;
  }
  const fs::path credsPath = fs::path(searchPath_) / "creds" / (uid + ".json");
  Result<Credentials> creds = ReadCredentials(credsPath);
  if (!creds) {
    print_(fmt::format("failed to read credentials at {} {}", credsPath.string(), creds.error().Message()));
    return;
  }
  // The socket and server are both created before the store is touched, so a failure at either
  // step leaves an earlier workload with this UID in place.
  Result<std::unique_ptr<WorkloadSocket>> listener = transport_->Listen(mount / uid);
  if (!listener) {
    print_(listener.error().Message());
    return;
  }
  Result<std::unique_ptr<WorkloadServer>> server = transport_->NewServer(*creds, services_);
  if (!server) {
    (*listener)->Close();
    print_(fmt::format("stopped listening on {} {}", (mount / uid / "socket").string(), server.error().Message()));
    return;
  }
  // The earlier server is retired instead of dropped, which lets its running calls finish.
  if (std::optional<Workload> earlier = store_.Get(uid)) {
    earlier->listener->Close();
    retired_.push_back(earlier->server);
  }
  Workload w{.uid = uid,
             .listener = std::shared_ptr<WorkloadSocket>(std::move(*listener)),
             .creds = *creds,
             .server = std::shared_ptr<WorkloadServer>(std::move(*server))};
  // The raw pointer serves only as an identity for ServerFor. Capturing the shared pointer in the
  // socket's own callback would make the socket keep itself alive.
  const WorkloadSocket* socket = w.listener.get();
  // Must come before Start: a connection accepted before the entry exists would find no server and
  // be closed.
  store_.Store(w);
  // Each connection is checked against the store: one accepted after its workload went is
  // refused ("unknown listener").
  w.listener->Start([this, uid, socket](int fd) {
    // The local pointer holds the server for the length of Serve, even if the workload is removed
    // meanwhile.
    if (std::shared_ptr<WorkloadServer> server = store_.ServerFor(uid, socket)) {
      server->Serve(fd);
    } else {
      ::close(fd);
    }
  });
}

void BinderImpl::RemoveListener(const std::string& uid) {
  std::optional<Workload> w = store_.Get(uid);
  if (!w) {
    return;  // its binding failed: nothing to close
  }
  // Closes the listener first, then deletes the entry so that connections already accepted are
  // refused, and finally retires the server. The copy in w keeps both objects alive throughout.
  w->listener->Close();
  store_.Delete(uid);
  retired_.push_back(std::move(w->server));
}

void BinderImpl::SweepRetired() {
  // Erasing releases only this list's reference, so a connection callback still inside Serve keeps
  // its server until it returns.
  std::erase_if(retired_, [](const std::shared_ptr<WorkloadServer>& s) { return s->ActiveCalls() == 0; });
}

}  // namespace

std::unique_ptr<Binder> NewBinder(BinderOptions options) { return std::make_unique<BinderImpl>(std::move(options)); }

}  // namespace nerova::binder

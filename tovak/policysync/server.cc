/*
 * Serves Sync and Report on gRPC threads. Sync gives each call its own queue and join UID, joins
 * the caller's endpoint through the processor's join queue, and forwards what the processor queues
 * until the processor closes the queue, a write fails or the call is cancelled. However the stream
 * ended, it then sends a leave with the same identity and drains the queue until it is closed.
 * Report puts a copy of the statistics on their queue. Both wait in slices of kCancelCheck, so a
 * call with nothing to do still notices its cancellation.
 */
#include "tovak/policysync/server.h"

#include "binder/credentials.h"
#include "lib/std/chans/select.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "platform/log/log.h"
#include "tovak/proto/msg_stringer.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace nerova::tovak::policysync {

namespace {

namespace log = platform::log;

// A call's cancellation is seen by polling (the synchronous API offers no notice): a wait on a
// queue looks at it this often.
constexpr std::chrono::seconds kCancelCheck{1};

grpc::Status Unauthenticated() { return grpc::Status(grpc::StatusCode::UNKNOWN, "unable to authenticate client"); }

}  // namespace

uint64_t UIDAllocator::NextUID() {
  std::lock_guard lock(l_);
  return ++nextUID_;
}

std::unique_ptr<UIDAllocator> NewUIDAllocator() { return std::make_unique<UIDAllocator>(); }

// Concurrent Sync calls use nextJoinUID without a lock here, so it must do its own locking, as
// UIDAllocator does.
Server::Server(Channel<JoinUpdate> joinUpdates, StatsChannel stats, std::function<uint64_t()> nextJoinUID)
    : joinUpdates_(std::move(joinUpdates)), stats_(std::move(stats)), nextJoinUID_(std::move(nextJoinUID)) {}

std::unique_ptr<Server> NewServer(Channel<JoinUpdate> joinUpdates, StatsChannel stats,
                                  std::function<uint64_t()> nextJoinUID) {
  return std::make_unique<Server>(std::move(joinUpdates), std::move(stats), std::move(nextJoinUID));
}

void Server::RegisterGrpc(binder::GrpcServer& server) {
  log::Debug("Registering with grpc.Server");
  server.RegisterPolicySync(*this);
}

void Server::RegisterGrpc(grpc::ServerBuilder& builder) {
  log::Debug("Registering with grpc.Server");
  proto::RegisterPolicySyncServer(builder, *this);
}

grpc::Status Server::Sync(const pb::SyncRequest&, proto::SyncStream& stream) {
  log::Info("New policy sync connection");
  // Checked before a UID is taken, so a refused call has joined nothing and owes no leave.
  const std::optional<binder::Credentials> caller = binder::CallerFromContext(stream.Context());
  if (!caller) {
    return Unauthenticated();
  }
  const std::string workload = caller->namespaceName + "/" + caller->workload;
  // Join and leave share this value. The UID lets the processor ignore the leave of a stream that
  // a newer call for the same endpoint has replaced.
  const JoinMetadata meta{.endpointID = {.orchestratorId = "k8s", .workloadId = workload, .endpointId = "eth0"},
                          .joinUID = nextJoinUID_()};
  log::WithFields({{"workload", workload}, {"joinID", static_cast<int64_t>(meta.joinUID)}})
      .Info("New policy sync connection identified");

  auto queue = Channel<ToDataplanePtr>::Make(kClientQueueCapacity);
  grpc::ServerContext& ctx = stream.Context();
  // The cancel callback borrows the call's context by reference, so it must not run after Sync has
  // returned.
  joinUpdates_.Send(JoinUpdate(JoinRequest{.meta = meta, .c = queue, .cancel = [&ctx] { ctx.TryCancel(); }}));

  grpc::Status status = grpc::Status::OK;
  bool closed = false;
  while (!closed) {
    auto slice = stdx::clock::RealClock().WithTimeout(Context::Background(), kCancelCheck);
    stdx::chans::Received<ToDataplanePtr> got = queue.RecvWithStatus(slice.ctx);
    slice.cancel();
    if (got.status == stdx::chans::Status::kClosed) {
      closed = true;  // the processor ended this stream
      break;
    }
    if (got.status == stdx::chans::Status::kOk) {
      if (!stream.Send(**got.value)) {
        status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "sending to the policy sync client failed");
        log::WithField("error", status.error_message()).Warn("Failed to send update to policy sync client");
        break;
      }
    } else if (ctx.IsCancelled()) {
      // Reached only when a slice passed without a message or a close.
      status = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
      break;
    }
  }

  // Leave: hand over the leave request while draining the queue, so that the processor never
  // waits on a queue nobody reads, until both are done.
  log::Info("Shutting down policy sync connection");
  bool leaveSent = false;
  while (!leaveSent || !closed) {
    // Built anew each round with just the unfinished halves. If the processor closed the queue
    // first, only the leave is offered.
    stdx::chans::Select select;
    if (!leaveSent) {
      select.Send(joinUpdates_, JoinUpdate(LeaveRequest{.meta = meta}), [&leaveSent](bool) {
        leaveSent = true;
        log::Info("Shutting down: Leave request sent to processor");
      });
    }
    if (!closed) {
      select.Recv(queue, [&closed](std::optional<ToDataplanePtr> msg) {
        if (msg) {
          log::WithField("msg", proto::MsgStringer{std::move(*msg)})
              .Debug("Shutting down: discarded a message from the processor");
        } else {
          closed = true;
          log::Info("Shutting down: updates channel was closed by processor.");
        }
      });
    }
    select.Wait();
  }
  log::Info("Finished shutting down policy sync connection");
  return status;
}

grpc::Status Server::Report(grpc::ServerContext& ctx, const pb::DataplaneStats& stats, pb::ReportResult& result) {
  if (!binder::CallerFromContext(ctx)) {
    return Unauthenticated();
  }
  // Having no queue is a valid setup: the call succeeds and the flag says that nothing was taken.
  // A queue that exists but is closed is an error instead.
  if (stats_.IsNil()) {
    result.set_successful(false);
    return grpc::Status::OK;
  }
  // Copied once, because stats belongs to the call and the queue's reader may use the report after
  // it returns; each retry offers the same copy.
  auto report = std::make_shared<const pb::DataplaneStats>(stats);
  for (;;) {
    auto slice = stdx::clock::RealClock().WithTimeout(Context::Background(), kCancelCheck);
    const stdx::chans::Status sent = stats_.SendWithStatus(report, slice.ctx);
    slice.cancel();
    if (sent == stdx::chans::Status::kOk) {
      result.set_successful(true);
      return grpc::Status::OK;
    }
    if (sent == stdx::chans::Status::kClosed) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the statistics queue is closed");
    }
    if (ctx.IsCancelled()) {
      result.Clear();
      return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    }
  }
}

}  // namespace nerova::tovak::policysync

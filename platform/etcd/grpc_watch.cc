// platform/etcd/grpc_watch.cc: one watch of the etcd client on its own bidirectional stream.

#include "platform/etcd/grpc_internal.h"
#include "platform/log/log.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace nerova::platform::etcd::internal {
namespace {

namespace pb = ::etcdserverpb;

// One watch on its own bidirectional stream.
class GrpcWatchStream final : public WatchStream {
 public:
  GrpcWatchStream(WatchHost& client, const Context& ctx, const WatchRequest& request) : client_(client), ctx_(ctx) {
    pb::WatchCreateRequest* create = create_.mutable_create_request();
    SetRange(*create, request.key, request.prefix);
    create->set_start_revision(request.startRevision);
    create->set_prev_kv(request.prevKv);
  }
  GrpcWatchStream(const GrpcWatchStream&) = delete;
  GrpcWatchStream& operator=(const GrpcWatchStream&) = delete;
  ~GrpcWatchStream() override { Shutdown(); }

  /// Opens the stream, sends the create request and waits for the server's answer to it,
  /// so that every change made after Open returns is reported; false when the client is
  /// closed. The wait ends with the Context.
  bool Open() {
    channel_ = client_.Pick(ctx_);
    if (!channel_) {
      return false;
    }
    cc_ = std::make_unique<grpc::ClientContext>();
    client_.Prepare(*cc_, ctx_, false);
    // Armed before the stream exists: opening it waits for the channel, which may be
    // dialling an endpoint that does not answer, and a cancel must end that wait too
    // (gRPC applies a cancel that came first as soon as the call is made).
    stop_ = ctx_.OnDone([cc = cc_.get()] { cc->TryCancel(); });
    stream_ = channel_->watch->Watch(cc_.get());
    // A failed write shows up as the end of the stream at the next read.
    stream_->Write(create_);
    // Until the server has registered the watch, a write may be applied without it being
    // reported. Its first answer is that confirmation, or a refusal or the end of the
    // stream, which Next reports.
    pb::WatchResponse first;
    if (!stream_->Read(&first)) {
      ended_ = true;
    } else if (!first.created() || first.canceled() || first.events_size() > 0) {
      pending_ = std::move(first);
    }
    return true;
  }

  // WatchStream
  std::optional<WatchResponse> Next() override {
    while (!done_) {
      pb::WatchResponse message;
      if (!Read(message)) {
        const grpc::Status status = Finish();
        if (ctx_.Done()) {
          done_ = true;
          return std::nullopt;
        }
        if (IsInvalidToken(status) && CanReauthenticate()) {
          if (auto failed = Reopen()) {
            return failed;
          }
          continue;
        }
        if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
          client_.MoveOn(channel_.get());
        }
        return End(status.ok() ? Error::New("etcd Watch: the server closed the stream")
                               : Error::Wrap(StatusToError(status), "etcd Watch"));
      }
      if (message.canceled()) {
        Shutdown();
        // The server checks the token when the watch is created and cancels it when the
        // token is no longer valid.
        if (message.cancel_reason().find(kInvalidTokenMessage) != std::string::npos && CanReauthenticate()) {
          if (auto failed = Reopen()) {
            return failed;
          }
          continue;
        }
        WatchResponse response = *End(message.compact_revision() > 0
                                          ? Error::Make<CompactedError>(message.compact_revision())
                                          : Error::Make<WatchCanceledError>(message.cancel_reason()));
        response.revision = message.header().revision();
        return response;
      }
      if (message.events_size() == 0) {
        continue;  // a progress note
      }
      delivered_ = true;
      WatchResponse response{.revision = message.header().revision(), .events = {}, .error = std::nullopt};
      response.events.reserve(message.events_size());
      for (const mvccpb::Event& event : message.events()) {
        response.events.push_back(FromProto(event));
      }
      return response;
    }
    return std::nullopt;
  }

 private:
  // A refused token is replaced once, and only before any event was handed out: a new
  // stream starts again from the requested revision.
  bool CanReauthenticate() const { return !delivered_ && !reauthenticated_ && client_.HasCredentials(); }

  // Authenticates again and opens a new stream; the final response when that fails.
  std::optional<WatchResponse> Reopen() {
    reauthenticated_ = true;
    log::Debug("etcd token refused as invalid for a watch; authenticating again");
    if (auto authenticated = client_.Authenticate(ctx_); !authenticated) {
      return End(Error::Wrap(std::move(authenticated).error(), "etcd Watch"));
    }
    if (!Open()) {
      return End(Error::Make<ClientClosedError>());
    }
    return std::nullopt;
  }

  // The next message of the stream: the one Open kept first; false once the stream ended.
  bool Read(pb::WatchResponse& message) {
    if (pending_) {
      message = std::move(*pending_);
      pending_.reset();
      return true;
    }
    if (ended_) {
      return false;
    }
    return stream_->Read(&message);
  }

  std::optional<WatchResponse> End(Error err) {
    done_ = true;
    return WatchResponse{.revision = 0, .events = {}, .error = std::move(err)};
  }

  // Collects the status of a stream whose reads have ended.
  grpc::Status Finish() {
    stop_ = {};
    grpc::Status status = stream_->Finish();
    stream_.reset();
    cc_.reset();
    pending_.reset();
    ended_ = false;
    return status;
  }

  // Ends a stream that may still be running.
  void Shutdown() {
    if (!stream_) {
      return;
    }
    stop_ = {};
    cc_->TryCancel();
    pb::WatchResponse ignored;
    while (!ended_ && stream_->Read(&ignored)) {
    }
    Finish();
  }

  WatchHost& client_;
  const Context ctx_;
  pb::WatchRequest create_;
  ChannelPtr channel_;
  std::unique_ptr<grpc::ClientContext> cc_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  stdx::context::Registration stop_;  // cancels cc_ when ctx_ ends; released before cc_
  std::optional<pb::WatchResponse> pending_;  // the first answer, when it was more than a confirmation
  bool ended_ = false;                        // the stream's reads ended while opening it
  bool done_ = false;
  bool delivered_ = false;  // events were handed out
  bool reauthenticated_ = false;
};

}  // namespace

Result<WatchStreamPtr> OpenWatch(WatchHost& client, const Context& ctx, const WatchRequest& request) {
  auto stream = std::make_unique<GrpcWatchStream>(client, ctx, request);
  if (!stream->Open()) {
    return Error::Make<ClientClosedError>();
  }
  return WatchStreamPtr(std::move(stream));
}

}  // namespace nerova::platform::etcd::internal

#pragma once
// platform/etcd/grpc_internal.h: what the files of the gRPC client share. Included only by
// platform/etcd/grpc_*.cc.
//
//   grpc_convert_internal.cc  requests and answers to and from their protocol messages; gRPC
//                             statuses as errors, call deadlines from contexts
//   grpc_watch.cc             one watch on its own stream (OpenWatch)
//   grpc_client.cc            the client over one channel per endpoint, and Connect

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/etcd/client.h"
#include "platform/etcd/endpoints.h"
#include "platform/etcd/proto/rpc.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::etcd::internal {

/// The server's answer to a call whose token it no longer knows (expired or from before a
/// restart).
inline constexpr std::string_view kInvalidTokenMessage = "etcdserver: invalid auth token";

/// One endpoint's channel and stubs; shared with the calls and watches that use it.
struct Channel {
  Endpoint endpoint;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::etcdserverpb::KV::Stub> kv;
  std::unique_ptr<::etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<::etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<::etcdserverpb::Auth::Stub> auth;
};
using ChannelPtr = std::shared_ptr<const Channel>;

/// What a watch needs of its client: the current channel, moving on from one that failed, a
/// call's deadline and token, and authenticating again. Called from the watch's own task.
class WatchHost {
 public:
  virtual ~WatchHost() = default;
  /// The channel calls go to now; null once the client is closed. Until an endpoint has
  /// become ready (within the dial timeout after Connect), waits for one, at most until ctx
  /// ends.
  virtual ChannelPtr Pick(const Context& ctx) const = 0;
  /// Sends later calls to the next endpoint when ch is still the current one.
  virtual void MoveOn(const Channel* ch) = 0;
  /// Sets the deadline (the call timeout for a unary call) and the token of a call.
  virtual void Prepare(grpc::ClientContext& cc, const Context& ctx, bool unary) const = 0;
  /// Whether a user and password are configured.
  virtual bool HasCredentials() const = 0;
  /// Authenticates again and keeps the new token.
  virtual Result<void> Authenticate(const Context& ctx) = 0;
};

/// Opens a watch through client, which must outlive it; ClientClosedError once the client is
/// closed.
Result<WatchStreamPtr> OpenWatch(WatchHost& client, const Context& ctx, const WatchRequest& request);

// Sets key and range_end for one key or a prefix. An empty prefix means every key, which
// the server spells as key "\0" with range_end "\0".
template <class Message>
void SetRange(Message& message, const std::string& key, bool prefix) {
  if (!prefix) {
    message.set_key(key);
    return;
  }
  if (key.empty()) {
    message.set_key(std::string(1, '\0'));
    message.set_range_end(std::string(1, '\0'));
    return;
  }
  message.set_key(key);
  message.set_range_end(PrefixRangeEnd(key));
}

KeyValue FromProto(const ::mvccpb::KeyValue& kv);
std::vector<KeyValue> FromProto(const google::protobuf::RepeatedPtrField<::mvccpb::KeyValue>& kvs);
::etcdserverpb::RangeRequest ToProto(const RangeRequest& request);
::etcdserverpb::PutRequest ToProto(const PutRequest& request);
::etcdserverpb::DeleteRangeRequest ToProto(const DeleteRequest& request);
RangeResponse FromProto(const ::etcdserverpb::RangeResponse& response);
PutResponse FromProto(const ::etcdserverpb::PutResponse& response);
DeleteResponse FromProto(const ::etcdserverpb::DeleteRangeResponse& response);
::etcdserverpb::Compare ToProto(const Compare& compare);
void ToProto(const std::vector<Op>& ops, google::protobuf::RepeatedPtrField<::etcdserverpb::RequestOp>* out);
Result<TxnResponse> FromProto(const ::etcdserverpb::TxnResponse& response);
Event FromProto(const ::mvccpb::Event& event);

/// Whether the server refused the call's token as one it no longer knows.
bool IsInvalidToken(const grpc::Status& status);
/// A failed call's status as a StatusError.
Error StatusToError(const grpc::Status& status);
/// The error of a call that failed while or because ctx ended: the context's own error,
/// wrapped, so errors::Is finds it. A deadline that gRPC enforced a moment before the
/// context's timer fired counts as the context's too.
std::optional<Error> ContextError(const Context& ctx, const grpc::Status& status, std::string_view op);
/// The earlier of ctx's deadline and now + bound (bound 0: none), on the system clock that
/// gRPC takes; none when neither applies.
std::optional<std::chrono::system_clock::time_point> CallDeadline(const Context& ctx, std::chrono::milliseconds bound);

}  // namespace nerova::platform::etcd::internal

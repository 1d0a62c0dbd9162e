#pragma once
// platform/etcd/scripted_client_testing.h: an etcd Client whose answers a test writes, for
// what a real cluster will not do on demand (a put event without its previous entry, a
// failing range or transaction, a list revision that is not a number).
//
//   auto scripted = std::make_unique<ScriptedClient>();
//   scripted->QueueRange(RangeResponse{.revision = 7});
//   std::shared_ptr<ScriptedWatch> watch = scripted->ExpectWatch();
//   ... the code under test lists, then watches ...
//   watch->Send(WatchResponse{.events = {Event{.type = Event::Type::kPut, .kv = kv}}});
//   watch->Request().startRevision;   // 8
//
// Each call takes the next answer queued for its operation, in order; a call with nothing
// queued fails with "unscripted etcd <operation> call". Every request is recorded. A Watch
// takes the next expected watch (or fails likewise) and hands out what the test sends on it
// until the test closes it or the watch's Context ends. Safe to use from several threads.

#include "lib/std/chans/channel.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/etcd/client.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nerova::platform::etcd::testing {

/// One scripted watch: what the test sends on it is what the stream hands out.
class ScriptedWatch {
 public:
  /// Queues a response for the stream (never waits).
  void Send(WatchResponse response) const { responses_.Send(std::move(response)); }
  /// Ends the stream once the responses sent before are handed out.
  void Close() const { responses_.Close(); }
  /// The request the watch was opened with; empty until it was.
  std::optional<WatchRequest> Request() const;

 private:
  friend class ScriptedClient;
  Channel<WatchResponse> responses_ = Channel<WatchResponse>::MakeUnbounded();
  mutable std::mutex mu_;
  std::optional<WatchRequest> request_;  // guarded by mu_
};

class ScriptedClient final : public Client {
 public:
  void QueueRange(Result<RangeResponse> answer);
  void QueuePut(Result<PutResponse> answer);
  void QueueDeleteRange(Result<DeleteResponse> answer);
  void QueueTxn(Result<TxnResponse> answer);
  void QueueLeaseGrant(Result<LeaseGrantResponse> answer);
  /// The next Watch call opens this watch.
  std::shared_ptr<ScriptedWatch> ExpectWatch();

  std::vector<RangeRequest> RangeRequests() const;
  std::vector<TxnRequest> TxnRequests() const;
  /// The time to live of every lease grant, in order.
  std::vector<int64_t> LeaseGrants() const;

  // Client
  Result<RangeResponse> Range(const Context& ctx, const RangeRequest& request) override;
  Result<PutResponse> Put(const Context& ctx, const PutRequest& request) override;
  Result<DeleteResponse> DeleteRange(const Context& ctx, const DeleteRequest& request) override;
  Result<TxnResponse> Txn(const Context& ctx, const TxnRequest& request) override;
  Result<LeaseGrantResponse> LeaseGrant(const Context& ctx, int64_t ttlSeconds) override;
  Result<int64_t> LeaseKeepAliveOnce(const Context& ctx, int64_t id) override;
  Result<WatchStreamPtr> Watch(const Context& ctx, const WatchRequest& request) override;
  Result<void> Close() override;

 private:
  // One queued answer: a value or an error.
  template <class T>
  struct Answer {
    std::shared_ptr<const T> value;
    std::optional<Error> error;
  };
  template <class T>
  static void Queue(std::deque<Answer<T>>& queue, Result<T> answer);
  template <class T>
  static Result<T> Take(std::deque<Answer<T>>& queue, std::string_view operation);

  mutable std::mutex mu_;
  std::deque<Answer<RangeResponse>> ranges_;
  std::deque<Answer<PutResponse>> puts_;
  std::deque<Answer<DeleteResponse>> deletes_;
  std::deque<Answer<TxnResponse>> txns_;
  std::deque<Answer<LeaseGrantResponse>> leases_;
  std::deque<std::shared_ptr<ScriptedWatch>> watches_;
  std::vector<RangeRequest> rangeRequests_;
  std::vector<TxnRequest> txnRequests_;
  std::vector<int64_t> leaseGrants_;
};

}  // namespace nerova::platform::etcd::testing

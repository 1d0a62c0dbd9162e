/*
 * Plays back prepared etcd answers: each operation has its own first-in, first-out queue, which
 * the test fills and the client calls drain. One mutex in the client covers the queues and the
 * recorded requests, while each watch guards its opening request with a mutex of its own. Answers
 * have to be queued before the call that consumes them, since an empty queue yields an error at
 * once instead of waiting.
 */
#include "platform/etcd/scripted_client_testing.h"

#include <string>

namespace nerova::platform::etcd::testing {
namespace {

// Keeps the Context given to Watch, because Next() takes none and needs it to stop waiting when
// that Context ends.
class ScriptedStream final : public WatchStream {
 public:
  ScriptedStream(Context ctx, Channel<WatchResponse> responses) : ctx_(std::move(ctx)), responses_(std::move(responses)) {}

  // WatchStream
  std::optional<WatchResponse> Next() override { return responses_.Recv(ctx_); }

 private:
  Context ctx_;
  Channel<WatchResponse> responses_;
};

}  // namespace

std::optional<WatchRequest> ScriptedWatch::Request() const {
  std::lock_guard lock(mu_);
  return request_;
}

// Touches the queue without locking, so the caller must already hold mu_. Exactly one of value and
// error is set in each entry, which Take relies on.
template <class T>
void ScriptedClient::Queue(std::deque<Answer<T>>& queue, Result<T> answer) {
  if (answer) {
    queue.push_back({.value = std::make_shared<const T>(*answer), .error = std::nullopt});
  } else {
    queue.push_back({.value = nullptr, .error = answer.error()});
  }
}

template <class T>
Result<T> ScriptedClient::Take(std::deque<Answer<T>>& queue, std::string_view operation) {
  // With two ranges queued, a third Range call ends here with "unscripted etcd Range call".
  if (queue.empty()) {
    return Error::New("unscripted etcd " + std::string(operation) + " call");
  }
  Answer<T> answer = std::move(queue.front());
  queue.pop_front();
  // The error has to be tested first: value is null in an error entry.
  if (answer.error) {
    return *answer.error;
  }
  return *answer.value;
}

void ScriptedClient::QueueRange(Result<RangeResponse> answer) {
  std::lock_guard lock(mu_);
  Queue(ranges_, std::move(answer));
}

void ScriptedClient::QueuePut(Result<PutResponse> answer) {
  std::lock_guard lock(mu_);
  Queue(puts_, std::move(answer));
}

void ScriptedClient::QueueDeleteRange(Result<DeleteResponse> answer) {
  std::lock_guard lock(mu_);
  Queue(deletes_, std::move(answer));
}

void ScriptedClient::QueueTxn(Result<TxnResponse> answer) {
  std::lock_guard lock(mu_);
  Queue(txns_, std::move(answer));
}

void ScriptedClient::QueueLeaseGrant(Result<LeaseGrantResponse> answer) {
  std::lock_guard lock(mu_);
  Queue(leases_, std::move(answer));
}

std::shared_ptr<ScriptedWatch> ScriptedClient::ExpectWatch() {
  auto watch = std::make_shared<ScriptedWatch>();
  std::lock_guard lock(mu_);
  watches_.push_back(watch);
  return watch;
}

std::vector<RangeRequest> ScriptedClient::RangeRequests() const {
  std::lock_guard lock(mu_);
  return rangeRequests_;
}

std::vector<TxnRequest> ScriptedClient::TxnRequests() const {
  std::lock_guard lock(mu_);
  return txnRequests_;
}

std::vector<int64_t> ScriptedClient::LeaseGrants() const {
  std::lock_guard lock(mu_);
  return leaseGrants_;
}

Result<RangeResponse> ScriptedClient::Range(const Context&, const RangeRequest& request) {
  std::lock_guard lock(mu_);
  // Recorded before Take, so a call that fails for want of an answer still shows up in
  // RangeRequests().
  rangeRequests_.push_back(request);
  return Take(ranges_, "Range");
}

Result<PutResponse> ScriptedClient::Put(const Context&, const PutRequest&) {
  std::lock_guard lock(mu_);
  return Take(puts_, "Put");
}

Result<DeleteResponse> ScriptedClient::DeleteRange(const Context&, const DeleteRequest&) {
  std::lock_guard lock(mu_);
  return Take(deletes_, "DeleteRange");
}

Result<TxnResponse> ScriptedClient::Txn(const Context&, const TxnRequest& request) {
  std::lock_guard lock(mu_);
  txnRequests_.push_back(request);
  return Take(txns_, "Txn");
}

Result<LeaseGrantResponse> ScriptedClient::LeaseGrant(const Context&, int64_t ttlSeconds) {
  std::lock_guard lock(mu_);
  leaseGrants_.push_back(ttlSeconds);
  return Take(leases_, "LeaseGrant");
}

// Has no queue behind it, so it fails on every call.
Result<int64_t> ScriptedClient::LeaseKeepAliveOnce(const Context&, int64_t) {
  return Error::New("unscripted etcd LeaseKeepAliveOnce call");
}

Result<WatchStreamPtr> ScriptedClient::Watch(const Context& ctx, const WatchRequest& request) {
  // Declared outside the block so the watch outlives the client's lock; the two mutexes are held
  // one after the other, never nested.
  std::shared_ptr<ScriptedWatch> watch;
  {
    std::lock_guard lock(mu_);
    if (watches_.empty()) {
      return Error::New("unscripted etcd Watch call");
    }
    watch = std::move(watches_.front());
    watches_.pop_front();
  }
  {
    std::lock_guard lock(watch->mu_);
    // Stored before the stream is returned, so Request() is filled by the time the caller has its
    // stream.
    watch->request_ = request;
  }
  return WatchStreamPtr(std::make_unique<ScriptedStream>(ctx, watch->responses_));
}

// Leaves queued answers and open watches untouched.
Result<void> ScriptedClient::Close() { return Ok(); }

}  // namespace nerova::platform::etcd::testing

// The collector's tests' messages: the counting policy store manager, stores fed from text and
// the DataplaneStats the tests send.

#include "app-policy/policystore/manager.h"
#include "tovak/collector/collector_testing.h"
#include "tovak/proto/messages.h"

#include <google/protobuf/text_format.h>

#include <cctype>

namespace nerova::tovak::collector::testing {

// Forwards each call to a real manager first and records it afterwards, so a test woken by a count
// knows that the store work behind it has finished. Writes and in-sync calls go into calls_ by
// name, reads only raise reads_, and OnReconnecting and GetCurrentEndpoints leave no trace.
class CountingStore::Counting final : public app_policy::policystore::PolicyStoreManager {
 public:
  void DoWithLock(const std::function<void(app_policy::policystore::PolicyStore&)>& fn) override {
    inner_->DoWithLock(fn);
    Note("write");
  }
  void DoWithReadLock(const std::function<void(const app_policy::policystore::PolicyStore&)>& fn) override {
    inner_->DoWithReadLock(fn);
    size_t reads = 0;
    {
      std::lock_guard lock(mu_);
      // The number is copied out under the lock, so the hook below gets this read's own number
      // even when another thread reads straight after.
      reads = ++reads_;
    }
    cv_.notify_all();
    // Runs with mu_ released, so the hook may itself call Reads or Calls. A WaitForReads caller
    // can wake before the hook has run.
    if (onRead) {
      onRead(reads);
    }
  }
  app_policy::policystore::EndpointMap GetCurrentEndpoints() override { return inner_->GetCurrentEndpoints(); }
  void OnInSync() override {
    inner_->OnInSync();
    Note("insync");
  }
  void OnReconnecting() override { inner_->OnReconnecting(); }

  void Note(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    // Readers and callers share one condition variable with different predicates, so every waiter
    // has to be woken to check its own.
    cv_.notify_all();
  }

  const std::unique_ptr<app_policy::policystore::PolicyStoreManager> inner_ =
      app_policy::policystore::NewPolicyStoreManager();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t reads_ = 0;
  std::vector<std::string> calls_;
  // Not guarded by mu_, unlike reads_ and calls_.
  std::function<void(size_t)> onRead;
};

CountingStore::CountingStore() : manager_(std::make_shared<Counting>()) {}
CountingStore::~CountingStore() = default;

std::shared_ptr<app_policy::policystore::PolicyStoreManager> CountingStore::Manager() const { return manager_; }

void CountingStore::WaitForReads(size_t n) const {
  std::unique_lock lock(manager_->mu_);
  // Returns at once if the count was already reached. There is no timeout: a count that is never
  // reached hangs the test.
  manager_->cv_.wait(lock, [&] { return manager_->reads_ >= n; });
}

size_t CountingStore::Reads() const {
  std::lock_guard lock(manager_->mu_);
  return manager_->reads_;
}

void CountingStore::WaitForCalls(size_t n) const {
  std::unique_lock lock(manager_->mu_);
  manager_->cv_.wait(lock, [&] { return manager_->calls_.size() >= n; });
}

std::vector<std::string> CountingStore::Calls() const {
  std::lock_guard lock(manager_->mu_);
  return manager_->calls_;
}

// A plain assignment without the lock, which is why it must happen before other threads can read
// the store.
void CountingStore::SetOnRead(std::function<void(size_t)> fn) { manager_->onRead = std::move(fn); }

std::shared_ptr<app_policy::policystore::PolicyStoreManager> NewStore() {
  return app_policy::policystore::NewPolicyStoreManager();
}

void FeedStore(app_policy::policystore::PolicyStoreManager& manager, std::initializer_list<const char*> messages) {
  // All messages go in under one write lock, so a counting manager notes a single "write" and then
  // "insync", however many messages there are.
  manager.DoWithLock([&](app_policy::policystore::PolicyStore& s) {
    for (const char* text : messages) {
      auto msg = std::make_shared<pb::ToDataplane>();
      // An expectation, not an assertion: bad text fails the test, but the loop goes on and still
      // passes msg to the store.
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, msg.get())) << text;
      s.ProcessUpdate("per-host-policies", msg);
    }
  });
  manager.OnInSync();
}

std::shared_ptr<const pb::DataplaneStats> Stats(const std::string& src, const std::string& dst,
                                                const std::string& proto, int sport, int dport) {
  auto s = std::make_shared<pb::DataplaneStats>();
  s->set_src_ip(src);
  s->set_dst_ip(dst);
  s->set_src_port(sport);
  s->set_dst_port(dport);
  // The first character chooses the field: "17" sets number 17, "udp" sets the name, and an empty
  // string leaves the protocol unset.
  if (!proto.empty()) {
    if (std::isdigit(static_cast<unsigned char>(proto[0]))) {
      s->mutable_protocol()->set_number(std::stoi(proto));
    } else {
      s->mutable_protocol()->set_name(proto);
    }
  }
  return s;
}

}  // namespace nerova::tovak::collector::testing

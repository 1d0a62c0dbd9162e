#include "lib/std/context/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace nerova::stdx::context {

namespace internal {

enum class Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };

struct State : std::enable_shared_from_this<State> {
  // Ancestors are kept alive for value look-ups and deadlines.
  std::shared_ptr<State> parent;
  // Cancellation: absent for contexts that can never end.
  std::optional<std::stop_source> source;
  std::atomic<Reason> reason{Reason::kNone};
  std::optional<SteadyTime> deadline;
  // Link that ends this context when its parent ends.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  // Deadline timer entry, if armed.
  std::atomic<uint64_t> timerId{0};
  // Made by WithoutCancel: ancestors' cancellation and deadlines stop here.
  bool detached = false;
  // A value, when this context was made by WithValue.
  const void* valueKey = nullptr;
  std::shared_ptr<const void> value;

  void End(Reason why);
};

}  // namespace internal

namespace {

using internal::Reason;
using internal::State;

// One process-wide task ends contexts whose deadline passed. It is never destroyed: contexts
// held by static objects may disarm their timers during exit.
class DeadlineTimers {
 public:
  static DeadlineTimers& Get() {
    static DeadlineTimers* timers = new DeadlineTimers();
    return *timers;
  }

  uint64_t Arm(SteadyTime at, std::weak_ptr<State> state) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++nextId_;
    byTime_.emplace(std::make_pair(at, id), std::move(state));
    cv_.notify_all();
    return id;
  }

  void Disarm(SteadyTime at, uint64_t id) {
    std::lock_guard lock(mu_);
    byTime_.erase(std::make_pair(at, id));
  }

 private:
  DeadlineTimers() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (byTime_.empty()) {
        cv_.wait(lock, stop, [&] { return !byTime_.empty(); });
        continue;
      }
      auto first = byTime_.begin();
      const SteadyTime at = first->first.first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, stop, at, [&] { return !byTime_.empty() && byTime_.begin()->first.first < at; });
        continue;
      }
      std::weak_ptr<State> weak = std::move(first->second);
      byTime_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) {
        state->End(Reason::kDeadline);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<State>> byTime_;
  uint64_t nextId_ = 0;
  std::jthread thread_;
};

Reason Load(const State& s) { return s.reason.load(std::memory_order_acquire); }

// now + timeout, clamped to the steady clock's range: a huge timeout (nanoseconds::max())
// means "practically never" instead of overflowing into the past.
SteadyTime AfterTimeout(std::chrono::nanoseconds timeout) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::nanoseconds::zero() && now.time_since_epoch() > SteadyTime::duration::max() - timeout) {
    return SteadyTime::max();
  }
  if (timeout < std::chrono::nanoseconds::zero() && now.time_since_epoch() < SteadyTime::duration::min() - timeout) {
    return SteadyTime::min();
  }
  return now + timeout;
}

// The nearest state (this one or an ancestor) that can end, if any.
const State* Cancellable(const State* s) {
  for (; s != nullptr; s = s->parent.get()) {
    if (s->source) {
      return s;
    }
  }
  return nullptr;
}

}  // namespace

void internal::State::End(Reason why) {
  Reason expected = Reason::kNone;
  if (!reason.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) {
    return;  // already ended
  }
  if (const uint64_t id = timerId.load(); id != 0 && why != Reason::kDeadline) {
    DeadlineTimers::Get().Disarm(*deadline, id);
  }
  source->request_stop();  // runs children's links and OnDone callbacks on this thread
}

const Error& Canceled() {
  static const Error* err = new Error(Error::New("context canceled"));
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* err = new Error(Error::New("context deadline exceeded"));
  return *err;
}

struct ContextAccess {
  static const std::shared_ptr<State>& StateOf(const Context& c) { return c.state_; }
  static Context Make(std::shared_ptr<State> s) { return Context(std::move(s)); }
  static CancelFunc MakeCancel(std::shared_ptr<State> s, bool expire = false) {
    return CancelFunc(std::move(s), expire);
  }
};

Context Context::Background() {
  static const std::shared_ptr<State>* background = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*background);
}

bool Context::Done() const {
  const State* s = Cancellable(state_.get());
  return s != nullptr && Load(*s) != Reason::kNone;
}

std::optional<Error> Context::Err() const {
  const State* s = Cancellable(state_.get());
  if (s == nullptr) {
    return std::nullopt;
  }
  switch (Load(*s)) {
    case Reason::kNone:
      return std::nullopt;
    case Reason::kCanceled:
      return Canceled();
    case Reason::kDeadline:
      return DeadlineExceeded();
  }
  return std::nullopt;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::optional<SteadyTime> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) {
      earliest = s->deadline;
    }
    if (s->detached) {
      break;
    }
  }
  return earliest;
}

std::stop_token Context::StopToken() const {
  const State* s = Cancellable(state_.get());
  return s == nullptr ? std::stop_token() : s->source->get_token();
}

void Context::Wait() const {
  std::stop_token token = StopToken();
  if (!token.stop_possible()) {
    // A context that can never end: block for good, as a receive on a nil channel does.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  WaitUntil(SteadyTime::max());
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(AfterTimeout(timeout));
}

bool Context::WaitUntil(SteadyTime until) const {
  std::stop_token token = StopToken();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  if (until == SteadyTime::max()) {
    cv.wait(lock, token, [] { return false; });
  } else {
    cv.wait_until(lock, token, until, [] { return false; });
  }
  return Done();
}

Registration Context::OnDone(std::function<void()> fn) const {
  std::stop_token token = StopToken();
  if (!token.stop_possible()) {
    return Registration();
  }
  return Registration(std::make_unique<std::stop_callback<std::function<void()>>>(token, std::move(fn)));
}

const void* Context::FindValue(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->valueKey == key) {
      return s->value.get();
    }
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) {
    state_->End(expire_ ? Reason::kDeadline : Reason::kCanceled);
  }
}

namespace {

std::shared_ptr<State> NewChild(const Context& parent) {
  auto child = std::make_shared<State>();
  child->parent = ContextAccess::StateOf(parent);
  child->source.emplace();
  return child;
}

// Ends child when its nearest cancellable ancestor ends, with the ancestor's reason.
void LinkToParent(const std::shared_ptr<State>& child) {
  const State* ancestor = Cancellable(child->parent.get());
  if (ancestor == nullptr) {
    return;
  }
  std::weak_ptr<State> weak = child;
  child->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      ancestor->source->get_token(), std::function<void()>([weak, ancestor] {
        if (auto c = weak.lock()) {
          c->End(Load(*ancestor));
        }
      }));
}

// A linked child that keeps deadline when it is earlier than every ancestor's.
std::shared_ptr<State> NewDeadlineChild(const Context& parent, SteadyTime deadline) {
  auto child = NewChild(parent);
  std::optional<SteadyTime> inherited = parent.Deadline();
  if (!inherited || deadline < *inherited) {
    child->deadline = deadline;
  }
  LinkToParent(child);
  return child;
}

}  // namespace

CancelableContext WithCancel(const Context& parent) {
  auto child = NewChild(parent);
  LinkToParent(child);
  return {ContextAccess::Make(child), ContextAccess::MakeCancel(child)};
}

CancelableContext WithDeadline(const Context& parent, SteadyTime deadline) {
  auto child = NewDeadlineChild(parent, deadline);
  if (child->deadline) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child->End(Reason::kDeadline);
    } else {
      const uint64_t id = DeadlineTimers::Get().Arm(deadline, child);
      child->timerId.store(id);
      // A parent may have ended the child while the timer was being armed.
      if (Load(*child) != Reason::kNone) {
        DeadlineTimers::Get().Disarm(deadline, id);
      }
    }
  }
  return {ContextAccess::Make(child), ContextAccess::MakeCancel(child)};
}

CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, AfterTimeout(timeout));
}

ExpirableContext WithDeadlineExpiredBy(const Context& parent, SteadyTime deadline) {
  auto child = NewDeadlineChild(parent, deadline);
  return {ContextAccess::Make(child), ContextAccess::MakeCancel(child), ContextAccess::MakeCancel(child, true)};
}

Context internal::WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto child = std::make_shared<State>();
  child->parent = ContextAccess::StateOf(parent);
  child->valueKey = key;
  child->value = std::move(value);
  return ContextAccess::Make(child);  // ends with its parent: Cancellable() walks up to it
}

Context WithoutCancel(const Context& parent) {
  // Values are found through the chain; cancellation is cut by a state that can never end
  // and hides its ancestors' sources from Cancellable().
  auto child = std::make_shared<State>();
  child->parent = ContextAccess::StateOf(parent);
  child->source.emplace(std::nostopstate);
  child->detached = true;
  return ContextAccess::Make(child);
}

}  // namespace nerova::stdx::context

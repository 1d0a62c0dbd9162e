// tovak/calc/driver/async_calc_graph_testing.cc: the harness, drainers, waits and updates of the driver's
// tests (the events' descriptions are in async_calc_graph_testing_events.cc).

#include "tovak/calc/driver/async_calc_graph_testing.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace nerova::tovak::calc::drivertesting {

// Steps the driver from a test's thread. Harness gives each output queue a Drainer, whose own
// thread records events as text, and builds the driver over those queues and a fake clock. Tick,
// Send and Status each cause one step, then poll through Eventually until the driver's count of
// handled ticks or inputs has grown by one, so the test's next line sees that step finished. They
// need Start first, or the count never moves.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

Drainer::Drainer(Channel<Event> queue, bool released) : queue_(std::move(queue)), released_(released) {
  task_ = std::jthread([this] { Run(); });
}

Drainer::~Drainer() {
  // Release comes first, or Run would stay parked on the condition variable; closing the queue
  // then ends its receive loop, and the jthread's destructor can join.
  Release();
  queue_.Close();
}

void Drainer::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::vector<std::string> Drainer::Texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

size_t Drainer::Count() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

bool Drainer::WaitForCount(size_t n) const {
  std::unique_lock lock(mu_);
  // More than n events also pass, so a test that needs an exact number checks Count or Texts as
  // well.
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return texts_.size() >= n; });
}

void Drainer::Run() {
  {
    std::unique_lock lock(mu_);
    // Until released, nothing is received, which is how a test makes the driver stall on this
    // queue.
    cv_.wait(lock, [&] { return released_; });
  }
  while (std::optional<Event> event = queue_.Recv()) {
    std::string text = DescribeEvent(*event);
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
    cv_.notify_all();
  }
}

backend::api::Update PoolUpdate(std::string_view cidr) {
  backend::api::Update u;
  const net::IPNet net = net::MustParseCIDR(cidr);
  u.key = backend::model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)};
  u.value = backend::model::Value::Make(backend::model::IPPool{.cidr = net, .ipam = true});
  u.updateType = backend::api::UpdateType::kNew;
  return u;
}

std::vector<backend::api::Update> Batch(std::initializer_list<backend::api::Update> updates) {
  return std::vector<backend::api::Update>(updates);
}

std::string PoolText(std::string cidr) {
  std::string id = cidr;
  std::replace(id.begin(), id.end(), '/', '-');
  return fmt::format("IPAMPoolUpdate id: \"{}\" pool {{ cidr: \"{}\" }}", id, cidr);
}

Harness::Harness(size_t outputs, bool releaseLast, const config::Config* conf, CalcGraphBuilder buildGraph) {
  metrics = *RegisterCalcGraphMetrics(registry);
  for (size_t i = 0; i < outputs; ++i) {
    // With capacity 0 a send completes only when the drainer receives, so an unreleased drainer
    // blocks the driver at its first event.
    queues.push_back(Channel<Event>::Make(0));
    // With two outputs and releaseLast false, the first starts released (1 < 2) and the second is
    // held (2 < 2 fails).
    drainers.push_back(std::make_unique<Drainer>(queues.back(), releaseLast || i + 1 < outputs));
  }
  driver = NewAsyncCalcGraph({.config = conf,
                              .outputChannels = queues,
                              .healthAggregator = &health,
                              .buildGraph = buildGraph,
                              .metrics = metrics,
                              .clock = &clock});
}

Harness::~Harness() = default;

void Harness::Start() {
  // Timers armed earlier are counted in, so the wait below is for the two tickers that Start adds.
  const size_t before = clock.ArmedTimers();
  driver->Start();
  clock.WaitForTimers(before + 2);
}

void Harness::Tick(int expectTokens) {
  const uint64_t ticks = driver->FlushTicksForTest();
  clock.Advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(Eventually([&] { return driver->FlushTicksForTest() == ticks + 1; }));
  // Compares the tokens left after any flush in the same pass: 0 when a dirty graph spent the new
  // one. A failed ASSERT leaves only this method, not the calling test.
  ASSERT_EQ(driver->FlushTokensForTest(), expectTokens);
}

void Harness::Send(std::vector<Update> batch) {
  const uint64_t handled = driver->InputsHandledForTest();
  driver->OnUpdates(std::move(batch));
  ASSERT_TRUE(Eventually([&] { return driver->InputsHandledForTest() == handled + 1; }));
}

void Harness::Status(SyncStatus status) {
  const uint64_t handled = driver->InputsHandledForTest();
  driver->OnStatusUpdated(status);
  ASSERT_TRUE(Eventually([&] { return driver->InputsHandledForTest() == handled + 1; }));
}

double Harness::Counter(std::string_view text) const {
  const std::string scrape = registry.Scrape();
  // The newline and the space pin the whole sample name, so a longer name sharing its start cannot
  // match; the + 2 below skips both. An absent sample gives -1.
  const size_t at = scrape.find("\n" + std::string(text) + " ");
  return at == std::string::npos ? -1 : std::stod(scrape.substr(at + text.size() + 2));
}

}  // namespace nerova::tovak::calc::drivertesting

#pragma once
// vunda/pkg/syncclient/syncclient_testing.h: what the fan-out cache client's tests share:
// callbacks that record what they are told, a sink behind a dedupe buffer, the steps of a Go
// peer's script, and a client dialling one address. Test code only.
//
//   Recorder rec;
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto peer, GoPeer::Start(Script({{Hello(), ServerHello(), Status(2)}})));
//   auto client = Client(peer->Addr(), rec);

#include "vunda/pkg/syncclient/syncclient.h"

#include "lib/backend/api/syncer.h"
#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::vunda::syncclient::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Callbacks that record what they are told, in order, and the resulting key/value map.
template <class Base>
class RecorderOf : public Base {
 public:
  void OnStatusUpdated(backend::api::SyncStatus status) override {
    std::lock_guard lock(mu_);
    events_.push_back("status:" + backend::api::ToString(status));
    cv_.notify_all();
  }
  void OnUpdates(std::vector<backend::api::Update>&& updates) override {
    std::lock_guard lock(mu_);
    std::string text = "updates:";
    for (const backend::api::Update& u : updates) {
      const std::string path = u.key.DefaultPath().value();
      text += path + "=" + backend::api::ToString(u.updateType) + ";";
      if (u.value.HasValue() && u.updateType != backend::api::UpdateType::kDeleted) {
        const auto* s = u.value.Get<std::string>();
        values_[path] = s ? *s : "<value>";
      } else {
        values_.erase(path);
      }
    }
    events_.push_back(text);
    cv_.notify_all();
  }
  // Waits until event has been recorded count times.
  bool WaitFor(const std::string& event, int count = 1, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::count(events_.begin(), events_.end(), event) >= count; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::map<std::string, std::string> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<std::string, std::string> values_;
};

using Recorder = RecorderOf<backend::api::SyncerCallbacks>;

class RestartAwareRecorder final : public RecorderOf<backend::api::RestartAwareCallbacks> {
 public:
  void OnVundaConnectionRestarted() override {
    std::lock_guard lock(mu_);
    events_.push_back("restarted");
    cv_.notify_all();
  }
};

// A de-duplicating buffer delivering to a recorder on its own task.
class BufferedSink {
 public:
  BufferedSink() : consumer_([this] { buffer.SendToSinkForever(sink); }) {}
  ~BufferedSink() {
    buffer.Stop();
    consumer_.join();
  }
  backend::syncersv1::dedupebuffer::DedupeBuffer buffer;
  Recorder sink;

 private:
  std::thread consumer_;
};

inline json Hello() { return {{"op", "readHello"}}; }
inline json ServerHello(std::string type = "tovak", bool nodeResources = true, uint64_t id = 0) {
  return {{"op", "serverHello"}, {"syncerType", type}, {"nodeResources", nodeResources}, {"serverConnId", id}};
}
inline json Status(int s) { return {{"op", "status"}, {"status", s}}; }
inline json KV(std::string key, std::string value, std::string revision = "1", int type = 1) {
  return {{"key", key}, {"value", value}, {"revision", revision}, {"type", type}};
}
inline json KVs(std::vector<json> kvs) { return {{"op", "kvs"}, {"kvs", kvs}}; }
inline json Restart(std::string algorithm, std::string chunks = "compressed") {
  return {{"op", "restart"}, {"algorithm", algorithm}, {"chunks", chunks}};
}
inline json Op(std::string op) { return {{"op", op}}; }
inline json Script(std::vector<std::vector<json>> connections) { return {{"connections", connections}}; }

inline std::unique_ptr<SyncerClient> Client(const std::string& addr, backend::api::SyncerCallbacks& callbacks,
                                            Options options = {}) {
  return SyncerClient::New(discovery::Discoverer::New({.addrOverride = addr}), "v9.9.9", "node-1", "test-client v9.9.9",
                           callbacks, options);
}

// Polls condition until it holds or timeout passes.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::seconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline uint64_t ConnId(const json& helloEvent) { return std::stoull(helloEvent["connId"].get<std::string>()); }

}  // namespace nerova::vunda::syncclient::testing

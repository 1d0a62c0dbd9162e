#pragma once
// cni-plugin/pkg/plugin/readiness_testing.h: readiness gates for the tests: a local HTTP server
// whose paths answer fixed statuses. Test code only.
//
//   Gates gates;
//   PollEndpointReadiness(gates.Url("/unavailable"), 5s, 30s, clock);   // 503 every time
//   EXPECT_EQ(gates.Count("/unavailable"), 5);

#include <httplib.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::cni_plugin::plugin::testing {

/// A local server counting the requests of each path: "/ok" answers 200, "/edge" 399, "/moved"
/// 302 to "/unavailable", "/bad" 400 and "/unavailable" 503.
class Gates {
 public:
  Gates() {
    for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
             {"/ok", 200}, {"/edge", 399}, {"/moved", 302}, {"/bad", 400}, {"/unavailable", 503}}) {
      counts_[path] = 0;
      server_.Get(path, [this, path = path, status = status](const httplib::Request&, httplib::Response& res) {
        ++counts_.at(path);
        res.status = status;
        if (status == 302) {
          res.set_header("Location", "/unavailable");
        }
        res.set_content("body", "text/plain");
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");  // listening from here on
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::yield();  // so that stop() finds the loop it ends
    }
  }
  ~Gates() {
    server_.stop();
    serving_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Count(const std::string& path) const { return counts_.at(path).load(); }

 private:
  httplib::Server server_;
  std::map<std::string, std::atomic<int>> counts_;
  int port_ = 0;
  std::thread serving_;
};

}  // namespace nerova::cni_plugin::plugin::testing

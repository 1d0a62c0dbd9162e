/*
 * Passes requests straight to the server's in-process transport, with no socket between. Call
 * builds a request with Req and hands back the response whatever its HTTP status, so tests can
 * check refusals too, while CreatePool also expects a 201. WatchEvents opens a stream instead and
 * reads it until its chunk callback returns false, the stream ends or the 20 second limit passes.
 */
#pragma once
// tests/support/k8s_apiserver/api_server_testing.h: what the test API server's own tests share:
// requests to it in process, a fixture with a store on a fake clock, and the events of a watch.

#include "tests/support/k8s_apiserver/api_server.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/context/context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tests::k8s_apiserver::testing {

using platform::k8s::client::HttpRequest;
using platform::k8s::client::HttpResponse;
using platform::k8s::client::HeaderList;
using platform::k8s::client::QueryList;

inline const ResourceId kPools{"crd.nerova.dev", "v1", "ippools"};
inline const ResourceId kNodes{"", "v1", "nodes"};
inline const ResourceId kPods{"", "v1", "pods"};
inline constexpr std::string_view kPoolsPath = "/apis/crd.nerova.dev/v1/ippools";

inline HttpRequest Req(std::string method, std::string path, QueryList query = {}, HeaderList headers = {},
                std::string body = "") {
  HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

class ApiServerStore : public ::testing::Test {
 protected:
  HttpResponse Call(std::string method, std::string path, const Json& body = Json(), QueryList query = {},
                    std::string contentType = "application/json") {
    // A null body is sent as an empty one, because dumping it would send the text "null".
    HttpRequest request = Req(std::move(method), std::move(path), std::move(query),
                              {{"Content-Type", std::move(contentType)}, {"Accept", "application/json"}},
                              body.is_null() ? "" : body.dump());
    auto response = server_.InProcess().RoundTrip(Context::Background(), request);
    EXPECT_TRUE(response) << response.error().Message();
    // The failure is already recorded above. Returning an empty response avoids reading a result
    // that is not there.
    return response ? *response : HttpResponse{};
  }
  static Json Body(const HttpResponse& response) { return Json::parse(response.body); }
  Json CreatePool(std::string name, Json spec = {{"cidr", "10.0.0.0/24"}}) {
    auto response = Call("POST", std::string(kPoolsPath), {{"metadata", {{"name", name}}}, {"spec", spec}});
    EXPECT_EQ(response.status, 201) << response.body;
    return Body(response);
  }

  // Has to be declared before server_, which is given its address: members are destroyed in
  // reverse order, so the clock outlives the server.
  stdx::clock::FakeClock clock_;
  // The store's tests write namespaced objects wherever they like and count every write.
  ApiServer server_{Options{.clock = &clock_, .freeNamespaces = true}};
};

// Collects the event lines of a watch until n have arrived (or the stream ends).
inline std::vector<Json> WatchEvents(ApiServer& server, std::string path, QueryList query, size_t n,
                              const std::function<void()>& afterOpen = nullptr) {
  std::vector<Json> events;
  std::string pending;
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  query.emplace_back("watch", "1");
  bool opened = false;
  auto result = server.InProcess().Stream(
      ctx, Req("GET", std::move(path), std::move(query)),
      [&](const HttpResponse& head) {
        EXPECT_EQ(head.status, 200);
        opened = true;
      },
      [&](std::string_view chunk) {
        pending.append(chunk);
        // Chunks need not match lines. A partial line waits in pending for the rest, and one chunk
        // may complete several events.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          events.push_back(Json::parse(pending.substr(0, nl)));
          pending.erase(0, nl + 1);
        }
        if (afterOpen && events.size() == 1) {
          afterOpen();
        }
        // Returning false stops the stream. The count is checked once per chunk, so the result can
        // hold more than n events when the last chunk completes several.
        return events.size() < n;
      });
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(opened);
  return events;
}

}  // namespace nerova::tests::k8s_apiserver::testing

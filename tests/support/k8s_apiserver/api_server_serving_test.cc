#include "tests/support/k8s_apiserver/api_server.h"

#include "lib/std/context/context.h"
#include "tests/support/k8s_apiserver/api_server_testing.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tests::k8s_apiserver {
namespace {

using namespace testing;

// Discovery lists the groups the options serve, with the IPAM configuration plural of each group.
TEST(ApiServerDiscovery, GroupsFollowOptions) {
  ApiServer both;
  auto get = [](ApiServer& server, std::string path) {
    auto response = server.InProcess().RoundTrip(Context::Background(), Req("GET", std::move(path)));
    EXPECT_TRUE(response);
    return *response;
  };
  Json groups = Json::parse(get(both, "/apis").body);
  std::vector<std::string> names;
  for (const Json& g : groups["groups"]) {
    names.push_back(g["name"]);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "crd.nerova.dev"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "nerova.dev"), names.end());
  EXPECT_NE(get(both, "/apis/crd.nerova.dev/v1").body.find("\"ipamconfigs\""), std::string::npos);
  EXPECT_NE(get(both, "/apis/nerova.dev/v3").body.find("\"ipamconfigurations\""), std::string::npos);
  Json core = Json::parse(get(both, "/api/v1").body);
  EXPECT_EQ(core["groupVersion"], "v1");
  EXPECT_EQ(Json::parse(get(both, "/api").body)["versions"], Json({"v1"}));

  ApiServer crdOnly(Options{.customGroups = CustomGroups::kCrdGroupOnly});
  EXPECT_EQ(get(crdOnly, "/apis").body.find("\"nerova.dev\""), std::string::npos);
  EXPECT_EQ(get(crdOnly, "/apis/nerova.dev/v3/ippools").status, 404);
}

// A configured bearer token is required on every request; the log records whether one was sent.
TEST(ApiServerAuth, BearerToken) {
  ApiServer server(Options{.bearerToken = "s3cret"});
  auto call = [&](HeaderList headers) {
    auto response = server.InProcess().RoundTrip(Context::Background(),
                                                 Req("GET", "/api/v1/nodes", {}, headers));
    EXPECT_TRUE(response);
    return response->status;
  };
  EXPECT_EQ(call({}), 401);
  EXPECT_EQ(call({{"Authorization", "Bearer wrong"}}), 401);
  EXPECT_EQ(call({{"authorization", "Bearer s3cret"}}), 200);
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0].hasAuthorization);
  EXPECT_TRUE(log[2].hasAuthorization);
}

// The HTTP face runs the same handler: a create, a list, and a chunked watch that ends when the
// server is destroyed with the stream still open.
TEST(ApiServerHttp, ServesOverLoopbackAndStopsCleanly) {
  // The namespaces it lists are only those it makes.
  auto server = std::make_unique<ApiServer>(Options{.freeNamespaces = true});
  auto url = server->StartHttp();
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(server->Port()));
  httplib::Client client("127.0.0.1", server->Port());
  auto created = client.Post("/api/v1/namespaces", R"({"metadata":{"name":"ns1"}})", "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  auto listed = client.Get("/api/v1/namespaces?labelSelector=");
  ASSERT_TRUE(listed);
  EXPECT_EQ(Json::parse(listed->body)["items"][0]["metadata"]["name"], "ns1");
  EXPECT_EQ(server->Requests().back().query.size(), 1u);

  std::atomic<int> lines{0};
  std::mutex mu;
  std::string received;  // guarded by mu
  std::thread watcher([&] {
    httplib::Client watchClient("127.0.0.1", server->Port());
    watchClient.set_read_timeout(30, 0);
    watchClient.Get("/api/v1/namespaces?watch=1", [&](const char* data, size_t length) {
      std::lock_guard lock(mu);
      received.append(data, length);
      lines = static_cast<int>(std::count(received.begin(), received.end(), '\n'));
      return true;
    });
  });
  while (lines.load() < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(Json::parse(received.substr(0, received.find('\n')))["type"], "ADDED");
  }
  ASSERT_TRUE(server->Seed({"", "v1", "namespaces"}, {{"metadata", {{"name", "ns1"}, {"labels", {{"a", "b"}}}}}}));
  while (lines.load() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server.reset();  // ends the open watch and the HTTP server
  watcher.join();
}

// A client that goes away in the middle of a watch frees its stream without waiting for an event.
TEST(ApiServerHttp, VanishedWatchClientIsNoticed) {
  ApiServer server;
  ASSERT_TRUE(server.Seed(kNodes, {{"metadata", {{"name", "n1"}}}}));
  ASSERT_TRUE(server.StartHttp());
  {
    httplib::Client client("127.0.0.1", server.Port());
    // Returning false from the receiver drops the connection after the first event.
    auto result = client.Get("/api/v1/nodes?watch=1", [](const char*, size_t) { return false; });
    EXPECT_FALSE(result);
  }
  for (int i = 0; i < 500 && server.OpenWatches(kNodes) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.OpenWatches(kNodes), 0);
}

// The HTTPS face serves with the given certificate, and a bearer token guards it as in process.
TEST(ApiServerHttp, ServesTlsWithBearerToken) {
  TempDir dir;
  auto made = RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                          "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  ASSERT_TRUE(made && made->exitCode == 0) << (made ? made->err : made.error().Message());
  ApiServer server(Options{.bearerToken = "t0ken"});
  auto url = server.StartHttp(TlsFiles{(dir / "cert.pem").string(), (dir / "key.pem").string()});
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(url->rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient client("127.0.0.1", server.Port());
  client.set_ca_cert_path((dir / "cert.pem").string().c_str());
  client.enable_server_certificate_verification(true);
  auto refused = client.Get("/api/v1/nodes");
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 401);
  client.set_bearer_token_auth("t0ken");
  auto served = client.Get("/api/v1/nodes");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(Json::parse(served->body)["kind"], "NodeList");
}

// Destroying the server ends an in-process watch that another thread is reading.
TEST(ApiServerLifetime, DestructionEndsInProcessWatches) {
  auto server = std::make_unique<ApiServer>();
  platform::k8s::client::Transport& transport = server->InProcess();
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    auto result = transport.Stream(
        Context::Background(), Req("GET", "/api/v1/nodes", {{"watch", "true"}}),
        [](const HttpResponse&) {}, [](std::string_view) { return true; });
    EXPECT_TRUE(result);
    done = true;
  });
  while (server->OpenWatches(kNodes) < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server.reset();
  watcher.join();
  EXPECT_TRUE(done);
}

// Cancelling the caller's context ends an in-process watch with an error that wraps the context's.
TEST(ApiServerLifetime, CancelEndsInProcessWatch) {
  ApiServer server;
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::thread canceller([&, &cancel = cancel] {
    while (server.OpenWatches(kNodes) < 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel();
  });
  auto result = server.InProcess().Stream(
      ctx, Req("GET", "/api/v1/nodes", {{"watch", "1"}}), [](const HttpResponse&) {},
      [](std::string_view) { return true; });
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), stdx::context::Canceled()));
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver

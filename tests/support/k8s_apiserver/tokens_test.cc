// Tests of the test API server's service-account tokens: issued on the token subresource, listed
// by discovery, accepted as bearer tokens until the server's clock passes their expiry, and gone
// with the knob that removes the token API.

#include "tests/support/k8s_apiserver/api_server.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/hash/encoding.h"
#include "tests/support/k8s_apiserver/api_server_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace nerova::tests::k8s_apiserver {
namespace {

using namespace std::chrono_literals;
using testing::Req;

constexpr char kTokenPath[] = "/api/v1/namespaces/kube-system/serviceaccounts/nerova-cni-plugin/token";

class ServerTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Seed({"", "v1", "serviceaccounts"},
                             {{"metadata", {{"name", "nerova-cni-plugin"}, {"namespace", "kube-system"}}}}));
  }
  platform::k8s::client::HttpResponse Call(std::string method, std::string path, std::string_view bearer,
                                           std::string body = "") {
    platform::k8s::client::HeaderList headers = {{"Content-Type", "application/json"}};
    if (!bearer.empty()) {
      headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
    }
    auto response = server_.InProcess().RoundTrip(
        Context::Background(), Req(std::move(method), std::move(path), {}, std::move(headers), std::move(body)));
    EXPECT_TRUE(response) << response.error();
    return response ? *response : platform::k8s::client::HttpResponse{};
  }
  bool ListsTokenResource() {
    const Json doc = Json::parse(Call("GET", "/api/v1", kFileToken).body);
    for (const Json& r : doc["resources"]) {
      if (r["name"] == "serviceaccounts/token") {
        EXPECT_EQ(r["kind"], "TokenRequest");
        return true;
      }
    }
    return false;
  }

  static constexpr char kFileToken[] = "file-token";
  stdx::clock::FakeClock clock_;
  ApiServer server_{Options{.clock = &clock_, .bearerToken = kFileToken}};
};

// A token is issued for the asked lifetime, carries its expiry as the "exp" claim, works as a
// bearer token until the clock passes that expiry, and then answers 401.
TEST_F(ServerTokens, IssuedTokensAuthenticateUntilTheyExpire) {
  EXPECT_TRUE(ListsTokenResource());
  auto issued = Call("POST", kTokenPath, kFileToken, R"({"spec":{"audiences":[],"expirationSeconds":600}})");
  ASSERT_EQ(issued.status, 201) << issued.body;
  const Json answer = Json::parse(issued.body);
  EXPECT_EQ(answer["kind"], "TokenRequest");
  EXPECT_EQ(answer["spec"]["expirationSeconds"], 600);
  const std::string token = answer["status"]["token"];
  EXPECT_EQ(answer["status"]["expirationTimestamp"], "2024-01-01T00:10:00Z");

  const size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  auto claims = stdx::hash::Base64RawUrlDecode(token.substr(dot + 1, token.find('.', dot + 1) - dot - 1));
  ASSERT_TRUE(claims) << claims.error();
  const Json parsed = Json::parse(*claims);
  EXPECT_EQ(parsed["exp"], 1704067800);
  EXPECT_EQ(parsed["sub"], "system:serviceaccount:kube-system:nerova-cni-plugin");

  EXPECT_EQ(Call("GET", "/api/v1/nodes", token).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/nodes", "not-issued").status, 401);
  clock_.Advance(599s);
  EXPECT_EQ(Call("GET", "/api/v1/nodes", token).status, 200);
  clock_.Advance(1s);
  EXPECT_EQ(Call("GET", "/api/v1/nodes", token).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/nodes", kFileToken).status, 200);
  EXPECT_EQ(server_.TokensIssued(), 1);
}

// The lifetime knob overrides what a request asks; a missing service account is 404 NotFound.
TEST_F(ServerTokens, LifetimeKnobAndMissingAccount) {
  server_.SetTokenLifetime(60s);
  auto issued = Call("POST", kTokenPath, kFileToken, R"({"spec":{"expirationSeconds":86400}})");
  ASSERT_EQ(issued.status, 201) << issued.body;
  EXPECT_EQ(Json::parse(issued.body)["status"]["expirationTimestamp"], "2024-01-01T00:01:00Z");

  auto missing = Call("POST", "/api/v1/namespaces/kube-system/serviceaccounts/other/token", kFileToken, "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["reason"], "NotFound");
}

// Without the token API, discovery leaves the subresource out and the POST answers 404
// NotFound; serving it again brings both back.
TEST_F(ServerTokens, KnobRemovesTheTokenApi) {
  server_.ServeTokenApi(false);
  EXPECT_FALSE(ListsTokenResource());
  auto refused = Call("POST", kTokenPath, kFileToken, "{}");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(Json::parse(refused.body)["reason"], "NotFound");
  EXPECT_EQ(server_.TokensIssued(), 0);

  server_.ServeTokenApi(true);
  EXPECT_TRUE(ListsTokenResource());
  EXPECT_EQ(Call("POST", kTokenPath, kFileToken, "{}").status, 201);
}

}  // namespace
}  // namespace nerova::tests::k8s_apiserver

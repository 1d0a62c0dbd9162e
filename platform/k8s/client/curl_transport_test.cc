// Tests of the curl transport's settings checks and URL forming (no server needed).

#include "platform/k8s/client/curl_transport.h"

#include "lib/std/errors/errno_error.h"
#include "tests/support/ports.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace nerova::platform::k8s::client {
namespace {

Result<std::shared_ptr<CurlTransport>> Make(std::string host, std::string serverName = {}) {
  rest::RestConfig config;
  config.host = std::move(host);
  config.tlsClientConfig.serverName = std::move(serverName);
  return CurlTransport::New(config);
}

// Paths and query values are escaped; the host's path prefix and the server name are used.
TEST(CurlTransport, FormsUrls) {
  struct Case {
    std::string host, serverName, path;
    QueryList query;
    std::string want;
  };
  const Case cases[] = {
      {"https://10.0.0.1:6443", "", "/api/v1/nodes", {}, "https://10.0.0.1:6443/api/v1/nodes"},
      {"https://10.0.0.1:6443/", "", "/api/v1/pods",
       {{"labelSelector", "app in (a,b),!x"}, {"fieldSelector", "metadata.name=a\\,b"}},
       "https://10.0.0.1:6443/api/v1/pods?labelSelector=app+in+%28a%2Cb%29%2C%21x&fieldSelector=metadata.name%3Da%5C%2Cb"},
      {"http://127.0.0.1:8080/prefix/", "", "/api/v1/namespaces/a b/pods#x?y", {},
       "http://127.0.0.1:8080/prefix/api/v1/namespaces/a%20b/pods%23x%3Fy"},
      {"https://[::1]:443", "", "/apis", {{"continue", "tok=&"}}, "https://[::1]:443/apis?continue=tok%3D%26"},
      {"https://10.0.0.1:6443", "kubernetes.default", "/api", {}, "https://kubernetes.default:6443/api"},
      {"kubernetes:443", "", "/api", {}, "https://kubernetes:443/api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    auto transport = Make(c.host, c.serverName);
    ASSERT_TRUE(transport) << transport.error();
    HttpRequest request{.method = "GET", .path = c.path, .query = c.query, .headers = {}, .body = {}};
    EXPECT_EQ((*transport)->UrlOf(request), c.want);
  }
}

// Hosts that are not http(s) URLs of a host are refused.
TEST(CurlTransport, RefusesBadHosts) {
  for (std::string host : {"ftp://user:pw@h", "https://", "https://user:pw@h:443", "file:///etc/passwd"}) {
    SCOPED_TRACE(host);
    auto transport = Make(host);
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().Message().find("pw@"), std::string::npos);
  }
}

// A token holding a line break is refused before anything is sent, without quoting it.
TEST(CurlTransport, RefusesTokenWithLineBreak) {
  rest::RestConfig config;
  config.host = "http://127.0.0.1:1";
  config.bearerToken = SecretString("abc\r\nX-Injected: 1");
  auto transport = CurlTransport::New(config);
  ASSERT_TRUE(transport) << transport.error();
  HttpRequest request{.method = "GET", .path = "/api", .query = {}, .headers = {}, .body = {}};
  auto sent = (*transport)->RoundTrip(Context::Background(), request);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Message().find("bearer token holds a line break"), std::string::npos) << sent.error();
  EXPECT_EQ(sent.error().Message().find("X-Injected"), std::string::npos);
}

// A server that refuses the connection fails a request and a stream with the transport's
// message, and the socket's code stays findable in the error's chain.
TEST(CurlTransport, RefusedConnectionKeepsItsErrno) {
  const std::string host = "http://127.0.0.1:" + std::to_string(tests::FreeLoopbackPort());
  auto transport = Make(host);
  ASSERT_TRUE(transport) << transport.error();
  HttpRequest request{.method = "GET", .path = "/api", .query = {}, .headers = {}, .body = {}};
  auto sent = (*transport)->RoundTrip(Context::Background(), request);
  ASSERT_FALSE(sent);
  auto streamed = (*transport)->Stream(
      Context::Background(), request, [](const HttpResponse&) {}, [](std::string_view) { return true; });
  ASSERT_FALSE(streamed);
  for (const Error& err : {sent.error(), streamed.error()}) {
    EXPECT_EQ(err.Message().rfind("GET " + host + "/api: ", 0), 0u) << err;
    const auto* sys = stdx::errors::As<stdx::errors::ErrnoError>(err);
    ASSERT_NE(sys, nullptr) << err;
    EXPECT_EQ(sys->Errno(), ECONNREFUSED) << err;
  }
}

}  // namespace
}  // namespace nerova::platform::k8s::client

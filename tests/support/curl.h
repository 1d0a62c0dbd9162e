#pragma once
// tests/support/curl.h: HTTP and HTTPS requests made with the curl command, as a user or a
// scraper makes them.
//
//   NEROVA_REQUIRE(tests::HaveCurl(), "curl", "curl");
//   tests::CurlReply reply = tests::WaitForAnswer("http://127.0.0.1:9091/metrics");
//   EXPECT_EQ(reply.status, 200);
//   reply = tests::Curl("https://127.0.0.1:9091/metrics", {"--cacert", ca, "--cert", crt, "--key", key});

#include <string>
#include <vector>

namespace nerova::tests {

struct CurlReply {
  /// The HTTP status; 0 when no answer came (no connection, a refused handshake).
  int status = 0;
  std::string body;
  /// curl's exit code and what it printed on standard error ("-sS": its error line).
  int exitCode = -1;
  std::string err;
};

/// Whether the curl command runs.
bool HaveCurl();

/// One request to url (curl -sS -g, at most 10 s), with args placed before the URL.
CurlReply Curl(const std::string& url, const std::vector<std::string>& args = {});

/// Repeats the request until an answer comes, for at most 10 s; the last reply.
CurlReply WaitForAnswer(const std::string& url, const std::vector<std::string>& args = {});

}  // namespace nerova::tests

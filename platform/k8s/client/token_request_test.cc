// Tests of the token request records: the token travels as it is, and prints as "<redacted>".

#include "platform/k8s/client/token_request.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::k8s::client {
namespace {

namespace log = platform::log;

// The answer of an API server to a token request, as it writes it.
constexpr char kAnswer[] =
    R"({"kind":"TokenRequest","apiVersion":"authentication.k8s.io/v1","metadata":{"name":"nerova-cni",)"
    R"("namespace":"kube-system","creationTimestamp":null},"spec":{"audiences":["nerova"],)"
    R"("expirationSeconds":3600},"status":{"token":"eyJhbGciOiJSUzI1NiJ9.c2VjcmV0\u003c\u003e",)"
    R"("expirationTimestamp":"2026-12-28T15:00:00Z"}})";

// The answer reads back to the same bytes, the token whole; its printed and logged forms hide it.
TEST(TokenRequest, TokenTravelsAsItIsAndPrintsRedacted) {
  NEROVA_ASSERT_OK_AND_ASSIGN(const TokenRequest issued, stdx::json::Decode<TokenRequest>(kAnswer));
  EXPECT_EQ(issued.status.token.Reveal(), "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0<>");
  NEROVA_ASSERT_OK_AND_ASSIGN(const std::string again, stdx::json::Encode(issued));
  EXPECT_EQ(again, kAnswer);

  EXPECT_EQ(stdx::gofmt::Sprintf("%v|%+v|%s", issued.status.token, issued.status.token, issued.status.token),
            "<redacted>|<redacted>|<redacted>");
  tests::LogCapture logs;
  log::WithField("token", issued.status.token).Info("Issued a token");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].fields, "token=<redacted> ");

  // A token that is not a string fails naming the field, as a plain string field does, and
  // never quotes the answer.
  auto wrong = stdx::json::Decode<TokenRequest>(R"({"status":{"token":12}})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("status.token of type string"), std::string::npos) << wrong.error();
}

}  // namespace
}  // namespace nerova::platform::k8s::client

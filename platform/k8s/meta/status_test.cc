/*
 * Checks the Status record's JSON in both directions and the error type that carries a Status.
 * Encoding is compared as whole strings, so a moved or extra key fails, and decoding is compared
 * by value. The last test wraps the error and recovers the same Status from it.
 */
#include "platform/k8s/meta/status.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;

// The API server's form: empty members left out, metadata always written, details only when
// present.
TEST(Status, JsonForm) {
  // The field list marks metadata as omitted when empty, yet a struct member is still written,
  // here as an empty object.
  EXPECT_EQ(*json::Encode(Status{}), R"({"metadata":{}})");

  Status status;
  status.typeMeta = {.kind = "Status", .apiVersion = "v1"};
  status.status = std::string(kStatusFailure);
  status.message = "ippools.crd.example \"p\" is invalid";
  status.reason = std::string(kStatusReasonInvalid);
  // Group, uid and the retry delay stay unset, so the expected text has no keys for them.
  status.details = StatusDetails{.name = "p",
                                 .kind = "ippools",
                                 .causes = {{.type = "FieldValueInvalid", .message = "bad", .field = "spec.cidr"}}};
  status.code = 422;
  const std::string text =
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
      R"("message":"ippools.crd.example \"p\" is invalid","reason":"Invalid",)"
      R"("details":{"name":"p","kind":"ippools","causes":[{"reason":"FieldValueInvalid","message":"bad",)"
      R"("field":"spec.cidr"}]},"code":422})";
  EXPECT_EQ(*json::Encode(status), text);

  auto back = json::Decode<Status>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, status);

  // A remaining count of 0 that was present on input must survive re-encoding, unlike the absent
  // count in the default Status above.
  auto list = json::Decode<Status>(R"({"metadata":{"resourceVersion":"7","continue":"abc","remainingItemCount":0}})");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->metadata.continueToken, "abc");
  EXPECT_EQ(list->metadata.remainingItemCount, 0);
  EXPECT_EQ(*json::Encode(list->metadata), R"({"resourceVersion":"7","continue":"abc","remainingItemCount":0})");
}

// The error's text is the status message, and the status is reachable through wraps.
TEST(Status, APIStatusErrorCarriesStatus) {
  const Status status{.status = std::string(kStatusFailure), .message = "forbidden", .code = 403};
  // Wrapping puts the context and a colon before the inner message; the lookup below must still
  // find the typed error underneath.
  const Error err = Error::Wrap(Error::Make<APIStatusError>(status), "listing pools");
  EXPECT_EQ(err.Message(), "listing pools: forbidden");
  const auto* api = errors::As<APIStatusError>(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->GetStatus(), status);
}

}  // namespace
}  // namespace nerova::platform::k8s::meta

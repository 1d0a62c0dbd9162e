// Tests of status errors built from answers, and of their predicates.

#include "platform/k8s/client/status_error.h"

#include <gtest/gtest.h>

namespace nerova::platform::k8s::client {
namespace {

HttpResponse Answer(int code, std::string body) { return HttpResponse{.status = code, .headers = {}, .body = std::move(body)}; }

// A Status body gives its reason, code, message and causes; the wrap chain is walked.
TEST(StatusError, FromStatusBody) {
  Error err = StatusErrorFromResponse(Answer(
      422, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"bad uid",)"
           R"("reason":"Invalid","details":{"name":"p1","kind":"ippools","causes":[)"
           R"({"reason":"FieldValueInvalid","message":"wrong","field":"metadata.uid"}]},"code":422})"));
  EXPECT_EQ(err.Message(), "bad uid");
  Error wrapped = Error::Wrap(Error::Wrap(err, "updating p1"), "syncing");
  EXPECT_EQ(ReasonOf(wrapped), "Invalid");
  EXPECT_EQ(CodeOf(wrapped), 422);
  EXPECT_TRUE(IsInvalid(wrapped));
  const meta::Status* status = StatusOf(wrapped);
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(status->details.has_value());
  ASSERT_EQ(status->details->causes.size(), 1u);
  EXPECT_EQ(status->details->causes[0].type, "FieldValueInvalid");
  EXPECT_EQ(status->details->causes[0].field, "metadata.uid");
}

// A body that is not a Status gives reason "" and the code, and never echoes the body.
TEST(StatusError, FromOtherBody) {
  for (std::string body : {"", "<html>secret-token</html>", R"({"message":"x"})", R"({"kind":"Pod"})"}) {
    SCOPED_TRACE(body);
    Error err = StatusErrorFromResponse(Answer(404, body));
    EXPECT_EQ(ReasonOf(err), "");
    EXPECT_EQ(CodeOf(err), 404);
    EXPECT_TRUE(IsNotFound(err));
    EXPECT_EQ(err.Message().find("secret-token"), std::string::npos);
  }
  Error plain = Error::New("connection refused");
  EXPECT_EQ(ReasonOf(plain), "");
  EXPECT_EQ(CodeOf(plain), 0);
  EXPECT_FALSE(IsNotFound(plain));
}

// Each predicate holds for its reason, and for its code only when the reason is undefined.
TEST(StatusError, Predicates) {
  struct Case {
    int code;
    std::string_view reason;
    bool (*predicate)(const Error&);
    bool want;
  };
  const Case cases[] = {
      {404, "NotFound", IsNotFound, true},
      {404, "", IsNotFound, true},
      {404, "SomethingNew", IsNotFound, true},
      {404, "Expired", IsNotFound, false},
      {409, "AlreadyExists", IsAlreadyExists, true},
      {409, "AlreadyExists", IsConflict, false},
      {409, "", IsConflict, true},
      {409, "", IsAlreadyExists, false},
      {401, "", IsUnauthorized, true},
      {403, "Forbidden", IsForbidden, true},
      {403, "", IsForbidden, true},
      {410, "Expired", IsExpired, true},
      {410, "", IsExpired, false},
      {410, "", IsGone, true},
      {410, "Expired", IsResourceExpired, true},
      {410, "Gone", IsResourceExpired, true},
      {422, "", IsInvalid, true},
      {500, "Conflict", IsConflict, true},
      {429, "", IsTooManyRequests, true},
      {504, "ServerTimeout", IsServerTimeout, true},
      {415, "", IsUnsupportedMediaType, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " " << c.reason);
    EXPECT_EQ(c.predicate(NewStatusError(c.code, c.reason, "m")), c.want);
  }
  EXPECT_TRUE(IsDefinedReason("ServiceUnavailable"));
  EXPECT_FALSE(IsDefinedReason(""));
}

}  // namespace
}  // namespace nerova::platform::k8s::client

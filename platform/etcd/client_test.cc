#include "platform/etcd/client.h"

#include <gtest/gtest.h>

namespace nerova::platform::etcd {
namespace {

// The end of a prefix range raises the last byte that can be raised and drops the 0xff
// bytes after it; a prefix of only 0xff bytes (or none) reads to the end of the key space.
TEST(PrefixRangeEnd, RaisesLastByteBelowFF) {
  struct Case {
    std::string prefix, end;
  };
  const Case cases[] = {
      {"/nerova/", "/nerova0"},
      {"a", "b"},
      {std::string("a\xff", 2), "b"},
      {std::string("a\xfe\xff", 3), std::string("a\xff", 2)},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(PrefixRangeEnd(c.prefix), c.end);
  }
}

// Status errors read as gRPC status texts and keep the code for callers to branch on.
TEST(StatusError, TextAndCode) {
  const Error err = Error::Make<StatusError>(StatusCode::kUnavailable, "connection refused");
  EXPECT_EQ(err.Message(), "rpc error: code = Unavailable desc = connection refused");
  const auto* status = errors::As<StatusError>(Error::Wrap(err, "etcd Range"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Code(), StatusCode::kUnavailable);
  EXPECT_EQ(StatusCodeName(static_cast<StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace nerova::platform::etcd

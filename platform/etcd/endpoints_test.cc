/*
 * Runs the endpoint parser over tables of URL lists: one table pins the exact endpoints that come
 * out, the other a fragment of the error for each refused list. A log capture checks that skipping
 * an empty entry leaves a warning. Every refusal is also searched for the password that one of the
 * rows carries.
 */
#include "platform/etcd/endpoints.h"

#include "platform/log/faulty_writer.h"

#include <gtest/gtest.h>

namespace nerova::platform::etcd {
namespace {

// Well-formed lists parse in order; empty entries are dropped with a warning.
TEST(ParseEndpoints, AcceptsHttpAndHttpsLists) {
  struct Case {
    std::vector<std::string> urls;
    std::vector<Endpoint> want;
  };
  const Case cases[] = {
      {{"http://127.0.0.1:2379"}, {{false, "127.0.0.1:2379"}}},
      {{"https://a.example:2379/", "https://b.example:2380"}, {{true, "a.example:2379"}, {true, "b.example:2380"}}},
      {{"http://[::1]:2379"}, {{false, "[::1]:2379"}}},
      {{"http://h1:1", "", "http://h2:2"}, {{false, "h1:1"}, {false, "h2:2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.urls.front());
    auto got = ParseEndpoints(c.urls);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // Created after the loop, whose last row also skips an empty entry, so that the warning looked
  // for belongs to the parse below.
  log::LogCapture capture;
  ASSERT_TRUE(ParseEndpoints({"http://h1:1", "", "http://h2:2"}));
  EXPECT_NE(capture.Lines().find("Skipping an empty etcd endpoint"), std::string::npos) << capture.Lines();
}

// Bad entries fail with a message naming the problem and the position, never the entry's
// text (which may hold a password).
TEST(ParseEndpoints, RefusesBadEntriesWithoutQuotingThem) {
  struct Case {
    std::vector<std::string> urls;
    std::string wantInError;
  };
  // The first two rows reach the same error by different ways: a list with no entries, and one
  // whose entries are all skipped.
  const Case cases[] = {
      {{}, "no etcd endpoint given"},
      {{"", ""}, "no etcd endpoint given"},
      {{"127.0.0.1:2379"}, "etcd endpoint 0: the scheme must be http:// or https://"},
      {{"unix:///run/etcd.sock"}, "the scheme must be"},
      {{"http://root:s3cret@h:2379"}, "etcd endpoint 0: user information"},
      {{"http://h:2379/v3"}, "no path, query or fragment"},
      {{"http://h"}, "missing host or port"},
      {{"http://h:0"}, "the port is not a number"},
      {{"http://h:99999"}, "the port is not a number"},
      {{"http://::1:2379"}, "IPv6 address must be bracketed"},
      {{"https://a:1", "http://b:2"}, "mix http and https (endpoint 1"},
  };
  for (const Case& c : cases) {
    // The expected text labels the row here, because the first row's list is empty and calling
    // front() on it would be undefined.
    SCOPED_TRACE(c.wantInError);
    auto got = ParseEndpoints(c.urls);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.wantInError), std::string::npos) << got.error();
    EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace nerova::platform::etcd

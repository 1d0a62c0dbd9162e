// Differential test: server addresses built as Go's net.JoinHostPort builds them
// (platform/k8s/rest/testdata/reference.go answers the same hosts).

#include "platform/k8s/rest/config.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

namespace nerova::platform::k8s::rest {
namespace {

// IPv4, IPv6 (also with a zone), names and odd texts give the same address as Go's.
TEST(RestReference, ServerAddressMatchesGo) {
  NEROVA_REQUIRE_GO();
  const std::pair<std::string, std::string> kHosts[] = {
      {"10.96.0.1", "443"}, {"fd00::1", "443"}, {"fe80::1%eth0", "6443"}, {"kubernetes.default.svc", "443"},
      {"::", "1"},          {"", "443"},        {"[::1]", "443"},       {"a:b", ""}};
  std::string input;
  std::string ours;
  for (const auto& [host, port] : kHosts) {
    input += host + "\t" + port + "\n";
    ours += HttpsServerAddress(host, port) + "\n";
  }
  auto goOut = tests::RunGoReferenceFile("platform/k8s/rest/testdata/reference.go", input);
  ASSERT_TRUE(goOut) << goOut.error();
  EXPECT_EQ(ours, *goOut);
}

}  // namespace
}  // namespace nerova::platform::k8s::rest

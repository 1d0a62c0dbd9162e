/*
 * Runs a table of type and version lookups against one node whose address list mixes good,
 * malformed and oddly typed entries, and checks the address, its network and the warning for each.
 */
#include "lib/resources/node_address.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::resources {
namespace {

namespace internalapi = apis::internalapi;

internalapi::Node NodeWith(std::vector<internalapi::NodeAddress> addresses) {
  internalapi::Node node{.metadata = {.name = "node-1"}};
  node.spec.addresses = std::move(addresses);
  return node;
}

// The first address of the type and version, its network as given; bad entries are passed over
// with a warning; the type compares exactly.
TEST(FindNodeAddress, PicksTheFirstOfTypeAndVersion) {
  const internalapi::Node node = NodeWith({
      {.address = "not-an-address", .type = "InternalIP"},
      {.address = "10.1.2.3/16", .type = "InternalIP"},
      {.address = "192.168.0.9", .type = "InternalIP"},
      {.address = "fd00::5", .type = "ExternalIP"},
      {.address = "::ffff:172.16.0.4", .type = "ExternalIP"},
      {.address = "203.0.113.7", .type = "externalip"},
  });
  struct Row {
    std::string_view type;
    int version;
    std::string_view ip, cidr;  // "" for none
  };
  const Row rows[] = {
      {"InternalIP", 4, "10.1.2.3", "10.1.0.0/16"},
      {"InternalIP", 6, "", ""},
      {"ExternalIP", 6, "fd00::5", "fd00::5/128"},
      {"ExternalIP", 4, "172.16.0.4", "172.16.0.4/32"},
      {"NerovaNodeIP", 4, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " v" + std::to_string(row.version));
    tests::LogCapture capture;
    const auto found = FindNodeAddress(node, row.type, row.version);
    if (row.ip.empty()) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->ip.String(), row.ip);
      EXPECT_EQ(found->cidr.String(), row.cidr);
    }
    // The only malformed entry has type InternalIP, so the warning must appear for those rows and
    // for no others.
    EXPECT_EQ(capture.Logged(platform::log::Level::kWarning, "Failed to parse IP address"), row.type == "InternalIP");
  }
  EXPECT_FALSE(FindNodeAddress(internalapi::Node{}, "InternalIP", 4)) << "a node without addresses";
}

}  // namespace
}  // namespace nerova::resources

/*
 * Feeds node and host-setting updates through a real dispatcher into the resolver and reads what a
 * recording sequencer prints on flush. The first test checks derived MACs against fixed values and
 * against Python's own SHA-1. The others follow one node through becoming complete, changing and
 * being withdrawn. A flush after each step separates its events from those of the next, so an
 * empty flush proves that the step reported nothing.
 */
#include "tovak/calc/routes/vxlan_resolver.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "tests/support/calc/updates.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tovak/calc/routes/recording_sequencer_testing.h"
#include "tovak/dispatcher/dispatcher.h"

#include <absl/strings/str_split.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace internalapi = apis::internalapi;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tests::calc::Deletion;
using tests::calc::Put;

model::ResourceKey NodeKey(std::string name) {
  return model::ResourceKey{.name = std::move(name), .kind = std::string(internalapi::kKindNode)};
}

// An empty IPv6 text is parsed without error and stands for no address. The name is copied into
// the metadata first, because the last line moves it into the key.
backend::api::Update NodePut(std::string name, std::string v4, std::string v6 = "") {
  internalapi::Node node;
  node.typeMeta.kind = std::string(internalapi::kKindNode);
  node.metadata.name = name;
  node.spec.bgp = internalapi::NodeBGPSpec{.ipv4Address = std::move(v4), .ipv6Address = std::move(v6)};
  return Put(NodeKey(std::move(name)), node);
}

model::HostConfigKey Config(std::string host, std::string name) {
  return model::HostConfigKey{.hostname = std::move(host), .name = std::move(name)};
}

// Wires a resolver between a dispatcher and a recorder. The resolver keeps a reference to the
// recorder's callbacks, so the recorder must be declared before it; members are built in
// declaration order.
class Vteps {
 public:
  Vteps() : resolver_(seq_.VTEPs()) { resolver_.RegisterWith({.allUpdates = &root_}); }
  void Send(const backend::api::Update& u) { root_.OnUpdate(u); }
  std::vector<std::string> Flush() { return seq_.Flush(); }
  VXLANResolver& Resolver() { return resolver_; }

 private:
  eventtesting::RecordingSequencer seq_;
  tovak::dispatcher::Dispatcher root_;
  VXLANResolver resolver_;
};

TEST(VXLANResolver, DerivedMACsMatchSHA1OfTheName) {
  Vteps v;
  // Fixed values that hold even where Python cannot be run.
  EXPECT_EQ(v.Resolver().VTEPMACForHost("node1", 4), "66:f9:37:c3:7e:94");
  EXPECT_EQ(v.Resolver().VTEPMACForHost("node1", 6), "66:0f:35:f2:60:df");

  const std::string python = tests::PythonWith({"hashlib"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  // Covers the empty name, non-ASCII bytes and a 300-byte name, which is longer than SHA-1's
  // 64-byte block.
  const std::vector<std::string> names = {"", "a", "node-2", "worker.example.com", "ünïcode", std::string(300, 'x')};
  std::string input;
  for (const std::string& name : names) {
    // The newline ends each name, so a name in this list must not contain one. The empty name
    // becomes an empty line, which the script keeps; it drops just the piece after the last
    // newline.
    input += name + "\n";
  }
  auto ran = tests::RunProcess(
      {python, "-c",
       "import hashlib, sys\n"
       "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
       "    for n in (line, line + b'-v6'):\n"
       "        d = hashlib.sha1(n).digest()\n"
       "        print(':'.join('%02x' % b for b in bytes([0x66]) + d[:5]))\n"},
      {.stdinText = input});
  ASSERT_TRUE(ran) << ran.error().Message();
  ASSERT_EQ(ran->exitCode, 0) << ran->err;
  // Skipping empty pieces removes the one after the final newline of the output.
  std::vector<std::string> want = absl::StrSplit(ran->out, '\n', absl::SkipEmpty());
  ASSERT_EQ(want.size(), 2 * names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(v.Resolver().VTEPMACForHost(names[i], 4), want[2 * i]) << names[i];
    EXPECT_EQ(v.Resolver().VTEPMACForHost(names[i], 6), want[2 * i + 1]) << names[i];
  }
}

TEST(VXLANResolver, ReportsOnceAHalfIsCompleteAndWithdrawsWhenNoneIs) {
  Vteps v;
  // A tunnel address alone is half of what the IPv4 side needs, so nothing is reported until the
  // node's own address arrives.
  v.Send(Put(Config("node1", "IPv4VXLANTunnelAddr"), std::string("10.0.0.1")));
  EXPECT_THAT(v.Flush(), IsEmpty());
  // Completes the IPv4 half. The /24 does not appear in the reported parent address.
  v.Send(NodePut("node1", "192.168.1.1/24"));
  EXPECT_THAT(v.Flush(), ElementsAre("VXLANTunnelEndpointUpdate node: \"node1\" mac: \"66:f9:37:c3:7e:94\" "
                                     "ipv4_addr: \"10.0.0.1\" parent_device_ip: \"192.168.1.1\""));
  // The same node again reports nothing.
  v.Send(NodePut("node1", "192.168.1.1/24"));
  EXPECT_THAT(v.Flush(), IsEmpty());
  // An invalid address changes nothing, though the IPv6 address is new.
  v.Send(NodePut("node1", "not-an-address", "fd00::1/64"));
  EXPECT_THAT(v.Flush(), IsEmpty());
  // The node's own address is still known, but without the tunnel address the half is incomplete.
  // The IPv6 side has nothing either, since the rejected update stored neither of its addresses.
  v.Send(Deletion(Config("node1", "IPv4VXLANTunnelAddr")));
  EXPECT_THAT(v.Flush(), ElementsAre("VXLANTunnelEndpointRemove node: \"node1\""));
}

TEST(VXLANResolver, IPv6OnlyNodeLeavesTheIPv4HalfEmpty) {
  Vteps v;
  v.Send(Put(Config("node2", "IPv6VXLANTunnelAddr"), std::string("fd00:1::1")));
  // The empty IPv4 address must not be stored as text. The expected line has no mac, ipv4_addr or
  // parent_device_ip at all.
  v.Send(NodePut("node2", "", "fd00::2/64"));
  EXPECT_THAT(v.Flush(), ElementsAre("VXLANTunnelEndpointUpdate node: \"node2\" mac_v6: \"" +
                                     v.Resolver().VTEPMACForHost("node2", 6) +
                                     "\" ipv6_addr: \"fd00:1::1\" parent_device_ipv6: \"fd00::2\""));
}

// The resolver calls remove and then update for a change, yet a flush shows the update alone: the
// sequencer merges the two when they fall between the same flushes.
TEST(VXLANResolver, AChangedEndpointReachesTheDataplaneAsOneUpdate) {
  Vteps v;
  v.Send(Put(Config("node1", "IPv4VXLANTunnelAddr"), std::string("10.0.0.1")));
  // Arrives before the endpoint is complete, so it is kept and shows up in the first report.
  v.Send(Put(Config("node1", "VXLANTunnelMACAddr"), std::string("aa:bb:cc:dd:ee:ff")));
  // An address without a prefix length is accepted too and reported in the same form.
  v.Send(NodePut("node1", "192.168.1.1"));
  EXPECT_THAT(v.Flush(), ElementsAre("VXLANTunnelEndpointUpdate node: \"node1\" mac: \"aa:bb:cc:dd:ee:ff\" "
                                     "ipv4_addr: \"10.0.0.1\" parent_device_ip: \"192.168.1.1\""));
  // Deleting the MAC re-reports with the derived one; setting it back restores it.
  v.Send(Deletion(Config("node1", "VXLANTunnelMACAddr")));
  EXPECT_THAT(v.Flush(), ElementsAre("VXLANTunnelEndpointUpdate node: \"node1\" mac: \"66:f9:37:c3:7e:94\" "
                                     "ipv4_addr: \"10.0.0.1\" parent_device_ip: \"192.168.1.1\""));
  v.Send(Put(Config("node1", "VXLANTunnelMACAddr"), std::string("aa:bb:cc:dd:ee:ff")));
  EXPECT_THAT(v.Flush(), ElementsAre("VXLANTunnelEndpointUpdate node: \"node1\" mac: \"aa:bb:cc:dd:ee:ff\" "
                                     "ipv4_addr: \"10.0.0.1\" parent_device_ip: \"192.168.1.1\""));
  // A node without a BGP section has no addresses left.
  internalapi::Node bare;
  // Has no kind set; the handler goes by the kind in the key, so the update still counts as a
  // node.
  bare.metadata.name = "node1";
  v.Send(Put(NodeKey("node1"), bare));
  // The tunnel address and the MAC are still configured, but without the node's address the
  // endpoint must go.
  EXPECT_THAT(v.Flush(), ElementsAre("VXLANTunnelEndpointRemove node: \"node1\""));
}

}  // namespace
}  // namespace nerova::tovak::calc

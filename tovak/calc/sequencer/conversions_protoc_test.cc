/*
 * Sends one endpoint, one pool and one host through an EventSequencer, flushes once, and checks
 * that each message survives a round trip through the external protoc program. Each event is
 * wrapped in a ToDataplane envelope and serialized; protoc decodes the bytes to text, which is
 * parsed back and compared with the envelope. The bytes are thus read against the .proto source
 * rather than by the same generated classes that wrote them.
 */
#include "tovak/calc/sequencer/conversions.h"

#include "lib/backend/model/keys.h"
#include "lib/net/prefix.h"
#include "tests/support/process.h"
#include "tests/support/results.h"
#include "tovak/calc/sequencer/conversions_testing.h"
#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/config/config.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using conversionstesting::ResolverTiers;
namespace model = backend::model;

// One flush's messages, wrapped as the stream carries them, read back by protoc.
TEST(Conversions, FlushDecodedByProtoc) {
  config::Config config = config::New();
  EventSequencer seq(&config);
  std::vector<Event> events;
  seq.SetCallback([&](const Event& e) { events.push_back(e); });
  model::HostEndpoint hep;
  hep.name = "eth0";
  hep.expectedIPv4Addrs = std::vector{net::MustParseIP("10.0.0.1")};
  seq.OnEndpointTierUpdate(model::HostEndpointKey{.hostname = "node1", .endpointID = "hep1"},
                           model::Value::Make(std::move(hep)), {}, std::nullopt, ResolverTiers());
  model::IPPool pool;
  pool.cidr = net::MustParseCIDR("fd00::/64");
  pool.vxlanMode = "always";
  seq.OnIPPoolUpdate(model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR("fd00::/64"))},
                     std::make_shared<const model::IPPool>(pool));
  seq.OnHostMetadataUpdate("node2", HostInfo{.ip6Addr = "fd00::2/64", .labels = {{"zone", "b"}}});
  seq.Flush();
  // Fatal on purpose: with an empty list the loop below would check nothing and the test would
  // pass.
  ASSERT_EQ(events.size(), 3u);

  std::string expected;
  std::string wire;
  for (const Event& e : events) {
    pb::ToDataplane td;
    // The branch is picked by the event's type, so the test does not depend on the order in which
    // the flush emits the three.
    if (auto* m = std::get_if<EventOf<pb::HostEndpointUpdate>>(&e)) {
      *td.mutable_host_endpoint_update() = **m;
    } else if (auto* p = std::get_if<EventOf<pb::IPAMPoolUpdate>>(&e)) {
      *td.mutable_ipam_pool_update() = **p;
    } else if (auto* h = std::get_if<EventOf<pb::HostMetadataUpdate>>(&e)) {
      *td.mutable_host_metadata_update() = **h;
    } else {
      FAIL() << EventTypeName(e);
    }
    std::string bytes = td.SerializeAsString();
    // Wire bytes do not carry the name of their message type, so --decode has to name the
    // envelope.
    NEROVA_ASSERT_OK_AND_ASSIGN(
        tests::ProcessResult decoded,
        tests::RunProcess({NEROVA_PROTOC, "-I", NEROVA_TOVAK_PROTO_DIR, "--decode=tovak.ToDataplane", "tovakbackend.proto"},
                          tests::ProcessOptions{.stdinText = bytes}));
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    pb::ToDataplane back;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(decoded.out, &back)) << decoded.out;
    // Both sides are printed by the same generated class, so differences in how protoc lays out
    // its text do not matter.
    EXPECT_EQ(back.ShortDebugString(), td.ShortDebugString());
  }
}

}  // namespace
}  // namespace nerova::tovak::calc

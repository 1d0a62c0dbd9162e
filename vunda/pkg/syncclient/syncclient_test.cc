// The fan-out cache client's conversation with a Go peer over TCP and over TLS: statuses,
// batches, pings and decoder restarts.

#include "vunda/pkg/syncclient/syncclient.h"

#include "platform/tls/testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "vunda/pkg/syncclient/peer_testing.h"
#include "vunda/pkg/syncclient/syncclient_testing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nerova::vunda::syncclient {
namespace {

namespace api = backend::api;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing;

// Plays scripted conversations from a Go peer to a client, then compares the sink's key/value map
// and events, the peer's event lines and the captured log with what the script implies. The peer
// starts first because the client needs its address. The client writes into a dedupe buffer whose
// own thread feeds the recorder, so each test waits for the in-sync status, the script's last
// step, before reading values. Each ends by cancelling the context and waiting for the client,
// which was built over the local sink's buffer.
class SyncerClientConversation : public platform::tls::testing::TestPkiSuite,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(SyncerClientConversation, StatusesBatchesPingsAndRestarts) {
  NEROVA_REQUIRE_GO();
  const bool useTls = GetParam();
  // Key A is set to a1 and later sent empty with type 3, so it must be missing at the end, and the
  // entry "not a key" must not stop C in the same batch. The five restarts and two pings are the
  // counts awaited below, so a step added here changes them.
  const std::vector<json> conversation = {
      Hello(),
      ServerHello("", true, 42),  // no SyncerType: read as "tovak"
      Status(1),
      KVs({KV("/nerova/v1/config/A", "a1", "1"), KV("/nerova/v1/config/B", "b1", "2")}),
      {{"op", "ping"}},
      Restart("snappy", "compressed"),
      KVs({KV("/nerova/v1/config/C", "c1", "3"), KV("not a key", "x")}),
      Restart("", ""),
      KVs({KV("/nerova/v1/config/A", "", "4", 3)}),
      Restart("lz4"),  // unknown: acknowledged, the decoder stays
      KVs({KV("/nerova/v1/config/D", "d1", "5")}),
      Restart("snappy", "uncompressed"),
      {{"op", "ping"}},
      Restart("snappy", "mixed"),
      KVs({}),
      Status(2),
  };
  std::optional<testing::PeerTls> peerTls;
  Options options;
  // Both ends draw on one PKI: each presents its own certificate and is given the same CA. When
  // useTls is false, peerTls stays empty and options keeps its defaults, so both sides speak plain
  // TCP.
  if (useTls) {
    peerTls = testing::PeerTls{pki_->server.cert.string(), pki_->server.key.string(), pki_->ca.cert.string()};
    options.certFile = pki_->client.cert.string();
    options.keyFile = pki_->client.key.string();
    options.caFile = pki_->ca.cert.string();
    options.serverCN = "localhost";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto peer, GoPeer::Start(Script({conversation}), peerTls));
  tests::LogCapture logs;
  BufferedSink sink;
  auto client = Client(peer->Addr(), sink.buffer, options);
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  ASSERT_TRUE(client->Start(ctx).ok());
  ASSERT_TRUE(sink.sink.WaitFor("status:in-sync"));

  auto hello = peer->WaitFor(0, "hello");
  ASSERT_TRUE(hello.has_value());
  const json& h = (*hello)["hello"];
  EXPECT_EQ(h["Hostname"], "node-1");
  EXPECT_EQ(h["Info"], "test-client v9.9.9");
  EXPECT_EQ(h["Version"], "v9.9.9");
  EXPECT_EQ(h["SyncerType"], "tovak");
  EXPECT_EQ(h["SupportsDecoderRestart"], true);
  EXPECT_EQ(h["SupportedCompressionAlgorithms"], json::array({"snappy"}));
  EXPECT_EQ(h["SupportsModernPolicyKeys"], true);
  // The shift binds tighter than the comparison, so this asks for a non-zero upper half:
  // 4294967296 gives 1 and passes, 4294967295 gives 0 and fails.
  EXPECT_EQ(ConnId(*hello) >> 32 != 0, true);

  // The peer's event lines may trail what the client has already delivered.
  ASSERT_TRUE(Eventually([&] { return peer->EventsNamed("pong").size() == 2 && peer->EventsNamed("ack").size() == 5; }));
  const auto pongs = peer->EventsNamed("pong");
  for (const json& pong : pongs) {
    EXPECT_EQ(pong["echoed"], true);
    EXPECT_EQ(pong["offsetKept"], true);
    EXPECT_EQ(pong["pongZero"], true);
  }

  EXPECT_EQ(sink.sink.Values(), (std::map<std::string, std::string>{{"/nerova/v1/config/B", "b1"},
                                                                     {"/nerova/v1/config/C", "c1"},
                                                                     {"/nerova/v1/config/D", "d1"}}));
  const std::vector<std::string> events = sink.sink.Events();
  // front() and back() on an empty vector are undefined, so the test stops here if nothing was
  // recorded. Only the two ends are compared, because the buffer may merge updates in between.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "status:resync");
  EXPECT_EQ(events.back(), "status:in-sync");

  // Without TLS settings the connection is plain TCP, with a warning for each one.
  size_t plainWarnings = 0;
  for (const auto& line : logs.LinesAt(platform::log::Level::kWarning)) {
    plainWarnings += line.message == "Connecting to Vunda over plain TCP: no TLS settings are configured." ? 1 : 0;
  }
  // The script has one connection, so TCP logs the warning once; the TLS line below must likewise
  // be absent over TCP.
  EXPECT_EQ(plainWarnings, useTls ? 0u : 1u);
  EXPECT_EQ(logs.Logged(platform::log::Level::kInfo, "Effective minimum TLS version of the Vunda connection"), useTls);

  cancel();
  EXPECT_TRUE(client->Finished().WaitFor(20s));
  EXPECT_TRUE(peer->WaitFor(0, "closed").has_value());
}

INSTANTIATE_TEST_SUITE_P(Transports, SyncerClientConversation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "tcp"; });

// The decoded values of one message share one memory budget: once the first two have used it,
// the third is dropped as a value that does not parse, logged with its key and the start of
// its bytes; the next message has a budget of its own.
TEST(SyncerClientBatches, DecodedValuesOfOneMessageShareABudget) {
  NEROVA_REQUIRE_GO();
  std::string rules = R"({"inbound_rules":[{})";
  // Starts at 1 because the opening text already holds the first empty rule: 1 + 199 makes 200.
  for (int i = 1; i < 200; ++i) {
    rules += ",{}";
  }
  rules += "]}";
  // All four values are the same text, so the content cannot explain losing p3 alone. p4 travels
  // in a message of its own to show the budget starting again.
  const std::vector<json> conversation = {
      Hello(),
      ServerHello("", true, 42),
      Status(1),
      KVs({KV("/nerova/v1/policy/profile/p1/rules", rules, "1"), KV("/nerova/v1/policy/profile/p2/rules", rules, "2"),
           KV("/nerova/v1/policy/profile/p3/rules", rules, "3")}),
      KVs({KV("/nerova/v1/policy/profile/p4/rules", rules, "4")}),
      Status(2),
  };
  NEROVA_ASSERT_OK_AND_ASSIGN(auto peer, GoPeer::Start(Script({conversation}), std::nullopt));
  tests::LogCapture logs;
  BufferedSink sink;
  // A value of 200 empty rules holds about 100 kB: two fit, a third does not.
  auto client = Client(peer->Addr(), sink.buffer, {.maxBatchDecodedBytes = 250'000});
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  ASSERT_TRUE(client->Start(ctx).ok());
  ASSERT_TRUE(sink.sink.WaitFor("status:in-sync"));
  // The recorder stores a fixed text for a value that is not a string, so this also shows that the
  // rules were decoded into another type.
  EXPECT_EQ(sink.sink.Values(), (std::map<std::string, std::string>{{"/nerova/v1/policy/profile/p1/rules", "<value>"},
                                                                     {"/nerova/v1/policy/profile/p2/rules", "<value>"},
                                                                     {"/nerova/v1/policy/profile/p4/rules", "<value>"}}));
  const auto errors = logs.LinesAt(platform::log::Level::kError);
  // Exactly one error means p4 parsed without complaint, and the assertion guards errors[0] below.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("Failed to parse value sent by Vunda"), std::string::npos) << errors[0].message;
  EXPECT_NE(errors[0].fields.find("key=\"/nerova/v1/policy/profile/p3/rules\""), std::string::npos) << errors[0].fields;
  EXPECT_NE(errors[0].fields.find("decoded value would hold more than"), std::string::npos) << errors[0].fields;
  EXPECT_NE(errors[0].fields.find("(" + std::to_string(rules.size()) + " bytes)"), std::string::npos)
      << "the value is shown cut: " << errors[0].fields.size() << " bytes of fields";
  // rules is 20 + 199 * 3 + 2 = 619 bytes long, so fields under 600 bytes cannot contain the whole
  // value.
  EXPECT_LT(errors[0].fields.size(), 600u);
  cancel();
  EXPECT_TRUE(client->Finished().WaitFor(20s));
}

}  // namespace
}  // namespace nerova::vunda::syncclient

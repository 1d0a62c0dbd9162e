// Interoperability with Go's encoding/gob through the reference peer in testdata/reference.go:
// the fan-out cache protocol's messages and a record of every field kind, written by Go and
// read by us, and written by us and read by Go, with a decoder restart in the middle.

#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/gob/records_testing.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace nerova::platform::gob {
namespace {

using namespace fixtures;  // NOLINT: test-local records

constexpr char kReference[] = "platform/gob/testdata/reference.go";

using Value = std::variant<Envelope, AllKinds>;

SerializedUpdate Update(std::string key, std::string value, Any revision, uint8_t updateType) {
  SerializedUpdate u;
  u.key = std::move(key);
  u.value.assign(value.begin(), value.end());
  u.revision = std::move(revision);
  u.updateType = updateType;
  return u;
}

const Time kPing = Time::Unix(1700000001, 500);

// The reference stream of testdata/reference.go; the encoder restarts after kRestartAfter.
std::vector<Value> Stream() {
  MsgClientHello hello;
  hello.hostname = "node-1";
  hello.info = "agent v1";
  hello.version = "v1.2.3";
  hello.syncerType = "tovak";
  hello.supportsDecoderRestart = true;
  hello.supportedCompressionAlgorithms = {"snappy"};
  hello.supportsModernPolicyKeys = true;
  hello.clientConnId = (uint64_t{1} << 40) + 7;
  MsgServerHello serverHello;
  serverHello.version = "v1.2.3";
  serverHello.syncerType = "tovak";
  serverHello.supportsNodeResourceUpdates = true;
  serverHello.serverConnId = 99;

  MsgKVs first;
  first.kvs.push_back(Update("/nerova/v1/host/node-1/config/LogLevel", "info", std::string("123"), 1));
  first.kvs.push_back(Update("/k2", "", int64_t{-9}, 3));
  first.kvs.back().ttl = 30'000'000'000;
  first.kvs.push_back(Update("/k3", std::string("\0\xff", 2), Any(), 2));
  first.kvs.back().v3ResourceVersion = "77";
  first.kvs.push_back(Update("/k4", "", Inner{"rev", 1}, 0));
  MsgKVs second;
  second.kvs.push_back(Update("/k5", "x", std::string("124"), 2));
  MsgPong pong;
  pong.pingTimestamp = kPing;
  return {
      Envelope{hello},
      Envelope{serverHello},
      Envelope{MsgSyncStatus{1}},
      Envelope{MsgPing{kPing}},
      Envelope{first},
      FullRecord(),
      AllKinds{},
      Envelope{MsgDecoderRestart{"restart for compression", ""}},
      Envelope{second},
      Envelope{pong},
      Envelope{MsgACK{}},
      FullRecord(),
      Envelope{MsgSyncStatus{2}},
  };
}

constexpr size_t kRestartAfter = 7;

class GobReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTestTypes(); }
};

// Go writes the stream (restarting its encoder midway); we read every value back exactly,
// restarting our decoder at the same point, and Go's platform int reads as int64.
TEST_F(GobReference, ReadsWhatGoWrites) {
  NEROVA_REQUIRE_GO();
  auto written = tests::RunGoReferenceFile(kReference, "write\n");
  ASSERT_TRUE(written) << written.error();
  StringReader in(*written, 5);  // short reads too
  auto decoder = std::make_unique<Decoder>(in);
  const std::vector<Value> want = Stream();
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    Value got = want[i];
    std::visit([](auto& v) { v = {}; }, got);
    auto decoded = std::visit([&](auto& v) { return decoder->Decode(v); }, got);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(got == want[i]);
    if (i == kRestartAfter) {
      ASSERT_NE(std::get<Envelope>(got).message.Get<MsgDecoderRestart>(), nullptr);
      decoder = std::make_unique<Decoder>(in);
    }
  }
  Envelope goOnly;
  ASSERT_TRUE(decoder->Decode(goOnly));
  const MsgKVs* kvs = goOnly.message.Get<MsgKVs>();
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(kvs->kvs.size(), 1u);
  ASSERT_NE(kvs->kvs[0].revision.Get<int64_t>(), nullptr);
  EXPECT_EQ(*kvs->kvs[0].revision.Get<int64_t>(), 7);
  EXPECT_TRUE(in.Remaining().empty());
}

// We write the stream with a new encoder after the restart message; Go reads it all with a
// new decoder at the same point and finds every value equal to its own.
TEST_F(GobReference, GoReadsWhatWeWrite) {
  NEROVA_REQUIRE_GO();
  StringWriter out;
  out.Data() = "read\n";
  auto encoder = std::make_unique<Encoder>(out);
  const std::vector<Value> values = Stream();
  for (size_t i = 0; i < values.size(); ++i) {
    auto encoded = std::visit([&](const auto& v) { return encoder->Encode(v); }, values[i]);
    ASSERT_TRUE(encoded) << encoded.error();
    if (i == kRestartAfter) {
      encoder = std::make_unique<Encoder>(out);
    }
  }
  auto verdict = tests::RunGoReferenceFile(kReference, out.Data());
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(*verdict, "ok " + std::to_string(values.size()) + "\n");
}

}  // namespace
}  // namespace nerova::platform::gob

// The protocol records: conversion of received updates, the no-op check, the text forms, and
// a batch through the gob encoding and back.

#include "vunda/pkg/syncproto/syncproto.h"

#include "api/ippool.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/keys.h"
#include "platform/gob/io.h"
#include "platform/gob/registry.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::vunda::syncproto {

namespace gob = platform::gob;

namespace {

namespace api = backend::api;
namespace model = backend::model;

// Empty text gives an empty vector, which ToUpdate treats as an update without a value.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Leaves ttl at 0 and v3ResourceVersion empty, so tests that depend on either set it afterwards.
// The revision's type matters, because MessageText chooses by the type held; callers therefore
// spell out std::string or int64_t.
SerializedUpdate Su(std::string key, std::string_view value, gob::Any revision, api::UpdateType type) {
  SerializedUpdate su;
  su.key = std::move(key);
  su.value = Bytes(value);
  su.revision = std::move(revision);
  su.updateType = static_cast<uint8_t>(type);
  return su;
}

// Building the path from a key keeps the test in step with the model's own path format.
std::string PoolPath() { return model::ResourceKey{.name = "p1", .kind = "IPPool"}.DefaultPath().value(); }

// The stored resourceVersion "5" is the baseline for the resource version test, which sends one
// equal, one different and one empty version against it.
constexpr std::string_view kPoolJson =
    R"({"kind":"IPPool","apiVersion":"nerova.dev/v3","metadata":{"name":"p1","resourceVersion":"5"},"spec":{"cidr":"10.0.0.0/16"}})";

// Runs each input through ToUpdate and checks every field of the result. Missing or malformed
// value bytes must still give a successful update, just without a value.
TEST(SerializedUpdateToUpdate, Conversions) {
  RegisterMessages();
  // Has to exist before the conversions run, so that it can capture the parse failure checked at
  // the end.
  tests::LogCapture logs;
  struct Case {
    std::string name;
    SerializedUpdate in;
    std::string revision;
    bool hasValue;
  };
  SerializedUpdate withTtl = Su("/nerova/v1/host/node-1/config/LogLevel", "info", std::string("123"), api::UpdateType::kNew);
  // Thirty seconds in nanoseconds. The other cases leave ttl at 0, so this one shows that the
  // number is really carried over.
  withTtl.ttl = 30'000'000'000;
  // The first entry is used again by index after the loop, so it has to stay first.
  const std::vector<Case> cases = {
      {"text revision kept", withTtl, "123", true},
      {"integer revision as decimal", Su("/nerova/v1/config/LogLevel", "debug", int64_t{-9}, api::UpdateType::kUpdated),
       "-9", true},
      {"unsigned revision", Su("/nerova/v1/config/LogLevel", "debug", uint64_t{42}, api::UpdateType::kUpdated), "42",
       true},
      {"no revision", Su("/nerova/v1/config/LogLevel", "debug", gob::Any(), api::UpdateType::kUpdated), "<nil>", true},
      {"no bytes on a new update", Su("/nerova/v1/config/LogLevel", "", std::string("1"), api::UpdateType::kNew), "1",
       false},
      {"no bytes on a deletion", Su("/nerova/v1/config/LogLevel", "", std::string("1"), api::UpdateType::kDeleted), "1",
       false},
      {"value that does not parse", Su("/nerova/v1/policy/NetworkPolicy/ns1/p1", "{not json", std::string("7"),
                                       api::UpdateType::kNew),
       "7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<api::Update> got = c.in.ToUpdate();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->revision, c.revision);
    EXPECT_EQ(got->value.HasValue(), c.hasValue);
    EXPECT_EQ(got->updateType, static_cast<api::UpdateType>(c.in.updateType));
    EXPECT_EQ(got->ttl.count(), c.in.ttl);
    EXPECT_FALSE(got->uid.has_value());
    // The key must lead back to the path it was parsed from, so an entry whose path changes on
    // upgrade does not fit this table; legacy keys have their own test.
    EXPECT_EQ(got->key.DefaultPath().value(), c.in.key);
  }
  // ToUpdate is const and can be repeated on the same input. Each result is a temporary that lives
  // to the end of the full expression, so the pointer from Get must not be kept beyond it.
  EXPECT_EQ(cases[0].in.ToUpdate()->value.Get<std::string>() != nullptr, true);
  EXPECT_EQ(*cases[0].in.ToUpdate()->value.Get<std::string>(), "info");
  // The last case, with "{not json" under a policy key, is the one that produces this error.
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError,
                          "Failed to parse value sent by Vunda. This may occur during upgrade if we're connected to "
                          "a different version of Vunda but it is a bug if Vunda is the same version as this "
                          "component."));
}

// Tries an empty path, an unknown path and one without a leading slash. The failure has to come
// from the key, because ToUpdate returns an error for nothing else.
TEST(SerializedUpdateToUpdate, KeyThatNamesNothingIsRefused) {
  for (const std::string key : {"", "/not/a/datastore/path", "nerova/v1/nothing"}) {
    Result<api::Update> got = Su(key, "x", std::string("1"), api::UpdateType::kNew).ToUpdate();
    ASSERT_FALSE(got.ok()) << key;
    EXPECT_EQ(got.error().Message(), "unable to parse key");
  }
}

TEST(SerializedUpdateToUpdate, LegacyPolicyKeyIsUpgradedWithItsTier) {
  // The "%2f" is an escaped slash, so the last path segment holds both namespace ns1 and name p1.
  // The tier t1 appears in the path but not in the JSON.
  const SerializedUpdate su = Su("/nerova/v1/policy/tier/t1/policy/ns1%2fp1", R"j({"order":10,"selector":"all()"})j",
                                 std::string("3"), api::UpdateType::kNew);
  Result<api::Update> got = su.ToUpdate();
  ASSERT_TRUE(got.ok()) << got.error();
  const auto* key = got->key.Get<model::PolicyKey>();
  ASSERT_NE(key, nullptr) << got->key.String();
  EXPECT_EQ(key->name, "p1");
  EXPECT_EQ(key->namespaceName, "ns1");
  const auto* policy = got->value.Get<model::Policy>();
  ASSERT_NE(policy, nullptr);
  // The JSON names no tier, so "t1" can only have come from the legacy path. This fails if
  // ToUpdate upgrades the key before parsing the value.
  EXPECT_EQ(policy->tier, "t1");
}

TEST(SerializedUpdateToUpdate, ResourceObjectTakesTheSentResourceVersion) {
  // Against the stored "5", "77" takes the rewriting path, "5" skips it, and the empty version
  // removes the field, which then reads back as empty.
  for (const std::string version : {"77", "5", ""}) {
    SerializedUpdate su = Su(PoolPath(), kPoolJson, std::string("9"), api::UpdateType::kUpdated);
    su.v3ResourceVersion = version;
    Result<api::Update> got = su.ToUpdate();
    ASSERT_TRUE(got.ok()) << got.error();
    const auto* pool = got->value.Get<nerova::api::IPPool>();
    ASSERT_NE(pool, nullptr) << version;
    EXPECT_EQ(pool->metadata.resourceVersion, version);
    // The rest of the object must survive the second parse, and the update's own revision "9"
    // stays separate from the object's resource version.
    EXPECT_EQ(pool->spec.cidr, "10.0.0.0/16");
    EXPECT_EQ(got->revision, "9");
  }
}

// Each case copies a "new" previous update, changes the copy and asks whether sending it would
// alter anything. The revisions are set so that a case can show they are ignored.
TEST(SerializedUpdate, WouldBeNoOp) {
  SerializedUpdate previous = Su("/k", "v1", std::string("1"), api::UpdateType::kNew);
  previous.v3ResourceVersion = "1";
  previous.ttl = 5;
  struct Case {
    std::string name;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*change)(SerializedUpdate&);
    bool noOp;
  };
  const std::vector<Case> cases = {
      {"updated repeat of a new one, other revisions",
       [](SerializedUpdate& s) {
         s.updateType = static_cast<uint8_t>(api::UpdateType::kUpdated);
         s.revision = std::string("2");
         s.v3ResourceVersion = "2";
       },
       true},
      {"new repeat of a new one", [](SerializedUpdate&) {}, false},
      {"other value bytes",
       [](SerializedUpdate& s) {
         // The type is set to updated here and in the next case so that the changed field alone
         // decides. Left at new, the type would already make the answer false.
         s.updateType = static_cast<uint8_t>(api::UpdateType::kUpdated);
         s.value = Bytes("v2");
       },
       false},
      {"other time to live",
       [](SerializedUpdate& s) {
         s.updateType = static_cast<uint8_t>(api::UpdateType::kUpdated);
         s.ttl = 6;
       },
       false},
      {"deletion", [](SerializedUpdate& s) { s.updateType = static_cast<uint8_t>(api::UpdateType::kDeleted); }, false},
  };
  for (const Case& c : cases) {
    SerializedUpdate next = previous;
    c.change(next);
    EXPECT_EQ(next.WouldBeNoOp(previous), c.noOp) << c.name;
  }
  SerializedUpdate updated = previous;
  updated.updateType = static_cast<uint8_t>(api::UpdateType::kUpdated);
  // An updated entry repeated unchanged is a no-op too, because the mapping leaves types other
  // than new as they are.
  EXPECT_TRUE(updated.WouldBeNoOp(updated));
}

TEST(SyncprotoText, Forms) {
  SerializedUpdate su = Su("/k", "val", std::string("12"), api::UpdateType::kDeleted);
  su.ttl = 90'000'000'000;
  EXPECT_EQ(su.String(), "SerializedUpdate<Key:/k, Value:val, Revision:12, TTL:1m30s, UpdateType:deleted>");
  EXPECT_EQ(Su("/k", "", gob::Any(), api::UpdateType::kNew).String(),
            "SerializedUpdate<Key:/k, Value:, Revision:<nil>, TTL:0s, UpdateType:new>");

  // One more than the ten updates that MsgKVs::String spells out, so /k9 is the last shown and
  // /k10 is cut.
  MsgKVs eleven;
  for (int i = 0; i < 11; ++i) {
    eleven.kvs.push_back(Su("/k" + std::to_string(i), "", int64_t{i}, api::UpdateType::kNew));
  }
  const std::string text = eleven.String();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(text.rfind("syncproto.MsgKVs{Num:11,KVs:[]{SerializedUpdate<Key:/k0,", 0), 0u) << text;
  EXPECT_NE(text.find("Key:/k9,"), std::string::npos);
  EXPECT_EQ(text.find("Key:/k10,"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Key:/k9, Value:, Revision:9, TTL:0s, UpdateType:new>,...truncated...}}")) << text;

  // Exactly ten is the boundary: all are shown and no truncation mark follows.
  MsgKVs ten;
  ten.kvs.assign(eleven.kvs.begin(), eleven.kvs.begin() + 10);
  EXPECT_EQ(ten.String().find("truncated"), std::string::npos);
  EXPECT_EQ(MsgKVs{}.String(), "syncproto.MsgKVs{Num:0,KVs:[]{}}");

  EXPECT_EQ(Envelope{MsgSyncStatus{2}}.String(), "syncproto.Envelope{Message:{in-sync}}");
  EXPECT_EQ(Envelope{}.String(), "syncproto.Envelope{Message:<nil>}");
  // The 500000 nanoseconds must print as ".0005", with leading zeros kept and trailing ones
  // dropped.
  EXPECT_EQ(Envelope{MsgPing{gob::Time::Unix(1700000001, 500000)}}.String(),
            "syncproto.Envelope{Message:{2023-11-14 22:13:21.0005 +0000 UTC}}");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_EQ((Envelope{MsgServerHello{"v1", "bgp", true, 7}}.String()), "syncproto.Envelope{Message:{v1 bgp true 7}}");
}

// Sends three messages through one encoder and reads them back in order through one decoder,
// checking that each arrives under its own type.
TEST(SyncprotoWire, EnvelopesRoundTripWithRegisteredNames) {
  RegisterMessages();
  RegisterMessages();  // a second call changes nothing
  EXPECT_EQ(gob::RegisteredName<MsgKVs>(), "nerova.syncproto.MsgKVs");
  EXPECT_EQ(gob::RegisteredName<MsgClientHello>(), "nerova.syncproto.MsgClientHello");

  MsgKVs batch;
  batch.kvs.push_back(Su("/a", "x", std::string("1"), api::UpdateType::kNew));
  // The integer revision beside the text one checks that the type inside the nested Any survives
  // the wire, not just its printed form.
  batch.kvs.push_back(Su("/b", "", int64_t{2}, api::UpdateType::kDeleted));
  // 1 << 40 does not fit in 32 bits, so a connection id cut short on the way would fail the
  // equality check below.
  MsgClientHello hello{"node", "info", "v", "tovak", true, {"snappy"}, true, uint64_t{1} << 40};

  gob::StringWriter out;
  gob::Encoder encoder(out);
  ASSERT_TRUE(WriteEnvelope(encoder, Envelope{hello}).ok());
  ASSERT_TRUE(WriteEnvelope(encoder, Envelope{batch}).ok());
  // MsgACK has no fields, so its registered name is all that identifies it to the reader.
  ASSERT_TRUE(WriteEnvelope(encoder, Envelope{MsgACK{}}).ok());

  gob::StringReader in(out.Data(), 3);
  gob::Decoder decoder(in);
  // One envelope serves every read. ReadEnvelope clears it first, so nothing of the hello can show
  // up in the batch.
  Envelope got;
  ASSERT_TRUE(ReadEnvelope(decoder, got).ok());
  ASSERT_NE(got.message.Get<MsgClientHello>(), nullptr);
  EXPECT_EQ(*got.message.Get<MsgClientHello>(), hello);
  ASSERT_TRUE(ReadEnvelope(decoder, got).ok());
  ASSERT_NE(got.message.Get<MsgKVs>(), nullptr);
  ASSERT_EQ(got.message.Get<MsgKVs>()->kvs.size(), 2u);
  EXPECT_EQ(got.message.Get<MsgKVs>()->kvs[1].revision.Get<int64_t>() != nullptr, true);
  // An empty value is a zero field that is not sent, and it must read back as empty.
  EXPECT_TRUE(got.message.Get<MsgKVs>()->kvs[1].value.empty());
  ASSERT_TRUE(ReadEnvelope(decoder, got).ok());
  EXPECT_NE(got.message.Get<MsgACK>(), nullptr);
  EXPECT_FALSE(ReadEnvelope(decoder, got).ok());  // end of stream
}

}  // namespace
}  // namespace nerova::vunda::syncproto

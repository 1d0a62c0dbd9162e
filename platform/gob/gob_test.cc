// Encoder and decoder: the byte forms Go documents, round trips, name matching, interface
// values, the stream discipline and hostile input.

#include "lib/std/errors/errors.h"
#include "lib/std/errors/panic.h"
#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/gob/records_testing.h"
#include "platform/gob/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::platform::gob {
namespace {

using namespace fixtures;  // NOLINT: test-local records

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kHex[static_cast<uint8_t>(c) & 0xf]);
  }
  return out;
}

// "0a ff" -> the bytes 0x0a 0xff.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <class T>
std::string EncodeAll(const std::vector<T>& values) {
  StringWriter out;
  Encoder encoder(out);
  for (const T& value : values) {
    auto written = encoder.Encode(value);
    EXPECT_TRUE(written) << written.error();
  }
  return out.Data();
}

// The size, prefix included, of the last message of a stream of messages.
size_t LastMessageSize(std::string_view stream) {
  size_t last = 0;
  while (!stream.empty()) {
    const auto first = static_cast<uint8_t>(stream[0]);
    size_t prefix = 1;
    size_t length = first;
    if (first >= 0x80) {
      prefix += 256 - first;
      length = 0;
      for (size_t i = 1; i < prefix; ++i) {
        length = (length << 8) | static_cast<uint8_t>(stream[i]);
      }
    }
    last = prefix + length;
    stream.remove_prefix(last);
  }
  return last;
}

template <class T>
Result<T> DecodeOne(std::string_view bytes, DecoderOptions options = {}) {
  StringReader in(bytes);
  Decoder decoder(in, options);
  T value{};
  NEROVA_CHECK(decoder.Decode(value));
  return value;
}

class Gob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTestTypes(); }
};

SerializedUpdate Update(std::string key, Any revision = {}) {
  SerializedUpdate update;
  update.key = std::move(key);
  update.revision = std::move(revision);
  return update;
}

// Scalars at top level encode to the bytes Go's documentation and Go's encoder give.
TEST_F(Gob, TopLevelScalarsMatchGoBytes) {
  EXPECT_EQ(Hex(EncodeAll<int64_t>({7})), "03 04 00 0e");
  EXPECT_EQ(Hex(EncodeAll<std::string>({"hi"})), "05 0c 00 02 68 69");
  EXPECT_EQ(Hex(EncodeAll<uint64_t>({256})), "05 06 00 fe 01 00");
  EXPECT_EQ(Hex(EncodeAll<int64_t>({-129})), "05 04 00 fe 01 01");
  EXPECT_EQ(Hex(EncodeAll<double>({17.0})), "05 08 00 fe 31 40");
  EXPECT_EQ(Hex(EncodeAll<bool>({true})), "03 02 00 01");
}

// An interface field encodes as Go 1.19 writes it, and Go's bytes decode.
TEST_F(Gob, EnvelopeMatchesGoBytes) {
  struct Msg {
    std::string x;
    static constexpr auto GobFields() { return Fields("Msg", Field("X", &Msg::x)); }
  };
  Register<Msg>("p.Msg");
  // Go: gob.RegisterName("p.Msg", Msg{}); a fresh encoder's Encode(Envelope{Message: Msg{X: "a"}}).
  const std::string go =
      "22 ff 81 03 01 01 08 45 6e 76 65 6c 6f 70 65 01 ff 82 00 01 01 01 07 4d 65 73 73 61 67 65 01 10 00 00 00 "
      "20 ff 82 01 05 70 2e 4d 73 67 ff 83 03 01 01 03 4d 73 67 01 ff 84 00 01 01 01 01 58 01 0c 00 00 00 08 ff 84 "
      "04 01 01 61 00 00";
  EXPECT_EQ(Hex(EncodeAll<Envelope>({Envelope{Msg{"a"}}})), go);
  auto back = DecodeOne<Envelope>(Unhex(go));
  ASSERT_TRUE(back) << back.error();
  ASSERT_NE(back->message.Get<Msg>(), nullptr);
  EXPECT_EQ(back->message.Get<Msg>()->x, "a");
}

// Go ends a message after a type defined inside a top-level interface value and continues the
// value in the next message; inside a nested interface value it keeps the definition inline.
// Both forms decode, and both are skipped when the local record lacks the field.
TEST_F(Gob, ReadsGoSplitMessages) {
  struct GoInner {
    int64_t a = 0;
    static constexpr auto GobFields() { return Fields("Inner", Field("A", &GoInner::a)); }
  };
  struct Upd {
    Any rev;
    static constexpr auto GobFields() { return Fields("Upd", Field("Rev", &Upd::rev)); }
  };
  struct Kvs {
    std::vector<Upd> l;
    static constexpr auto GobFields() { return Fields("KVs", Field("L", &Kvs::l)); }
  };
  struct Bare {
    static constexpr auto GobFields() { return Fields("Envelope"); }
  };
  Register<GoInner>("p.Inner");
  Register<Kvs>("p.KVs");
  // Go: Encode(Envelope{Message: KVs{L: []Upd{{Rev: Inner{A: 1}}}}}) on a fresh encoder.
  const std::string go = Unhex(
      "22 ff 81 03 01 01 08 45 6e 76 65 6c 6f 70 65 01 ff 82 00 01 01 01 07 4d 65 73 73 61 67 65 01 10 00 00 00 21 "
      "ff 82 01 05 70 2e 4b 56 73 ff 83 03 01 01 03 4b 56 73 01 ff 84 00 01 01 01 01 4c 01 ff 88 00 00 00 19 ff 87 "
      "02 01 01 0a 5b 5d 6d 61 69 6e 2e 55 70 64 01 ff 88 00 01 ff 86 00 00 19 ff 85 03 01 01 03 55 70 64 01 ff 86 "
      "00 01 01 01 03 52 65 76 01 10 00 00 00 31 ff 84 24 01 01 01 07 70 2e 49 6e 6e 65 72 ff 89 03 01 01 05 49 6e "
      "6e 65 72 01 ff 8a 00 01 01 01 01 41 01 04 00 00 00 08 ff 8a 03 01 02 00 00 00 00");
  auto full = DecodeOne<Envelope>(go);
  ASSERT_TRUE(full) << full.error();
  const Kvs* kvs = full->message.Get<Kvs>();
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(kvs->l.size(), 1u);
  ASSERT_NE(kvs->l[0].rev.Get<GoInner>(), nullptr);
  EXPECT_EQ(kvs->l[0].rev.Get<GoInner>()->a, 1);
  EXPECT_TRUE(DecodeOne<Bare>(go)) << "skipped whole";

  // A list whose first element defines a type ends the message there, so its count exceeds
  // what is left of that message; the elements follow in the next one.
  MsgKVs batch;
  batch.kvs.push_back(Update("/a", Inner{"r", 1}));
  batch.kvs.resize(201);
  const std::string split = EncodeAll<MsgKVs>({batch});
  auto back = DecodeOne<MsgKVs>(split);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(UpdatesEqual(back->kvs, batch.kvs));
  struct NoList {
    static constexpr auto GobFields() { return Fields("MsgKVs"); }
  };
  EXPECT_TRUE(DecodeOne<NoList>(split)) << "skipped whole";
}

// Every field kind survives a round trip, also when the reader hands out one byte at a time.
TEST_F(Gob, RoundTripsEveryKind) {
  const AllKinds full = FullRecord();
  const std::string bytes = EncodeAll<AllKinds>({full, AllKinds{}, full});
  for (const size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(chunk);
    StringReader in(bytes, chunk);
    Decoder decoder(in);
    for (const AllKinds* want : {&full, static_cast<const AllKinds*>(nullptr), &full}) {
      AllKinds got;
      ASSERT_TRUE(decoder.Decode(got));
      EXPECT_TRUE(want == nullptr ? got == AllKinds{} : got == *want);
    }
    AllKinds extra;
    auto end = decoder.Decode(extra);
    ASSERT_FALSE(end);
    EXPECT_NE(errors::As<EndOfStream>(end.error()), nullptr) << end.error();
  }
}

// Zero fields are left out: a zero record is its type id and the struct terminator (plus the
// always-sent nested struct), and a present optional zero reads back absent as in Go.
TEST_F(Gob, ZeroFieldsAreOmitted) {
  StringWriter out;
  Encoder encoder(out);
  ASSERT_TRUE(encoder.Encode(MsgServerHello{}));
  const size_t definitions = out.Data().size();
  ASSERT_TRUE(encoder.Encode(MsgServerHello{}));
  EXPECT_EQ(Hex(out.Data().substr(definitions)), "03 ff 82 00");

  AllKinds zeroish;
  zeroish.maybeNumber = 0;
  auto back = DecodeOne<AllKinds>(EncodeAll<AllKinds>({zeroish}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->maybeNumber.has_value());
}

// Fields are matched by name: order may differ, unknown fields (of any kind) are skipped and
// missing ones read as zero.
TEST_F(Gob, MatchesFieldsByName) {
  struct Newer {
    std::vector<Inner> extraList;
    uint64_t serverConnId = 0;
    std::map<std::string, Inner> extraMap;
    Any extraAny;
    std::string version;
    Time extraTime;
    static constexpr auto GobFields() {
      return Fields("MsgServerHello", Field("ExtraList", &Newer::extraList), Field("ServerConnID", &Newer::serverConnId),
                    Field("ExtraMap", &Newer::extraMap), Field("ExtraAny", &Newer::extraAny),
                    Field("Version", &Newer::version), Field("ExtraTime", &Newer::extraTime));
    }
  };
  Newer newer;
  newer.extraList = {Inner{"x", 1}};
  newer.serverConnId = 77;
  newer.extraMap = {{"k", Inner{"v", 2}}};
  newer.extraAny = MsgKVs{{Update("/k", int64_t{3})}};
  newer.version = "v9";
  newer.extraTime = Time::Unix(5, 0);
  auto back = DecodeOne<MsgServerHello>(EncodeAll<Newer>({newer}));
  ASSERT_TRUE(back) << back.error();
  MsgServerHello want;
  want.version = "v9";
  want.serverConnId = 77;
  EXPECT_EQ(*back, want);
}

// Interface values: nil, basic types under Go's names, registered records; an unregistered
// type fails before anything is written and the encoder stays usable.
TEST_F(Gob, InterfaceValues) {
  std::vector<SerializedUpdate> updates(5);
  updates[0].revision = std::string("12");
  updates[1].revision = int64_t{-4};
  updates[2].revision = Inner{"r", 1};
  updates[3].revision = std::string();  // a zero basic value still travels inside the interface
  MsgKVs kvs{updates};
  auto back = DecodeOne<Envelope>(EncodeAll<Envelope>({Envelope{kvs}}));
  ASSERT_TRUE(back) << back.error();
  const MsgKVs* got = back->message.Get<MsgKVs>();
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(UpdatesEqual(got->kvs, updates));
  ASSERT_NE(got->kvs[3].revision.Get<std::string>(), nullptr);
  EXPECT_FALSE(got->kvs[4].revision.HasValue());
  EXPECT_EQ(RegisteredName<int64_t>(), "int64");

  struct Unregistered {
    static constexpr auto GobFields() { return Fields("Unregistered"); }
  };
  StringWriter out;
  Encoder encoder(out);
  auto failed = encoder.Encode(Envelope{Unregistered{}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("type not registered"), std::string::npos) << failed.error();
  EXPECT_TRUE(out.Data().empty());
  ASSERT_TRUE(encoder.Encode(Envelope{MsgACK{}}));
  auto ack = DecodeOne<Envelope>(out.Data());
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_NE(ack->message.Get<MsgACK>(), nullptr);
}

// Registering a name for two types, or a type under two names, is a programming error.
TEST_F(Gob, ConflictingRegistrationPanics) {
  EXPECT_NO_THROW(Register<MsgPing>("nerova.syncproto.MsgPing"));
  EXPECT_THROW(Register<MsgPong>("nerova.syncproto.MsgPing"), Panic);
  EXPECT_THROW(Register<MsgPing>("other.MsgPing"), Panic);
}

template <int N>
struct Tagged {
  int64_t n = N;
  static constexpr auto GobFields() { return Fields("Tagged", Field("N", &Tagged::n)); }
};

// Encoders and decoders on several threads use the registry while types are being registered.
TEST_F(Gob, RegistryIsSafeAcrossThreads) {
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        auto back = DecodeOne<Envelope>(EncodeAll<Envelope>({Envelope{MsgSyncStatus{2}}}));
        ASSERT_TRUE(back) << back.error();
        ASSERT_NE(back->message.Get<MsgSyncStatus>(), nullptr);
      }
    });
  }
  [&]<int... N>(std::integer_sequence<int, N...>) {
    (Register<Tagged<N>>("nerova.test.Tagged" + std::to_string(N)), ...);
  }(std::make_integer_sequence<int, 32>{});
  for (std::thread& worker : workers) {
    worker.join();
  }
  auto tagged = DecodeOne<Envelope>(EncodeAll<Envelope>({Envelope{Tagged<31>{}}}));
  ASSERT_TRUE(tagged) << tagged.error();
  ASSERT_NE(tagged->message.Get<Tagged<31>>(), nullptr);
  EXPECT_EQ(tagged->message.Get<Tagged<31>>()->n, 31);
}

// Type descriptions belong to one encoder/decoder pair: a second encoder on the same stream
// describes its types again and only a fresh decoder, started where it begins, reads it.
TEST_F(Gob, DecoderRestartMidStream) {
  StringWriter out;
  {
    Encoder first(out);
    ASSERT_TRUE(first.Encode(Envelope{MsgSyncStatus{1}}));
    ASSERT_TRUE(first.Encode(Envelope{MsgDecoderRestart{"restart", ""}}));
  }
  const size_t restartAt = out.Data().size();
  {
    Encoder second(out);
    ASSERT_TRUE(second.Encode(Envelope{MsgSyncStatus{2}}));
  }
  StringReader in(out.Data());
  Decoder first(in);
  Envelope status;
  Envelope restart;
  ASSERT_TRUE(first.Decode(status));
  ASSERT_TRUE(first.Decode(restart));
  ASSERT_NE(restart.message.Get<MsgDecoderRestart>(), nullptr);
  EXPECT_EQ(in.Remaining().size(), out.Data().size() - restartAt) << "the decoder read past its message";
  Decoder second(in);
  Envelope after;
  ASSERT_TRUE(second.Decode(after));
  ASSERT_NE(after.message.Get<MsgSyncStatus>(), nullptr);
  EXPECT_EQ(after.message.Get<MsgSyncStatus>()->syncStatus, 2);

  // The old decoder cannot read the new encoder's stream: it sees the type ids defined again.
  StringReader again(out.Data());
  Decoder stale(again);
  ASSERT_TRUE(stale.Decode(status));
  ASSERT_TRUE(stale.Decode(restart));
  EXPECT_FALSE(stale.Decode(after));
}

// A value of the wrong kind is an error that names the field.
TEST_F(Gob, MismatchNamesTheField) {
  struct Wrong {
    std::string ttl;
    static constexpr auto GobFields() { return Fields("SerializedUpdate", Field("TTL", &Wrong::ttl)); }
  };
  auto back = DecodeOne<SerializedUpdate>(EncodeAll<Wrong>({Wrong{"1s"}}));
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().Message().find("SerializedUpdate.TTL"), std::string::npos) << back.error();

  struct Wide {
    int64_t syncStatus = 0;
    static constexpr auto GobFields() { return Fields("MsgSyncStatus", Field("SyncStatus", &Wide::syncStatus)); }
  };
  struct WideUnsigned {
    uint64_t syncStatus = 0;
    static constexpr auto GobFields() {
      return Fields("MsgSyncStatus", Field("SyncStatus", &WideUnsigned::syncStatus));
    }
  };
  EXPECT_FALSE(DecodeOne<MsgSyncStatus>(EncodeAll<Wide>({Wide{1}}))) << "int into uint";
  auto overflow = DecodeOne<MsgSyncStatus>(EncodeAll<WideUnsigned>({WideUnsigned{256}}));
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().Message().find("out of range"), std::string::npos) << overflow.error();
}

struct HostileCase {
  std::string_view name;
  std::string bytes;
  std::string_view expect;  // a part of the error text
};

// Malformed, truncated, oversized and hostile streams are errors, never crashes or big
// allocations.
TEST_F(Gob, RejectsHostileStreams) {
  const std::string valid = EncodeAll<Envelope>({Envelope{MsgKVs{{Update("/a")}}}});
  auto message = [](std::string body) {
    std::string out;
    internal::PutUint(out, body.size());
    return out + body;
  };
  // A slice type defined in terms of itself (65), and a struct (66) holding one as field "Deep".
  const std::string selfSlice = message(Unhex("ff 81 02 01 01 01 78 01 ff 82 00 01 ff 82 00 00"));
  const std::string holder = message(Unhex("ff 83 03 01 01 01 53 01 ff 84 00 01 01 01 04 44 65 65 70 01 ff 82 00 00 00"));
  std::string deep = Unhex("ff 84 01");
  deep.append(200, '\x01');
  deep += Unhex("00 00");
  // A struct (67) with an interface field "Any", holding interface values nested 200 deep.
  const std::string anyHolder = message(Unhex("ff 85 03 01 01 01 41 01 ff 86 00 01 01 01 03 41 6e 79 01 10 00 00 00"));
  std::string nestedAny = Unhex("ff 86 01");
  for (int i = 0; i < 200; ++i) {
    nestedAny += Unhex("01 78 10 00 00");  // name "x", concrete type interface, count, field 0
  }
  nestedAny += Unhex("00 00");
  // A list of Inner records (68), a million of them, each an empty struct of one byte.
  const std::string innerList = message(Unhex("ff 87 02 01 01 01 4c 01 ff 88 00 01 ff 8a 00 00")) +
                                message(Unhex("ff 89 03 01 01 01 49 01 ff 8a 00 00 00"));
  std::string manyEmpty = Unhex("ff 88 00 fd 0f 42 40");
  manyEmpty.append(1000000, '\0');
  // Envelope{Inner} as Go writes it: the value's first message ends after Inner's definition.
  const std::string split = EncodeAll<Envelope>({Envelope{Inner{"x", 1}}});
  std::vector<HostileCase> cases = {
      {"end after a definition", selfSlice, "unexpected EOF"},
      {"end inside a split value", split.substr(0, split.size() - LastMessageSize(split)), "unexpected EOF"},
      {"empty message", Unhex("00"), "empty message"},
      {"length beyond limit", Unhex("fc 7f ff ff ff"), "exceeds the limit"},
      {"length prefix too wide", Unhex("f7 01 02 03 04 05 06 07 08 09"), "length prefix"},
      {"truncated body", valid.substr(0, valid.size() - 3), "unexpected EOF"},
      {"truncated prefix", Unhex("fe 01"), "unexpected EOF"},
      {"unknown type id", Unhex("02 ff 82"), "unknown type id"},
      {"predefined id redefined", Unhex("04 03 03 01 00"), "invalid type id"},
      {"scalar into a record", Unhex("03 0c 00 00"), "received remote type string"},
      {"nesting beyond the limit", selfSlice + holder + message(deep), "nesting deeper"},
      {"duplicate definition", selfSlice + selfSlice, "duplicate type"},
      {"field number beyond the struct", holder + selfSlice + message(Unhex("ff 84 02 00 00")), "field number"},
      {"definition of no kind", message(Unhex("ff 81 00")), "exactly one kind"},
      {"interfaces nested beyond the limit", anyHolder + message(nestedAny), "nesting deeper"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderOptions options;
    options.maxMessageSize = 1 << 20;
    auto got = DecodeOne<Envelope>(c.bytes, options);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.expect), std::string::npos) << got.error();
  }
  // Decoded memory is bounded per message, whatever the wire size of the elements.
  {
    DecoderOptions options;
    options.maxDecodedBytes = 1 << 20;
    auto got = DecodeOne<std::vector<Inner>>(innerList + message(manyEmpty), options);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("exceed"), std::string::npos) << got.error();
    EXPECT_TRUE(DecodeOne<std::vector<Inner>>(innerList + message(manyEmpty))) << "fits the default budget";
  }
  // A list count is bounded by the message and that budget.
  {
    const std::string intList = message(Unhex("ff 81 02 01 01 01 4c 01 ff 82 00 01 04 00 00"));
    auto got = DecodeOne<std::vector<int64_t>>(intList + message(Unhex("ff 82 00 f8 10 00 00 00 00 00 00 00")));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("element count"), std::string::npos) << got.error();
  }
  // So are the further messages a value goes on in, which a peer could otherwise add, one new
  // type each, without bound.
  {
    const std::string longName(300, 'n');
    const std::string bytes = EncodeAll<Envelope>({Envelope{Inner{longName, 1}}});
    DecoderOptions options;
    options.maxDecodedBytes = 200;
    auto got = DecodeOne<Envelope>(bytes, options);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("exceeds 200 bytes"), std::string::npos) << got.error();
    auto fits = DecodeOne<Envelope>(bytes);
    ASSERT_TRUE(fits) << fits.error();
    ASSERT_NE(fits->message.Get<Inner>(), nullptr);
    EXPECT_EQ(fits->message.Get<Inner>()->name, longName);
  }
  // The type descriptions of a stream are bounded too: here one struct of 100 fields.
  {
    std::string fields;
    for (int i = 0; i < 100; ++i) {
      fields += Unhex("01 01 66 01 02 00");  // field "f" of type bool
    }
    const std::string wide = message(Unhex("ff 81 03 01 01 01 57 01 ff 82 00 01 64") + fields + Unhex("00 00"));
    DecoderOptions options;
    options.maxTypeBytes = 1000;
    auto got = DecodeOne<Envelope>(wide, options);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("type descriptions of the stream exceed"), std::string::npos) << got.error();
    auto fits = DecodeOne<Envelope>(wide);
    ASSERT_FALSE(fits);
    EXPECT_NE(fits.error().Message().find("unexpected EOF"), std::string::npos) << fits.error();
  }
  // Scalar streams read as a text.
  const std::vector<HostileCase> scalars = {
      {"count beyond message", Unhex("03 0c 00 7f"), "exceeds the message"},
      {"huge uint", Unhex("0b 0c 00 f7 01 02 03 04 05 06 07 08"), "out of range"},
      {"value message without value", Unhex("01 0c"), "unexpected end"},
      {"extra data", Unhex("04 0c 00 00 00"), "extra data"},
      {"non-zero singleton field", Unhex("03 0c 01 00"), "non-zero field number"},
  };
  for (const HostileCase& c : scalars) {
    SCOPED_TRACE(c.name);
    auto got = DecodeOne<std::string>(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.expect), std::string::npos) << got.error();
  }
}

// An interface name nobody registered is an error naming it; failures are sticky.
TEST_F(Gob, UnknownInterfaceNameIsAnError) {
  struct Stranger {
    std::string x;
    static constexpr auto GobFields() { return Fields("Stranger", Field("X", &Stranger::x)); }
  };
  Register<Stranger>("nerova.test.Stranger");
  std::string bytes = EncodeAll<Envelope>({Envelope{Stranger{"s"}}, Envelope{MsgACK{}}});
  const size_t at = bytes.find("nerova.test.Stranger");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 12] = 'X';  // now "nerova.test.Xtranger"
  StringReader in(bytes);
  Decoder decoder(in);
  Envelope envelope;
  auto got = decoder.Decode(envelope);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("\"nerova.test.Xtranger\""), std::string::npos) << got.error();
  EXPECT_FALSE(decoder.Decode(envelope)) << "the decoder stays failed";
}

// Times keep instant and zone form through Go's binary layout.
TEST_F(Gob, TimeBinaryForm) {
  EXPECT_EQ(Hex(*Time::Unix(1, 5).MarshalBinary()), "01 00 00 00 0e 77 91 f7 01 00 00 00 05 ff ff");
  EXPECT_EQ(Hex(*Time::Unix(1, 5).WithOffset(3630).MarshalBinary()),
            "02 00 00 00 0e 77 91 f7 01 00 00 00 05 00 3c 1e");
  EXPECT_FALSE(Time::Unix(0, 0).WithOffset(-60).MarshalBinary()) << "-1 minute means UTC in Go's form";
  for (const Time& t : {Time(), Time::Unix(-1, 999999999), Time::Unix(1700000000, 1).WithOffset(-3600 * 8),
                        Time::Unix(0, 0).WithOffset(0)}) {
    auto back = Time::UnmarshalBinary(*t.MarshalBinary());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(Time::Unix(-1, 999999999).UnixSeconds(), -1);
  EXPECT_EQ(Time::FromSystemClock(Time::Unix(12, 34).ToSystemClock()), Time::Unix(12, 34));
  // Nanoseconds carrying beyond the range saturate rather than overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(Time::Unix(kMax, 1500000000), Time::Unix(kMax, 500000000));
  EXPECT_EQ(Time::Unix(kMin, -1).UnixSeconds(), kMin);
  EXPECT_FALSE(Time::UnmarshalBinary(""));
  // The earliest instant the form can name stays usable.
  auto earliest = Time::UnmarshalBinary(Unhex("01 80 00 00 00 00 00 00 00 00 00 00 00 ff ff"));
  ASSERT_TRUE(earliest) << earliest.error();
  EXPECT_EQ(earliest->UnixSeconds(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(earliest->ToSystemClock(), std::chrono::system_clock::time_point::min());
  EXPECT_FALSE(Time::UnmarshalBinary(Unhex("03 00")));
  EXPECT_FALSE(Time::UnmarshalBinary(Unhex("01 00 00")));
}

}  // namespace
}  // namespace nerova::platform::gob

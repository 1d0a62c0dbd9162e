/*
 * Defines plain structs whose static GobFields pairs a name with a pointer to each data member,
 * then builds, registers and compares values of them. Structs without an Any member get a
 * defaulted ==, while those holding one are compared by hand-written code. That code is mutually
 * recursive: AnyEquals hands a held MsgKVs to UpdatesEqual, which calls AnyEquals again for each
 * update's revision. RegisterTestTypes binds the names for the message structs and Inner, and
 * FullRecord supplies a filled AllKinds.
 */
#pragma once
// platform/gob/records_testing.h: the records the tests send, shared by the test files:
// the fan-out cache protocol's messages and a record with a field of every kind.

#include "platform/gob/any.h"
#include "platform/gob/fields.h"
#include "platform/gob/registry.h"
#include "platform/gob/time.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::gob::fixtures {

// Has no == of its own here; the free operator near the end of the header compares the messages
// through AnyEquals.
struct Envelope {
  Any message;
  static constexpr auto GobFields() { return Fields("Envelope", Field("Message", &Envelope::message)); }
};

struct MsgClientHello {
  std::string hostname;
  std::string info;
  std::string version;
  std::string syncerType;
  bool supportsDecoderRestart = false;
  std::vector<std::string> supportedCompressionAlgorithms;
  bool supportsModernPolicyKeys = false;
  uint64_t clientConnId = 0;
  // The defaulted == picks up a new member by itself, but GobFields does not: a member added to
  // the struct needs its own Field entry as well.
  bool operator==(const MsgClientHello&) const = default;
  static constexpr auto GobFields() {
    // The strings are separate from the C++ names and may differ in case, as clientConnId and
    // "ClientConnID" do, so renaming a member leaves its string unchanged.
    return Fields("MsgClientHello", Field("Hostname", &MsgClientHello::hostname),
                  Field("Info", &MsgClientHello::info), Field("Version", &MsgClientHello::version),
                  Field("SyncerType", &MsgClientHello::syncerType),
                  Field("SupportsDecoderRestart", &MsgClientHello::supportsDecoderRestart),
                  Field("SupportedCompressionAlgorithms", &MsgClientHello::supportedCompressionAlgorithms),
                  Field("SupportsModernPolicyKeys", &MsgClientHello::supportsModernPolicyKeys),
                  Field("ClientConnID", &MsgClientHello::clientConnId));
  }
};

struct MsgDecoderRestart {
  std::string message;
  std::string compressionAlgorithm;
  bool operator==(const MsgDecoderRestart&) const = default;
  static constexpr auto GobFields() {
    return Fields("MsgDecoderRestart", Field("Message", &MsgDecoderRestart::message),
                  Field("CompressionAlgorithm", &MsgDecoderRestart::compressionAlgorithm));
  }
};

struct MsgACK {
  // With no members to compare, two values are always equal.
  bool operator==(const MsgACK&) const = default;
  static constexpr auto GobFields() { return Fields("MsgACK"); }
};

struct MsgServerHello {
  std::string version;
  std::string syncerType;
  bool supportsNodeResourceUpdates = false;
  uint64_t serverConnId = 0;
  bool operator==(const MsgServerHello&) const = default;
  static constexpr auto GobFields() {
    return Fields("MsgServerHello", Field("Version", &MsgServerHello::version),
                  Field("SyncerType", &MsgServerHello::syncerType),
                  Field("SupportsNodeResourceUpdates", &MsgServerHello::supportsNodeResourceUpdates),
                  Field("ServerConnID", &MsgServerHello::serverConnId));
  }
};

struct MsgSyncStatus {
  uint8_t syncStatus = 0;
  bool operator==(const MsgSyncStatus&) const = default;
  static constexpr auto GobFields() { return Fields("MsgSyncStatus", Field("SyncStatus", &MsgSyncStatus::syncStatus)); }
};

struct MsgPing {
  Time timestamp;
  // Relies on Time's own ==, which decides when two timestamps match.
  bool operator==(const MsgPing&) const = default;
  static constexpr auto GobFields() { return Fields("MsgPing", Field("Timestamp", &MsgPing::timestamp)); }
};

struct MsgPong {
  Time pingTimestamp;
  Time pongTimestamp;
  bool operator==(const MsgPong&) const = default;
  static constexpr auto GobFields() {
    return Fields("MsgPong", Field("PingTimestamp", &MsgPong::pingTimestamp),
                  Field("PongTimestamp", &MsgPong::pongTimestamp));
  }
};

// Carries an Any, so it has no == and UpdatesEqual lists its members by hand; a new member must be
// added there too or differences in it go unnoticed.
struct SerializedUpdate {
  std::string key;
  std::vector<uint8_t> value;
  Any revision;
  std::string v3ResourceVersion;
  int64_t ttl = 0;
  uint8_t updateType = 0;
  static constexpr auto GobFields() {
    return Fields("SerializedUpdate", Field("Key", &SerializedUpdate::key), Field("Value", &SerializedUpdate::value),
                  Field("Revision", &SerializedUpdate::revision),
                  Field("V3ResourceVersion", &SerializedUpdate::v3ResourceVersion),
                  Field("TTL", &SerializedUpdate::ttl), Field("UpdateType", &SerializedUpdate::updateType));
  }
};

// Also without ==, which is why AnyEquals treats it separately: naming it in the SameAs list would
// not compile.
struct MsgKVs {
  std::vector<SerializedUpdate> kvs;
  static constexpr auto GobFields() { return Fields("MsgKVs", Field("KVs", &MsgKVs::kvs)); }
};

struct Inner {
  std::string name;
  int64_t count = 0;
  bool operator==(const Inner&) const = default;
  static constexpr auto GobFields() { return Fields("Inner", Field("Name", &Inner::name), Field("Count", &Inner::count)); }
};

/// One field of every kind the encoding carries.
struct AllKinds {
  bool flag = false;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  std::vector<std::string> texts;
  std::vector<int64_t> numbers;
  std::map<std::string, int64_t> counts;
  std::map<int64_t, Inner> byId;
  Inner inner;
  std::vector<Inner> inners;
  std::optional<int64_t> maybeNumber;
  std::optional<Inner> maybeInner;
  Time when;
  Any anything;
  // Only declared here because its body needs AnyEquals, which is declared further down.
  bool operator==(const AllKinds& other) const;
  static constexpr auto GobFields() {
    return Fields("AllKinds", Field("Flag", &AllKinds::flag), Field("I8", &AllKinds::i8), Field("I16", &AllKinds::i16),
                  Field("I32", &AllKinds::i32), Field("I64", &AllKinds::i64), Field("U8", &AllKinds::u8),
                  Field("U16", &AllKinds::u16), Field("U32", &AllKinds::u32), Field("U64", &AllKinds::u64),
                  Field("F32", &AllKinds::f32), Field("F64", &AllKinds::f64), Field("Text", &AllKinds::text),
                  Field("Bytes", &AllKinds::bytes), Field("Texts", &AllKinds::texts),
                  Field("Numbers", &AllKinds::numbers), Field("Counts", &AllKinds::counts),
                  Field("ByID", &AllKinds::byId), Field("Inner", &AllKinds::inner),
                  Field("Inners", &AllKinds::inners), Field("MaybeNumber", &AllKinds::maybeNumber),
                  Field("MaybeInner", &AllKinds::maybeInner), Field("When", &AllKinds::when),
                  Field("Anything", &AllKinds::anything));
  }
};

/// The registration prefix the tests (and testdata/reference.go) use for the messages.
inline constexpr std::string_view kPrefix = "nerova.syncproto.";

/// Registers the protocol's eight messages, in the protocol's order, and the test's Inner.
inline void RegisterTestTypes() {
  // A std::string is needed so that + can join it with each literal.
  const std::string prefix(kPrefix);
  Register<MsgClientHello>(prefix + "MsgClientHello");
  Register<MsgDecoderRestart>(prefix + "MsgDecoderRestart");
  Register<MsgACK>(prefix + "MsgACK");
  Register<MsgServerHello>(prefix + "MsgServerHello");
  Register<MsgSyncStatus>(prefix + "MsgSyncStatus");
  Register<MsgPing>(prefix + "MsgPing");
  Register<MsgPong>(prefix + "MsgPong");
  Register<MsgKVs>(prefix + "MsgKVs");
  Register<Inner>("nerova.test.Inner");
}

/// Equality of interface values holding the test's types.
inline bool AnyEquals(const Any& a, const Any& b);

// Compares by position, so the same updates in another order are unequal. The size check comes
// first because the loop indexes b with a's range.
inline bool UpdatesEqual(const std::vector<SerializedUpdate>& a, const std::vector<SerializedUpdate>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].value != b[i].value || !AnyEquals(a[i].revision, b[i].revision) ||
        a[i].v3ResourceVersion != b[i].v3ResourceVersion || a[i].ttl != b[i].ttl ||
        a[i].updateType != b[i].updateType) {
      return false;
    }
  }
  return true;
}

// Finds which T a holds and compares the two values as that type. The fold over the comma operator
// runs the lambda once per T, in list order, and matched turns the remaining runs into no-ops
// after the first hit.
template <class... T>
bool SameAs(const Any& a, const Any& b) {
  bool matched = false;
  bool equal = false;
  (
      [&] {
        if (!matched && a.Get<T>() != nullptr) {
          matched = true;
          // The null test on b must precede the dereference; a b holding another type gives false.
          equal = b.Get<T>() != nullptr && *a.Get<T>() == *b.Get<T>();
        }
      }(),
      ...);
  // If a holds none of the listed types the result is false, so such a value is unequal even to
  // its own copy.
  return matched && equal;
}

inline bool AnyEquals(const Any& a, const Any& b) {
  // When either side is empty, they are equal only if both are.
  if (!a.HasValue() || !b.HasValue()) {
    return a.HasValue() == b.HasValue();
  }
  // Beyond this point both sides hold the same type, which lets the MsgKVs branch dereference b's
  // pointer without testing it.
  if (a.Type() != b.Type()) {
    return false;
  }
  if (const auto* kvs = a.Get<MsgKVs>()) {
    return UpdatesEqual(kvs->kvs, b.Get<MsgKVs>()->kvs);
  }
  // A type that tests put into an Any must appear here, with an == of its own, to ever compare
  // equal.
  return SameAs<std::string, int64_t, uint64_t, int32_t, double, bool, std::vector<uint8_t>, Inner, MsgClientHello,
                MsgDecoderRestart, MsgACK, MsgServerHello, MsgSyncStatus, MsgPing, MsgPong>(a, b);
}

// Members are listed by hand, so a new one must be added here. Floats use plain ==, so a NaN in
// f32 or f64 makes a record unequal to itself.
inline bool AllKinds::operator==(const AllKinds& o) const {
  return flag == o.flag && i8 == o.i8 && i16 == o.i16 && i32 == o.i32 && i64 == o.i64 && u8 == o.u8 &&
         u16 == o.u16 && u32 == o.u32 && u64 == o.u64 && f32 == o.f32 && f64 == o.f64 && text == o.text &&
         bytes == o.bytes && texts == o.texts && numbers == o.numbers && counts == o.counts && byId == o.byId &&
         inner == o.inner && inners == o.inners && maybeNumber == o.maybeNumber && maybeInner == o.maybeInner &&
         when == o.when && AnyEquals(anything, o.anything);
}

inline bool operator==(const Envelope& a, const Envelope& b) { return AnyEquals(a.message, b.message); }

/// An AllKinds with every field set to a value that is not its zero.
inline AllKinds FullRecord() {
  AllKinds v;
  v.flag = true;
  v.i8 = -128;
  v.i16 = -300;
  v.i32 = std::numeric_limits<int32_t>::min();
  v.i64 = std::numeric_limits<int64_t>::min();
  v.u8 = 255;
  v.u16 = 65535;
  // Above the int32_t maximum of 2147483647, so the value needs the full unsigned range.
  v.u32 = 4000000000u;
  v.u64 = std::numeric_limits<uint64_t>::max();
  v.f32 = 1.5f;
  v.f64 = -0.1;
  // The bytes c3 a9 are one UTF-8 character, so the text has more bytes than characters.
  v.text = "h\xc3\xa9llo\n\"world\"";
  v.bytes = {0, 1, 0xff};
  v.texts = {"a", "", "c"};
  v.numbers = {0, -1, 1 << 20};
  // The entry for "y" holds zero yet still counts: a map without that key would compare unequal.
  v.counts = {{"x", 1}, {"y", 0}};
  v.byId = {{-5, Inner{"five", 5}}, {7, Inner{}}};
  v.inner = Inner{"in", 3};
  v.inners = {Inner{"a", 1}, Inner{}, Inner{"c", -3}};
  v.maybeNumber = 42;
  v.maybeInner = Inner{"maybe", 0};
  // The offset is -(18000 + 1800) = -19800, five and a half hours in seconds, negated.
  v.when = Time::Unix(1700000000, 123456789).WithOffset(-(5 * 3600 + 30 * 60));
  // Inner is in the SameAs list, so this record can equal a copy of itself.
  v.anything = Inner{"any", 9};
  return v;
}

}  // namespace nerova::platform::gob::fixtures

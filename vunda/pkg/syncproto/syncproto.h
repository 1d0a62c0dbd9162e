#pragma once
// vunda/pkg/syncproto/syncproto.h: the records of the fan-out cache protocol and the
// conversion of a received update into a syncer Update.
//
//   RegisterMessages();                          // once per process, before any connection
//   NEROVA_CHECK(WriteEnvelope(encoder, Envelope{MsgPong{.pingTimestamp = ping.timestamp}}));
//   Envelope envelope;
//   NEROVA_CHECK(ReadEnvelope(decoder, envelope));
//   if (const auto* kvs = envelope.message.Get<MsgKVs>()) {
//     for (const SerializedUpdate& su : kvs->kvs) { NEROVA_TRY(api::Update u, su.ToUpdate()); }
//   }
//
// Every value on the wire is one Envelope whose Message holds one of the eight messages,
// carried under its registration name: kRegistrationPrefix followed by the record's name. A
// field at its zero value is not sent, so a field an older peer lacks reads as zero.

#include "lib/backend/api/syncer.h"
#include "lib/std/errors/errors.h"
#include "platform/gob/any.h"
#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/gob/fields.h"
#include "platform/gob/time.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::vunda::syncproto {

/// The stream a client asks for.
using SyncerType = std::string;
inline constexpr std::string_view kSyncerTypeTovak = "tovak";
inline constexpr std::string_view kSyncerTypeBGP = "bgp";
inline constexpr std::string_view kSyncerTypeTunnelIPAllocation = "tunnel-ip-allocation";
inline constexpr std::string_view kSyncerTypeNodeStatus = "node-status";

/// The one compression a decoder restart may select; "" means none.
using CompressionAlgorithm = std::string;
inline constexpr std::string_view kCompressionSnappy = "snappy";

/// The registration names of the messages are this prefix and the record's name.
inline constexpr std::string_view kRegistrationPrefix = "nerova.syncproto.";

/// One value on the wire.
struct Envelope {
  platform::gob::Any message;

  /// "syncproto.Envelope{Message:<the message's text form>}".
  std::string String() const;

  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("Envelope", gob::Field("Message", &Envelope::message));
  }
};

/// Client to server, the first message of a connection.
struct MsgClientHello {
  std::string hostname;
  std::string info;
  std::string version;
  SyncerType syncerType;
  bool supportsDecoderRestart = false;
  std::vector<CompressionAlgorithm> supportedCompressionAlgorithms;
  bool supportsModernPolicyKeys = false;
  uint64_t clientConnId = 0;

  bool operator==(const MsgClientHello&) const = default;
  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("MsgClientHello", gob::Field("Hostname", &MsgClientHello::hostname),
                       gob::Field("Info", &MsgClientHello::info), gob::Field("Version", &MsgClientHello::version),
                       gob::Field("SyncerType", &MsgClientHello::syncerType),
                       gob::Field("SupportsDecoderRestart", &MsgClientHello::supportsDecoderRestart),
                       gob::Field("SupportedCompressionAlgorithms", &MsgClientHello::supportedCompressionAlgorithms),
                       gob::Field("SupportsModernPolicyKeys", &MsgClientHello::supportsModernPolicyKeys),
                       gob::Field("ClientConnID", &MsgClientHello::clientConnId));
  }
};

/// Server to client: every later message comes through a new encoder, inside a Snappy framed
/// stream when compressionAlgorithm is "snappy".
struct MsgDecoderRestart {
  std::string message;
  CompressionAlgorithm compressionAlgorithm;

  bool operator==(const MsgDecoderRestart&) const = default;
  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("MsgDecoderRestart", gob::Field("Message", &MsgDecoderRestart::message),
                       gob::Field("CompressionAlgorithm", &MsgDecoderRestart::compressionAlgorithm));
  }
};

/// Client to server: the decoder has been restarted.
struct MsgACK {
  bool operator==(const MsgACK&) const = default;
  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("MsgACK");
  }
};

/// Server to client, the first message of a connection.
struct MsgServerHello {
  std::string version;
  /// Empty from servers that predate it; read as "tovak".
  SyncerType syncerType;
  bool supportsNodeResourceUpdates = false;
  uint64_t serverConnId = 0;

  bool operator==(const MsgServerHello&) const = default;
  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("MsgServerHello", gob::Field("Version", &MsgServerHello::version),
                       gob::Field("SyncerType", &MsgServerHello::syncerType),
                       gob::Field("SupportsNodeResourceUpdates", &MsgServerHello::supportsNodeResourceUpdates),
                       gob::Field("ServerConnID", &MsgServerHello::serverConnId));
  }
};

/// Server to client: the sync status (0 wait-for-ready, 1 resync, 2 in-sync).
struct MsgSyncStatus {
  uint8_t syncStatus = 0;

  bool operator==(const MsgSyncStatus&) const = default;
  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("MsgSyncStatus", gob::Field("SyncStatus", &MsgSyncStatus::syncStatus));
  }
};

/// Server to client, keep-alive.
struct MsgPing {
  platform::gob::Time timestamp;

  bool operator==(const MsgPing&) const = default;
  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("MsgPing", gob::Field("Timestamp", &MsgPing::timestamp));
  }
};

/// Client to server, the answer to a ping.
struct MsgPong {
  platform::gob::Time pingTimestamp;
  platform::gob::Time pongTimestamp;

  bool operator==(const MsgPong&) const = default;
  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("MsgPong", gob::Field("PingTimestamp", &MsgPong::pingTimestamp),
                       gob::Field("PongTimestamp", &MsgPong::pongTimestamp));
  }
};

/// One update inside a batch.
/// What the decoded values of one MsgKVs may hold together by default: the bound the gob
/// decoder puts on the message itself.
inline constexpr size_t kBatchDecodedBytes = size_t{256} << 20;

struct SerializedUpdate {
  /// The key's stored path.
  std::string key;
  /// The value's stored bytes; none when the update carries no value.
  std::vector<uint8_t> value;
  /// The datastore revision, as a rule a text.
  platform::gob::Any revision;
  /// The resource version to set on a value that is a resource object.
  std::string v3ResourceVersion;
  /// Time to live in nanoseconds.
  int64_t ttl = 0;
  /// The api::UpdateType number.
  uint8_t updateType = 0;

  /// The key parsed, the value parsed by the key's parser (bytes that do not parse give an
  /// update without a value), a legacy key upgraded and the revision as text ("<nil>" when
  /// none). A key that names nothing is the error "unable to parse key".
  Result<backend::api::Update> ToUpdate() const;
  /// Whether sending this after previous (for the same key) would change nothing for the
  /// receiver: equal but for the revisions, with a "new" previous taken as "updated".
  bool WouldBeNoOp(const SerializedUpdate& previous) const;
  /// "SerializedUpdate<Key:%s, Value:%s, Revision:%v, TTL:%v, UpdateType:%v>".
  std::string String() const;

  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("SerializedUpdate", gob::Field("Key", &SerializedUpdate::key),
                       gob::Field("Value", &SerializedUpdate::value),
                       gob::Field("Revision", &SerializedUpdate::revision),
                       gob::Field("V3ResourceVersion", &SerializedUpdate::v3ResourceVersion),
                       gob::Field("TTL", &SerializedUpdate::ttl),
                       gob::Field("UpdateType", &SerializedUpdate::updateType));
  }
};

/// Server to client: a batch of updates.
struct MsgKVs {
  std::vector<SerializedUpdate> kvs;

  /// "syncproto.MsgKVs{Num:<n>,KVs:[]{<first ten updates>[,...truncated...]}}".
  std::string String() const;

  static constexpr auto GobFields() {
    namespace gob = platform::gob;
    return gob::Fields("MsgKVs", gob::Field("KVs", &MsgKVs::kvs));
  }
};

/// Registers the eight messages with the gob encoding, in the protocol's order, under
/// kRegistrationPrefix. Safe to call again and from several threads; only the first call acts.
void RegisterMessages();

/// Writes one envelope (the codec is compiled once, in this package).
Result<void> WriteEnvelope(platform::gob::Encoder& encoder, const Envelope& envelope);
/// Reads one envelope.
Result<void> ReadEnvelope(platform::gob::Decoder& decoder, Envelope& envelope);

/// The text form of a message held in an Any, as the log lines print it.
std::string MessageText(const platform::gob::Any& message);

}  // namespace nerova::vunda::syncproto

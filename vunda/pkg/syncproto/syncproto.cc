// The protocol records' text forms, registration, and the conversion of received updates.

#include "vunda/pkg/syncproto/syncproto.h"

#include "lib/backend/model/path.h"
#include "lib/logrusr/rate_limited_logger.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/gob/registry.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/log/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>

namespace nerova::vunda::syncproto {

namespace gob = platform::gob;
namespace api = backend::api;
namespace model = backend::model;
namespace log = platform::log;

namespace {

// Peers of another version can make every update of a batch fail to parse.
const logrusr::RateLimitedLogger& ParseFailureLogger() {
  // Both failure branches of ToUpdate share this one instance, which the language initialises once
  // even under concurrent first calls. A logger built per call would remember no earlier message
  // to limit by.
  static const logrusr::RateLimitedLogger logger = logrusr::NewRateLimitedLogger();
  return logger;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// Go's time.Time String: "2006-01-02 15:04:05.999999999 -0700 MST", the zone named "UTC" or,
// for a fixed zone without a name, by its offset.
std::string TimeText(const gob::Time& t) {
  // Adding the offset and then breaking the sum down as UTC gives the wall clock of the time's own
  // zone, whatever zone the process runs in. Unix second 1700000001 at offset 3600 reads
  // 2023-11-14 23:13:21.
  const int32_t offset = t.OffsetSeconds();
  const int64_t local = t.UnixSeconds() + offset;
  const std::time_t asTime = static_cast<std::time_t>(local);
  std::tm parts{};
  gmtime_r(&asTime, &parts);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  // Padding to nine digits keeps the leading zeros before the trailing ones are cut: 500000 ns
  // becomes "000500000" and then "0005". The zero check also guarantees a non-zero digit for the
  // loop to stop at; without it the loop would empty the string and call back() on nothing.
  if (t.Nanosecond() != 0) {
    std::string fraction = fmt::format("{:09}", t.Nanosecond());
    while (fraction.back() == '0') {
      fraction.pop_back();
    }
    out += "." + fraction;
  }
  // The sign is split off first so that division and remainder work on a positive number: -19800
  // gives 19800, hence 5 hours and 330 % 60 = 30 minutes, printed as "-0530".
  const int32_t magnitude = offset < 0 ? -offset : offset;
  const std::string zone = fmt::format("{}{:02}{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  out += " " + zone + " " + (t.IsUtc() ? std::string("UTC") : zone);
  return out;
}

// Bytes print as decimal numbers, since std::to_string promotes them to int: {1, 255} gives "[1
// 255]" and no bytes give "[]".
std::string BytesText(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) {
      out += ' ';
    }
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Elements are joined by a space without quotes, so a text that itself contains a space looks like
// two elements.
std::string TextsText(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) {
      out += ' ';
    }
    out += texts[i];
  }
  return out + "]";
}

// Tries the listed types in order and keeps the first that the Any holds; once out is set, the
// rest of the fold does nothing. The result is nullopt when none matches, which lets MessageText
// go on to its other types.
template <class... Ints>
std::optional<std::string> IntegerText(const gob::Any& a) {
  std::optional<std::string> out;
  ((out || a.Get<Ints>() == nullptr ? void() : void(out = std::to_string(*a.Get<Ints>()))), ...);
  return out;
}

template <class T>
bool Holds(const gob::Any& a) {
  return a.Get<T>() != nullptr;
}

// The value's stored JSON with metadata.resourceVersion set, parsed again by the key. Values
// are shared immutably once parsed, so the version goes in through their stored form.
Result<model::Value> WithResourceVersion(const model::Key& key, std::string_view bytes, const std::string& version) {
  // With exceptions turned off, malformed input comes back as a discarded value, which the next
  // check turns into an error.
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error::New("value is not a JSON object");
  }
  // operator[] inserts a null member when "metadata" is missing, so the check below replaces both
  // a missing and a non-object metadata with an empty object.
  nlohmann::json& metadata = doc["metadata"];
  if (!metadata.is_object()) {
    metadata = nlohmann::json::object();
  }
  // An empty version removes the field instead of storing an empty text; erasing a field that is
  // not there has no effect.
  if (version.empty()) {
    metadata.erase("resourceVersion");
  } else {
    metadata["resourceVersion"] = version;
  }
  return key.ParseValue(doc.dump());
}

}  // namespace

// Tests the held type branch by branch. It also formats the revision of a SerializedUpdate, which
// is why plain strings and numbers are handled beside the protocol records. A batch comes back
// here through MsgKVs::String and SerializedUpdate::String, once for each update shown.
std::string MessageText(const gob::Any& message) {
  if (!message.HasValue()) {
    return "<nil>";
  }
  if (const auto* m = message.Get<MsgClientHello>()) {
    return "{" + m->hostname + " " + m->info + " " + m->version + " " + m->syncerType + " " +
           Bool(m->supportsDecoderRestart) + " " + TextsText(m->supportedCompressionAlgorithms) + " " +
           Bool(m->supportsModernPolicyKeys) + " " + std::to_string(m->clientConnId) + "}";
  }
  if (const auto* m = message.Get<MsgServerHello>()) {
    return "{" + m->version + " " + m->syncerType + " " + Bool(m->supportsNodeResourceUpdates) + " " +
           std::to_string(m->serverConnId) + "}";
  }
  if (const auto* m = message.Get<MsgSyncStatus>()) {
    return "{" + api::ToString(static_cast<api::SyncStatus>(m->syncStatus)) + "}";
  }
  if (const auto* m = message.Get<MsgKVs>()) {
    return m->String();
  }
  if (const auto* m = message.Get<MsgPing>()) {
    return "{" + TimeText(m->timestamp) + "}";
  }
  if (const auto* m = message.Get<MsgPong>()) {
    return "{" + TimeText(m->pingTimestamp) + " " + TimeText(m->pongTimestamp) + "}";
  }
  if (Holds<MsgACK>(message)) {
    return "{}";
  }
  if (const auto* m = message.Get<MsgDecoderRestart>()) {
    return "{" + m->message + " " + m->compressionAlgorithm + "}";
  }
  if (const auto* s = message.Get<std::string>()) {
    return *s;
  }
  if (std::optional<std::string> number = IntegerText<int64_t, uint64_t, int32_t, uint32_t, int16_t, uint16_t, int8_t,
                                                    uint8_t>(message)) {
    return *number;
  }
  if (const auto* v = message.Get<double>()) {
    return stdx::gofmt::FormatG(*v);
  }
  if (const auto* v = message.Get<float>()) {
    return stdx::gofmt::FormatG(*v);
  }
  if (const auto* v = message.Get<bool>()) {
    return Bool(*v);
  }
  if (const auto* v = message.Get<std::vector<uint8_t>>()) {
    return BytesText(*v);
  }
  if (const auto* v = message.Get<std::vector<std::string>>()) {
    return TextsText(*v);
  }
  // A held type without a branch above shows only its type name, so a new message record needs its
  // own branch for its fields to appear.
  return "<" + std::string(message.Type().name()) + ">";
}

std::string Envelope::String() const { return "syncproto.Envelope{Message:" + MessageText(message) + "}"; }

// The value's bytes go in as raw characters, unlike the numeric list of BytesText, and the ttl as
// a Go duration: 90000000000 prints as "1m30s".
std::string SerializedUpdate::String() const {
  return "SerializedUpdate<Key:" + key + ", Value:" + std::string(value.begin(), value.end()) +
         ", Revision:" + MessageText(revision) + ", TTL:" + stdx::gofmt::FormatDuration(std::chrono::nanoseconds(ttl)) +
         ", UpdateType:" + api::ToString(static_cast<api::UpdateType>(updateType)) + ">";
}

// Num counts the whole batch, while at most ten updates are spelled out. Eleven updates give
// Num:11, ten entries and the truncation mark; exactly ten give no mark.
std::string MsgKVs::String() const {
  std::string out = "syncproto.MsgKVs{Num:" + std::to_string(kvs.size()) + ",KVs:[]{";
  constexpr size_t kShown = 10;
  for (size_t i = 0; i < kvs.size() && i < kShown; ++i) {
    if (i != 0) {
      out += ',';
    }
    out += kvs[i].String();
  }
  if (kvs.size() > kShown) {
    out += ",...truncated...";
  }
  return out + "}}";
}

// The key comes first because its parser decides how the value bytes are read. Only an unusable
// key makes the conversion fail; a bad value costs the update its value and is logged.
Result<api::Update> SerializedUpdate::ToUpdate() const {
  std::optional<model::Key> parsed = model::KeyFromDefaultPath(key);
  if (!parsed) {
    ParseFailureLogger()
        .WithField("key", key)
        .Warn("Failed to parse key of key/value pair sent from Vunda. This is normal during upgrade if we're "
              "connected to a different version of Vunda but it is a bug if Vunda is the same version as this "
              "component.");
    return Error::New("unable to parse key");
  }
  api::Update update;
  if (!value.empty()) {
    // This view borrows the member's bytes without copying them, and the version rewrite below
    // reads it again.
    const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
    Result<model::Value> decoded = parsed->ParseValue(bytes);
    if (!decoded.ok()) {
      ParseFailureLogger()
          .WithField("key", stdx::gofmt::Excerpt(key))
          .WithField("error", decoded.error())
          .WithField("rawValue", stdx::gofmt::Excerpt(bytes))
          .Error("Failed to parse value sent by Vunda. This may occur during upgrade if we're connected to a "
                 "different version of Vunda but it is a bug if Vunda is the same version as this component.");
    } else {
      update.value = std::move(decoded).value();
      // The comparison spares a second parse when the version already matches: a stored "5" sent
      // with "5" is left alone, while "77" or an empty version rewrites it. Values without
      // metadata skip this. The meta pointer comes from update.value, so don't use it after the
      // assignment below.
      if (const auto* meta = update.value.Metadata(); meta != nullptr && meta->resourceVersion != v3ResourceVersion) {
        log::Debug("v3 resource, populating its internal resource version.");
        Result<model::Value> versioned = WithResourceVersion(*parsed, bytes, v3ResourceVersion);
        if (versioned.ok()) {
          update.value = std::move(versioned).value();
        }
      }
    }
  }
  // The upgrade must follow the value parse, because the original key can carry what the upgraded
  // one lacks. The tier in a legacy policy path reaches the value that way.
  if (std::optional<model::Key> upgraded = parsed->Upgrade()) {
    log::Debugf("Upgraded legacy key %+v to %+v", *parsed, *upgraded);
    parsed = std::move(upgraded);
  }
  update.key = std::move(*parsed);
  // A text revision is taken as it stands; other types go through MessageText, so int64_t -9
  // becomes "-9" and an absent revision "<nil>".
  if (const auto* text = revision.Get<std::string>()) {
    update.revision = *text;
  } else {
    update.revision = MessageText(revision);
  }
  update.ttl = std::chrono::nanoseconds(ttl);
  update.updateType = static_cast<api::UpdateType>(updateType);
  return update;
}

// The comparison is one-sided: only the previous type is mapped from new to updated. An updated
// repeat of a new entry is therefore a no-op, but a second new one is not. Neither revision nor
// v3ResourceVersion takes part.
bool SerializedUpdate::WouldBeNoOp(const SerializedUpdate& previous) const {
  const auto asUpdated = [](uint8_t type) {
    return type == static_cast<uint8_t>(api::UpdateType::kNew) ? static_cast<uint8_t>(api::UpdateType::kUpdated)
                                                                : type;
  };
  return key == previous.key && value == previous.value && ttl == previous.ttl &&
         updateType == asUpdated(previous.updateType);
}

void RegisterMessages() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished, so the names are registered
  // whenever this function returns.
  std::call_once(once, [] {
    const std::string prefix(kRegistrationPrefix);
    // These names travel with the messages, so changing one breaks the exchange with peers that
    // still use the old name.
    gob::Register<MsgClientHello>(prefix + "MsgClientHello");
    gob::Register<MsgDecoderRestart>(prefix + "MsgDecoderRestart");
    gob::Register<MsgACK>(prefix + "MsgACK");
    gob::Register<MsgServerHello>(prefix + "MsgServerHello");
    gob::Register<MsgSyncStatus>(prefix + "MsgSyncStatus");
    gob::Register<MsgPing>(prefix + "MsgPing");
    gob::Register<MsgPong>(prefix + "MsgPong");
    gob::Register<MsgKVs>(prefix + "MsgKVs");
  });
}

Result<void> WriteEnvelope(gob::Encoder& encoder, const Envelope& envelope) { return encoder.Encode(envelope); }

Result<void> ReadEnvelope(gob::Decoder& decoder, Envelope& envelope) {
  // Fields at zero are not sent, so decoding over a used envelope could leave old contents in
  // place. Clearing it lets callers reuse one Envelope, but also ends the life of the message it
  // held, including pointers taken from it with Get.
  envelope = Envelope{};
  return decoder.Decode(envelope);
}

}  // namespace nerova::vunda::syncproto

// Fuzzes the conversion of received updates: the input is a gob stream of envelopes, as a
// server would send it; every update of every batch is converted and printed.

#include "platform/gob/decoder.h"
#include "platform/gob/io.h"
#include "platform/log/log.h"
#include "vunda/pkg/syncproto/syncproto.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nerova::vunda::syncproto;  // NOLINT: fuzz entry point
  static const bool ready = [] {
    RegisterMessages();
    nerova::platform::log::StandardLogger().SetLevel(nerova::platform::log::Level::kPanic);
    return true;
  }();
  (void)ready;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  nerova::platform::gob::StringReader reader(input);
  nerova::platform::gob::DecoderOptions options;
  options.maxMessageSize = 1 << 20;
  options.maxDecodedBytes = 4 << 20;
  nerova::platform::gob::Decoder decoder(reader, options);
  for (int i = 0; i < 64; ++i) {
    Envelope envelope;
    if (!ReadEnvelope(decoder, envelope).ok()) {
      break;
    }
    (void)envelope.String();
    if (const auto* kvs = envelope.message.Get<MsgKVs>()) {
      for (const SerializedUpdate& su : kvs->kvs) {
        auto update = su.ToUpdate();
        (void)update;
        (void)su.WouldBeNoOp(su);
      }
    }
  }
  return 0;
}

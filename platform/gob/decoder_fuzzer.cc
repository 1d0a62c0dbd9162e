// Fuzz entry point of the gob decoder: any input must decode or fail cleanly within the
// limits, and whatever decodes and encodes again (a received time may carry a zone offset
// that Go's form cannot write back) must decode and re-encode to the same bytes.

#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/gob/records_testing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using nerova::platform::gob::Decoder;
using nerova::platform::gob::DecoderOptions;
using nerova::platform::gob::Encoder;
using nerova::platform::gob::StringReader;
using nerova::platform::gob::StringWriter;

DecoderOptions Limits() {
  DecoderOptions options;
  options.maxMessageSize = 1 << 20;
  options.maxDepth = 32;
  options.maxTypes = 256;
  options.maxDecodedBytes = 16 << 20;
  return options;
}

template <class T>
std::optional<std::string> Reencode(const T& value) {
  StringWriter out;
  Encoder encoder(out);
  if (!encoder.Encode(value)) {
    return std::nullopt;
  }
  return out.Data();
}

template <class T>
void DecodeStream(std::string_view input) {
  StringReader in(input);
  Decoder decoder(in, Limits());
  for (int i = 0; i < 16; ++i) {
    T value{};
    if (!decoder.Decode(value)) {
      return;
    }
    const std::optional<std::string> once = Reencode(value);
    if (!once) {
      continue;
    }
    StringReader again(*once);
    Decoder check(again, Limits());
    T copy{};
    if (!check.Decode(copy) || Reencode(copy) != once) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (nerova::platform::gob::fixtures::RegisterTestTypes(), true);
  (void)registered;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  DecodeStream<nerova::platform::gob::fixtures::Envelope>(input);
  DecodeStream<nerova::platform::gob::fixtures::AllKinds>(input);
  return 0;
}

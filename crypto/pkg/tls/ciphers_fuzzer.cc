// Fuzz entry point: any text given as TLS_CIPHER_SUITES either parses to supported code points
// or fails with the unsupported-cipher message; nothing may crash.

#include "crypto/pkg/tls/tls.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tls = nerova::crypto::pkg::tls;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ids = tls::ParseTLSCiphers(text);
  if (!ids) {
    if (ids.error().Message().rfind("unsupported cipher: ", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  std::set<uint16_t> supported;
  for (const auto& [name, id] : tls::SupportedCipherMap()) {
    supported.insert(id);
  }
  for (uint16_t id : *ids) {
    if (supported.count(id) == 0) {
      std::abort();
    }
  }
  if (ids->empty() || (text.empty() && ids->size() != 12)) {
    std::abort();
  }
  return 0;
}

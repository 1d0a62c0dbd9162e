// Fuzz entry point: any document given to the configuration loader either loads a record of
// the right version and kind or fails with one of the loader's messages; nothing may crash,
// hang or throw.

#include "lib/apiconfig/load.h"

#include "platform/os/env.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace apiconfig = nerova::apiconfig;
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  static const nerova::platform::os::FakeEnv env;
  auto config = apiconfig::LoadClientConfigFromBytes(document, env);
  if (config) {
    if (config->typeMeta.apiVersion != "nerova.dev/v3" || config->typeMeta.kind != "NerovaAPIConfig" ||
        config->spec.datastoreType.empty()) {
      std::abort();
    }
    return 0;
  }
  const std::string message = config.error().Message();
  if (!message.starts_with("failed to parse config as YAML/JSON: ") && !message.starts_with("invalid config file: ")) {
    std::abort();
  }
  return 0;
}

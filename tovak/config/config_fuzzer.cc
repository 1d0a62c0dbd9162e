// Fuzz entry point: the input is read as INI text and, split at line ends, as environment
// entries. Neither loader may crash, hang or trip the sanitizers, each must give the same
// answer twice, and resolving what they give on a fresh record must end in a value or an
// error, never a crash.

#include "tests/support/fuzz_input.h"
#include "tovak/config/config.h"
#include "tovak/config/load.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace nerova::tovak::config;
using nerova::tests::FuzzCheck;

// The text's lines as environment entries, each prefixed so that most reach the agent's map.
std::vector<std::string> EnvironmentOf(std::string_view text) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    entries.push_back(line.starts_with('!') ? std::string(line.substr(1)) : "TOVAK_" + std::string(line));
    start = end + 1;
  }
  return entries;
}

// Resolving raw on a fresh record: whatever the texts, a result or an error.
void Resolve(const RawMap& raw, Source source) {
  Config config = New();
  auto first = config.UpdateFrom(raw, source);
  Config again = New();
  auto second = again.UpdateFrom(raw, source);
  FuzzCheck(first.ok() == second.ok());
  FuzzCheck(config.RawValues() == again.RawValues());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nerova::tests::QuietLogsForFuzzing();
  const std::string_view text = nerova::tests::FuzzText(data, size);

  auto file = LoadConfigFileData(text);
  auto fileAgain = LoadConfigFileData(text);
  FuzzCheck(file.ok() == fileAgain.ok());
  if (file) {
    FuzzCheck(*file == *fileAgain);
    FuzzCheck(text.find('\0') == std::string_view::npos);
    Resolve(*file, Source::kConfigFile);
  } else {
    FuzzCheck(file.error().Message() == fileAgain.error().Message());
  }

  const std::vector<std::string> environ = EnvironmentOf(text);
  const RawMap env = LoadConfigFromEnvironment(environ);
  FuzzCheck(env == LoadConfigFromEnvironment(environ));
  Resolve(env, Source::kDatastoreGlobal);
  return 0;
}

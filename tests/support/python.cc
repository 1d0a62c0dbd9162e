#include "tests/support/python.h"

#include "tests/support/process.h"

#include <chrono>
#include <map>
#include <mutex>

namespace nerova::tests {

std::string PythonWith(std::initializer_list<std::string_view> modules) {
  std::string imports;
  for (std::string_view m : modules) {
    imports.append("import ").append(m).append("\n");
  }
  static std::mutex mu;
  static std::map<std::string, std::string> found;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = found.find(imports); it != found.end()) {
    return it->second;
  }
  std::string python;
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    auto probe = RunProcess({candidate, "-c", imports}, {.timeout = std::chrono::seconds(30)});
    if (probe && probe->exitCode == 0) {
      python = candidate;
      break;
    }
  }
  found.emplace(imports, python);
  return python;
}

Result<void> GeneratePythonProto(const std::string& protoc, const std::string& protoDir, const std::string& proto,
                                 const std::filesystem::path& outDir) {
  NEROVA_TRY(ProcessResult gen, RunProtoc(protoc, protoDir, proto, {"--python_out=" + outDir.string()}));
  if (gen.exitCode != 0) {
    return Error::New(protoc + " --python_out for " + proto + " exited with " + std::to_string(gen.exitCode) + ": " +
                      gen.err);
  }
  return Ok();
}

}  // namespace nerova::tests

/*
 * Finds a Python interpreter that can import given modules, and has protoc generate Python code.
 * PythonWith turns the module list into a small import program, runs it with each candidate and
 * caches the answer under that program's text. GeneratePythonProto builds the output flags and
 * hands them to RunProtoc.
 */
#include "tests/support/python.h"

#include "tests/support/process.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace nerova::tests {

std::string PythonWith(std::initializer_list<std::string_view> modules) {
  std::string imports;
  for (std::string_view m : modules) {
    imports.append("import ").append(m).append("\n");
  }
  static std::mutex mu;
  static std::map<std::string, std::string> found;
  // Held during the probes too, so a second caller asking for the same modules waits and reuses
  // the answer.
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
  // An empty answer is cached as well, so a failed search is not repeated.
  found.emplace(imports, python);
  return python;
}

Result<void> GeneratePythonProto(const std::string& protoc, const std::string& protoDir, const std::string& proto,
                                 const std::filesystem::path& outDir, const std::string& grpcPythonPlugin) {
  std::vector<std::string> args = {"--python_out=" + outDir.string()};
  if (!grpcPythonPlugin.empty()) {
    args.push_back("--plugin=protoc-gen-grpc_python=" + grpcPythonPlugin);
    args.push_back("--grpc_python_out=" + outDir.string());
  }
  NEROVA_TRY(ProcessResult gen, RunProtoc(protoc, protoDir, proto, args));
  // RunProtoc reports an error only when protoc cannot start or times out; a run that ended badly
  // still arrives as a value.
  if (gen.exitCode != 0) {
    return Error::New(protoc + " --python_out for " + proto + " exited with " + std::to_string(gen.exitCode) + ": " +
                      gen.err);
  }
  return Ok();
}

}  // namespace nerova::tests

#include "tests/support/go_reference.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/golden.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace nerova::tests {
namespace {

// Compiles source once per distinct text; the binary's path.
Result<std::filesystem::path> BuildGoSource(std::string_view source) {
  const std::filesystem::path dir =
      BinaryDir() / "go-reference" / "programs" / std::to_string(std::hash<std::string_view>{}(source));
  const std::filesystem::path binary = dir / "prog";
  if (std::filesystem::exists(binary)) {
    return binary;
  }
  std::filesystem::create_directories(dir);
  // Several test binaries may compile the same program at once: each builds its own copy
  // and renames it into place.
  const std::string suffix = std::to_string(getpid());
  const std::filesystem::path file = dir / ("main-" + suffix + ".go");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
  }
  const std::filesystem::path partial = dir / ("prog-" + suffix);
  auto built = RunProcess({"go", "build", "-o", partial.string(), file.string()},
                          {.env = GoEnvironment(), .workingDir = dir.string(), .timeout = std::chrono::seconds(240)});
  std::filesystem::remove(file);
  if (!built) {
    return built.error();
  }
  if (built->exitCode != 0) {
    return Error::New("go build failed:\n" + built->err);
  }
  std::filesystem::rename(partial, binary);
  return binary;
}

}  // namespace

std::vector<std::string> GoEnvironment() {
  const std::filesystem::path cache = BinaryDir() / "go-reference";
  return {
      "GO111MODULE=off",
      "GOFLAGS=",
      "CGO_ENABLED=0",
      "GOTOOLCHAIN=local",
      "GOPROXY=off",
      "GOCACHE=" + (cache / "gocache").string(),
      "GOPATH=/usr/share/gocode:" + (cache / "gopath").string(),
  };
}

bool GoCniLibraryAvailable() { return std::filesystem::exists(std::filesystem::path(kGoCniLibraryDir)); }

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

bool GoAvailable() {
  static const bool available = [] {
    auto r = RunProcess({"go", "version"}, {.env = GoEnvironment(), .timeout = std::chrono::seconds(60)});
    return r.ok() && r->exitCode == 0;
  }();
  return available;
}

Result<std::string> RunGoReference(std::string_view source, std::string_view stdinText) {
  auto binary = BuildGoSource(source);
  if (!binary) {
    return binary.error();
  }
  auto ran = RunProcess({binary->string()}, {.stdinText = std::string(stdinText), .env = GoEnvironment()});
  if (!ran) {
    return ran.error();
  }
  if (ran->exitCode != 0) {
    return Error::New("reference program exited with " + std::to_string(ran->exitCode) + ":\n" + ran->err);
  }
  return std::move(ran->out);
}

Result<std::string> RunGoReferenceFile(std::string_view relativePath, std::string_view stdinText) {
  const std::filesystem::path path = SourceDir() / relativePath;
  if (!std::filesystem::exists(path)) {
    return Error::New("no reference program at " + path.string());
  }
  return RunGoReference(ReadFileOrEmpty(path), stdinText);
}

Result<std::filesystem::path> BuildGoProgramFile(std::string_view relativePath) {
  const std::filesystem::path path = SourceDir() / relativePath;
  if (!std::filesystem::exists(path)) {
    return Error::New("no Go program at " + path.string());
  }
  return BuildGoSource(ReadFileOrEmpty(path));
}

}  // namespace nerova::tests

/*
 * Turns Go source texts into a cached binary and runs it with a given standard input. The entry
 * points differ in where the sources come from, a string or repository files, but all go through
 * BuildGoSources, which skips the compiler when a binary for the same texts exists. Failures to
 * read, build or run come back as errors, while some file system failures throw.
 */
#include "tests/support/go_reference.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>

#include "tests/support/golden.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace nerova::tests {
namespace {

// Compiles the files of one program (package main each) once per distinct set of texts; the
// binary's path.
Result<std::filesystem::path> BuildGoSources(const std::vector<std::string>& sources) {
  // Each text is preceded by its length, so the borders between files count: "ab" and "c" give
  // "2:ab1:c", while "a" and "bc" give "1:a2:bc". The order of the files counts too.
  std::string key;
  for (const std::string& source : sources) {
    key += std::to_string(source.size()) + ":" + source;
  }
  const std::filesystem::path dir =
      BinaryDir() / "go-reference" / "programs" / std::to_string(std::hash<std::string>{}(key));
  const std::filesystem::path binary = dir / "prog";
  // A file of this name can be taken as finished, because it appears only through the rename at
  // the end, after a successful build.
  if (std::filesystem::exists(binary)) {
    return binary;
  }
  std::filesystem::create_directories(dir);
  // Several test binaries may compile the same program at once: each builds its own copy
  // and renames it into place.
  const std::string suffix = std::to_string(getpid());
  std::vector<std::string> command = {"go", "build", "-o", (dir / ("prog-" + suffix)).string()};
  std::vector<std::filesystem::path> files;
  for (size_t i = 0; i < sources.size(); ++i) {
    files.push_back(dir / ("src" + std::to_string(i) + "-" + suffix + ".go"));
    // The stream closes at the end of each pass, which flushes the source to disk before go build
    // reads it.
    std::ofstream out(files.back(), std::ios::binary | std::ios::trunc);
    out.write(sources[i].data(), static_cast<std::streamsize>(sources[i].size()));
    command.push_back(files.back().string());
  }
  auto built = RunProcess(command, {.env = GoEnvironment(), .workingDir = dir.string(), .timeout = std::chrono::seconds(240)});
  // Removed before the result is looked at, so a failed build leaves no sources behind either.
  for (const auto& file : files) {
    std::filesystem::remove(file);
  }
  if (!built) {
    return built.error();
  }
  // A compiler that ran and rejected the program is a result with a nonzero exit code, not an
  // error of RunProcess, so it needs its own check to pass on the compiler's messages.
  if (built->exitCode != 0) {
    return Error::New("go build failed:\n" + built->err);
  }
  // Source and target share a folder, so the rename replaces the name in one step and no other
  // process sees a half-written binary. Whoever finishes later replaces the file with a build of
  // the same texts.
  std::filesystem::rename(dir / ("prog-" + suffix), binary);
  return binary;
}

Result<std::string> RunGoBinary(const std::filesystem::path& binary, std::string_view stdinText) {
  auto ran = RunProcess({binary.string()}, {.stdinText = std::string(stdinText), .env = GoEnvironment()});
  if (!ran) {
    return ran.error();
  }
  if (ran->exitCode != 0) {
    return Error::New("reference program exited with " + std::to_string(ran->exitCode) + ":\n" + ran->err);
  }
  // The move is needed to avoid a copy: out is a member of the result, not a local variable that a
  // return would move by itself.
  return std::move(ran->out);
}

// The texts of files kept in the repository (paths relative to its root).
Result<std::vector<std::string>> ReadSources(std::span<const std::string_view> relativePaths) {
  std::vector<std::string> sources;
  for (std::string_view relativePath : relativePaths) {
    const std::filesystem::path path = SourceDir() / relativePath;
    // A wrong path ends here with its full name in the error, before anything is compiled.
    if (!std::filesystem::exists(path)) {
      return Error::New("no Go program file at " + path.string());
    }
    sources.push_back(ReadFileOrEmpty(path));
  }
  return sources;
}

}  // namespace

// Used for building, for running and for the version probe alike. GOTOOLCHAIN=local keeps the go
// command from fetching another toolchain and GOPROXY=off from fetching modules. GOCACHE and the
// second GOPATH entry lie under the build folder, away from the user's own.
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

// Follows the GOPATH layout, where the import path is the folder below src. It checks only that
// the path exists, not that the library compiles.
bool GoLibraryAvailable(std::string_view importPath) {
  return std::filesystem::exists(std::filesystem::path("/usr/share/gocode/src") / importPath);
}

bool GoAvailable() {
  // The static runs the probe once per process, so later callers get the first answer without
  // waiting for a new process.
  static const bool available = [] {
    auto r = RunProcess({"go", "version"}, {.env = GoEnvironment(), .timeout = std::chrono::seconds(60)});
    return r.ok() && r->exitCode == 0;
  }();
  return available;
}

Result<std::string> RunGoReference(std::string_view source, std::string_view stdinText) {
  auto binary = BuildGoSources({std::string(source)});
  if (!binary) {
    return binary.error();
  }
  return RunGoBinary(*binary, stdinText);
}

Result<std::string> RunGoReferenceFile(std::string_view relativePath, std::string_view stdinText) {
  return RunGoReferenceFiles({relativePath}, stdinText);
}

Result<std::string> RunGoReferenceFiles(std::initializer_list<std::string_view> relativePaths,
                                        std::string_view stdinText) {
  // The span only points into the caller's list, which lives until this call returns; ReadSources
  // gives back texts of its own.
  auto sources = ReadSources(std::span(relativePaths.begin(), relativePaths.size()));
  if (!sources) {
    return sources.error();
  }
  auto binary = BuildGoSources(*sources);
  if (!binary) {
    return binary.error();
  }
  return RunGoBinary(*binary, stdinText);
}

// Stops after the build, so that the caller can start the program itself. The cache is shared with
// the Run functions: the same text gives the same binary.
Result<std::filesystem::path> BuildGoProgramFile(std::string_view relativePath) {
  const std::string_view paths[] = {relativePath};
  auto sources = ReadSources(paths);
  if (!sources) {
    return sources.error();
  }
  return BuildGoSources(*sources);
}

}  // namespace nerova::tests

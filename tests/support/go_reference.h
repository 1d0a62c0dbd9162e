#pragma once
// tests/support/go_reference.h: runs reference programs written against Go's standard
// library, so a test can compare our output with Go's for the same input.
//
//   NEROVA_REQUIRE_GO();
//   NEROVA_ASSERT_OK_AND_ASSIGN(std::string goOut, RunGoReferenceFile("lib/std/gofmt/testdata/quote.go", corpus));
//   EXPECT_EQ(ours, goOut);
//
// A program is one file, package main, standard library only (no modules), or several such
// files compiled together, so that records many programs mirror (the Kubernetes object frame,
// for one) are written once. It is compiled once per distinct set of source texts and cached
// under the build folder.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/errors/errors.h"
#include "tests/support/require.h"

namespace nerova::tests {

/// Whether the go command is on PATH.
bool GoAvailable();

/// Compiles source (cached) and runs it with stdinText; its standard output, or an error
/// carrying the compiler's or the program's standard error when either fails.
Result<std::string> RunGoReference(std::string_view source, std::string_view stdinText);
/// The same for a program kept in the repository (path relative to its root).
Result<std::string> RunGoReferenceFile(std::string_view relativePath, std::string_view stdinText);
/// The same for a program made of several files kept in the repository, compiled together.
Result<std::string> RunGoReferenceFiles(std::initializer_list<std::string_view> relativePaths,
                                        std::string_view stdinText);

/// Where Debian's golang-github-appc-cni-dev installs the Go CNI library sources.
inline constexpr std::string_view kGoCniLibraryDir = "/usr/share/gocode/src/github.com/containernetworking/cni";
/// Whether the Go CNI library sources are installed.
bool GoCniLibraryAvailable();

/// Whether Debian installed the sources of the Go library of this import path under
/// /usr/share/gocode ("github.com/go-playground/validator/v10").
bool GoLibraryAvailable(std::string_view importPath);

/// The environment reference programs are built and run in: GOPATH mode, offline, with the Go
/// libraries Debian installs under /usr/share/gocode importable.
std::vector<std::string> GoEnvironment();
/// Compiles a program kept in the repository (path relative to its root; one file, package
/// main, importing the standard library or the Debian-installed Go libraries) and gives the
/// binary's path. Cached per source text under the build folder.
Result<std::filesystem::path> BuildGoProgramFile(std::string_view relativePath);

}  // namespace nerova::tests

/// Skips the test when Go is missing; fails it instead under CI.
#define NEROVA_REQUIRE_GO() NEROVA_REQUIRE(::nerova::tests::GoAvailable(), "the go command", "golang-go")

/// Skips the test when Go or the Go CNI library sources are missing; fails it instead under CI.
#define NEROVA_REQUIRE_GO_CNI()                                                                           \
  do {                                                                                                    \
    NEROVA_REQUIRE_GO();                                                                                  \
    NEROVA_REQUIRE(::nerova::tests::GoCniLibraryAvailable(), "the Go CNI library sources",                \
                   "golang-github-appc-cni-dev");                                                         \
  } while (0)

/// Skips the test when Go or the Debian package of a Go library is missing; fails it instead
/// under CI.
#define NEROVA_REQUIRE_GO_LIBRARY(importPath, package)                                                    \
  do {                                                                                                    \
    NEROVA_REQUIRE_GO();                                                                                  \
    NEROVA_REQUIRE(::nerova::tests::GoLibraryAvailable(importPath), "the Go library " importPath, package); \
  } while (0)

#pragma once
// cni-plugin/pkg/install/files_internal.h: the installer's existence tests and text helpers,
// shared by its files. Included only by cni-plugin/pkg/install/*.cc.

#include <string>
#include <string_view>
#include <vector>

namespace nerova::cni_plugin::install::internal {

/// An existing entry that is not a folder; false when missing (also behind a plain file, as
/// Windows reports such a path not found); any other failure is fatal.
bool FileExists(const std::string& path);
/// An existing folder; false when missing as for FileExists; any other failure is fatal.
bool DirectoryExists(const std::string& path);
/// Creates path with its parents; a failure is fatal.
void Mkdir(const std::string& path);
/// Whether a file can be created in path and removed again (a missing path or a plain file
/// cannot take one).
bool DirectoryWriteable(const std::string& path);

/// Replaces every occurrence of from in text with to, left to right.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);
/// The parts of text between the separators (one part for text without one).
std::vector<std::string> SplitOn(std::string_view text, std::string_view sep);

}  // namespace nerova::cni_plugin::install::internal

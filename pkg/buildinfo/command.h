#pragma once
// pkg/buildinfo/command.h: the version command of the executable's command tree.
//
//   nerova::pkg::buildinfo::AddVersionCommand(app);   // "version": VersionText() on stdout

namespace CLI {
class App;
}  // namespace CLI

namespace nerova::pkg::buildinfo {

/// Adds "version" ("Print version information") to the tree: it writes VersionText() to
/// standard output. Words after it are left to the tree, which refuses them.
void AddVersionCommand(CLI::App& app);

}  // namespace nerova::pkg::buildinfo

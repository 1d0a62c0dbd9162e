#pragma once
// cmd/nerova-windows/commands.h: the commands of the executable's tree, one per component.

namespace CLI {
class App;
}  // namespace CLI

namespace nerova::cmd::nerova_windows {

/// Adds every component's command to the tree, in the order of its help: each component
/// folder exports its own Add...Command, listed here.
void AddCommands(CLI::App& app);

}  // namespace nerova::cmd::nerova_windows

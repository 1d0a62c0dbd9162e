#include "cmd/nerova-windows/commands.h"

#include "pkg/buildinfo/command.h"

namespace nerova::cmd::nerova_windows {

void AddCommands(CLI::App& app) { pkg::buildinfo::AddVersionCommand(app); }

}  // namespace nerova::cmd::nerova_windows

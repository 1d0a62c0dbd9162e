/*
 * Registers the version subcommand, whose callback prints the build texts when CLI11 parses it.
 */
#include "pkg/buildinfo/command.h"

#include "pkg/buildinfo/buildinfo.h"

#include <CLI/CLI.hpp>

namespace nerova::pkg::buildinfo {

void AddVersionCommand(CLI::App& app) {
  CLI::App* version = app.add_subcommand("version", "Print version information");
  version->allow_extras();
  // Without arguments this removes the subcommand's own help flag.
  version->set_help_flag();
  version->callback([] { PrintVersion(); });
}

}  // namespace nerova::pkg::buildinfo

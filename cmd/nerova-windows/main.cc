// cmd/nerova-windows/main.cc: the one executable that holds every per-node component.
//
// Only the doors are here: the program's name and the command tree, whose help and refusals
// of unknown words are the same for every command. The commands come from the components,
// each folder adding its own through the list in commands.cc (its description is its line in
// the help); only the version command exists so far.

#include "cmd/nerova-windows/commands.h"
#include "cmd/nerova-windows/startup_log.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The help of the command tree: its title, the usage line and one line per listed command (a
// command in no group, such as help itself, is not listed).
class CommandHelp : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string /*name*/, CLI::AppFormatMode /*mode*/) const override {
    std::string out = fmt::format("{}\n\nUsage:\n  {} [command]\n\nAvailable Commands:\n", app->get_description(),
                                  app->get_name());
    for (const CLI::App* command : app->get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); })) {
      out += fmt::format("  {:<11} {}\n", command->get_name(), command->get_description());
    }
    return out;
  }
};

// The command's name with those of the commands above it: "nerova-windows version".
std::string FullName(const CLI::App& command) {
  const CLI::App* parent = command.get_parent();
  return parent == nullptr ? command.get_name() : FullName(*parent) + " " + command.get_name();
}

// The error for the first word the command did not expect.
int UnknownCommand(const CLI::App& command) {
  WriteAll(STDERR_FILENO,
           fmt::format("Error: unknown command \"{}\" for \"{}\"\n", command.remaining().front(), FullName(command)));
  return 1;
}

// Thrown once a command is parsed with words it does not take, before it runs.
struct UnexpectedWords {
  const CLI::App* command;
};

}  // namespace

int main(int argc, char** argv) {
  nerova::cmd::nerova_windows::LogStartup();
  CLI::App app{"Nerova Windows", "nerova-windows"};
  app.formatter(std::make_shared<CommandHelp>());
  app.require_subcommand(0, 1);
  app.allow_extras();
  app.set_help_flag();
  app.add_flag("-h,--help")->group("");
  app.add_subcommand("help", "Help about any command")->group("")->allow_extras();
  nerova::cmd::nerova_windows::AddCommands(app);
  for (CLI::App* command : app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); })) {
    command->parse_complete_callback([command] {
      if (!command->remaining().empty()) {
        throw UnexpectedWords{command};
      }
    });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    WriteAll(STDERR_FILENO, fmt::format("Error: {}\n", e.what()));
    return 1;
  } catch (const UnexpectedWords& unexpected) {
    return UnknownCommand(*unexpected.command);
  }
  for (const CLI::App* command : app.get_subcommands()) {
    if (command->get_name() != "help") {
      return 0;  // it ran as it was parsed
    }
  }
  if (!app.remaining().empty()) {
    return UnknownCommand(app);
  }
  // The app's own help, also when the help command was the one parsed.
  WriteAll(STDOUT_FILENO, app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal));
  return 0;
}

// cmd/nerova-windows/main.cc: the one executable that holds every per-node component.
//
// Only the version command exists so far; the other components join the command tree as
// they are built.

#include <unistd.h>

#include <string>
#include <string_view>

#include "pkg/buildinfo/buildinfo.h"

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

constexpr std::string_view kUsage =
    "Nerova Windows\n"
    "\n"
    "Usage:\n"
    "  nerova-windows [command]\n"
    "\n"
    "Available Commands:\n"
    "  version     Print version information\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    WriteAll(STDOUT_FILENO, kUsage);
    return 0;
  }
  const std::string_view command = argv[1];
  if (command == "version") {
    if (argc > 2) {
      WriteAll(STDERR_FILENO, "Error: unknown command \"" + std::string(argv[2]) + "\" for \"nerova-windows version\"\n");
      return 1;
    }
    nerova::pkg::buildinfo::PrintVersion();
    return 0;
  }
  if (command == "help" || command == "--help" || command == "-h") {
    WriteAll(STDOUT_FILENO, kUsage);
    return 0;
  }
  WriteAll(STDERR_FILENO, "Error: unknown command \"" + std::string(command) + "\" for \"nerova-windows\"\n");
  return 1;
}

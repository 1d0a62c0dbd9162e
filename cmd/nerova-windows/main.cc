// cmd/nerova-windows/main.cc: the one executable that holds every per-node component.
//
// Only the doors are here (cmd/nerova-windows/entry.h); the command tree is tree.h, and which
// component runs behind each of its leaves is the list in commands.cc.

#include "cmd/nerova-windows/commands.h"
#include "cmd/nerova-windows/entry.h"
#include "cmd/nerova-windows/startup_log.h"

int main(int argc, char** argv) {
  nerova::cmd::nerova_windows::LogStartup();
  return nerova::cmd::nerova_windows::Main(argc, argv, nerova::cmd::nerova_windows::DefaultSlots());
}

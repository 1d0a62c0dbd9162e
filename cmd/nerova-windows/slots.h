#pragma once
// cmd/nerova-windows/slots.h: what each leaf of the command tree runs.
//
//   Slots        one member per leaf action (and the two plugin doors), each the component's
//                entry with the values the command line gave it
//   StubSlots()  every slot a stub that says "<slot name>: not part of this build yet" on
//                standard error and ends the process with 1
//
//   Slots slots = StubSlots();
//   slots.shutdown = [] { node::state::RunShutdown(); };
//   return ExecuteCommandLine(args, slots);
//
// A slot's name is its command's path below the root ("component node startup"); both version
// commands share one. A slot returns when its work is done (the process then ends with 0) or
// ends the process itself as its component says (a fatal line, Terminate, its own exit).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cmd::nerova_windows {

/// The policy agent's start: its configuration file and the build it belongs to.
struct TovakRun {
  std::string configFile;
  std::string version;
  std::string buildDate;
  std::string gitRevision;
};

/// The flags of the template daemon's command.
struct ConfdFlags {
  bool runOnce = false;
  bool keepStageFile = false;
  std::string confdir;
};

/// A plugin's start: the process's words after the program name, which it takes unparsed (by
/// the command tree, "component cni plugin" or "component cni ipam" and the words after it),
/// and the build's version.
struct PluginRun {
  std::vector<std::string> args;
  std::string version;
};

/// The health command's checks, in the order the health checks take them.
struct HealthFlags {
  bool birdReady = false;
  bool bird6Ready = false;
  bool tovakReady = false;
  bool tovakLive = false;
  bool birdLive = false;
  bool bird6Live = false;
  std::chrono::nanoseconds thresholdTime{};
};

struct Slots {
  std::function<void(const TovakRun&)> tovak;                  // component tovak
  std::function<void(const ConfdFlags&)> confd;                // component confd
  std::function<void(std::string_view version)> cniInstall;    // component cni install
  std::function<void(const PluginRun&)> cniPlugin;             // component cni plugin; CNI_COMMAND set
  std::function<void(const PluginRun&)> ipamPlugin;            // component cni ipam; started as nerova-ipam
  std::function<void(bool bestEffort)> init;                   // component node init
  std::function<void(bool completeStartup)> startup;           // component node startup
  std::function<void()> shutdown;                              // component node shutdown
  std::function<void()> nodeServices;                          // component node node-services
  std::function<void()> monitorAddresses;                      // component node monitor-addresses
  std::function<void(bool runOnce)> allocateTunnelAddrs;       // component node allocate-tunnel-addrs
  std::function<void()> monitorToken;                          // component node monitor-token
  std::function<void()> completeStartup;                       // component node complete-startup
  std::function<void()> hostpathInit;                          // component node hostpath-init
  std::function<void(const HealthFlags&)> health;              // component node health
  std::function<void()> statusReport;                          // component node status report
  std::function<void()> statusShow;                            // component node status show
  /// The process's argument list as the bpf command leaves it: "nerova-bpf" and the words
  /// after "bpf", unchanged.
  std::function<void(const std::vector<std::string>& argv)> bpf;  // component node bpf
  std::function<void(int64_t num)> flows;                      // component node flows, num not 0
  std::function<void()> version;                               // version; component node version
};

/// Every slot a stub (see the file comment).
Slots StubSlots();

}  // namespace nerova::cmd::nerova_windows

#pragma once
// platform/cni/dispatch.h: the entry of a CNI plugin: command dispatch from the environment.
//
//   CmdArgs      the arguments of one command: CNI_* variables and the standard-input bytes
//   CmdFunc      a command handler; it writes its own answer (a result) to out
//   PluginFuncs  the handlers for ADD, CHECK, DEL, GC and STATUS (an empty one does nothing)
//   PluginIo     environment and standard streams, injected so tests run a plugin in process
//   Dispatch     runs one command and returns the process's exit status
//   PluginMain   Dispatch over the process's own environment and streams
//
//   int main() {
//     return cni::PluginMain({.add = CmdAdd, .del = CmdDel}, cni::PluginSupports({"0.4.0", "1.0.0"}),
//                            "Example CNI plugin v1");
//   }
//
// Dispatch checks, in this order: the CNI_* variables the command needs (code 4), with the
// container ID and interface name checks (code 4); an empty CNI_COMMAND prints the about
// text and the supported versions on err and succeeds. Then, except for VERSION, it reads
// standard input (at most maxStdinBytes, code 5) and checks the network name (codes 6, 7);
// then the configuration's version (codes 1, 6; absent reads as "0.1.0") and the handler.
// ADD and DEL need a version in info's list (compared as text); CHECK also needs "0.4.0" or
// later, GC and STATUS "1.1.0" or later, with a supported version at least as high (compared
// as numbers). VERSION prints info.Encode(); any other command is code 4. Every failure is printed on
// out as the CNI error object (PrintError) and gives exit status 1. A handler's error is
// printed as the CniError found anywhere in its chain, or else with code 999.

#include "lib/std/errors/errors.h"
#include "platform/cni/version.h"
#include "platform/os/env.h"

#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace nerova::platform::cni {

/// The arguments of one command.
struct CmdArgs {
  std::string containerID{};    // CNI_CONTAINERID
  std::string netns{};          // CNI_NETNS
  std::string ifName{};         // CNI_IFNAME
  std::string args{};           // CNI_ARGS
  std::string path{};           // CNI_PATH
  std::string netnsOverride{};  // CNI_NETNS_OVERRIDE
  std::string stdinData{};      // the network configuration, as read

  bool operator==(const CmdArgs&) const = default;
};

/// A command handler. It prints its answer (if any) on out; its error becomes the printed
/// CNI error.
using CmdFunc = std::function<Result<void>(const CmdArgs& args, std::ostream& out)>;

/// The handlers; a command whose handler is empty succeeds without output once its checks pass.
struct PluginFuncs {
  CmdFunc add{};
  CmdFunc check{};
  CmdFunc del{};
  CmdFunc gc{};
  CmdFunc status{};
};

/// The largest network configuration a plugin reads from standard input: far above any real
/// configuration (a few kilobytes, a prevResult included), low enough to bound memory.
inline constexpr size_t kMaxStdinBytes = 16 << 20;

/// The process facilities Dispatch uses. All must outlive the call.
struct PluginIo {
  const os::Env& env;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  size_t maxStdinBytes = kMaxStdinBytes;
};

/// Runs the command named by CNI_COMMAND; returns 0 on success, 1 after printing a CNI error.
int Dispatch(const PluginIo& io, const PluginFuncs& funcs, const PluginInfo& info, std::string_view about);

/// Dispatch with the process's environment, standard input, output and error.
int PluginMain(const PluginFuncs& funcs, const PluginInfo& info, std::string_view about);

}  // namespace nerova::platform::cni

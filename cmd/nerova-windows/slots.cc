/*
 * Fills the slot table with placeholders, so that a command tree can be run before its components
 * are attached. One template makes a stub for whatever argument list a slot has, and StubSlots
 * names each stub after its command's path; a caller then overwrites the members it has entries
 * for.
 */
#include "cmd/nerova-windows/slots.h"

#include "platform/log/stream.h"

#include <fmt/format.h>

#include <cstdlib>

namespace nerova::cmd::nerova_windows {
namespace {

// A slot of any signature that reports its component missing and ends the process with 1.
template <class... Args>
std::function<void(Args...)> Stub(std::string_view name) {
  // The line is formatted once, when the stub is made, and the closure owns it, so name need not
  // outlive this call.
  return [line = fmt::format("{}: not part of this build yet\n", name)](Args...) {
    (void)platform::log::StderrWriter()->Write(line);
    // _Exit runs no atexit handlers and no static destructors, so the line has to be written
    // before it.
    std::_Exit(1);
  };
}

}  // namespace

Slots StubSlots() {
  return Slots{
      .tovak = Stub<const TovakRun&>("component tovak"),
      .confd = Stub<const ConfdFlags&>("component confd"),
      .cniInstall = Stub<std::string_view>("component cni install"),
      .cniPlugin = Stub<const PluginRun&>("component cni plugin"),
      .ipamPlugin = Stub<const PluginRun&>("component cni ipam"),
      .init = Stub<bool>("component node init"),
      .startup = Stub<bool>("component node startup"),
      .shutdown = Stub<>("component node shutdown"),
      .nodeServices = Stub<>("component node node-services"),
      .monitorAddresses = Stub<>("component node monitor-addresses"),
      .allocateTunnelAddrs = Stub<bool>("component node allocate-tunnel-addrs"),
      .monitorToken = Stub<>("component node monitor-token"),
      .completeStartup = Stub<>("component node complete-startup"),
      .hostpathInit = Stub<>("component node hostpath-init"),
      .health = Stub<const HealthFlags&>("component node health"),
      .statusReport = Stub<>("component node status report"),
      .statusShow = Stub<>("component node status show"),
      .bpf = Stub<const std::vector<std::string>&>("component node bpf"),
      .flows = Stub<int64_t>("component node flows"),
      .version = Stub<>("version"),
  };
}

}  // namespace nerova::cmd::nerova_windows

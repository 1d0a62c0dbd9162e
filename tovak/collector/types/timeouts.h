#pragma once
// tovak/collector/types/timeouts.h: the connection-tracking timeouts of the agent's
// BPFConntrackTimeouts setting.
//
//   Timeouts      the eight timeouts, in their order
//   GetTimeouts   the defaults with each valid setting applied; "Auto" reads the kernel's
//                 value from its file under the kernel-file folder
//
//   Timeouts t = GetTimeouts({{"UDPTimeout", "90s"}, {"TCPFinsSeen", "Auto"}});
//
// A setting that cannot be applied keeps its default and logs a warning; nothing fails.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace nerova::tovak::collector::types {

struct Timeouts {
  std::chrono::nanoseconds CreationGracePeriod = std::chrono::seconds(10);
  std::chrono::nanoseconds TCPSynSent = std::chrono::seconds(20);
  std::chrono::nanoseconds TCPEstablished = std::chrono::hours(1);
  std::chrono::nanoseconds TCPFinsSeen = std::chrono::seconds(30);
  std::chrono::nanoseconds TCPResetSeen = std::chrono::seconds(40);
  std::chrono::nanoseconds UDPTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds GenericTimeout = std::chrono::minutes(10);
  std::chrono::nanoseconds ICMPTimeout = std::chrono::seconds(5);

  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};

inline constexpr std::string_view kDefaultKernelTimeoutDir = "/proc/sys/net/netfilter/";

/// settings maps a timeout's name to a duration text ("10s", "1h") or "Auto". kernelDir ends
/// with "/".
Timeouts GetTimeouts(const std::map<std::string, std::string>& settings,
                     std::string_view kernelDir = kDefaultKernelTimeoutDir);

}  // namespace nerova::tovak::collector::types

// Fuzz entry point of the host-local rewrite: any configuration text either fails to parse,
// fails the rewrite with an error, or gives an object that encodes to JSON which parses again
// and, rewritten a second time, stays the same.

#include "cni-plugin/internal/pkg/rawconf/rawconf.h"
#include "cni-plugin/internal/pkg/utils/hostlocal.h"
#include "platform/log/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace utils = nerova::cni_plugin::utils;
  namespace rawconf = nerova::cni_plugin::rawconf;
  static const bool quiet = [] {
    nerova::platform::log::SetLevel(nerova::platform::log::Level::kPanic);
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto conf = rawconf::ParseObject(input);
  if (!conf) {
    return 0;
  }
  const utils::PodCIDRSource source = [] {
    return nerova::Result<utils::PodCIDRs>(utils::PodCIDRs{.v4 = "10.244.1.0/24", .v6 = "fd00:1::/64"});
  };
  const auto logger = nerova::platform::log::WithField("fuzz", 1);
  if (!utils::ReplaceHostLocalIPAMPodCIDRs(logger, *conf, source)) {
    return 0;
  }
  auto text = rawconf::EncodeObject(*conf);
  if (!text) {
    std::abort();  // a rewritten object always encodes
  }
  auto again = rawconf::ParseObject(*text);
  if (!again) {
    std::abort();
  }
  // The rewrite leaves no keyword behind and its bounds are already the narrowest: a second
  // pass changes nothing.
  if (!utils::ReplaceHostLocalIPAMPodCIDRs(logger, *again, source)) {
    std::abort();
  }
  if (rawconf::EncodeObject(*again).value_or("") != *text) {
    std::abort();
  }
  return 0;
}

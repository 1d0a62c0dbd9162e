// Fuzz entry point: the first byte picks a set type, the rest is a member text. A text that
// does not fit the type must take the panic-level path (a Panic), never crash, read past its
// end or trip the sanitizers; a text that fits gives a value whose own text reads back as the
// same value.

#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tovak/ipsets/ipsets.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

namespace ipsets = nerova::tovak::ipsets;

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    nerova::platform::log::StandardLogger().SetOutput(std::make_shared<nerova::platform::log::NullWriter>());
    return true;
  }();
  (void)quiet;
  if (size == 0) {
    return 0;
  }
  static constexpr std::string_view kTypes[] = {ipsets::kIPSetTypeHashIP, ipsets::kIPSetTypeHashIPPort,
                                                ipsets::kIPSetTypeHashNet, ipsets::kIPSetTypeHashNetNet,
                                                ipsets::kIPSetTypeBitmapPort, "list:set"};
  const ipsets::IPSetType type(kTypes[data[0] % std::size(kTypes)]);
  const std::string_view member(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    (void)type.IsMemberIPV6(member);
  } catch (const nerova::Panic&) {
  }
  ipsets::CanonicalMember value;
  try {
    value = ipsets::CanonicaliseMember(type, member);
  } catch (const nerova::Panic&) {
    return 0;
  }
  Require(ipsets::CanonicaliseMember(type, value.String()) == value);
  return 0;
}

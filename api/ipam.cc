#include "api/ipam.h"

#include "api/ippool.h"

namespace nerova::api {

IPAMConfigurationSpec IPAMConfigurationDefinitionDefaults() {
  IPAMConfigurationSpec spec;
  spec.strictAffinity = false;
  spec.autoAllocateBlocks = true;
  spec.maxBlocksPerHost = 0;
  return spec;
}

namespace internal {

bool IsAffinityText(std::string_view text) {
  std::string_view name;
  if (text.starts_with("host:")) {
    name = text.substr(5);
  } else if (text.starts_with("virtual:")) {
    name = text.substr(8);
  } else {
    return false;
  }
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

bool IsCIDRText(std::string_view text) { return ParsePoolNet(text).has_value(); }

}  // namespace internal
}  // namespace nerova::api

/*
 * Holds the out-of-line parts of the IPAM records: starting values for the configuration, the text
 * tests used by the block and affinity checks, and the JSON codecs. The text tests keep no state
 * and only answer yes or no.
 */
#include "api/ipam.h"

#include "api/ippool.h"
#include "lib/std/json/json.h"

namespace nerova::api {

IPAMConfigurationSpec IPAMConfigurationDefinitionDefaults() {
  IPAMConfigurationSpec spec;
  spec.strictAffinity = false;
  // The one value here that differs from a default-constructed spec, where it is false.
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
  // A bare "host:" has a valid prefix but names no host, and the loop below would accept it.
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

// The pool network parser decides, so a change to what it accepts also changes these checks.
bool IsCIDRText(std::string_view text) { return ParsePoolNet(text).has_value(); }

}  // namespace internal
}  // namespace nerova::api

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::AllocationAttribute);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPAMBlockSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPAMHandleSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPAMConfigurationSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BlockAffinitySpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPAMBlock);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPAMBlockList);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPAMHandle);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPAMHandleList);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPAMConfiguration);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPAMConfigurationList);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BlockAffinity);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BlockAffinityList);

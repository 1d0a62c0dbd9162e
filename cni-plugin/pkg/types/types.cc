/*
 * Defines the JSON codecs that types.h declares for IPAM and NetConf, and decodes NetConf through
 * the shared CNI configuration decoder.
 */
#include "cni-plugin/pkg/types/types.h"

#include "lib/std/json/json.h"
#include "platform/cni/netconf.h"

NEROVA_JSON_CODEC_DEFINE(nerova::cni_plugin::types::IPAM);
NEROVA_JSON_CODEC_DEFINE(nerova::cni_plugin::types::NetConf);

namespace nerova::cni_plugin::types {

Result<NetConf> ParseNetConf(std::string_view bytes) { return platform::cni::DecodeConfig<NetConf>(bytes); }

}  // namespace nerova::cni_plugin::types

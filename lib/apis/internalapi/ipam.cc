/*
 * Compiles the JSON codecs of the internal IPAM records and derives the object names of handles.
 * Block and handle specs have no codec line here because they are aliases of the served records.
 */
#include "lib/apis/internalapi/ipam.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::IPAMConfigSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::BlockAffinitySpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::IPAMBlock);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::IPAMBlockList);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::IPAMHandle);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::IPAMHandleList);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::IPAMConfig);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::IPAMConfigList);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::BlockAffinity);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::BlockAffinityList);

namespace nerova::apis::internalapi {

// Lowering the case cannot be undone: "Net.ABC" and "net.abc" both give "net.abc", so IDs that
// differ only in case share one object name.
std::string IPAMHandleObjectName(std::string_view handleID) { return stdx::ascii::ToLower(handleID); }

}  // namespace nerova::apis::internalapi

#include "lib/apis/internalapi/node.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::NodeBGPSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::OrchRef);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::NodeWireguardSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::NodeAddress);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::NodeInterface);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::NodeSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::NodeStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::Node);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::NodeList);

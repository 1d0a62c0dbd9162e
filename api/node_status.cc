#include "api/node_status.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodeStatusSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::BGPDaemonStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodeAgentStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodePeer);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodeBGPStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodeRouteLearnedFrom);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodeRoute);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodeBGPRouteStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodeStatusStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodeStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NerovaNodeStatusList);

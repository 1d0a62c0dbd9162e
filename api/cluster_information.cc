#include "api/cluster_information.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::ClusterInformationSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::ClusterInformation);
NEROVA_JSON_CODEC_DEFINE(nerova::api::ClusterInformationList);

#include "lib/apis/internalapi/workload_endpoint.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::WorkloadEndpointPort);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::IPNAT);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::WorkloadEndpointSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::WorkloadEndpoint);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::WorkloadEndpointList);

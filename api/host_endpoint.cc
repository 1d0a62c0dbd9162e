#include "api/host_endpoint.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::EndpointPort);
NEROVA_JSON_CODEC_DEFINE(nerova::api::HostEndpointSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::HostEndpoint);
NEROVA_JSON_CODEC_DEFINE(nerova::api::HostEndpointList);

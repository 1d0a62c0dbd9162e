#include "platform/k8s/discovery/endpoint_slice.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::discovery::EndpointConditions);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::discovery::ForZone);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::discovery::EndpointHints);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::discovery::Endpoint);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::discovery::EndpointPort);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::discovery::EndpointSlice);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::discovery::EndpointSliceList);

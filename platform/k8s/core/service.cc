#include "platform/k8s/core/service.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::ServicePort);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::ServiceSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::PortStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::LoadBalancerIngress);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::LoadBalancerStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::ServiceStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::Service);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::ServiceList);

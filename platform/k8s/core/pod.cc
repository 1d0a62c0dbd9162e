#include "platform/k8s/core/pod.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::ContainerPort);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::Container);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::PodSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::PodIP);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::PodCondition);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::PodStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::Pod);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::PodList);

#include "platform/k8s/core/namespace.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::NamespaceSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::NamespaceStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::Namespace);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::NamespaceList);

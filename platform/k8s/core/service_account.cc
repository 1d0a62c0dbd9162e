#include "platform/k8s/core/service_account.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::ServiceAccount);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::ServiceAccountList);

#include "lib/apis/v1/unversioned/metadata.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::unversioned::TypeMetadata);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::unversioned::ObjectMetadata);

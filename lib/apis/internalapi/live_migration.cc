#include "lib/apis/internalapi/live_migration.h"

#include "lib/std/json/json.h"

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::WorkloadIdentifier);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::WorkloadEndpointIdentifier);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::LiveMigrationSource);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::LiveMigrationTarget);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::LiveMigrationSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::LiveMigration);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::internalapi::LiveMigrationList);

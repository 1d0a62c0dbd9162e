// lib/validator/v3/walk_internal_kinds.cc: the descriptions of the internal kinds (workload
// endpoints, nodes, live migrations), made in this folder only (see validator.h).

#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/validator/v3/validator.h"

template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::apis::internalapi::LiveMigration>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::apis::internalapi::Node>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::apis::internalapi::WorkloadEndpoint>();

// lib/validator/v3/walk_tovak_configuration.cc: the agent configuration's description, made in
// this one file (its hundreds of fields make it slow to compile).

#include "api/tovak_configuration.h"
#include "lib/validator/v3/validator.h"

template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::TovakConfiguration>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::TovakConfigurationSpec>();

// lib/validator/v3/walk_ipam_kinds.cc: the descriptions of the IP pool, reservation and IPAM kinds,
// made in this folder only (see validator.h).

#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "lib/validator/v3/validator.h"

template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::BlockAffinity>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPAMBlock>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPAMConfiguration>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPAMHandle>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPPool>();
template const nerova::platform::validator::TypeInfo&
nerova::platform::validator::TypeOf<nerova::api::IPReservation>();

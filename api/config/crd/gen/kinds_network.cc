// api/config/crd/gen/kinds_network.cc: the record schemas of the network sets, host endpoints,
// pools, reservations and IPAM kinds.

#include "api/config/crd/gen/generate.h"
#include "api/config/crd/gen/schema_of.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/network_set.h"

namespace nerova::api::crd::gen::internal {

// Lists the kinds as pairs of a name and a captureless lambda. Calling a lambda derives the schema
// afresh from the record's JSON descriptor and passes it through RootSchema, so the entries share
// no state and can run in any order.
std::vector<KindSchema> NetworkKindSchemas() {
  // Naming SchemaOf here instantiates it, so a record member whose type has no mapping stops the
  // build of this source.
  return {
      {"BlockAffinity", [] { return RootSchema(SchemaOf<api::BlockAffinity>()); }},
      {"GlobalNetworkSet", [] { return RootSchema(SchemaOf<api::GlobalNetworkSet>()); }},
      {"HostEndpoint", [] { return RootSchema(SchemaOf<api::HostEndpoint>()); }},
      {"IPAMBlock", [] { return RootSchema(SchemaOf<api::IPAMBlock>()); }},
      {"IPAMConfiguration", [] { return RootSchema(SchemaOf<api::IPAMConfiguration>()); }},
      {"IPAMHandle", [] { return RootSchema(SchemaOf<api::IPAMHandle>()); }},
      {"IPPool", [] { return RootSchema(SchemaOf<api::IPPool>()); }},
      {"IPReservation", [] { return RootSchema(SchemaOf<api::IPReservation>()); }},
      {"NetworkSet", [] { return RootSchema(SchemaOf<api::NetworkSet>()); }},
  };
}

}  // namespace nerova::api::crd::gen::internal

// lib/apis/v1/codecs.cc: each legacy record's codec, compiled here once for every file that
// reads or writes the record.

#include "lib/apis/v1/bgp_peer.h"
#include "lib/apis/v1/endpoints.h"
#include "lib/apis/v1/ippool.h"
#include "lib/apis/v1/node.h"
#include "lib/apis/v1/policy.h"
#include "lib/std/json/json.h"

// These lines sit outside any namespace, hence the fully qualified names. Records come before
// those that hold them: IPIPConfiguration, then IPPoolSpec, then IPPool. A record that gains
// NEROVA_JSON_CODEC in one of the included headers gets its line here.
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::IPIPConfiguration);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::IPPoolMetadata);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::IPPoolSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::IPPool);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::BGPPeerMetadata);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::NodeBGPSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::OrchRef);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::NodeSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::EndpointPort);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::IPNAT);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::WorkloadEndpointSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::HostEndpointSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::EntityRule);
// Rule also holds ICMPFields, which is only an alias of api::ICMPFields and so has no line here.
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::Rule);
NEROVA_JSON_CODEC_DEFINE(nerova::apis::v1::PolicySpec);

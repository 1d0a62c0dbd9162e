// lib/validator/v3/record_codecs.cc: the JSON codec of each kind with a definition file, for the
// schema layer's generic form.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/std/json/json.h"
#include "lib/validator/v3/crd_registry_internal.h"
#include "lib/validator/v3/validator.h"
#include "platform/validator/type_info.h"

#include <algorithm>
#include <utility>

namespace nerova::validator::v3::internal {
namespace {

// Builds a fixed table that maps a kind's name to type-erased functions, so JSON can be encoded
// from and decoded into a record known only as a void pointer. CodecFor fills one entry from a C++
// type, and CodecOf searches the table by kind. The casts are unchecked: a caller must pass a
// record of the very type the entry was built from.
template <class T>
RecordCodec CodecFor() {
  return {
      .kind = stdx::json::kDescriptor<T>.name,
      .type = +[]() { return &platform::validator::TypeOf<T>(); },
      .encode = +[](const void* record) { return stdx::json::Encode(*static_cast<const T*>(record)); },
      .decode = +[](std::string_view json, void* record) -> Result<void> {
        // Decoding goes into a local first, so a failed decode returns its error and leaves the
        // caller's record as it was.
        NEROVA_TRY(T decoded, stdx::json::Decode<T>(json));
        *static_cast<T*>(record) = std::move(decoded);
        return Ok();
      },
  };
}

}  // namespace

const RecordCodec* CodecOf(std::string_view kind) {
  using namespace api;
  // Built once, on the first call, and kept in static storage, so a returned pointer stays valid
  // afterwards. Lookup is by name, so the order of entries carries no meaning.
  static const RecordCodec kCodecs[] = {
      CodecFor<BGPConfiguration>(),
      CodecFor<BGPFilter>(),
      CodecFor<BGPPeer>(),
      CodecFor<BlockAffinity>(),
      CodecFor<ClusterInformation>(),
      CodecFor<GlobalNetworkPolicy>(),
      CodecFor<GlobalNetworkSet>(),
      CodecFor<HostEndpoint>(),
      CodecFor<IPAMBlock>(),
      CodecFor<IPAMConfiguration>(),
      CodecFor<IPAMHandle>(),
      CodecFor<IPPool>(),
      CodecFor<IPReservation>(),
      CodecFor<KubeControllersConfiguration>(),
      CodecFor<NerovaNodeStatus>(),
      CodecFor<NetworkPolicy>(),
      CodecFor<NetworkSet>(),
      CodecFor<StagedGlobalNetworkPolicy>(),
      CodecFor<StagedKubernetesNetworkPolicy>(),
      CodecFor<StagedNetworkPolicy>(),
      CodecFor<Tier>(),
      CodecFor<TovakConfiguration>(),
  };
  const auto it = std::find_if(std::begin(kCodecs), std::end(kCodecs),
                               [kind](const RecordCodec& codec) { return codec.kind == kind; });
  // The name must match exactly; null means the kind has no codec here.
  return it == std::end(kCodecs) ? nullptr : &*it;
}

}  // namespace nerova::validator::v3::internal

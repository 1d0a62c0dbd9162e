#pragma once
// lib/clientv3/record.h: what every per-kind client holds of the resource client.
//
//   ClientRecord   the configuration given to New, the backend client made from it, the
//                  common resource path over that backend, the clock of its waits and the
//                  maker of its address-management engines; never changed after New
//   IPAMFactory    makes an engine from what the client wires it to (ipam::NewIPAMClient
//                  unless a test hands in another)

#include "lib/apiconfig/config.h"
#include "lib/backend/api/client.h"
#include "lib/clientv3/resources.h"
#include "lib/ipam/ipam_client.h"
#include "lib/std/clock/clock.h"

#include <functional>

#include <memory>

namespace nerova::clientv3 {

using IPAMFactory = std::function<ipam::InterfacePtr(ipam::IPAMClientOptions)>;

struct ClientRecord {
  apiconfig::NerovaAPIConfig config{};
  nerova::backend::api::ClientSharedPtr backend{};
  Resources resources;
  /// The clock of the client's waits (the pool client's pause, the retries of cluster
  /// initialisation); the real clock when null.
  stdx::clock::Clock* clock = nullptr;
  /// The maker of engines; ipam::NewIPAMClient when empty.
  IPAMFactory newIPAM{};
};

using ClientRecordPtr = std::shared_ptr<const ClientRecord>;

/// The clock of record's waits.
inline stdx::clock::Clock& ClockOf(const ClientRecord& record) {
  return record.clock != nullptr ? *record.clock : stdx::clock::RealClock();
}

}  // namespace nerova::clientv3

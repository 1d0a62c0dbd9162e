// tovak/calc/async_calc_graph_testing.cc: the events and updates of the driver's tests.

#include "tovak/calc/async_calc_graph_testing.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "tovak/calc/event_testing.h"

namespace nerova::tovak::calc::drivertesting {

// Turns an emitted event into the text tests compare, and a CIDR string into the pool update they
// feed to the driver.
std::string DescribeEvent(const Event& event) { return eventtesting::Describe(event); }

backend::api::Update PoolUpdate(std::string_view cidr) {
  backend::api::Update u;
  const net::IPNet net = net::MustParseCIDR(cidr);
  // Key and value both come from the one parsed network, so they cannot name different pools.
  u.key = backend::model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)};
  u.value = backend::model::Value::Make(backend::model::IPPool{.cidr = net, .ipam = true});
  // Stays kNew even when a cidr repeats, as no earlier call is remembered.
  u.updateType = backend::api::UpdateType::kNew;
  return u;
}

}  // namespace nerova::tovak::calc::drivertesting

#pragma once
// tovak/labelindex/selector_index_testing.h: what the selector index's tests share.
//
//   SelectorAndNamedPortIndex index;
//   Events events(index);                        records "+set member" and "-set member"
//   index.UpdateEndpointOrSet(Wep("a"), uniquelabels::Make({{"app", "web"}}), Cidrs({"10.0.0.1"}), {}, {});
//   root.OnUpdate(ProfileUpdate("kns.prod", {{"env", "prod"}}));

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/selector/selector.h"
#include "tovak/ip/addr.h"
#include "tovak/labelindex/selector_index.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::labelindex::testing {

using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

/// The parsed selector text; a text that does not parse fails the test and matches nothing.
selector::SelectorConstPtr Sel(std::string_view text);

/// A new or changed value under key, as a syncer delivers it.
backend::api::Update Put(backend::model::Key key, backend::model::Value value);
/// A deletion of key (no value).
backend::api::Update Deletion(backend::model::Key key);
backend::model::Key ProfileKey(const std::string& name);
/// The profile's update whose labels its endpoints inherit.
backend::api::Update ProfileUpdate(const std::string& name, const Labels& labels);

std::vector<net::IPNet> Nets(const Strings& texts);
std::vector<net::IP> IPs(const Strings& texts);
std::vector<ip::CIDR> Cidrs(std::initializer_list<const char*> texts);
backend::model::EndpointPort Port(std::string name, api::numorstring::Protocol protocol, uint16_t port);
/// The workload endpoint "name" on host "h".
EndpointOrSetKey Wep(const std::string& name);

extern const api::numorstring::Protocol kTCP;
extern const api::numorstring::Protocol kUDP;

/// Records every event as "+set member" or "-set member".
struct Events {
  std::vector<std::string> seen;
  explicit Events(SelectorAndNamedPortIndex& index);
  std::vector<std::string> Take();
};

}  // namespace nerova::tovak::labelindex::testing

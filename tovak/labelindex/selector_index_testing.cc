/*
 * Builds the inputs of the selector index's tests from short texts and records the index's events
 * as strings. The update builders wrap keys and values the way a dispatcher receives them, with
 * ProfileUpdate layered on ProfileKey and Put. Events takes over both member callbacks of an index
 * and collects what they report until Take empties the list.
 */
#include "tovak/labelindex/selector_index_testing.h"

#include "api/profile.h"
#include "lib/backend/model/resource.h"

#include <gtest/gtest.h>

#include <utility>

namespace nerova::tovak::labelindex::testing {

namespace model = backend::model;

selector::SelectorConstPtr Sel(std::string_view text) {
  auto sel = selector::Parse(text);
  // EXPECT_TRUE does not stop the test, so a usable selector must still be returned after a failed
  // parse.
  EXPECT_TRUE(sel) << text;
  return sel ? *sel : selector::MatchNothing();
}

// The type is kUpdated even for a key's first value, so a test cannot tell new from changed by it.
backend::api::Update Put(model::Key key, model::Value value) {
  backend::api::Update u;
  u.key = std::move(key);
  u.value = std::move(value);
  u.updateType = backend::api::UpdateType::kUpdated;
  return u;
}

backend::api::Update Deletion(model::Key key) {
  backend::api::Update u;
  u.key = std::move(key);
  u.updateType = backend::api::UpdateType::kDeleted;
  return u;
}

model::Key ProfileKey(const std::string& name) {
  return model::ResourceKey{.name = name, .namespaceName = "", .kind = std::string(model::kKindProfile)};
}

backend::api::Update ProfileUpdate(const std::string& name, const Labels& labels) {
  api::Profile profile;
  profile.spec.labelsToApply = labels;
  return Put(ProfileKey(name), model::Value::Make(profile));
}

std::vector<net::IPNet> Nets(const Strings& texts) {
  std::vector<net::IPNet> nets;
  for (const std::string& text : texts) nets.push_back(net::MustParseCIDR(text));
  return nets;
}

std::vector<net::IP> IPs(const Strings& texts) {
  std::vector<net::IP> ips;
  for (const std::string& text : texts) ips.push_back(net::MustParseIP(text));
  return ips;
}

std::vector<ip::CIDR> Cidrs(std::initializer_list<const char*> texts) {
  std::vector<ip::CIDR> cidrs;
  for (const char* text : texts) cidrs.push_back(ip::MustParseCIDROrIP(text));
  return cidrs;
}

model::EndpointPort Port(std::string name, api::numorstring::Protocol protocol, uint16_t port) {
  return model::EndpointPort{std::move(name), protocol, port};
}

EndpointOrSetKey Wep(const std::string& name) { return model::WorkloadEndpointKey{"h", "k8s", name, "eth0"}; }

const api::numorstring::Protocol kTCP = api::numorstring::Protocol::FromName("TCP");
const api::numorstring::Protocol kUDP = api::numorstring::Protocol::FromName("UDP");

// The callbacks hold a pointer to this object, so it must stay where it is for as long as the
// index can emit events. A second recorder on the same index would replace the first.
Events::Events(SelectorAndNamedPortIndex& index) {
  index.OnMemberAdded = [this](const std::string& id, const IPSetMember& m) {
    seen.push_back("+" + id + " " + m.ToProtobufFormat());
  };
  index.OnMemberRemoved = [this](const std::string& id, const IPSetMember& m) {
    seen.push_back("-" + id + " " + m.ToProtobufFormat());
  };
}

// Leaves the list empty, so consecutive calls return separate batches.
std::vector<std::string> Events::Take() { return std::exchange(seen, {}); }

}  // namespace nerova::tovak::labelindex::testing

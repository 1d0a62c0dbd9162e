/*
 * Makes, finds, converts and trims the records of the simulated service's state. The functions
 * keep nothing of their own: what lasts, such as the MAC sequence, the listing countdown and the
 * call log, lives in the SimState or record passed in. One stored network or endpoint serves both
 * API generations, with the V1View and V2View functions building the answers on demand. Times are
 * nanoseconds given by the caller, so delays follow the caller's clock.
 */
#include "platform/hns/simulator_internal.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/uuid/uuid.h"
#include "platform/hns/errors.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace nerova::platform::hns::internal {

namespace json = stdx::json;

// A GUID in mixed case (its first group in upper case, the rest in lower case), as HNS version 1
// answers it; HCN answers the same GUID in lower case. Callers that compare IDs must say how.
std::string NewGuid() {
  std::string id = stdx::uuid::New().String();
  const size_t dash = id.find('-');
  // The second part starts at the dash itself, so the dash is kept and only the first group
  // changes case.
  return stdx::ascii::ToUpper(id.substr(0, dash)) + id.substr(dash);
}

// A Hyper-V MAC ("00-15-5D-" and three octets), unique per state.
std::string NextMac(SimState& state) {
  // Incremented before use: a sequence of 257 becomes 258 (0x000102) and gives 00-15-5D-00-01-02.
  const uint64_t n = ++state.sequence;
  return fmt::format("00-15-5D-{:02X}-{:02X}-{:02X}", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

// The "Type" member of a policy document, or an error naming the document.
Result<std::string> PolicyType(std::string_view document) {
  NEROVA_TRY(const json::Document parsed, json::Document::Parse(document));
  std::string type;
  // A document without "Type", or with one that is not a string, leaves the type empty and is not
  // an error.
  parsed.Root().ForEachMember([&](std::string_view key, const json::Value& value) {
    if (key == "Type" && value.GetKind() == json::Kind::kString) {
      type = std::string(value.AsString());
    }
  });
  return type;
}

// The result runs parallel to policies: types[i] belongs to policies[i]. Stops at the first
// document that does not parse and names its zero-based index, so a caller can check the whole
// batch before it stores anything.
Result<std::vector<std::string>> CheckPolicies(const std::vector<std::string>& policies) {
  std::vector<std::string> types;
  for (size_t i = 0; i < policies.size(); ++i) {
    auto type = PolicyType(policies[i]);
    if (!type) {
      return Error::Wrap(std::move(type).error(), fmt::format("policy {} is not a JSON document", i));
    }
    types.push_back(std::move(*type));
  }
  return types;
}

// Joins the texts as they are, without parsing or reformatting; no documents give "[]".
std::string JoinArray(const std::vector<std::string>& documents) { return "[" + absl::StrJoin(documents, ",") + "]"; }

bool Visible(int64_t createdAtNs, int64_t delayNs, int64_t nowNs) {
  // The bound is inclusive: with a delay of 2000 ms it is false at 1999 ms and true at 2000 ms.
  // The sign test comes first, or a negative delay would pass at once.
  return delayNs >= 0 && nowNs - createdAtNs >= delayNs;
}

// The pointer leads into state.networks, so don't keep it across adding or removing networks.
// Letter case is ignored because the two generations spell the same GUID differently.
SimNetwork* FindNetworkById(SimState& state, std::string_view id) {
  for (SimNetwork& n : state.networks) {
    if (stdx::ascii::EqualsIgnoreCase(n.network.id, id)) {
      return &n;
    }
  }
  return nullptr;
}

SimNetwork* FindNetworkByName(SimState& state, std::string_view name) {
  for (SimNetwork& n : state.networks) {
    // With duplicate names, which a seeded state may hold, the first stored network wins.
    if (n.network.name == name) {
      return &n;
    }
  }
  return nullptr;
}

SimEndpoint* FindEndpointById(SimState& state, std::string_view id) {
  for (SimEndpoint& e : state.endpoints) {
    if (stdx::ascii::EqualsIgnoreCase(e.endpoint.id, id)) {
      return &e;
    }
  }
  return nullptr;
}

SimEndpoint* FindEndpointByName(SimState& state, std::string_view name) {
  for (SimEndpoint& e : state.endpoints) {
    if (e.endpoint.name == name) {
      return &e;
    }
  }
  return nullptr;
}

Error NetworkNotFound(std::string by, std::string_view key) {
  return Error::Make<NotFoundError>("Network", std::move(by), std::string(key));
}

Error EndpointNotFound(std::string by, std::string_view key) {
  return Error::Make<NotFoundError>("Endpoint", std::move(by), std::string(key));
}

HnsNetwork V1View(const SimNetwork& n, int64_t nowNs) {
  HnsNetwork out = n.network;
  // The stored address replaces whatever the copied record holds, and stays empty until its delay
  // has passed.
  out.managementIp = Visible(n.createdAtNs, n.managementIpDelayNs, nowNs) ? n.managementIp : "";
  return out;
}

HcnNetwork V2View(const SimNetwork& n) {
  HcnNetwork out{stdx::ascii::ToLower(n.network.id), n.network.name, n.network.type, {}};
  // These come from the separate hcnPolicies list, with the settings text unchanged.
  for (const StoredPolicy& p : n.hcnPolicies) {
    out.policies.push_back(HcnPolicy{p.type, json::RawJson{p.settings}});
  }
  return out;
}

HnsEndpoint V1View(const SimEndpoint& e) { return e.endpoint; }

HcnEndpoint V2View(const SimEndpoint& e) {
  HcnEndpoint out;
  out.id = stdx::ascii::ToLower(e.endpoint.id);
  out.name = e.endpoint.name;
  // Lowered like the endpoint's own ID, so that it equals the ID the network's V2View answers.
  out.hostComputeNetwork = stdx::ascii::ToLower(e.endpoint.virtualNetwork);
  out.hostComputeNamespace = e.hostComputeNamespace;
  for (const StoredPolicy& p : e.hcnPolicies) {
    out.policies.push_back(HcnPolicy{p.type, json::RawJson{p.settings}});
  }
  if (!e.endpoint.ipAddress.empty()) {
    out.ipConfigurations.push_back(HcnIpConfig{e.endpoint.ipAddress, 0});
  }
  out.dns = e.dns;
  out.routes = e.routes;
  out.macAddress = e.endpoint.macAddress;
  return out;
}

// Whether a listing shows e now; a listing that leaves it out for the listing knob counts.
bool Listed(SimEndpoint& e, int64_t nowNs) {
  // Tested before the countdown, so listings made during the timed hiding don't use up the count.
  if (nowNs < e.listedFromNs) {
    return false;
  }
  // A count of 2 hides e from two listings and shows it in the third. The count is written back,
  // so e must be the stored record, not a copy.
  if (e.listingsUntilVisible > 0) {
    --e.listingsUntilVisible;
    return false;
  }
  return true;
}

void HideNew(const SimState& state, SimEndpoint& e, int64_t nowNs) {
  e.listingsUntilVisible = state.faults.hideNewEndpointsForListings;
  if (state.faults.hideNewEndpointsForMs > 0) {
    // Milliseconds to nanoseconds: 1000 ms after nowNs = 0 gives 1,000,000,000.
    e.listedFromNs = nowNs + state.faults.hideNewEndpointsForMs * 1'000'000;
  }
}

// Derives the state afresh, so call it after changing the containers, the host compartment or the
// namespace. It never sets kStateCreated: an endpoint that loses its last attachment becomes
// detached.
void UpdateAttachState(SimEndpoint& e) {
  const size_t containers = e.endpoint.sharedContainers ? e.endpoint.sharedContainers->size() : 0;
  const bool attached = containers > 0 || e.hostCompartment || !e.hostComputeNamespace.empty();
  // Only containers count as sharing; one container plus the host compartment is plain attached.
  if (containers > 1) {
    e.endpoint.state = std::string(kStateAttachedSharing);
  } else if (attached) {
    e.endpoint.state = std::string(kStateAttached);
  } else {
    e.endpoint.state = std::string(kStateDetached);
  }
}

// The prefix length of a network's first subnet ("10.244.1.0/26" gives 26), or 32.
int32_t SubnetPrefixLength(const SimState& state, std::string_view networkId) {
  for (const SimNetwork& n : state.networks) {
    // A matching network without subnets is passed over as well, which ends in the fallback of 32
    // below.
    if (!stdx::ascii::EqualsIgnoreCase(n.network.id, networkId) || !n.network.subnets || n.network.subnets->empty()) {
      continue;
    }
    const IfAddr parsed = ParseIfAddr(n.network.subnets->front().addressPrefix);
    return parsed.prefixLength.value_or(32);
  }
  return 32;
}

std::string InterfaceMac(int32_t index) {
  // The low 16 bits of the index fill the last two octets: 300 (0x012c) ends in 01:2c.
  return fmt::format("00:15:5d:00:{:02x}:{:02x}", (index >> 8) & 0xff, index & 0xff);
}

void TrimCallLog(SimState& state) {
  const int64_t total = static_cast<int64_t>(state.calls.size());
  int64_t keep = 0;
  int64_t bytes = 0;
  // Walks from the newest record back, adding up body sizes, and stops at the first record that
  // breaks a limit. With 100-byte bodies and a limit of 250, the sums 100 and 200 fit and 300 does
  // not, so two stay. A limit of 0 or less is off.
  for (auto it = state.calls.rbegin(); it != state.calls.rend(); ++it) {
    bytes += static_cast<int64_t>(it->body.size());
    const bool overCount = state.maxCalls > 0 && keep >= state.maxCalls;
    const bool overBytes = state.maxCallBytes > 0 && bytes > state.maxCallBytes;
    // The keep > 0 test lets the newest record through even when its body alone is over the byte
    // limit.
    if (keep > 0 && (overCount || overBytes)) {
      break;
    }
    ++keep;
  }
  const int64_t drop = total - keep;
  if (drop <= 0) {
    return;
  }
  state.calls.erase(state.calls.begin(), state.calls.begin() + drop);
  state.droppedCalls += drop;
}

// Removes the first stored policy that matches wanted, or answers NotFoundError.
Result<void> RemoveMatching(std::vector<StoredPolicy>& stored, const HcnPolicy& wanted) {
  std::optional<RemoteSubnetRoute> wantedRoute;
  // The request is decoded before the search, so malformed settings in it are reported as such and
  // not as a missing policy.
  if (wanted.type == kRemoteSubnetRoute) {
    auto decoded = json::Decode<RemoteSubnetRoute>(wanted.settings.text);
    if (!decoded) {
      return Error::Wrap(std::move(decoded).error(), "RemoteSubnetRoute settings of the request");
    }
    wantedRoute = std::move(*decoded);
  }
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (it->type != wanted.type) {
      continue;
    }
    if (wantedRoute) {
      // Matched on the four decoded fields: HCN may answer the settings in its own spelling.
      auto route = json::Decode<RemoteSubnetRoute>(it->settings);
      // A stored route that does not decode can't match; it is skipped and stays.
      if (!route || !(*route == *wantedRoute)) {
        continue;
      }
    } else if (it->settings != wanted.settings.text) {
      continue;
    }
    // Erasing invalidates the iterator, so the loop is left at once; a second equal policy would
    // stay.
    stored.erase(it);
    return Ok();
  }
  return Error::Make<NotFoundError>("Policy", wanted.type, wanted.settings.text);
}

}  // namespace nerova::platform::hns::internal

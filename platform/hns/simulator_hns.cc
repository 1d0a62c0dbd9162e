// platform/hns/simulator_hns.cc: the simulated service as HNS version 1.
#include "platform/hns/simulator_internal.h"

#include "lib/std/ascii/ascii.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace nerova::platform::hns {

namespace json = stdx::json;

using namespace internal;  // NOLINT: the simulator's own helpers

// Serves the version 1 API on the state shared with the HCN view. A method describes itself in a
// Call and gives Run a lambda that looks up the network or endpoint, refuses what does not fit,
// and then edits the record or copies a V1View out. NetworkRequest picks between creating and
// reading a network by method and path. Attaching and detaching change the endpoint's container
// list or host flag first and then let UpdateAttachState set the state text. Since an endpoint can
// hold policies from both generations, ApplyAclPolicies edits both of its lists.
class SimulatedHns::V1Impl final : public Hns {
 public:
  explicit V1Impl(SimulatedHns& sim) : sim_(sim) {}

  // Hns
  Result<HnsNetwork> GetNetworkByName(std::string_view name) override {
    Call call{kOpGetNetworkByName, std::string(name), ""};
    HnsNetwork out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      const SimNetwork* n = FindNetworkByName(st, name);
      if (n == nullptr) {
        return NetworkNotFound("name", name);
      }
      // The view depends on the time as well as the record: the management address shows only once
      // its delay since creation has passed, so callers can poll this method for it.
      out = V1View(*n, sim_.NowNs());
      return Ok();
    }));
    return out;
  }

  Result<HnsNetwork> NetworkRequest(std::string_view method, std::string_view path, std::string_view body) override {
    // Only a POST with an empty path creates; a POST to a path falls through to the error at the
    // end. For GET the path is the network's ID.
    if (method == "POST" && path.empty()) {
      return Create(body);
    }
    if (method == "GET") {
      Call call{kOpGetNetwork, std::string(path), std::string(body)};
      HnsNetwork out;
      NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
        const SimNetwork* n = FindNetworkById(st, path);
        if (n == nullptr) {
          return NetworkNotFound("id", path);
        }
        out = V1View(*n, sim_.NowNs());
        return Ok();
      }));
      return out;
    }
    return Error::New(fmt::format("hns network request: method {} with path {:?} is not supported", method, path));
  }

  Result<void> DeleteNetwork(std::string_view id) override {
    Call call{kOpDeleteNetwork, std::string(id), ""};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      // This lookup only decides between NotFoundError and going on. n must not be used once the
      // erasures start, since they move or destroy the elements it points into; they compare with
      // the id argument instead.
      const SimNetwork* n = FindNetworkById(st, id);
      if (n == nullptr) {
        return NetworkNotFound("id", id);
      }
      // The network's endpoints go with it.
      std::erase_if(st.endpoints,
                    [&](const SimEndpoint& e) { return stdx::ascii::EqualsIgnoreCase(e.endpoint.virtualNetwork, id); });
      std::erase_if(st.networks,
                    [&](const SimNetwork& other) { return stdx::ascii::EqualsIgnoreCase(other.network.id, id); });
      return Ok();
    });
  }

  Result<HnsEndpoint> GetEndpointByName(std::string_view name) override {
    Call call{kOpGetEndpointByName, std::string(name), ""};
    HnsEndpoint out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      const SimEndpoint* e = FindEndpointByName(st, name);
      if (e == nullptr) {
        return EndpointNotFound("name", name);
      }
      out = V1View(*e);
      return Ok();
    }));
    return out;
  }

  Result<HnsEndpoint> GetEndpointById(std::string_view id) override {
    Call call{kOpGetEndpoint, std::string(id), ""};
    HnsEndpoint out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      const SimEndpoint* e = FindEndpointById(st, id);
      if (e == nullptr) {
        return EndpointNotFound("id", id);
      }
      out = V1View(*e);
      return Ok();
    }));
    return out;
  }

  Result<std::vector<HnsEndpoint>> ListEndpoints() override {
    Call call{kOpListEndpoints, "", ""};
    std::vector<HnsEndpoint> out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      // Taken once, so that Listed applies the same instant to the whole list.
      const int64_t now = sim_.NowNs();
      for (SimEndpoint& e : st.endpoints) {
        if (!Listed(e, now)) {
          continue;
        }
        out.push_back(V1View(e));
      }
      return Ok();
    }));
    return out;
  }

  Result<HnsEndpoint> CreateEndpoint(const HnsEndpoint& request) override {
    NEROVA_TRY(std::string body, json::Encode(request));
    Call call{kOpCreateEndpoint, request.name, body};
    HnsEndpoint out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      // IDs come from NewGuid below, so a request that already carries one is refused.
      if (!request.id.empty()) {
        return Error::New(fmt::format("hns endpoint request: ID {} must be empty on create", request.id));
      }
      const SimNetwork* n = FindNetworkById(st, request.virtualNetwork);
      if (n == nullptr) {
        return NetworkNotFound("id", request.virtualNetwork);
      }
      if (request.policies) {
        // Documents are checked for a readable type before the endpoint is built, so one bad
        // policy stops the creation. The index in the error counts from zero: a bad second policy
        // is reported as "policy 1".
        for (size_t i = 0; i < request.policies->size(); ++i) {
          if (auto type = PolicyType((*request.policies)[i].text); !type) {
            return Error::Wrap(std::move(type).error(), fmt::format("hns endpoint request: policy {}", i));
          }
        }
      }
      SimEndpoint e;
      // Starts from the whole request and then overwrites what the service decides: ID, network
      // name, containers and state, plus the MAC when none was given. These assignments have to
      // come after the copy, or values sent by the caller would win.
      e.endpoint = request;
      e.endpoint.id = NewGuid();
      e.endpoint.virtualNetworkName = n->network.name;
      if (e.endpoint.macAddress.empty()) {
        e.endpoint.macAddress = NextMac(st);
      }
      // A new endpoint has no containers, whatever list the request carried; HotAttachEndpoint is
      // what fills it.
      e.endpoint.sharedContainers.reset();
      e.endpoint.state = std::string(kStateCreated);
      HideNew(st, e, sim_.NowNs());
      e.request = body;
      // Copied out before e is moved into the state, after which its strings could no longer be
      // relied on.
      out = V1View(e);
      st.endpoints.push_back(std::move(e));
      return Ok();
    }));
    return out;
  }

  // Both generations delete through the same helper and differ only in the operation name, which
  // keeps their counters and faults apart.
  Result<void> DeleteEndpoint(std::string_view id) override { return sim_.DeleteEndpoint(kOpDeleteEndpoint, id); }

  Result<void> ApplyAclPolicies(std::string_view endpointId, const std::vector<acl::HnsAclPolicy>& policies) override {
    // The documents serve twice: joined as the logged body, then moved into the endpoint.
    // JoinArray must therefore run before the lambda does.
    std::vector<std::string> documents;
    for (const acl::HnsAclPolicy& p : policies) {
      documents.push_back(acl::EncodeAclPolicy(p));
    }
    Call call{kOpApplyAclPolicies, std::string(endpointId), JoinArray(documents)};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimEndpoint* e = FindEndpointById(st, endpointId);
      if (e == nullptr) {
        return EndpointNotFound("id", endpointId);
      }
      // HNS refuses a rule it cannot program; so does the simulation, for rules its evaluator
      // could not honour.
      if (auto checked = acl::AclSet::New(policies); !checked) {
        return Error::Wrap(std::move(checked).error(), fmt::format("endpoint {}: ACL policies refused", endpointId));
      }
      std::vector<json::RawJson> kept;
      // value_or gives a copy of the list, so moving texts out of it leaves the endpoint's own
      // list intact until kept replaces it. Policies of other types keep their order and come
      // before the new ACLs: [ACL a, X b, ACL c] with new rule d becomes [X b, ACL d].
      for (json::RawJson& p : e->endpoint.policies.value_or(std::vector<json::RawJson>{})) {
        // A document whose type cannot be read counts as "" here, which is not the ACL type, so it
        // is kept.
        if (PolicyType(p.text).value_or("") != kAclType) {
          kept.push_back(std::move(p));
        }
      }
      for (std::string& d : documents) {
        kept.push_back(json::RawJson{std::move(d)});
      }
      e->endpoint.policies = std::move(kept);
      // The two API generations show one endpoint with one ACL set: the default-deny rule the
      // CNI plugin put on an HCN endpoint goes once the agent applies its own list.
      std::erase_if(e->hcnPolicies, [](const StoredPolicy& p) { return p.type == kAclType; });
      return Ok();
    });
  }

  Result<void> AddEndpointPolicies(std::string_view endpointId, const std::vector<std::string>& policies) override {
    Call call{kOpAddEndpointPolicies, std::string(endpointId), JoinArray(policies)};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimEndpoint* e = FindEndpointById(st, endpointId);
      if (e == nullptr) {
        return EndpointNotFound("id", endpointId);
      }
      // All documents are checked before the first is added, so one that fails leaves the
      // endpoint's list as it was.
      NEROVA_CHECK(CheckPolicies(policies));
      // The list is optional and may be absent; it has to exist before push_back can be used on
      // it. Documents are then appended without a check for duplicates.
      if (!e->endpoint.policies) {
        e->endpoint.policies.emplace();
      }
      for (const std::string& p : policies) {
        e->endpoint.policies->push_back(json::RawJson{p});
      }
      return Ok();
    });
  }

  Result<void> HotAttachEndpoint(std::string_view containerId, std::string_view endpointId) override {
    // The endpoint is the call's object and the container its body, so a fault can pick out one
    // container through bodyContains.
    Call call{kOpHotAttach, std::string(endpointId), std::string(containerId)};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimEndpoint* e = FindEndpointById(st, endpointId);
      if (e == nullptr) {
        return EndpointNotFound("id", endpointId);
      }
      // value_or copies the present list, or makes an empty one, before emplace destroys the old
      // value. The result is a reference to a list that surely exists and still has its earlier
      // containers.
      std::vector<std::string>& containers =
          e->endpoint.sharedContainers.emplace(e->endpoint.sharedContainers.value_or(std::vector<std::string>{}));
      // A container may be in the list once. Refusing the repeat keeps the list's length equal to
      // the number of attached containers, and lets HotDetachEndpoint erase a single entry.
      if (std::find(containers.begin(), containers.end(), containerId) != containers.end()) {
        return Error::Make<HnsError>(
            kErrorEndpointAlreadyAttached, "hot attach",
            fmt::format("endpoint {} is already attached to container {}", endpointId, containerId));
      }
      containers.emplace_back(containerId);
      UpdateAttachState(*e);
      return Ok();
    });
  }

  Result<void> HotDetachEndpoint(std::string_view containerId, std::string_view endpointId) override {
    Call call{kOpHotDetach, std::string(endpointId), std::string(containerId)};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimEndpoint* e = FindEndpointById(st, endpointId);
      if (e == nullptr) {
        return EndpointNotFound("id", endpointId);
      }
      auto& containers = e->endpoint.sharedContainers;
      // Without a list there is nothing to search, so it is a placeholder iterator. The test below
      // checks containers first and so never compares or dereferences it.
      auto it = containers ? std::find(containers->begin(), containers->end(), containerId)
                           : std::vector<std::string>::iterator{};
      if (!containers || it == containers->end()) {
        return Error::Make<NotFoundError>("Container", "id", std::string(containerId));
      }
      containers->erase(it);
      // The last detach removes the list itself, so an endpoint without containers has no list
      // rather than an empty one. With containers a and b, detaching a leaves [b], and detaching b
      // then resets it.
      if (containers->empty()) {
        containers.reset();
      }
      // Has to follow the change to the list, since the new state depends on the containers that
      // are left.
      UpdateAttachState(*e);
      return Ok();
    });
  }

  Result<void> AttachToHostCompartment(std::string_view endpointId) override {
    Call call{kOpAttachHost, std::string(endpointId), "1"};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimEndpoint* e = FindEndpointById(st, endpointId);
      if (e == nullptr) {
        return EndpointNotFound("id", endpointId);
      }
      // Attaching again leaves the endpoint attached, with the one interface it gave the host:
      // the CNI set-up re-attaches a host endpoint it keeps and relies on that succeeding.
      if (e->hostCompartment) {
        return Ok();
      }
      e->hostCompartment = true;
      // Networks and host endpoints draw from this one counter, so their indexes do not collide.
      // With the counter at 12, this endpoint gets 12 and the next interface 13.
      e->hostInterfaceIndex = st.nextInterfaceIndex++;
      UpdateAttachState(*e);
      return Ok();
    });
  }

  Result<SupportedFeatures> GetSupportedFeatures() override {
    Call call{kOpSupportedFeatures, "", ""};
    SupportedFeatures out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      out = st.features;
      return Ok();
    }));
    return out;
  }

 private:
  Result<HnsNetwork> Create(std::string_view body) {
    // The call is about the network the request names, when it can be read.
    auto named = json::Decode<HnsNetwork>(body);
    // A body that cannot be decoded gives an empty object name and still goes through Run, so the
    // failed call is counted and logged. The lambda decodes again to return the error from inside
    // the call.
    Call call{kOpCreateNetwork, named ? named->name : "", std::string(body)};
    HnsNetwork out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      auto request = json::Decode<HnsNetwork>(body);
      if (!request) {
        return Error::Wrap(std::move(request).error(), "hns network request");
      }
      if (!request->id.empty()) {
        return Error::New(fmt::format("hns network request: ID {} must be empty on create", request->id));
      }
      // Name and type are both needed later: the name for lookups and for the host interface, the
      // type to decide on the Overlay policies.
      if (request->name.empty() || request->type.empty()) {
        return Error::New("hns network request: Name and Type are required");
      }
      const int64_t now = sim_.NowNs();
      SimNetwork n;
      n.network = std::move(*request);
      n.network.id = NewGuid();
      // An address sent by the caller is dropped. The real one is kept beside the network with the
      // creation time and the delay, so that V1View can hold it back until it is due.
      n.network.managementIp.clear();
      n.managementIp = st.managementIp;
      n.managementPrefixLength = st.managementPrefixLength;
      n.createdAtNs = now;
      // Delays go from milliseconds to nanoseconds, so 250 becomes 250,000,000. Any negative delay
      // becomes -1, the mark for "never".
      const auto toNs = [](int64_t ms) { return ms < 0 ? int64_t{-1} : ms * 1'000'000; };
      // The delays are copied into the network, so changing the knobs later affects only networks
      // created after that.
      n.managementIpDelayNs = toNs(st.faults.managementIpDelayMs);
      n.interfaceDelayNs = toNs(st.faults.interfaceDelayMs);
      n.interfaceIndex = st.nextInterfaceIndex++;
      if (n.network.type == "Overlay") {
        n.hcnPolicies.push_back(
            StoredPolicy{std::string(kProviderAddress), fmt::format(R"({{"ProviderAddress":"{}"}})", n.managementIp)});
        if (!st.faults.noDrMac) {
          n.hcnPolicies.push_back(
              StoredPolicy{std::string(kDrMacAddress), fmt::format(R"({{"Address":"{}"}})", NextMac(st))});
        }
      }
      n.request = std::string(body);
      // Uses the same now as createdAtNs, so no time has passed in this view, and it must come
      // before the move below.
      out = V1View(n, now);
      st.networks.push_back(std::move(n));
      return Ok();
    }));
    return out;
  }

  SimulatedHns& sim_;
};

// V1Impl is private to the service and defined in this source file, so it has to be created here;
// the service holds it as a plain Hns.
std::unique_ptr<Hns> SimulatedHns::NewV1(SimulatedHns& sim) { return std::make_unique<V1Impl>(sim); }

}  // namespace nerova::platform::hns

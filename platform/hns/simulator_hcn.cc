// platform/hns/simulator_hcn.cc: the simulated service as HCN version 2.
#include "platform/hns/simulator_internal.h"

#include "lib/std/ascii/ascii.h"
#include "platform/hns/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace nerova::platform::hns {

namespace json = stdx::json;

using namespace internal;  // NOLINT: the simulator's own helpers

// Serves the version 2 API from the same SimState that V1Impl works on, so an object made through
// one generation is found through the other. A method puts its operation name, object and body in
// a Call and hands Run a lambda, which finds the object in the state, checks the request, and then
// changes the state or copies a view out of it. Endpoints are stored in the version 1 shape with
// the HCN parts beside it, and V2View turns that record into the HCN form. DeleteEndpoint goes
// through the service's shared helper instead.
class SimulatedHns::V2Impl final : public Hcn {
 public:
  explicit V2Impl(SimulatedHns& sim) : sim_(sim) {}

  // Hcn
  Result<std::vector<HcnNetwork>> ListNetworks() override {
    Call call{kOpHcnListNetworks, "", ""};
    std::vector<HcnNetwork> out;
    // The lambda fills out by reference while Run holds the lock. When Run fails, NEROVA_CHECK
    // leaves the method here, so a partly filled list does not reach the caller.
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      for (const SimNetwork& n : st.networks) {
        out.push_back(V2View(n));
      }
      return Ok();
    }));
    return out;
  }

  Result<HcnNetwork> GetNetworkById(std::string_view id) override {
    Call call{kOpHcnGetNetworkById, std::string(id), ""};
    HcnNetwork out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      // n points into the state that Run lends to the lambda, so it must not be kept after it; out
      // gets its own HcnNetwork, built while the pointer is still valid.
      const SimNetwork* n = FindNetworkById(st, id);
      if (n == nullptr) {
        return NetworkNotFound("id", id);
      }
      out = V2View(*n);
      return Ok();
    }));
    return out;
  }

  Result<HcnNetwork> GetNetworkByName(std::string_view name) override {
    Call call{kOpHcnGetNetworkByName, std::string(name), ""};
    HcnNetwork out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      const SimNetwork* n = FindNetworkByName(st, name);
      if (n == nullptr) {
        return NetworkNotFound("name", name);
      }
      out = V2View(*n);
      return Ok();
    }));
    return out;
  }

  Result<void> AddNetworkPolicy(std::string_view networkId, const PolicyRequest& request) override {
    // Encoded before Run because the Call carries the body that is logged and that
    // HnsFault::bodyContains is matched against.
    NEROVA_TRY(std::string body, json::Encode(request));
    Call call{kOpHcnAddNetworkPolicy, std::string(networkId), body};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimNetwork* n = FindNetworkById(st, networkId);
      if (n == nullptr) {
        return NetworkNotFound("id", networkId);
      }
      for (const HcnPolicy& p : request.policies) {
        if (p.type == kRemoteSubnetRoute) {
          // The decoded route is dropped: decoding only shows that the settings can be read, and
          // the text as sent is what gets stored. Policies of other types are stored without a
          // look at their settings.
          if (auto route = json::Decode<RemoteSubnetRoute>(p.settings.text); !route) {
            return Error::Wrap(std::move(route).error(), "RemoteSubnetRoute settings");
          }
        }
        // Kept exactly as added. What real HCN does about letter case in the settings (the
        // MAC of a route, say) is unknown; removal therefore matches routes by their fields.
        n->hcnPolicies.push_back(StoredPolicy{p.type, p.settings.text});
      }
      return Ok();
    });
  }

  Result<void> RemoveNetworkPolicy(std::string_view networkId, const PolicyRequest& request) override {
    NEROVA_TRY(std::string body, json::Encode(request));
    Call call{kOpHcnRemoveNetworkPolicy, std::string(networkId), body};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimNetwork* n = FindNetworkById(st, networkId);
      if (n == nullptr) {
        return NetworkNotFound("id", networkId);
      }
      for (const HcnPolicy& p : request.policies) {
        // The first error from RemoveMatching ends the loop and becomes the result of the call;
        // the policies after it are not looked at.
        NEROVA_CHECK(RemoveMatching(n->hcnPolicies, p));
      }
      return Ok();
    });
  }

  Result<void> RemoteSubnetSupported() override {
    Call call{kOpHcnRemoteSubnetSupported, "", ""};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      // Read from the state inside the call, so a test can switch it with Mutate, also for a
      // plugin process that shares the state folder.
      if (st.faults.remoteSubnetsUnsupported) {
        return Error::New("remote subnet policies are not supported by this version of HCN");
      }
      return Ok();
    });
  }

  Result<std::vector<HcnEndpoint>> ListEndpoints() override {
    Call call{kOpHcnListEndpoints, "", ""};
    std::vector<HcnEndpoint> out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      // One clock reading serves the whole loop, so Listed judges all endpoints at the same
      // instant.
      const int64_t now = sim_.NowNs();
      for (SimEndpoint& e : st.endpoints) {
        if (!Listed(e, now)) {
          continue;
        }
        out.push_back(V2View(e));
      }
      return Ok();
    }));
    return out;
  }

  Result<HcnEndpoint> GetEndpointByName(std::string_view name) override {
    Call call{kOpHcnGetEndpointByName, std::string(name), ""};
    HcnEndpoint out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      const SimEndpoint* e = FindEndpointByName(st, name);
      if (e == nullptr) {
        return EndpointNotFound("name", name);
      }
      out = V2View(*e);
      return Ok();
    }));
    return out;
  }

  Result<HcnEndpoint> CreateEndpoint(const HcnEndpoint& request) override {
    NEROVA_TRY(std::string body, json::Encode(request));
    Call call{kOpHcnCreateEndpoint, request.name, body};
    HcnEndpoint out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      // The service hands out the IDs (NewGuid below), so a request that brings its own is refused
      // before an endpoint is built.
      if (!request.id.empty()) {
        return Error::New(fmt::format("hcn endpoint request: ID {} must be empty on create", request.id));
      }
      const SimNetwork* n = FindNetworkById(st, request.hostComputeNetwork);
      if (n == nullptr) {
        return NetworkNotFound("id", request.hostComputeNetwork);
      }
      SimEndpoint e;
      e.endpoint.id = NewGuid();
      e.endpoint.name = request.name;
      e.endpoint.virtualNetwork = n->network.id;
      e.endpoint.virtualNetworkName = n->network.name;
      e.endpoint.macAddress = request.macAddress.empty() ? NextMac(st) : request.macAddress;
      if (!request.ipConfigurations.empty()) {
        e.endpoint.ipAddress = request.ipConfigurations.front().ipAddress;
      }
      // The gateway is the next hop of the first route, while e.routes below keeps the whole list.
      if (!request.routes.empty()) {
        e.endpoint.gatewayAddress = request.routes.front().nextHop;
      }
      e.endpoint.state = std::string(kStateCreated);
      // These go to hcnPolicies, not to endpoint.policies, where version 1 puts its own. Code that
      // replaces an endpoint's ACLs therefore has to clear both lists.
      for (const HcnPolicy& p : request.policies) {
        e.hcnPolicies.push_back(StoredPolicy{p.type, p.settings.text});
      }
      e.dns = request.dns;
      e.routes = request.routes;
      HideNew(st, e, sim_.NowNs());
      e.request = body;
      // The view must be taken before the push below moves e away.
      out = V2View(e);
      st.endpoints.push_back(std::move(e));
      return Ok();
    }));
    return out;
  }

  Result<void> DeleteEndpoint(std::string_view id) override { return sim_.DeleteEndpoint(kOpHcnDeleteEndpoint, id); }

  Result<void> ApplyEndpointPolicy(std::string_view endpointId, std::string_view requestType,
                                   const PolicyRequest& request) override {
    NEROVA_TRY(std::string body, json::Encode(request));
    // The request type is logged in front of the body, as in "Update {...}", so a fault's
    // bodyContains can tell an update from an add.
    Call call{kOpHcnApplyEndpointPolicy, std::string(endpointId), fmt::format("{} {}", requestType, body)};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimEndpoint* e = FindEndpointById(st, endpointId);
      if (e == nullptr) {
        return EndpointNotFound("id", endpointId);
      }
      auto& stored = e->hcnPolicies;
      if (requestType == "Add") {
        for (const HcnPolicy& p : request.policies) {
          stored.push_back(StoredPolicy{p.type, p.settings.text});
        }
        return Ok();
      }
      if (requestType == "Remove") {
        for (const HcnPolicy& p : request.policies) {
          NEROVA_CHECK(RemoveMatching(stored, p));
        }
        return Ok();
      }
      if (requestType == "Update") {
        // Update replaces by type: a request with one ACL policy d turns stored [ACL a, ACL b, X
        // c] into [X c, ACL d]. Types the request does not name are kept, and a request without
        // policies changes nothing.
        const auto updated = [&](std::string_view type) {
          return std::any_of(request.policies.begin(), request.policies.end(),
                             [&](const HcnPolicy& p) { return p.type == type; });
        };
        std::erase_if(stored, [&](const StoredPolicy& s) { return updated(s.type); });
        // Policies of those types given through version 1 (ACLs above all) are the same
        // endpoint's and go as well.
        if (e->endpoint.policies) {
          // A document whose type cannot be read counts as type "", so it stays unless the request
          // itself has a policy with an empty type.
          std::erase_if(*e->endpoint.policies,
                        [&](const json::RawJson& p) { return updated(PolicyType(p.text).value_or("")); });
        }
        // Appending has to follow both erasures, which go by type alone and would take the new
        // policies out again.
        for (const HcnPolicy& p : request.policies) {
          stored.push_back(StoredPolicy{p.type, p.settings.text});
        }
        return Ok();
      }
      // Request types are compared exactly, so "update" in lower case ends here too.
      return Error::New(fmt::format("hcn endpoint policy request: unknown request type {:?}", requestType));
    });
  }

  Result<void> AddNamespaceEndpoint(std::string_view namespaceId, std::string_view endpointId) override {
    Call call{kOpHcnAddNamespaceEndpoint, std::string(endpointId), std::string(namespaceId)};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimEndpoint* e = FindEndpointById(st, endpointId);
      if (e == nullptr) {
        return EndpointNotFound("id", endpointId);
      }
      // An endpoint is in one namespace at most. Adding it again fails even for the namespace it
      // is already in, unlike AttachToHostCompartment in version 1, which accepts a repeat.
      if (!e->hostComputeNamespace.empty()) {
        return Error::Make<HnsError>(
            kErrorEndpointAlreadyAttached, "add namespace endpoint",
            fmt::format("endpoint {} is already in namespace {}", endpointId, e->hostComputeNamespace));
      }
      e->hostComputeNamespace = std::string(namespaceId);
      UpdateAttachState(*e);
      return Ok();
    });
  }

  Result<void> RemoveNamespaceEndpoint(std::string_view namespaceId, std::string_view endpointId) override {
    Call call{kOpHcnRemoveNamespaceEndpoint, std::string(endpointId), std::string(namespaceId)};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      SimEndpoint* e = FindEndpointById(st, endpointId);
      if (e == nullptr) {
        return EndpointNotFound("id", endpointId);
      }
      // Namespace IDs match whatever their letter case. An endpoint in no namespace holds an empty
      // string here, so removing it from a named one gives NotFoundError.
      if (!stdx::ascii::EqualsIgnoreCase(e->hostComputeNamespace, namespaceId)) {
        return Error::Make<NotFoundError>("Namespace endpoint", "in namespace " + std::string(namespaceId),
                                          std::string(endpointId));
      }
      e->hostComputeNamespace.clear();
      // Runs after the namespace is cleared because the attach state is worked out from the
      // endpoint as it stands.
      UpdateAttachState(*e);
      return Ok();
    });
  }

 private:
  SimulatedHns& sim_;
};

// V2Impl is defined only in this source file, so the service gets its HCN view through this
// function and knows it as a plain Hcn.
std::unique_ptr<Hcn> SimulatedHns::NewV2(SimulatedHns& sim) { return std::make_unique<V2Impl>(sim); }

}  // namespace nerova::platform::hns

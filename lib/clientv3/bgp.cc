// The clients of the BGP kinds.
//
// Only the BGP configuration named "default" may set the cluster-wide fields; the check runs
// after validation. A peer naming BGP filters is refused, before validation, when any of
// them does not exist; the filters are listed once per write with no lock held, so a filter
// deleted between the check and the write is not noticed. Filters are only validated.

#include "lib/clientv3/bgp.h"

#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/errors/errors.h"

#include <set>
#include <string>
#include <vector>

namespace nerova::clientv3 {

namespace {

// Create and Update both run Check and then call Common() directly, not GenericClient's own Create
// and Update as BGPPeers does, because Check has already validated the object. The operations not
// overridden here come from GenericClient unchanged.
class BGPConfigurations final : public GenericClient<api::BGPConfiguration, BGPConfigurationInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<api::BGPConfiguration> Create(const Context& ctx, api::BGPConfiguration& object,
                                             const options::SetOptions& opts) override {
    // A failed check returns an empty object with the error, before anything is sent to the
    // datastore.
    if (auto err = Check(object)) {
      return {std::nullopt, std::move(*err)};
    }
    return Common().Create(ctx, opts, Kind::kKind, object);
  }

  ObjectResult<api::BGPConfiguration> Update(const Context& ctx, api::BGPConfiguration& object,
                                             const options::SetOptions& opts) override {
    if (auto err = Check(object)) {
      return {std::nullopt, std::move(*err)};
    }
    return Common().Update(ctx, opts, Kind::kKind, object);
  }

 private:
  // An empty result means the object may be written. The two checks don't add up: a configuration
  // that fails validation reports that error alone, even if it also sets a default-only field.
  static std::optional<Error> Check(api::BGPConfiguration& object) {
    if (auto valid = validator::v3::Validate(object); !valid) {
      return valid.error();
    }
    if (auto onlyDefault = ValidateDefaultOnlyFields(object); !onlyDefault) {
      return onlyDefault.error();
    }
    return std::nullopt;
  }
};

class BGPPeers final : public GenericClient<api::BGPPeer, BGPPeerInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<api::BGPPeer> Create(const Context& ctx, api::BGPPeer& object, const options::SetOptions& opts) override {
    // The filter check runs first, so a peer that names a missing filter and is also invalid
    // reports only the missing filter. Validation follows in GenericClient::Create.
    if (auto err = CheckFilters(ctx, object)) {
      return {std::nullopt, std::move(*err)};
    }
    return GenericClient::Create(ctx, object, opts);
  }

  ObjectResult<api::BGPPeer> Update(const Context& ctx, api::BGPPeer& object, const options::SetOptions& opts) override {
    if (auto err = CheckFilters(ctx, object)) {
      return {std::nullopt, std::move(*err)};
    }
    return GenericClient::Update(ctx, object, opts);
  }

 private:
  // The names among the peer's filters that no stored filter has, in the peer's order (a name
  // given twice is named twice).
  std::optional<Error> CheckFilters(const Context& ctx, const api::BGPPeer& peer) {
    // An absent filter list and an empty one both pass here, so a peer without filters costs no
    // extra list of the datastore.
    if (!peer.spec.filters || peer.spec.filters->empty()) {
      return std::nullopt;
    }
    // The filter client is a temporary built on this client's own record, so the names are checked
    // against the same backend the peer is written to.
    Result<api::BGPFilterList> filters = internal::NewBGPFilterInterface(Record())->List(ctx, {});
    // If the filters can't be listed, the write fails with the list's own error; the peer isn't
    // written unchecked, nor are its filters reported as missing.
    if (!filters) {
      return filters.error();
    }
    std::set<std::string, std::less<>> names;
    // The items are optional. When absent, the set stays empty and each filter the peer names
    // counts as missing.
    if (filters->items) {
      for (const api::BGPFilter& filter : *filters->items) {
        names.insert(filter.metadata.name);
      }
    }
    std::vector<std::string> missing;
    // With only "b" stored, a peer naming "a", "b", "a", "c" gives the missing names "a", "a",
    // "c".
    for (const std::string& name : *peer.spec.filters) {
      if (!names.contains(name)) {
        missing.push_back(name);
      }
    }
    if (missing.empty()) {
      return std::nullopt;
    }
    // All missing names travel as the value of a single errored field, so the error has one field
    // however many filters are missing.
    return Error::Make<errors::ErrorValidation>(std::vector<errors::ErroredField>{
        {.name = "BGPPeer.Spec.Filters", .value = std::move(missing), .reason = "BGPFilter(s) not found"}});
  }
};

}  // namespace

// The name must match exactly: "Default" is treated as any other name. The rows are all tested
// before returning, so the caller sees every offending field in one error.
Result<void> ValidateDefaultOnlyFields(const api::BGPConfiguration& config) {
  if (config.metadata.name == "default") {
    return {};
  }
  const api::BGPConfigurationSpec& spec = config.spec;
  // A list that is present but empty counts as not set. The optional scalars below count as soon
  // as they are present, so nodeToNodeMeshEnabled set to false is still refused.
  auto nonEmpty = [](const auto& list) { return list && !list->empty(); };
  struct Row {
    bool set;
    std::string_view field;
    std::string_view reason;
  };
  // The row order is the order of the fields in the error, which the header promises. A further
  // default-only field needs its own row here.
  const Row rows[] = {
      {spec.nodeToNodeMeshEnabled.has_value(), "BGPConfiguration.Spec.NodeToNodeMeshEnabled",
       "Cannot set nodeToNodeMeshEnabled on a non default BGP Configuration."},
      {spec.asNumber.has_value(), "BGPConfiguration.Spec.ASNumber",
       "Cannot set ASNumber on a non default BGP Configuration."},
      {nonEmpty(spec.serviceLoadBalancerIPs), "BGPConfiguration.Spec.ServiceLoadBalancerIPs",
       "Cannot set ServiceLoadBalancerIPs on a non default BGP Configuration."},
      {nonEmpty(spec.serviceExternalIPs), "BGPConfiguration.Spec.ServiceExternalIPs",
       "Cannot set ServiceExternalIPs on a non default BGP Configuration."},
      {nonEmpty(spec.serviceClusterIPs), "BGPConfiguration.Spec.ServiceClusterIPs",
       "Cannot set ServiceClusterIPs on a non default BGP Configuration."},
      {spec.nodeMeshPassword.has_value(), "BGPConfiguration.Spec.NodeMeshPassword",
       "Cannot set nodeMeshPassword on a non default BGP Configuration."},
      {spec.nodeMeshMaxRestartTime.has_value(), "BGPConfiguration.Spec.NodeMeshMaxRestartTime",
       "Cannot set nodeMeshMaxRestartTime on a non default BGP Configuration."},
  };
  std::vector<errors::ErroredField> fields;
  // A configuration "node-1" with an AS number, an empty serviceClusterIPs and a mesh password
  // yields two fields: ASNumber, then NodeMeshPassword.
  for (const Row& row : rows) {
    if (row.set) {
      fields.push_back({.name = std::string(row.field), .reason = std::string(row.reason)});
    }
  }
  // Without this return, a configuration that sets none of the fields would fail with a validation
  // error that has no fields.
  if (fields.empty()) {
    return {};
  }
  return Error::Make<errors::ErrorValidation>(std::move(fields));
}

std::unique_ptr<BGPConfigurationInterface> internal::NewBGPConfigurationInterface(ClientRecordPtr client) {
  return std::make_unique<BGPConfigurations>(std::move(client));
}

std::unique_ptr<BGPPeerInterface> internal::NewBGPPeerInterface(ClientRecordPtr client) {
  return std::make_unique<BGPPeers>(std::move(client));
}

// BGP filters need no check beyond the generic ones, so they have no class of their own here.
NEROVA_CLIENTV3_GENERIC_FACTORY(api::BGPFilter, BGPFilterInterface)

}  // namespace nerova::clientv3

#pragma once
// platform/hns/endpoint_helpers.h: the container-endpoint steps CNI plugins share, over Hns
// and Hcn.
//
//   SandboxContainerId   which container's endpoint a request is about
//   AddHnsEndpoint       find or create a version 1 endpoint and attach it to the container
//   AddHcnEndpoint       find or create a version 2 endpoint and put it into the namespace
//   RemoveHnsEndpoint    detach (and for a sandbox, delete) a version 1 endpoint
//   RemoveHcnEndpoint    take a version 2 endpoint out of its namespace and delete it
//
// Builders are called only when an endpoint has to be created.

#include "lib/std/errors/errors.h"
#include "platform/hns/api.h"

#include <functional>
#include <string>
#include <string_view>

namespace nerova::platform::hns {

/// The container whose endpoint a request names: containerId when netns is empty or "none";
/// otherwise, when netns holds a ':', the part after the first ':' ("container:<id>"); else
/// containerId.
std::string SandboxContainerId(std::string_view containerId, std::string_view netns);

using HnsEndpointBuilder = std::function<Result<HnsEndpoint>()>;
using HcnEndpointBuilder = std::function<Result<HcnEndpoint>()>;

/// The endpoint named name on network networkId, attached to containerId. An endpoint of that
/// name on another network is deleted first. When none exists it is built and created, but
/// only for a sandbox (netns "none" or empty); with "container:<id>" the sandbox's endpoint
/// must exist (NotFoundError otherwise). An attachment that already exists is fine.
Result<HnsEndpoint> AddHnsEndpoint(Hns& hns, std::string_view name, std::string_view networkId,
                                   std::string_view containerId, std::string_view netns,
                                   const HnsEndpointBuilder& build);

/// The endpoint named name on network networkId, in namespace namespaceId; created when
/// missing (one of that name on another network is deleted first).
Result<HcnEndpoint> AddHcnEndpoint(Hcn& hcn, std::string_view name, std::string_view networkId,
                                   std::string_view namespaceId, const HcnEndpointBuilder& build);

/// With netns "none" (or empty) detaches the endpoint named name from containerId and deletes
/// it; with any other netns only detaches it from containerId. No endpoint of that name: Ok.
Result<void> RemoveHnsEndpoint(Hns& hns, std::string_view name, std::string_view netns, std::string_view containerId);

/// Takes the endpoint named name out of its namespace and deletes it; none of that name: Ok.
Result<void> RemoveHcnEndpoint(Hcn& hcn, std::string_view name);

}  // namespace nerova::platform::hns

/*
 * Adds and removes container endpoints by name, so that a repeated request picks up what an
 * earlier one left. Both add paths look the name up, delete a holder on another network, create an
 * endpoint only when none is left to reuse, and then attach it or put it into the namespace. Both
 * remove paths undo that link before any deletion. Only a not-found answer counts as absence;
 * other look-up errors end the call.
 */
#include "platform/hns/endpoint_helpers.h"

#include "lib/std/ascii/ascii.h"
#include "platform/hns/errors.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace nerova::platform::hns {

namespace {

bool IsSandbox(std::string_view netns) { return netns.empty() || netns == "none"; }

bool AlreadyAttached(const Error& err) {
  const auto* hns = errors::As<HnsError>(err);
  return hns != nullptr && hns->Code() == kErrorEndpointAlreadyAttached;
}

}  // namespace

std::string SandboxContainerId(std::string_view containerId, std::string_view netns) {
  if (IsSandbox(netns)) {
    return std::string(containerId);
  }
  // Only the first colon splits: "container:a:b" gives "a:b", while "ns-guid" has none and keeps
  // containerId.
  const size_t colon = netns.find(':');
  if (colon == std::string_view::npos) {
    return std::string(containerId);
  }
  return std::string(netns.substr(colon + 1));
}

Result<HnsEndpoint> AddHnsEndpoint(Hns& hns, std::string_view name, std::string_view networkId,
                                   std::string_view containerId, std::string_view netns,
                                   const HnsEndpointBuilder& build) {
  std::optional<HnsEndpoint> endpoint;
  auto found = hns.GetEndpointByName(name);
  if (found) {
    // The two API generations spell IDs in different letter case, so an exact comparison could
    // take an endpoint on the right network for a foreign one and delete it. After a successful
    // delete, endpoint stays empty and the creation step below runs.
    if (stdx::ascii::EqualsIgnoreCase(found->virtualNetwork, networkId)) {
      endpoint = std::move(*found);
    } else if (auto deleted = hns.DeleteEndpoint(found->id); !deleted) {
      return Error::Wrap(std::move(deleted).error(), "deleting endpoint " + std::string(name) + " of another network");
    }
  } else if (!IsNotFound(found.error())) {
    return std::move(found).error();
  }
  if (!endpoint) {
    // A container that shares the sandbox's endpoint must find it here; the builder is not called
    // for it.
    if (!IsSandbox(netns)) {
      return Error::Make<NotFoundError>("Endpoint", "name", std::string(name));
    }
    NEROVA_TRY(HnsEndpoint request, build());
    NEROVA_TRY(HnsEndpoint created, hns.CreateEndpoint(request));
    endpoint = std::move(created);
  }
  // Runs for found and new endpoints alike. The already-attached code counts as success, which
  // lets a retry pass. After other failures the endpoint stays, and the next call finds it by
  // name.
  if (auto attached = hns.HotAttachEndpoint(containerId, endpoint->id);
      !attached && !AlreadyAttached(attached.error())) {
    return std::move(attached).error();
  }
  return std::move(*endpoint);
}

Result<HcnEndpoint> AddHcnEndpoint(Hcn& hcn, std::string_view name, std::string_view networkId,
                                   std::string_view namespaceId, const HcnEndpointBuilder& build) {
  std::optional<HcnEndpoint> endpoint;
  auto found = hcn.GetEndpointByName(name);
  if (found) {
    if (stdx::ascii::EqualsIgnoreCase(found->hostComputeNetwork, networkId)) {
      endpoint = std::move(*found);
    } else if (auto deleted = hcn.DeleteEndpoint(found->id); !deleted) {
      return Error::Wrap(std::move(deleted).error(), "deleting endpoint " + std::string(name) + " of another network");
    }
  } else if (!IsNotFound(found.error())) {
    return std::move(found).error();
  }
  if (!endpoint) {
    NEROVA_TRY(HcnEndpoint request, build());
    NEROVA_TRY(HcnEndpoint created, hcn.CreateEndpoint(request));
    endpoint = std::move(created);
  }
  // A reused endpoint may already be in this namespace; returning here avoids adding it twice.
  if (stdx::ascii::EqualsIgnoreCase(endpoint->hostComputeNamespace, namespaceId)) {
    return std::move(*endpoint);
  }
  NEROVA_CHECK(hcn.AddNamespaceEndpoint(namespaceId, endpoint->id));
  // The add call answers no endpoint, so the copy in hand is updated for the caller.
  endpoint->hostComputeNamespace = std::string(namespaceId);
  return std::move(*endpoint);
}

Result<void> RemoveHnsEndpoint(Hns& hns, std::string_view name, std::string_view netns, std::string_view containerId) {
  auto found = hns.GetEndpointByName(name);
  if (!found) {
    return IsNotFound(found.error()) ? Ok() : Result<void>(std::move(found).error());
  }
  auto detached = hns.HotDetachEndpoint(containerId, found->id);
  // For a shared endpoint the detach result is final, not-found included; deleting it would take
  // the network from the sandbox.
  if (!IsSandbox(netns)) {
    return detached;
  }
  // A sandbox endpoint goes whether or not the container was still attached.
  if (!detached && !IsNotFound(detached.error())) {
    return detached;
  }
  return hns.DeleteEndpoint(found->id);
}

Result<void> RemoveHcnEndpoint(Hcn& hcn, std::string_view name) {
  auto found = hcn.GetEndpointByName(name);
  if (!found) {
    return IsNotFound(found.error()) ? Ok() : Result<void>(std::move(found).error());
  }
  // An empty namespace means there is nothing to leave. A not-found answer to the removal is
  // tolerated so that the deletion still happens.
  if (!found->hostComputeNamespace.empty()) {
    auto removed = hcn.RemoveNamespaceEndpoint(found->hostComputeNamespace, found->id);
    if (!removed && !IsNotFound(removed.error())) {
      return removed;
    }
  }
  return hcn.DeleteEndpoint(found->id);
}

}  // namespace nerova::platform::hns

/*
 * Turns the plain data of the request and result records into answers: the identifying start of a
 * handle, a parsed address, a shortfall error, and whether attributes name an owner. The functions
 * share no state; only AddMsg changes its object, and PartialFulfillmentError later prints the
 * notes it gathered in the order they were added.
 */
#include "lib/ipam/records.h"

#include "lib/std/gofmt/excerpt.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace nerova::ipam {

// Without a carriage return find gives npos and substr runs to the end, so the whole ID comes
// back. The result views the caller's text and must not outlive it.
std::string_view HandlePart(std::string_view handleID) { return handleID.substr(0, handleID.find('\r')); }

Result<net::IP> ReleaseOptions::AsNetIP() const {
  std::optional<net::IP> ip = net::ParseIP(address);
  if (!ip) {
    return Error::New("failed to parse IP: " + stdx::gofmt::Excerpt(address));
  }
  return *ip;
}

void IPAMAssignments::AddMsg(std::string msg) {
  if (std::find(msgs.begin(), msgs.end(), msg) == msgs.end()) {
    msgs.push_back(std::move(msg));
  }
}

std::optional<Error> IPAMAssignments::PartialFulfillmentError() const {
  // The signed cast makes a negative numRequested count as met; compared unsigned, it would become
  // a huge number.
  if (static_cast<int64_t>(ips.size()) >= numRequested) {
    return std::nullopt;
  }
  std::string text = fmt::format("Assigned {} out of {} requested IPv{} addresses", ips.size(), numRequested, ipVersion);
  for (const std::string& msg : msgs) {
    text += "; " + msg;
  }
  if (hostReservedAttr) {
    text += "; HostReservedAttr: " + hostReservedAttr->handle;
  }
  return Error::New(std::move(text));
}

bool AttributeOwner::Matches(const AttributeOwner* owner, const std::optional<OwnerAttributes>& attrs) {
  if (owner == nullptr) {
    platform::log::Panic("Matches called on nil AttributeOwner");  // raises Panic
    return false;
  }
  const bool noAttrs = !attrs || attrs->empty();
  if (owner->namespaceName.empty() && owner->name.empty()) {
    return noAttrs;
  }
  if (noAttrs) {
    return false;
  }
  const auto pod = attrs->find("pod");
  const auto ns = attrs->find("namespace");
  if (pod == attrs->end() || ns == attrs->end()) {
    return false;
  }
  return pod->second == owner->name && ns->second == owner->namespaceName;
}

}  // namespace nerova::ipam

/*
 * Builds the Windows endpoint policies in two forms, version 1 as JSON text and version 2 as a
 * type with separate settings. CalculateEndpointPolicies walks the configured policies in order,
 * passes most through, and extends or drops the OutBoundNAT ones depending on natOutgoing; if none
 * was configured it may generate one. Each policy kept goes to v1 first and is then converted for
 * v2. Bad input JSON ends the whole calculation, whereas a failed conversion costs only the v2
 * entry.
 */
#include "cni-plugin/internal/pkg/utils/winpol/winpol.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/json.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace nerova::cni_plugin::utils::winpol {

namespace hns = platform::hns;
namespace json = stdx::json;

namespace {

// Compared without regard to ASCII letter case, so "outboundnat" in the configuration matches too.
constexpr std::string_view kOutBoundNat = "OutBoundNAT";

// The "Type" member's text; nothing when it is missing or not text.
std::optional<std::string> TypeOf(const PolicyObject& policy) {
  auto type = policy.find("Type");
  if (type == policy.end()) return std::nullopt;
  Result<std::string> text = json::Decode<std::string>(type->second.text);
  if (!text) return std::nullopt;
  return *std::move(text);
}

// The policy as JSON text, for log lines.
std::string Text(const PolicyObject& policy) {
  Result<std::string> text = json::Encode(policy);
  // Logging must not fail because of the value being logged, so an encoding error becomes a fixed
  // text.
  return text ? *std::move(text) : std::string("<unprintable>");
}

// Appends the version 2 form of policy (one whose "Type" is text) to out; a policy that does
// not convert is only logged.
void AppendV2(std::vector<hns::HcnPolicy>& out, const PolicyObject& policy, const platform::log::Entry& log) {
  Result<hns::HcnPolicy> converted = ConvertToHcnEndpointPolicy(policy);
  if (!converted) {
    // Leaving the entry out can make v2 shorter than v1, so the two lists must not be paired by
    // index.
    log.WithError(converted.error()).Warnf("Failed to convert endpoint policy to HCN endpoint policy: %+v", Text(policy));
    return;
  }
  out.push_back(*std::move(converted));
}

// The OutBoundNAT object with its version 1 exception list under the version 2 name.
PolicyObject WithExceptions(PolicyObject policy) {
  // Taking the node out of the map lets its key be changed without copying the list. A policy
  // without the member is returned unchanged.
  if (auto list = policy.extract("ExceptionList")) {
    list.key() = "Exceptions";
    policy.insert(std::move(list));
  }
  return policy;
}

// Sets policy's "ExceptionList" to exceptions followed by the CIDR texts of extra; answers the
// policy's JSON text.
Result<std::string> SetExceptionList(PolicyObject& policy, std::vector<json::RawJson> exceptions,
                                     const std::vector<net::IPNet>& extra) {
  // Replaces the member or creates it. The change is made in the caller's object, which is then
  // reused to build the version 2 form from the same list.
  NEROVA_TRY(std::string list, json::Encode(AppendCIDRs(std::move(exceptions), extra)));
  policy["ExceptionList"] = json::RawJson{std::move(list)};
  return json::Encode(policy);
}

}  // namespace

// Existing entries stay first and remain raw JSON, so they are passed on as written. Each new one
// is encoded as a quoted JSON string, taken from Network() or, when that yields nothing, from the
// network itself.
std::vector<json::RawJson> AppendCIDRs(std::vector<json::RawJson> list, const std::vector<net::IPNet>& networks) {
  for (const net::IPNet& n : networks) {
    const std::string cidr = n.Network().value_or(n).String();
    list.push_back(json::RawJson{json::Encode(cidr).value_or("\"\"")});
  }
  return list;
}

Result<hns::HcnPolicy> ConvertToHcnEndpointPolicy(const PolicyObject& policy) {
  std::optional<std::string> type = TypeOf(policy);
  if (!type) {
    auto member = policy.find("Type");
    // Shows the raw JSON of a "Type" that is not text, such as 5, or <nil> when there is none.
    return Error::New(fmt::format("invalid HNS V2 endpoint policy type: {}",
                                  member == policy.end() ? std::string("<nil>") : member->second.text));
  }
  // Works on a copy, since version 2 holds the type beside the settings rather than in them:
  // {"Type":"ACL","Action":"Allow"} becomes type ACL with settings {"Action":"Allow"}.
  PolicyObject settings = policy;
  settings.erase("Type");
  Result<std::string> text = json::Encode(settings);
  if (!text) return Error::Wrap(text.error(), "failed to marshal policy settings");
  return hns::HcnPolicy{*std::move(type), json::RawJson{*std::move(text)}};
}

Result<EndpointPolicies> CalculateEndpointPolicies(const PolicyMarshaller& source,
                                                   const std::vector<net::IPNet>& extraNATExceptions,
                                                   bool natOutgoing, const platform::log::Entry& log) {
  EndpointPolicies out;
  bool foundNatPolicy = false;
  for (const json::RawJson& raw : source.GetHNSEndpointPolicies()) {
    Result<PolicyObject> policy = json::Decode<PolicyObject>(raw.text);
    if (!policy) {
      log.WithError(policy.error()).Error("GetHNSEndpointPolicies() returned bad JSON");
      return policy.error();
    }
    std::optional<std::string> type = TypeOf(*policy);
    if (!type) {
      return Error::New(fmt::format("endpoint policy {} has no \"Type\" text", stdx::gofmt::QuoteExcerpt(raw.text)));
    }

    if (!stdx::ascii::EqualsIgnoreCase(*type, kOutBoundNat)) {
      // Version 1 gets the original text, not a re-encoded one, so formatting and member order
      // survive.
      out.v1.push_back(raw);
      AppendV2(out.v2, *policy, log);
      continue;
    }
    // Remembered so that no second OutBoundNAT policy is generated after the loop.
    foundNatPolicy = true;
    if (!natOutgoing) {
      log.Info("NATOutgoing disabled for this IP pool, ignoring OutBoundNAT policy from NetConf.");
      continue;
    }
    std::vector<json::RawJson> exceptions;
    if (auto list = policy->find("ExceptionList"); list != policy->end()) {
      // Starts from an empty list when the member does not decode as an array.
      exceptions = json::Decode<std::vector<json::RawJson>>(list->second.text).value_or(std::vector<json::RawJson>{});
    }
    Result<std::string> updated = SetExceptionList(*policy, std::move(exceptions), extraNATExceptions);
    if (!updated) {
      log.WithError(updated.error()).Error("Failed to add outbound NAT exclusion.");
      return updated.error();
    }
    log.WithField("policy", *updated).Debug("Updated OutBoundNAT policy to add Nerova IP pools.");
    out.v1.push_back(json::RawJson{*updated});
    AppendV2(out.v2, WithExceptions(*std::move(policy)), log);
  }

  // A policy is generated only when there is something to exclude; with no extra networks, or with
  // natOutgoing off, nothing is added.
  if (!foundNatPolicy && natOutgoing && !extraNATExceptions.empty()) {
    PolicyObject generated;
    // The value is raw JSON, so the quotes are part of it.
    generated["Type"] = json::RawJson{"\"OutBoundNAT\""};
    Result<std::string> text = SetExceptionList(generated, {}, extraNATExceptions);
    if (!text) {
      log.WithError(text.error()).Error("Failed to add outbound NAT exclusion.");
      return text.error();
    }
    out.v1.push_back(json::RawJson{*text});
    AppendV2(out.v2, WithExceptions(std::move(generated)), log);
  }
  return out;
}

}  // namespace nerova::cni_plugin::utils::winpol

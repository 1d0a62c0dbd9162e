// The definitions' rule expressions against the landed check tables of each kind: on every
// shared object, decoded into its record and defaulted, the tables and the schema layer (through
// Validate and through the registry) fail the same rules with the same messages and reasons.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/rule.h"
#include "api/tier.h"
#include "lib/validator/v3/crd_registry_internal.h"
#include "lib/validator/v3/crd_rules_testing.h"
#include "lib/validator/v3/validator.h"
#include "platform/cel/rules.h"
#include "platform/crd/schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>

namespace nerova::validator::v3 {
namespace {

namespace crd = platform::crd;
namespace field = platform::k8s::field;

// (message, reason) pairs.
using Verdicts = std::set<std::pair<std::string, std::string>>;

// The messages of kind's rule expressions.
const std::set<std::string>& RuleMessages(std::string_view kind) {
  static const auto* const kMessages = [] {
    auto* messages = new std::map<std::string, std::set<std::string>, std::less<>>();
    auto crds = internal::AllCRDs(internal::EmbeddedCRDSource());
    EXPECT_TRUE(crds) << crds.error().Message();
    for (const crd::CustomResourceDefinition& d : crds ? *crds : std::vector<crd::CustomResourceDefinition>{}) {
      auto schema = crd::ConvertSchema(*d.versions[0].openAPIV3Schema);
      if (!schema) {
        continue;
      }
      if (auto rules = platform::cel::RuleSet::Build(*schema)) {
        for (const platform::cel::RuleSet::Rule* rule : rules->All()) {
          (*messages)[d.names.kind].insert(rule->message);
        }
      }
    }
    return messages;
  }();
  static const std::set<std::string> kNone;
  const auto it = kMessages->find(kind);
  return it != kMessages->end() ? it->second : kNone;
}

template <class T>
void Failed(Verdicts& out, std::span<const api::CrdCheck<T>> checks, const T& record) {
  for (const api::CrdCheck<T>& check : checks) {
    if (!check.holds(record)) {
      out.insert({std::string(check.message), std::string(api::FieldErrorReasonText(check.reason))});
    }
  }
}

template <class T, size_t N>
void Failed(Verdicts& out, const api::CrdCheck<T> (&checks)[N], const T& record) {
  Failed(out, std::span<const api::CrdCheck<T>>(checks), record);
}

void RuleVerdicts(Verdicts& out, const std::optional<std::vector<api::Rule>>& rules) {
  if (!rules) {
    return;
  }
  for (const api::Rule& rule : *rules) {
    Failed(out, api::kRuleChecks, rule);
    Failed(out, api::kEntityRuleChecks, rule.source);
    Failed(out, api::kEntityRuleChecks, rule.destination);
    for (const std::optional<api::ICMPFields>& icmp : {rule.icmp, rule.notICMP}) {
      if (icmp) {
        Failed(out, api::kICMPChecks, *icmp);
      }
    }
  }
}

template <class Policy, size_t N>
Verdicts PolicyVerdicts(const Policy& p, const api::CrdCheck<decltype(Policy::spec)> (&checks)[N]) {
  Verdicts out;
  Failed(out, checks, p.spec);
  RuleVerdicts(out, p.spec.ingress);
  RuleVerdicts(out, p.spec.egress);
  return out;
}

template <class Rule, size_t N>
void FilterVerdicts(Verdicts& out, const std::optional<std::vector<Rule>>& rules, const api::CrdCheck<Rule> (&checks)[N]) {
  for (const Rule& rule : rules.value_or(std::vector<Rule>{})) {
    Failed(out, checks, rule);
  }
}

// The reason a finding's body names.
std::string ReasonOf(std::string_view body) {
  for (const field::ErrorType type : {field::ErrorType::kInvalid, field::ErrorType::kForbidden, field::ErrorType::kRequired}) {
    if (body.starts_with(field::ErrorTypeText(type))) {
      return std::string(field::ErrorTypeReason(type));
    }
  }
  return std::string(body);
}

class RuleOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCRDValidationEnabled(false);
    SetCRDValidationEnabled(true);
  }
  void TearDown() override { SetCRDValidationEnabled(false); }

  // Compares on c's object, decoded into T: the table's verdicts on the defaulted record, the
  // registry's findings on the record and the reasons Validate gives.
  template <class T>
  void Compare(const testing::RuleCase& c, const std::function<Verdicts(const T&)>& oracle) {
    SCOPED_TRACE(fmt::format("{} ({})", c.name, c.kind));
    const internal::RecordCodec* codec = internal::CodecOf(c.kind);
    ASSERT_NE(codec, nullptr);
    T record;
    ASSERT_TRUE(codec->decode(c.json, &record));
    const std::set<std::string>& messages = RuleMessages(c.kind);

    T viaValidate = record;
    const Result<void> validated = Validate(viaValidate);
    std::set<std::string> validateMessages;
    if (!validated) {
      const auto* failure = errors::As<errors::ErrorValidation>(validated.error());
      ASSERT_NE(failure, nullptr) << validated.error().Message();
      for (const errors::ErroredField& f : failure->ErroredFields()) {
        if (messages.contains(f.reason)) {
          validateMessages.insert(f.reason);
        }
      }
    }

    static const internal::CRDSchemaRegistry kRegistry(internal::EmbeddedCRDSource());
    T viaRegistry = record;
    Verdicts registry;
    for (const internal::SchemaFinding& f : kRegistry.DefaultAndValidate(c.kind, &viaRegistry, platform::validator::TypeOf<T>())) {
      if (messages.contains(f.detail)) {
        registry.insert({f.detail, ReasonOf(f.body)});
      }
    }

    Verdicts table;
    for (auto& verdict : oracle(viaRegistry)) {
      if (messages.contains(verdict.first)) {
        table.insert(verdict);
      }
    }
    EXPECT_EQ(registry, table) << "the schema layer and the check tables";
    std::set<std::string> tableMessages;
    for (const auto& [message, _] : table) {
      tableMessages.insert(message);
    }
    EXPECT_EQ(validateMessages, tableMessages) << "Validate and the check tables";
    std::set<std::string> wanted;
    for (const testing::Finding& f : c.want) {
      wanted.insert(f.message);
    }
    EXPECT_EQ(tableMessages, wanted) << "the check tables and the expected findings";
  }
};

TEST_F(RuleOracle, EveryKindWithATableAgreesOnEverySharedObject) {
  int compared = 0;
  for (const testing::RuleCase& c : testing::AllRuleCases()) {
    if (!c.previous.empty()) {
      continue;  // updates below
    }
    ++compared;
    const std::string_view k = c.kind;
    if (k == "IPPool") {
      Compare<api::IPPool>(c, [](const api::IPPool& p) {
        Verdicts out;
        Failed(out, api::kIPPoolChecks, p.spec);
        return out;
      });
    } else if (k == "GlobalNetworkPolicy") {
      Compare<api::GlobalNetworkPolicy>(
          c, [](const api::GlobalNetworkPolicy& p) { return PolicyVerdicts(p, api::kGlobalNetworkPolicyChecks); });
    } else if (k == "StagedGlobalNetworkPolicy") {
      Compare<api::StagedGlobalNetworkPolicy>(c, [](const api::StagedGlobalNetworkPolicy& p) {
        return PolicyVerdicts(p, api::kStagedGlobalNetworkPolicyChecks);
      });
    } else if (k == "NetworkPolicy") {
      Compare<api::NetworkPolicy>(c,
                                  [](const api::NetworkPolicy& p) { return PolicyVerdicts(p, api::kNetworkPolicyChecks); });
    } else if (k == "StagedNetworkPolicy") {
      Compare<api::StagedNetworkPolicy>(
          c, [](const api::StagedNetworkPolicy& p) { return PolicyVerdicts(p, api::kStagedNetworkPolicyChecks); });
    } else if (k == "BGPPeer") {
      Compare<api::BGPPeer>(c, [](const api::BGPPeer& p) {
        Verdicts out;
        Failed(out, api::kBGPPeerChecks, p.spec);
        return out;
      });
    } else if (k == "BGPConfiguration") {
      Compare<api::BGPConfiguration>(c, [](const api::BGPConfiguration& b) {
        Verdicts out;
        Failed(out, api::kBGPConfigurationChecks, b.spec);
        return out;
      });
    } else if (k == "BGPFilter") {
      Compare<api::BGPFilter>(c, [](const api::BGPFilter& f) {
        Verdicts out;
        FilterVerdicts(out, f.spec.exportV4, api::kBGPFilterRuleV4Checks);
        FilterVerdicts(out, f.spec.importV4, api::kBGPFilterRuleV4Checks);
        FilterVerdicts(out, f.spec.exportV6, api::kBGPFilterRuleV6Checks);
        FilterVerdicts(out, f.spec.importV6, api::kBGPFilterRuleV6Checks);
        return out;
      });
    } else if (k == "HostEndpoint") {
      Compare<api::HostEndpoint>(c, [](const api::HostEndpoint& h) {
        Verdicts out;
        Failed(out, api::kHostEndpointSpecChecks, h.spec);
        for (const api::EndpointPort& port : h.spec.ports.value_or(std::vector<api::EndpointPort>{})) {
          Failed(out, api::kEndpointPortChecks, port);
        }
        return out;
      });
    } else if (k == "NetworkSet") {
      Compare<api::NetworkSet>(c, [](const api::NetworkSet& s) {
        Verdicts out;
        Failed(out, api::kNetworkSetChecks, s.spec);
        return out;
      });
    } else if (k == "GlobalNetworkSet") {
      Compare<api::GlobalNetworkSet>(c, [](const api::GlobalNetworkSet& s) {
        Verdicts out;
        Failed(out, api::kGlobalNetworkSetChecks, s.spec);
        return out;
      });
    } else if (k == "Tier") {
      Compare<api::Tier>(c, [](const api::Tier& t) {
        Verdicts out;
        Failed(out, api::kTierChecks, t);
        return out;
      });
    } else {
      --compared;  // the agent configuration has no table
      EXPECT_EQ(k, "TovakConfiguration");
    }
  }
  EXPECT_GT(compared, 0);
}

// An update of a pool: the table's update checks and the rules on the stored object agree, and
// Validate, which has no stored object, refuses neither.
TEST_F(RuleOracle, PoolUpdatesAgreeAndValidateNeverSeesThem) {
  const internal::RecordCodec* codec = internal::CodecOf("IPPool");
  static const internal::CRDSchemaRegistry kRegistry(internal::EmbeddedCRDSource());
  for (const testing::RuleCase& c : testing::PoolCases()) {
    if (c.previous.empty()) {
      continue;
    }
    SCOPED_TRACE(c.name);
    api::IPPool stored, updated;
    ASSERT_TRUE(codec->decode(c.previous, &stored));
    ASSERT_TRUE(codec->decode(c.json, &updated));
    Verdicts table;
    for (const auto& check : api::kIPPoolUpdateChecks) {
      if (!check.holds(stored.spec, updated.spec)) {
        table.insert({std::string(check.message), std::string(api::FieldErrorReasonText(check.reason))});
      }
    }
    crd::Value object = *crd::ParseJson(c.json);
    const crd::Value before = *crd::ParseJson(c.previous);
    Verdicts rules;
    for (const field::FieldError& e : kRegistry.DefaultAndValidate("IPPool", object, &before)) {
      for (const auto& check : api::kIPPoolUpdateChecks) {
        if (e.detail == check.message) {
          rules.insert({e.detail, std::string(field::ErrorTypeReason(e.type))});
        }
      }
    }
    EXPECT_EQ(rules, table);
    EXPECT_TRUE(static_cast<bool>(Validate(updated))) << "Validate gives no stored object";
  }
}

}  // namespace
}  // namespace nerova::validator::v3

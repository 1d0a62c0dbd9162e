// The rule expressions of pools, BGP peers, configurations and filters, host endpoints,
// network sets and tiers against each kind's landed check table, on every shared object: same
// failed rules, messages and reasons; and pool updates against the table of update checks.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/network_set.h"
#include "api/tier.h"
#include "lib/validator/v3/crd_rules_oracle_testing.h"

namespace nerova::validator::v3 {
namespace {

using testing::Failed;
using testing::RuleOracle;
using testing::Verdicts;

// An absent list adds nothing, just as an empty one would. Verdicts is a set without paths, so a
// check that fails on several rules, or in both the export and the import list, leaves one entry.
// Rule is deduced from the list and the table together, so a V4 list cannot be paired with a V6
// table.
template <class Rule, size_t N>
void FilterVerdicts(Verdicts& out, const std::optional<std::vector<Rule>>& rules, const api::CrdCheck<Rule> (&checks)[N]) {
  if (!rules) {
    return;
  }
  for (const Rule& rule : *rules) {
    Failed(out, checks, rule);
  }
}

TEST_F(RuleOracle, OtherKindsAgreeOnEverySharedObject) {
  std::vector<testing::RuleCase> cases = testing::PoolCases();
  for (std::vector<testing::RuleCase> more : {testing::PeerCases(), testing::OtherCases()}) {
    cases.insert(cases.end(), more.begin(), more.end());
  }
  for (const testing::RuleCase& c : cases) {
    const std::string_view k = c.kind;
    // Compare decodes and checks a single object and never reads the stored one, so a case that
    // carries a stored object is left out here.
    if (!c.previous.empty() || k == "TovakConfiguration") {
      continue;  // updates below; the agent configuration has no table
    }
    // Each branch names the record type to decode into and the tables that apply to it. The lambda
    // is called with the record after defaulting, so the tables judge the same values as the rule
    // expressions.
    if (k == "IPPool") {
      Compare<api::IPPool>(c, [](const api::IPPool& p) {
        Verdicts out;
        Failed(out, api::kIPPoolChecks, p.spec);
        return out;
      });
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
        // Ports have a table of their own besides the one for the spec. Two ports that fail the
        // same check give one verdict, because nothing in a verdict says which port it came from.
        if (h.spec.ports) {
          for (const api::EndpointPort& port : *h.spec.ports) {
            Failed(out, api::kEndpointPortChecks, port);
          }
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
        // The tier's table takes the whole record, where the other tables take its spec.
        Failed(out, api::kTierChecks, t);
        return out;
      });
    } else {
      // A shared case of a kind without a branch fails the test instead of passing uncompared.
      ADD_FAILURE() << "no table for " << k;
    }
  }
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
    // An update check takes the stored spec first and the updated one second; swapped arguments
    // would judge the reverse change.
    for (const auto& check : api::kIPPoolUpdateChecks) {
      if (!check.holds(stored.spec, updated.spec)) {
        table.insert({std::string(check.message), std::string(api::FieldErrorReasonText(check.reason))});
      }
    }
    // The updated object is mutable because the registry writes defaults into it before the rules
    // run. The stored one is only read.
    platform::crd::Value object = *platform::crd::ParseJson(c.json);
    const platform::crd::Value before = *platform::crd::ParseJson(c.previous);
    Verdicts rules;
    for (const platform::k8s::field::FieldError& e : kRegistry.DefaultAndValidate("IPPool", object, &before)) {
      // Findings are kept only when their text equals the message of an update check, so other
      // schema or rule findings on the same object do not disturb the comparison. The kept pairs
      // have the same form as those of the table, message and reason text.
      for (const auto& check : api::kIPPoolUpdateChecks) {
        if (e.detail == check.message) {
          rules.insert({e.detail, std::string(platform::k8s::field::ErrorTypeReason(e.type))});
        }
      }
    }
    EXPECT_EQ(rules, table);
    // Validate gets the updated record alone, so it has to accept it even where the table holds a
    // failed update check. A new update case therefore needs an updated pool that is valid by
    // itself.
    EXPECT_TRUE(static_cast<bool>(Validate(updated))) << "Validate gives no stored object";
  }
}

}  // namespace
}  // namespace nerova::validator::v3

// The validation tags of the resource records, field by field, against the list of field rules
// the records must carry, and how the walk applies them at their edges.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/profile.h"
#include "api/rule.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/validator/v3/field_rules_testing.h"
#include "lib/validator/v3/validator.h"

#include "lib/errors/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace internalapi = apis::internalapi;
using platform::validator::FieldInfo;
using platform::validator::TypeInfo;
using platform::validator::TypeOf;
using testing::Expected;
using testing::FieldRule;
using testing::RecordRules;

// Searches by JSON key, not by the field's name, and gives null when no field has the key. The
// result points into the type's own field list.
const FieldInfo* FindField(const TypeInfo& type, std::string_view key) {
  for (const FieldInfo& field : type.fields) {
    if (field.key == key) {
      return &field;
    }
  }
  return nullptr;
}

// Each listed field carries its rule under its name, and no other field of the record has one.
TEST(FieldRules, RecordsCarryTheListedTags) {
  for (const RecordRules& record : Expected()) {
    SCOPED_TRACE(record.record);
    // Guards the list itself: a row that pairs one record's name with the description of another
    // type fails here.
    EXPECT_EQ(record.type->name, record.record);
    std::set<std::string_view> listed;
    for (const FieldRule& rule : record.fields) {
      SCOPED_TRACE(rule.key);
      listed.insert(rule.key);
      const FieldInfo* field = FindField(*record.type, rule.key);
      // An ASSERT, because the lines after it dereference the field.
      ASSERT_NE(field, nullptr) << "no field with this JSON key";
      EXPECT_EQ(field->name, rule.name);
      EXPECT_EQ(field->tags, rule.tags);
    }
    for (const FieldInfo& field : record.type->fields) {
      // A field with no tags, or with omitempty alone, needs no row, as the list leaves those out.
      // One with omitempty and a further tag does need one.
      if (!field.tags.empty() && field.tags != "omitempty") {
        EXPECT_TRUE(listed.contains(field.key)) << field.key << " carries " << field.tags << ", which is not listed";
      }
    }
  }
}

// The names of the fields that fail, in order; "" when the object passes.
template <class T>
std::string FailingFields(T& object) {
  const Result<void> r = Validate(object);
  if (r) {
    return "";
  }
  const auto* validation = errors::As<errors::ErrorValidation>(r.error());
  // Returned as text, so that the caller's comparison fails and shows the unexpected error.
  if (validation == nullptr) {
    return "not a validation error: " + r.error().Message();
  }
  std::string names;
  for (const errors::ErroredField& field : validation->ErroredFields()) {
    if (!field.reason.starts_with("Reason: failed to validate Field:")) {
      continue;  // a struct rule's finding: those have tests of their own
    }
    // Just the field's name is kept, without path or index, so two failing items of a list read as
    // "Priority Priority".
    names += (names.empty() ? "" : " ") + field.name;
  }
  // Also empty when validation failed but the findings were all skipped above: "" means that no
  // field rule failed, not that the object is valid.
  return names;
}

api::BGPFilterRuleV4 FilterRule() {
  api::BGPFilterRuleV4 rule;
  rule.action = "Accept";
  return rule;
}

// The tags applied by the walk where their edges fall.
TEST(FieldRules, EdgesOfTheTags) {
  struct Case {
    std::string name;
    std::string (*failing)();
    std::string want;
  };
  const std::vector<Case> cases = {
      {"listen port 0 is left out by omitempty",
       [] {
         api::BGPConfiguration c;
         c.spec.listenPort = 0;
         return FailingFields(c);
       },
       ""},
      {"filter priority bounds",
       [] {
         api::BGPFilter f;
         // Two of the three priorities must be refused. As the names carry no index, the expected
         // text fixes how many fail, not which.
         f.spec.exportV4 = std::vector<api::BGPFilterRuleV4>{FilterRule(), FilterRule(), FilterRule()};
         (*f.spec.exportV4)[0].priority = 2147483646;
         (*f.spec.exportV4)[1].priority = 2147483647;
         (*f.spec.exportV4)[2].priority = 0;
         return FailingFields(f);
       },
       "Priority Priority"},
      {"ICMP type 255 fails, code 255 passes",
       [] {
         api::GlobalNetworkPolicy p;
         api::Rule rule{.action = "Allow"};
         rule.icmp = api::ICMPFields{.type = 255, .code = 255};
         // Type 0 and code 0 are accepted in the negated match, so the single "Type" expected
         // comes from the 255 above.
         rule.notICMP = api::ICMPFields{.type = 0, .code = 0};
         p.spec.ingress = std::vector<api::Rule>{rule};
         return FailingFields(p);
       },
       "Type"},
      {"performance hints unique, policy types not",
       [] {
         api::NetworkPolicy p;
         // Both lists repeat an entry, yet just PerformanceHints is reported: uniqueness is a tag
         // of the one field, not a rule for lists in general.
         p.spec.types = std::vector<api::PolicyType>{"Ingress", "Ingress"};
         p.spec.performanceHints = std::vector<api::PolicyPerformanceHint>{"AssumeNeededOnEveryNode",
                                                                          "AssumeNeededOnEveryNode"};
         return FailingFields(p);
       },
       "PerformanceHints"},
      {"an absent reserved-CIDR list has nothing to refuse",
       [] {
         api::IPReservation r;
         return FailingFields(r);
       },
       ""},
      {"rules without omitempty accept or refuse the empty text",
       [] {
         api::IPPool pool;  // empty CIDR: net accepts it
         api::GlobalNetworkPolicy policy;  // empty selectors: all()
         internalapi::WorkloadEndpoint wep;  // empty interface name: refused
         api::HostEndpoint hep;
         hep.spec.ports = std::vector<api::EndpointPort>{{.name = "", .port = 1}};  // empty port name: refused
         // The bars keep the four answers apart: in "||InterfaceName|Name" the two empty places at
         // the front belong to the pool and the policy.
         return FailingFields(pool) + "|" + FailingFields(policy) + "|" + FailingFields(wep) + "|" +
                FailingFields(hep);
       },
       "||InterfaceName|Name"},
      {"agent configuration numbers with 64-bit headroom",
       [] {
         api::TovakConfiguration c;
         // goGCThreshold is accepted down to -1 and the mark up to 4294967295, which is 2^32 - 1;
         // the second configuration goes one past each. 4294967296 does not fit in 32 bits, so the
         // field has to be wider for the rule to see the value itself and refuse it.
         c.spec.goGCThreshold = -1;
         c.spec.bpfExtToServiceConnmark = 4294967295;
         c.spec.debugPort = 0;
         api::TovakConfiguration bad;
         bad.spec.goGCThreshold = -2;
         bad.spec.bpfExtToServiceConnmark = 4294967296;
         bad.spec.debugPort = 65536;
         bad.spec.routeTableRanges = std::vector<api::RouteTableIDRange>{{.min = 1, .max = 2}};
         // Names come out in the order of the record's fields, not of the assignments above:
         // GoGCThreshold is set first and reported last. The route table range adds no name.
         return FailingFields(c) + "|" + FailingFields(bad);
       },
       "|DebugPort BPFExtToServiceConnmark GoGCThreshold"},
      {"a workload endpoint port that is wholly zero is skipped",
       [] {
         internalapi::WorkloadEndpoint wep;
         // Set because an empty interface name is refused and would join the expected text.
         wep.spec.interfaceName = "cali0";
         // The first port is wholly zero and is passed over. The second has a name, so it is
         // checked and its port number 0 fails, which gives one "Port" and not two.
         wep.spec.ports = std::vector<internalapi::WorkloadEndpointPort>{{}, {.name = "x"}};
         return FailingFields(wep);
       },
       "Port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's object is built and validated by this call, inside the trace that names the case.
    EXPECT_EQ(c.failing(), c.want);
  }
}

}  // namespace
}  // namespace nerova::validator::v3

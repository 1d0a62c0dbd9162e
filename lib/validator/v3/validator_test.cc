/*
 * Checks validation from the object handed in to the name, value and reason of each reported
 * field. Most tests build a resource that passes, spoil one part of it and read the resulting
 * fields through FieldsOf; others call ExtractReason directly or give a validator of their own an
 * extra struct rule. The schema layer is a process-wide switch, so the tests that turn it on turn
 * it off again before they end. The last test runs validation on many threads while that switch
 * keeps changing.
 */
#include "lib/validator/v3/validator.h"

#include "api/host_endpoint.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/validator/v3/rules_internal.h"
#include "lib/validator/v3/schema_internal.h"
#include "lib/validator/v3/validator_testing.h"
#include "tests/support/results.h"
#include "tests/support/sanitizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace json = stdx::json;
namespace internalapi = apis::internalapi;

using testing::FieldsOf;

// A bad net in a global network set: one field with its index, the value and the built reason.
TEST(Validate, ReportsTheFailingListElement) {
  api::GlobalNetworkSet set;
  set.metadata.name = "set";
  // Only the second entry is refused, so the index in the reported name must be 1 and the good
  // entry must leave no field.
  set.spec.nets = std::vector<std::string>{"10.0.0.0/8", "bad"};
  const Result<void> r = Validate(set);
  const std::vector<errors::ErroredField> fields = FieldsOf(r);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "Nets[1]");
  ASSERT_NE(fields[0].value.Get<std::string>(), nullptr);
  EXPECT_EQ(*fields[0].value.Get<std::string>(), "bad");
  EXPECT_EQ(fields[0].reason, "Reason: failed to validate Field: Nets[1] because of Tag: cidr ");
  EXPECT_EQ(r.error().Message(),
            "error with field Nets[1] = 'bad' (Reason: failed to validate Field: Nets[1] because of Tag: cidr )");

  // The cidr tag also takes a bare address, which has no prefix length, and an IPv6 network.
  set.spec.nets = std::vector<std::string>{"10.0.0.0/8", "10.0.0.1", "2001:db8::/32"};
  EXPECT_OK(Validate(set));
  set.spec.nets = std::vector<std::string>{};
  EXPECT_OK(Validate(set)) << "a present empty list has no element to refuse";
}

// The reason of a failure: a struct rule's text without its prefix, else the built sentence.
TEST(Validate, ExtractReason) {
  EXPECT_EQ(ExtractReason("Reason: IPPool CIDR must be specified", "IPpool.CIDR"), "IPPool CIDR must be specified");
  // A tag that is nothing but the prefix leaves an empty reason.
  EXPECT_EQ(ExtractReason("Reason: ", "X"), "");
  EXPECT_EQ(ExtractReason("oneof", "AutoCreate"),
            "Reason: failed to validate Field: AutoCreate because of Tag: oneof ");
  // The lower-case "reason: " is not the prefix, so the whole tag ends up inside the built
  // sentence.
  EXPECT_EQ(ExtractReason("reason: x", "F"), "Reason: failed to validate Field: F because of Tag: reason: x ");
}

// A minimal record with one tagged field, so that a tag rule and a struct rule can both fail on
// the same value. The JSON name is cidr, but the failure is reported as CIDR.
struct Pool {
  std::string cidr;
  static constexpr auto JsonFields() { return json::Fields("Pool", json::Field("cidr", &Pool::cidr, "net")); }
};

// A struct rule's finding keeps the name it reported and loses the reason prefix; it follows the
// record's own field failures.
TEST(Validate, StructRuleFindingsLoseThePrefix) {
  // A validator of its own is needed because the shared instance is const and would carry the
  // extra rule into other tests.
  std::unique_ptr<platform::validator::Validator> v = internal::NewValidator();
  v->RegisterStructRule<Pool>([](platform::validator::StructLevel& s, const Pool& pool) {
    if (pool.cidr != "10.0.0.0/8") {
      s.ReportError(pool.cidr, "IPpool.CIDR", std::string(kReasonPrefix) + "IPPool CIDR must be specified");
    }
  });
  // This address has bits set beyond its /8 prefix. It fails the net tag and also differs from the
  // text the struct rule compares with, which gives two fields.
  Pool pool{.cidr = "10.0.0.1/8"};
  // The null object keeps the schema layer out, whatever state the switch is in.
  const std::vector<errors::ErroredField> fields =
      FieldsOf(internal::ValidateWith(*v, platform::validator::Value::Of(pool), nullptr, {}));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "CIDR");
  EXPECT_EQ(fields[0].reason, "Reason: failed to validate Field: CIDR because of Tag: net ");
  EXPECT_EQ(fields[1].name, "IPpool.CIDR");
  EXPECT_EQ(fields[1].value.String(), "10.0.0.1/8");
  EXPECT_EQ(fields[1].reason, "IPPool CIDR must be specified");
}

// Host endpoint ports must be named; a workload endpoint port may leave its name empty.
TEST(Validate, PortNamesOfHostAndWorkloadEndpoints) {
  const auto tcp = api::numorstring::Protocol::FromName("TCP");
  api::HostEndpoint hep;
  hep.metadata.name = "hep";
  // The first port is valid, so the single failure comes from the second. Its name is reported as
  // plain "Name", without the list or the index.
  hep.spec.ports = std::vector<api::EndpointPort>{{.name = "http", .protocol = tcp, .port = 80},
                                                  {.name = "", .protocol = tcp, .port = 81}};
  const std::vector<errors::ErroredField> fields = FieldsOf(Validate(hep));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "Name");
  EXPECT_EQ(fields[0].reason, "Reason: failed to validate Field: Name because of Tag: portName ");

  internalapi::WorkloadEndpoint wep;
  wep.metadata.name = "wep";
  wep.spec.interfaceName = "cali0";
  // The same empty port name that the host endpoint refused is accepted here.
  wep.spec.ports =
      std::vector<internalapi::WorkloadEndpointPort>{{.name = "", .protocol = tcp, .port = 81, .hostPort = 8081}};
  EXPECT_OK(Validate(wep));
  wep.spec.interfaceName.clear();
  const std::vector<errors::ErroredField> wepFields = FieldsOf(Validate(wep));
  ASSERT_EQ(wepFields.size(), 1u);
  EXPECT_EQ(wepFields[0].name, "InterfaceName") << "interface without omitempty refuses the empty text";
}

// The node-status period is held by reference: present 0 passes required, the bounds hold.
TEST(Validate, NodeStatusUpdatePeriod) {
  struct Case {
    // Empty means the period is left out of the object, which differs from a present 0.
    std::optional<uint32_t> period;
    // The expected reason; empty when the object must pass.
    std::string failure;
  };
  // The upper bound is inclusive: 86400 passes and 86401 is the first value refused by lte. An
  // absent period fails required, while 0 counts as present.
  const std::vector<Case> cases = {
      {std::nullopt, "Reason: failed to validate Field: UpdatePeriodSeconds because of Tag: required "},
      {0, ""},
      {86400, ""},
      {86401, "Reason: failed to validate Field: UpdatePeriodSeconds because of Tag: lte "},
  };
  for (const Case& c : cases) {
    // Names the period in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.period ? std::to_string(*c.period) : "absent");
    api::NerovaNodeStatus status;
    status.metadata.name = "node-1";
    status.spec.node = "node-1";
    status.spec.classes = std::vector<api::NodeStatusClassType>{"Agent"};
    status.spec.updatePeriodSeconds = c.period;
    const Result<void> r = Validate(status);
    if (c.failure.empty()) {
      EXPECT_OK(r);
      continue;
    }
    const std::vector<errors::ErroredField> fields = FieldsOf(r);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, "UpdatePeriodSeconds");
    EXPECT_EQ(fields[0].reason, c.failure);
  }
}

// What is no record, or a null reference, fails in order instead of crashing.
TEST(Validate, NonRecordsFailInOrder) {
  // A std::string has no type metadata, so Validate takes the branch without a schema, and the
  // field is named after the type.
  std::string text = "x";
  std::vector<errors::ErroredField> fields = FieldsOf(Validate(text));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "string");
  // A null pointer is replaced by an empty Value, which has no type to report, so the name falls
  // back to "object".
  api::GlobalNetworkSet* none = nullptr;
  fields = FieldsOf(Validate(none));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "object");
  EXPECT_EQ(fields[0].reason, "validator: (nil)");
  api::GlobalNetworkSet set;
  set.metadata.name = "set";
  EXPECT_OK(Validate(&set));
}

// A registry that reports fixed findings and writes a default, standing in for a kind's schema.
class FixedSchemas : public internal::SchemaRegistry {
 public:
  // Records the kind it was asked for, changes the object and returns the same three findings on
  // each call.
  std::vector<internal::SchemaFinding> DefaultAndValidate(std::string_view kind, void* object,
                                                          const platform::validator::TypeInfo& type) const override {
    kinds.push_back(std::string(kind));
    // The cast from void* is valid only for this type, so the type description is compared by
    // address first.
    if (&type == &platform::validator::TypeOf<api::GlobalNetworkSet>()) {
      static_cast<api::GlobalNetworkSet*>(object)->metadata.name = "defaulted";
    }
    // One finding for each way a field is named and explained: path with detail, "<nil>" path with
    // only a body, and empty path with only a detail.
    return {{.path = "spec.nets", .detail = "too many", .body = "Too many: 2"},
            {.path = "<nil>", .detail = "", .body = "Required value"},
            {.path = "", .detail = "whole object", .body = ""}};
  }
  // Mutable because DefaultAndValidate is const. It has no lock, so this registry must be used
  // from one thread at a time.
  mutable std::vector<std::string> kinds;
};

// The schema layer runs only while switched on, after the field rules, named by path or kind.
TEST(Validate, SchemaLayerFindingsFollowTheFieldRules) {
  api::GlobalNetworkSet set;
  set.metadata.name = "set";
  set.spec.nets = std::vector<std::string>{"bad"};
  // Sets the starting state explicitly, since the switch is shared by the whole process.
  SetCRDValidationEnabled(false);
  EXPECT_EQ(FieldsOf(Validate(set)).size(), 1u);
  SetCRDValidationEnabled(true);
  const std::vector<errors::ErroredField> both = FieldsOf(Validate(set));
  ASSERT_EQ(both.size(), 2u) << "the field rule, then the definition's rule on each entry";
  EXPECT_EQ(both[1].name, "spec.nets[0]");
  EXPECT_EQ(both[1].reason, "nets entries must be IP addresses or CIDRs");
  EXPECT_NE(internal::CurrentSchemaRegistry(), nullptr);

  auto schemas = std::make_shared<FixedSchemas>();
  // Replaces the registry in use, so the fixed findings take the place of the real schema's.
  internal::InstallSchemaRegistryForTest(schemas);
  SetCRDValidationEnabled(true);
  EXPECT_EQ(internal::CurrentSchemaRegistry(), schemas) << "switching on keeps the installed registry";
  const std::vector<errors::ErroredField> fields = FieldsOf(Validate(set));
  // One field rule failure comes first, then the three fixed findings in their order.
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "Nets[0]");
  EXPECT_EQ(fields[1].name, "spec.nets");
  EXPECT_EQ(fields[1].reason, "too many");
  EXPECT_FALSE(fields[1].value.HasValue());
  EXPECT_EQ(fields[2].name, "GlobalNetworkSet");
  EXPECT_EQ(fields[2].reason, "Required value");
  EXPECT_EQ(fields[3].name, "GlobalNetworkSet");
  EXPECT_EQ(set.metadata.name, "defaulted");
  // A kind set in the type metadata wins over the record's type name, which was passed while the
  // kind was empty. Only the recorded kinds matter here, so the result is dropped.
  set.typeMeta.kind = "Other";
  (void)Validate(set);
  EXPECT_EQ(schemas->kinds, (std::vector<std::string>{"GlobalNetworkSet", "Other"}));

  SetCRDValidationEnabled(false);
  // Overwrites "defaulted", so that a default written by the next call would show.
  set.metadata.name = "mine";
  EXPECT_EQ(FieldsOf(Validate(set)).size(), 1u);
  EXPECT_EQ(set.metadata.name, "mine") << "with the layer off the object is not changed";
}

// Sixteen threads validate at once while another switches the schema layer on and off (fewer
// rounds in the sanitizer builds).
TEST(Validate, ConcurrentCallsAgree) {
  constexpr int kThreads = 16;
  constexpr int kRounds = tests::FewerUnderSanitizers(300);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  // Flips the switch until the workers are done, then leaves it off, whichever state the last
  // round set.
  std::thread toggler([&] {
    bool on = false;
    while (!done.load()) {
      SetCRDValidationEnabled(on = !on);
      std::this_thread::yield();
    }
    SetCRDValidationEnabled(false);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        internalapi::WorkloadEndpoint wep;
        wep.metadata.name = "wep";
        wep.spec.node = "node-" + std::to_string(t);
        // Rounds 0, 7, 14 and so on use a name that must be refused.
        wep.spec.interfaceName = i % 7 == 0 ? "bad name!" : "cali0";
        // The remainder keeps the last octet within 0 to 249, however many rounds run.
        wep.spec.ipNetworks = std::vector<std::string>{"10.0.0." + std::to_string(i % 250) + "/32"};
        wep.spec.ports = std::vector<internalapi::WorkloadEndpointPort>{
            {.name = "http", .protocol = api::numorstring::Protocol::FromName("TCP"), .port = 80}};
        const Result<void> r = Validate(wep);
        // A result is true on success, so it must be true exactly when the round is no multiple of
        // 7. Mismatches are only counted here and checked once at the end.
        if (bool(r) != (i % 7 != 0)) {
          wrong.fetch_add(1);
        }
        api::GlobalNetworkSet set;
        set.metadata.name = "set";
        // Even rounds carry "x" and must fail; odd rounds carry "::/0" and must pass, whether the
        // schema layer is on or off at that moment.
        set.spec.nets = std::vector<std::string>{"10.0.0.0/8", i % 2 == 0 ? "x" : "::/0"};
        if (bool(Validate(set)) != (i % 2 != 0)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  // Set only after the workers have joined, so the switch keeps changing for as long as they
  // validate. The toggler must then be joined too, since destroying a joinable thread ends the
  // program.
  done.store(true);
  toggler.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nerova::validator::v3

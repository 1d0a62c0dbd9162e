// The configuration, node-status and BGP clients over the in-memory backend: defaults written
// into the caller's object, the controllers' template checks and name rule, status writes
// without checks, the fields only the default BGP configuration may set, and the peers'
// filter check.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "api/tovak_configuration.h"
#include "lib/clientv3/bgp.h"
#include "lib/clientv3/client_testing.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nerova::clientv3 {

namespace model = nerova::backend::model;

namespace {

using namespace std::chrono_literals;
using testing::ClientOverMemory;
using testing::Fields;
using tests::backend::Op;
using Strings = std::vector<std::string>;

using testing::kCtx;

// Sets the name and nothing else, so optional fields start out absent and a test shows exactly
// what it gives.
template <class T>
T Named(std::string name) {
  T object;
  object.metadata.name = std::move(name);
  return object;
}

// Turns an optional enum into text for comparison; an unset field reads "<absent>", so it can't be
// mistaken for a real value and a failure message shows it plainly.
std::string Text(const auto& optionalEnum) { return optionalEnum ? optionalEnum->value : "<absent>"; }

// The agent's defaults and the older load-balancing switch, which decides both newer fields
// when it is given; the caller's object holds the result also when validation then fails.
TEST_F(ClientOverMemory, AgentConfigurationDefaults) {
  // A nullopt input leaves the field unset in the object, which is different from giving it a
  // value equal to the default.
  struct Case {
    std::string name;
    std::optional<bool> enabled;
    std::optional<std::string> ctlb, nat;
    std::string expectedCTLB, expectedNAT;
  };
  // The last two rows give a newer field a value that the switch must override: with false, the
  // given "TCP" becomes Disabled; with true, the given "Enabled" for NAT becomes Disabled. NAT
  // ends as Disabled for both values of the switch.
  const Case cases[] = {
      {"nothing given", std::nullopt, std::nullopt, std::nullopt, "TCP", "Enabled"},
      {"given values stay", std::nullopt, "Enabled", "Disabled", "Enabled", "Disabled"},
      {"switch false", false, "TCP", std::nullopt, "Disabled", "Disabled"},
      {"switch true", true, std::nullopt, "Enabled", "Enabled", "Disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index, 0 to 3, makes the name, so the cases don't collide in the backend they
    // share.
    auto config = Named<api::TovakConfiguration>("c-" + std::to_string(&c - cases));
    config.spec.bpfConnectTimeLoadBalancingEnabled = c.enabled;
    if (c.ctlb) {
      config.spec.bpfConnectTimeLoadBalancing = api::BPFConnectTimeLBType(*c.ctlb);
    }
    if (c.nat) {
      config.spec.bpfHostNetworkedNATWithoutCTLB = api::BPFHostNetworkedNATType(*c.nat);
    }
    // The object is passed as a variable because Create writes the defaults into it, which is
    // checked at the end of the loop body.
    auto created = client_->TovakConfigurations()->Create(kCtx, config, {});
    // The streamed error is evaluated only when the assertion fails, so the empty optional is not
    // dereferenced on success.
    ASSERT_TRUE(created) << *created.error;
    // The checks look at the object held under this name after the write, not at the one Create
    // returned.
    const auto stored = Stored<api::TovakConfiguration>(config.metadata.name);
    EXPECT_EQ(Text(stored->spec.bpfConnectTimeLoadBalancing), c.expectedCTLB);
    EXPECT_EQ(Text(stored->spec.bpfHostNetworkedNATWithoutCTLB), c.expectedNAT);
    EXPECT_EQ(Text(stored->spec.floatingIPs), "Disabled");
    EXPECT_EQ(stored->spec.bpfConnectTimeLoadBalancingEnabled, c.enabled) << "the switch itself stays";
    EXPECT_EQ(Text(config.spec.bpfConnectTimeLoadBalancing), c.expectedCTLB) << "in the caller's object too";
  }

  // The spec is left empty and the name is what gets refused. Since the defaults are set before
  // validation runs, all three must still be found in the object afterwards.
  auto invalid = Named<api::TovakConfiguration>("Not_A_Name");
  auto refused = client_->TovakConfigurations()->Create(kCtx, invalid, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<errors::ErrorValidation>(*refused.error), nullptr) << *refused.error;
  EXPECT_EQ(Text(invalid.spec.floatingIPs), "Disabled");
  EXPECT_EQ(Text(invalid.spec.bpfConnectTimeLoadBalancing), "TCP");
  EXPECT_EQ(Text(invalid.spec.bpfHostNetworkedNATWithoutCTLB), "Enabled");
  // The count covers the whole test, so a row added to the table changes the expected number.
  EXPECT_EQ(backend_->Calls({.op = Op::kCreate}), 4) << "only the four valid ones were written";
}

// The default pattern satisfies the rule that a template needs CIDRs or a pattern, so a case fails
// only for what it sets wrongly; passing an empty pattern breaks that rule on purpose. The node
// selector is left empty.
api::Template HostTemplate(std::string name, std::string pattern = "eth*") {
  return api::Template{.generateName = std::move(name), .interfacePattern = std::move(pattern)};
}

// The host-endpoint templates are checked one by one and the first failure ends the check,
// naming the template where it has a name; names of 253 characters pass, 254 do not.
TEST_F(ClientOverMemory, ControllersTemplateChecks) {
  const std::string kField = "KubeControllersConfiguration.Node.HostEndpoint.Templates";
  // Expected errors are written as field, value and reason with bars between them; template errors
  // carry no value, hence the two bars in a row. An empty list means that Create must succeed.
  struct Case {
    std::string name;
    std::vector<api::Template> templates;
    Strings fields;
  };
  // For t1, t2, t1 one error is expected, at the third template. The unnamed and the overlong
  // template are reported under the bare list, the others with their name appended.
  const Case cases[] = {
      {"253 characters", {HostTemplate(std::string(253, 'a'))}, {}},
      {"254 characters", {HostTemplate(std::string(254, 'a'))},
       {kField + "||Template name must be shorter than 253 characters"}},
      {"no name", {HostTemplate("")}, {kField + "||Template name must be specified"}},
      {"a name twice", {HostTemplate("t1"), HostTemplate("t2"), HostTemplate("t1")},
       {kField + ".t1||Template name must be unique"}},
      {"no CIDRs and no pattern", {HostTemplate("t1", "")},
       {kField + ".t1||InterfaceCIDRs or InterfacePattern must be specified"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case creates the same name, "default", so each gets an empty backend; otherwise the
    // object written by the 253-character case would still be there for the next ones. The client
    // is made after the swap and used instead of the fixture's.
    backend_ = std::make_shared<tests::backend::InMemoryClient>();
    InterfacePtr client = NewClient();
    // The one name that Create accepts, so the name rule can't hide the result of the template
    // checks.
    auto config = Named<api::KubeControllersConfiguration>("default");
    config.spec.controllers.node =
        api::NodeControllerConfig{.hostEndpoint = api::AutoHostEndpointConfig{.templates = c.templates}};
    auto created = client->KubeControllersConfiguration()->Create(kCtx, config, {});
    EXPECT_EQ(Fields(created.error), c.fields) << (created.error ? created.error->Message() : "");
    // Something is stored exactly when no error is expected, so a refused template must leave
    // nothing behind.
    EXPECT_EQ(Stored<api::KubeControllersConfiguration>("default").has_value(), c.fields.empty());
  }
}

// The controllers' defaults go into the caller's object, also when the name is then refused;
// absent sections stay absent; updates are not refused for their name; a status write is
// neither defaulted nor validated.
TEST_F(ClientOverMemory, ControllersDefaultsAndNameRule) {
  // Everything but the name is valid here. Template errors and validation come before the name
  // rule, so any other mistake would be reported in its place.
  auto other = Named<api::KubeControllersConfiguration>("other");
  other.spec.controllers.node = api::NodeControllerConfig{
      .hostEndpoint = api::AutoHostEndpointConfig{.templates = std::vector<api::Template>{HostTemplate("t1")}}};
  // A section that is present but empty, unlike an absent one, gets its default for the assigned
  // IPs.
  other.spec.controllers.loadBalancer = api::LoadBalancerControllerConfig{};
  auto refused = client_->KubeControllersConfiguration()->Create(kCtx, other, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error->Message(),
            "Cannot create a Kube Controllers Configuration resource with a name other than \"default\"");
  // The refused object still received all four defaults: the port, the grace period, the assigned
  // IPs and the template's node selector.
  EXPECT_EQ(other.spec.prometheusMetricsPort, std::optional<int64_t>(9094));
  EXPECT_EQ(other.spec.controllers.node->leakGracePeriod->duration, 15min);
  EXPECT_EQ(other.spec.controllers.loadBalancer->assignIPs, "AllServices");
  EXPECT_EQ(other.spec.controllers.node->hostEndpoint->templates->front().nodeSelector, "all()");
  // The name is refused before the write, so the backend sees no create at all.
  EXPECT_EQ(backend_->Calls({.op = Op::kCreate}), 0);

  // With the permitted name and no sections, Create succeeds and must not add sections merely to
  // hold defaults.
  auto bare = Named<api::KubeControllersConfiguration>("default");
  auto created = client_->KubeControllersConfiguration()->Create(kCtx, bare, {});
  ASSERT_TRUE(created) << *created.error;
  EXPECT_FALSE(created->spec.controllers.node) << "no node section, no grace period";
  EXPECT_FALSE(created->spec.controllers.loadBalancer);

  // Create would refuse this name, so the object is placed directly to give Update something to
  // work on.
  Put(Named<api::KubeControllersConfiguration>("other"));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto stored, client_->KubeControllersConfiguration()->Get(kCtx, "other", {}));
  // The section is now present without a grace period, which is the condition under which Update
  // fills in 15 minutes.
  stored.spec.controllers.node = api::NodeControllerConfig{};
  auto updated = client_->KubeControllersConfiguration()->Update(kCtx, stored, {});
  ASSERT_TRUE(updated) << *updated.error;
  EXPECT_EQ(updated->spec.controllers.node->leakGracePeriod->duration, 15min) << "an empty node section gets one";

  // Read again because the Update above changed the stored object, which now also has the default
  // port.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto again, client_->KubeControllersConfiguration()->Get(kCtx, "other", {}));
  again.spec.logSeverityScreen = "Loud";
  // Cleared to see whether the status write puts 9094 back; the port must come back absent.
  again.spec.prometheusMetricsPort.reset();
  auto status = client_->KubeControllersConfiguration()->UpdateStatus(kCtx, again, {});
  ASSERT_TRUE(status) << *status.error;
  EXPECT_EQ(status->spec.prometheusMetricsPort, std::nullopt);

  // A node status that passes validation, as the base for the two invalid copies below.
  auto nodeStatus = Named<api::NerovaNodeStatus>("n1");
  nodeStatus.spec.node = "n1";
  nodeStatus.spec.classes = std::vector<api::NodeStatusClassType>{"Agent"};
  nodeStatus.spec.updatePeriodSeconds = 10;
  auto statusCreated = client_->NerovaNodeStatus()->Create(kCtx, nodeStatus, {});
  ASSERT_TRUE(statusCreated) << *statusCreated.error;
  // The copy differs from the accepted object only in its class, so that is what Update must
  // refuse.
  api::NerovaNodeStatus invalid = *statusCreated.object;
  invalid.spec.classes = std::vector<api::NodeStatusClassType>{"Bogus"};
  EXPECT_FALSE(client_->NerovaNodeStatus()->Update(kCtx, invalid, {})) << "Update validates";
  // Copied afresh, as clients take the object by reference and the refused Update may have touched
  // it.
  invalid = *statusCreated.object;
  invalid.spec.classes = std::vector<api::NodeStatusClassType>{"Bogus"};
  // The same class that Update has just refused goes through here, because a status write skips
  // validation.
  auto written = client_->NerovaNodeStatus()->UpdateStatus(kCtx, invalid, {});
  EXPECT_TRUE(written) << *written.error;
}

// Only "default" may set the seven cluster-wide fields: any other configuration names each
// one it sets in table order (a present false and a present empty list count differently), on
// Update as on Create; an invalid `spec` fails validation first.
TEST_F(ClientOverMemory, BGPDefaultOnlyFields) {
  // Sets all seven restricted fields with values that are valid in themselves, so a refusal can
  // come only from the rule on the name. Later cases borrow single fields from it.
  api::BGPConfigurationSpec all;
  all.nodeToNodeMeshEnabled = true;
  all.asNumber = api::numorstring::ASNumber(64512);
  all.serviceLoadBalancerIPs = std::vector<api::ServiceLoadBalancerIPBlock>{{.cidr = "10.1.0.0/16"}};
  all.serviceExternalIPs = std::vector<api::ServiceExternalIPBlock>{{.cidr = "10.2.0.0/16"}};
  all.serviceClusterIPs = std::vector<api::ServiceClusterIPBlock>{{.cidr = "10.3.0.0/16"}};
  all.nodeMeshPassword = api::BGPPassword{
      .secretKeyRef = platform::k8s::meta::SecretKeySelector{.localObjectReference = {.name = "s"}, .key = "k"}};
  all.nodeMeshMaxRestartTime = platform::k8s::meta::Duration{120s};
  auto defaultConfig = Named<api::BGPConfiguration>("default");
  defaultConfig.spec = all;
  // Calls the check directly: under the name "default" all seven fields may be set together.
  EXPECT_TRUE(ValidateDefaultOnlyFields(defaultConfig).ok());

  // The common tail of the seven messages; the leading space separates it from the field's name.
  const std::string reason = " on a non default BGP Configuration.";
  struct Case {
    // Each case changes the spec through a function, so it can leave a field absent, set it to
    // false or set it to an empty list, which the check tells apart.
    std::string name;
    std::function<void(api::BGPConfigurationSpec&)> set;
    Strings fields;
  };
  // A mesh flag that is present and false counts as set and is refused, while a present but empty
  // list counts as not set and is accepted. The messages name the fields in their own spelling, so
  // some begin in lower case.
  const Case cases[] = {
      {"all seven", [&](auto& s) { s = all; },
       {"BGPConfiguration.Spec.NodeToNodeMeshEnabled||Cannot set nodeToNodeMeshEnabled" + reason,
        "BGPConfiguration.Spec.ASNumber||Cannot set ASNumber" + reason,
        "BGPConfiguration.Spec.ServiceLoadBalancerIPs||Cannot set ServiceLoadBalancerIPs" + reason,
        "BGPConfiguration.Spec.ServiceExternalIPs||Cannot set ServiceExternalIPs" + reason,
        "BGPConfiguration.Spec.ServiceClusterIPs||Cannot set ServiceClusterIPs" + reason,
        "BGPConfiguration.Spec.NodeMeshPassword||Cannot set nodeMeshPassword" + reason,
        "BGPConfiguration.Spec.NodeMeshMaxRestartTime||Cannot set nodeMeshMaxRestartTime" + reason}},
      {"password and AS number",
       [&](auto& s) {
         // The password is set before the AS number, yet the AS number is expected first: the
         // order of the errors comes from the check's table and not from the caller.
         s.nodeMeshPassword = all.nodeMeshPassword;
         s.asNumber = all.asNumber;
       },
       {"BGPConfiguration.Spec.ASNumber||Cannot set ASNumber" + reason,
        "BGPConfiguration.Spec.NodeMeshPassword||Cannot set nodeMeshPassword" + reason}},
      {"an empty list", [](auto& s) { s.serviceClusterIPs = std::vector<api::ServiceClusterIPBlock>{}; }, {}},
      {"mesh present and false", [](auto& s) { s.nodeToNodeMeshEnabled = false; },
       {"BGPConfiguration.Spec.NodeToNodeMeshEnabled||Cannot set nodeToNodeMeshEnabled" + reason}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Named<api::BGPConfiguration>("node.n1");
    c.set(config.spec);
    auto created = client_->BGPConfigurations()->Create(kCtx, config, {});
    EXPECT_EQ(Fields(created.error), c.fields);
    // Of these cases only the empty list expects no errors, so it is the only one that leaves an
    // object behind.
    EXPECT_EQ(Stored<api::BGPConfiguration>("node.n1").has_value(), c.fields.empty());
    // Clears the name for the next case. Without this, the object written by the empty-list case
    // would make the following case find something stored although its own Create was refused.
    backend_->Erase(model::ResourceKey{.name = "node.n1", .kind = "BGPConfiguration"});
  }

  // Starts from a configuration with none of the seven fields, so the refusal below comes from the
  // AS number added on Update.
  Put(Named<api::BGPConfiguration>("node.n2"));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto stored, client_->BGPConfigurations()->Get(kCtx, "node.n2", {}));
  stored.spec.asNumber = all.asNumber;
  auto updated = client_->BGPConfigurations()->Update(kCtx, stored, {});
  EXPECT_EQ(Fields(updated.error), Strings{"BGPConfiguration.Spec.ASNumber||Cannot set ASNumber" + reason});

  // Breaks both rules at once: an AS number under a name other than "default", and a service block
  // that is not a CIDR. Only the second may be reported, as validation ends the call before the
  // name rule is applied.
  auto invalid = Named<api::BGPConfiguration>("node.n3");
  invalid.spec.asNumber = all.asNumber;
  invalid.spec.serviceClusterIPs = std::vector<api::ServiceClusterIPBlock>{{.cidr = "not-a-cidr"}};
  auto refused = client_->BGPConfigurations()->Create(kCtx, invalid, {});
  ASSERT_FALSE(refused);
  for (const std::string& field : Fields(refused.error)) {
    EXPECT_EQ(field.find("on a non default"), std::string::npos) << "validation comes first: " << field;
  }
}

// A peer's filters must all exist: a peer without any is written without listing them; the
// missing names are reported in the peer's order, twice when named twice, before the `spec` is
// validated. The filters are listed once with no lock held, so a filter deleted between the
// check and the write is not noticed.
TEST_F(ClientOverMemory, BGPPeerFilterCheck) {
  // Has no filters, so the check has nothing to look up. The list count is read right after this
  // write, before other cases add listings of their own.
  auto plain = Named<api::BGPPeer>("p0");
  auto created = client_->BGPPeers()->Create(kCtx, plain, {});
  ASSERT_TRUE(created) << *created.error;
  EXPECT_EQ(backend_->Calls({.op = Op::kList}), 0);

  // The only filter that exists during the cases, so every other name in the table is missing.
  Put(Named<api::BGPFilter>("a"));
  struct Case {
    std::string name;
    Strings filters;
    std::string peerIP;
    Strings fields;
  };
  // In "b twice" the existing a is dropped and both mentions of b stay, giving [b b]. The last row
  // also has a bad peer IP, but only the missing filter is reported, since that check comes before
  // validation.
  const Case cases[] = {
      {"a exists", {"a"}, "", {}},
      {"b missing", {"a", "b"}, "", {"BGPPeer.Spec.Filters|[b]|BGPFilter(s) not found"}},
      {"b twice", {"b", "a", "b"}, "", {"BGPPeer.Spec.Filters|[b b]|BGPFilter(s) not found"}},
      {"missing before invalid", {"c"}, "not-an-ip", {"BGPPeer.Spec.Filters|[c]|BGPFilter(s) not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named by index, so the peers of different cases stay apart in the shared backend.
    auto peer = Named<api::BGPPeer>("p-" + std::to_string(&c - cases));
    peer.spec.filters = c.filters;
    peer.spec.peerIP = c.peerIP;
    auto written = client_->BGPPeers()->Create(kCtx, peer, {});
    EXPECT_EQ(Fields(written.error), c.fields);
  }

  // Runs just before the peer is written, when the filter check has already passed, and deletes
  // the filter it relied on. It is set up after the loop so that the cases above still find a.
  backend_->Before({.op = Op::kCreate}, [&] { backend_->Erase(model::ResourceKey{.name = "a", .kind = "BGPFilter"}); });
  auto raced = Named<api::BGPPeer>("raced");
  raced.spec.filters = Strings{"a"};
  auto stored = client_->BGPPeers()->Create(kCtx, raced, {});
  // The write succeeds because the filters are not looked up a second time. The peer ends up
  // stored with a reference to a filter that is gone, which callers have to expect.
  EXPECT_TRUE(stored) << *stored.error;
  EXPECT_TRUE(Stored<api::BGPPeer>("raced"));
  EXPECT_FALSE(Stored<api::BGPFilter>("a"));
}

}  // namespace
}  // namespace nerova::clientv3

// The clients of the agent configuration, the Kubernetes controllers' configuration and the
// node status.
//
// The two configuration clients write their defaults into the caller's object itself, where
// they stay also when a later step fails; so one object must not be handed to Create or
// Update from two tasks at once. The controllers' configuration also checks its host-endpoint
// templates and, on create, that it is the one named "default". Status writes go straight to
// the common path, without defaults or validation.

#include "api/kube_controllers_configuration.h"
#include "api/node_status.h"
#include "api/tovak_configuration.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/errors/errors.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nerova::clientv3 {

namespace {

using namespace std::chrono_literals;

// Filled in only where the port is absent, so a port that is present stays as given, even a zero.
constexpr int64_t kDefaultPrometheusMetricsPort = 9094;
constexpr std::chrono::nanoseconds kDefaultLeakGracePeriod = 15min;
// The longest name that still passes: the check refuses sizes above this number, so 253 is
// accepted and 254 is not.
constexpr size_t kMaxTemplateNameLength = 253;
constexpr std::string_view kSelectAll = "all()";
constexpr std::string_view kTemplatesField = "KubeControllersConfiguration.Node.HostEndpoint.Templates";

class TovakConfigurations final : public GenericClient<api::TovakConfiguration, TovakConfigurationInterface> {
 public:
  using GenericClient::GenericClient;

  // The defaults go in before the generic Create, so they are part of what it validates and
  // writes.
  ObjectResult<api::TovakConfiguration> Create(const Context& ctx, api::TovakConfiguration& object,
                                               const options::SetOptions& opts) override {
    SetDefaults(object.spec);
    return GenericClient::Create(ctx, object, opts);
  }

  // Update fills in the same defaults, so a field the caller has cleared comes back with its
  // default instead of staying absent.
  ObjectResult<api::TovakConfiguration> Update(const Context& ctx, api::TovakConfiguration& object,
                                               const options::SetOptions& opts) override {
    SetDefaults(object.spec);
    return GenericClient::Update(ctx, object, opts);
  }

 private:
  static void SetDefaults(api::TovakConfigurationSpec& spec) {
    // Only an absent field is filled; a value the caller gave is left alone here.
    if (!spec.floatingIPs) {
      spec.floatingIPs = api::FloatingIPType(api::FloatingIPType::kDisabled);
    }
    if (!spec.bpfConnectTimeLoadBalancing) {
      spec.bpfConnectTimeLoadBalancing = api::BPFConnectTimeLBType(api::BPFConnectTimeLBType::kTCP);
    }
    if (!spec.bpfHostNetworkedNATWithoutCTLB) {
      spec.bpfHostNetworkedNATWithoutCTLB = api::BPFHostNetworkedNATType(api::BPFHostNetworkedNATType::kEnabled);
    }
    // The older switch, when given, decides both newer fields.
    if (spec.bpfConnectTimeLoadBalancingEnabled) {
      // The test above is for presence, not value, so false enters this branch too and the NAT
      // field becomes Disabled either way. The block must stay after the defaults, since it
      // overwrites them and given values alike: false with a given "TCP" ends as Disabled and
      // Disabled. The switch itself stays set, so each later write applies it again.
      spec.bpfHostNetworkedNATWithoutCTLB = api::BPFHostNetworkedNATType(api::BPFHostNetworkedNATType::kDisabled);
      spec.bpfConnectTimeLoadBalancing = api::BPFConnectTimeLBType(*spec.bpfConnectTimeLoadBalancingEnabled
                                                                        ? api::BPFConnectTimeLBType::kEnabled
                                                                        : api::BPFConnectTimeLBType::kDisabled);
    }
  }
};

class KubeControllersConfigurations final
    : public GenericClient<api::KubeControllersConfiguration, KubeControllersConfigurationInterface> {
 public:
  using GenericClient::GenericClient;

  // The order decides which error the caller sees: template errors first, then validation, then
  // the name. Nothing is written until all three have passed.
  ObjectResult<api::KubeControllersConfiguration> Create(const Context& ctx, api::KubeControllersConfiguration& object,
                                                         const options::SetOptions& opts) override {
    if (auto err = ValidateAndFillDefaults(object.spec)) {
      return {std::nullopt, std::move(*err)};
    }
    // Validation is called here because this method writes through Common() directly and not
    // through GenericClient::Create.
    if (auto valid = validator::v3::Validate(object); !valid) {
      return {std::nullopt, valid.error()};
    }
    if (object.metadata.name != "default") {
      return {std::nullopt,
              Error::New("Cannot create a Kube Controllers Configuration resource with a name other than \"default\"")};
    }
    return Common().Create(ctx, opts, Kind::kKind, object);
  }

  // There is no name check here, so a configuration that already exists under another name can
  // still be updated.
  ObjectResult<api::KubeControllersConfiguration> Update(const Context& ctx, api::KubeControllersConfiguration& object,
                                                         const options::SetOptions& opts) override {
    if (auto err = ValidateAndFillDefaults(object.spec)) {
      return {std::nullopt, std::move(*err)};
    }
    return GenericClient::Update(ctx, object, opts);
  }

 private:
  // Wraps a single field and reason as a validation error; the offending value is not filled in.
  static Error TemplateError(std::string field, std::string reason) {
    return Error::Make<errors::ErrorValidation>(
        std::vector<errors::ErroredField>{{.name = std::move(field), .reason = std::move(reason)}});
  }

  // The defaults, then the templates one by one; the first failing template ends the check,
  // and those before it keep the node selectors filled in.
  static std::optional<Error> ValidateAndFillDefaults(api::KubeControllersConfigurationSpec& spec) {
    if (!spec.prometheusMetricsPort) {
      spec.prometheusMetricsPort = kDefaultPrometheusMetricsPort;
    }
    // The grace period belongs to the node section, so an absent section stays absent and is not
    // created just to hold a default.
    if (spec.controllers.node && !spec.controllers.node->leakGracePeriod) {
      spec.controllers.node->leakGracePeriod = platform::k8s::meta::Duration{kDefaultLeakGracePeriod};
    }
    // This field is a plain string, so empty counts as not given.
    if (spec.controllers.loadBalancer && spec.controllers.loadBalancer->assignIPs.empty()) {
      spec.controllers.loadBalancer->assignIPs = std::string(api::kAssignIPsAllServices);
    }
    // Each level may be absent, and having no templates is no error. A present but empty list also
    // succeeds, as the loop below then has nothing to check.
    if (!spec.controllers.node || !spec.controllers.node->hostEndpoint ||
        !spec.controllers.node->hostEndpoint->templates) {
      return std::nullopt;
    }
    // Lives for one call, so names must be unique within one configuration's list only.
    std::set<std::string, std::less<>> seen;
    // Taken by non-const reference because the node selector is written back into the caller's
    // template.
    for (api::Template& entry : *spec.controllers.node->hostEndpoint->templates) {
      if (entry.generateName.empty()) {
        return TemplateError(std::string(kTemplatesField), "Template name must be specified");
      }
      if (entry.generateName.size() > kMaxTemplateNameLength) {
        return TemplateError(std::string(kTemplatesField), "Template name must be shorter than 253 characters");
      }
      // From here on errors name the template, as in
      // "KubeControllersConfiguration.Node.HostEndpoint.Templates.t1"; the two checks above report
      // the bare list, as the name there is empty or too long.
      const std::string field = std::string(kTemplatesField) + "." + entry.generateName;
      // With t1, t2, t1 the third insert reports the name as already present, and the error
      // carries t1.
      if (!seen.insert(entry.generateName).second) {
        return TemplateError(field, "Template name must be unique");
      }
      // A list that is present but empty counts as no CIDRs, so such a template still needs a
      // pattern.
      const bool cidrs = entry.interfaceCIDRs && !entry.interfaceCIDRs->empty();
      if (!cidrs && entry.interfacePattern.empty()) {
        return TemplateError(field, "InterfaceCIDRs or InterfacePattern must be specified");
      }
      // Reached only once the template has passed its checks, so a failing one keeps its empty
      // selector.
      if (entry.nodeSelector.empty()) {
        entry.nodeSelector = std::string(kSelectAll);
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<TovakConfigurationInterface> internal::NewTovakConfigurationInterface(ClientRecordPtr client) {
  return std::make_unique<TovakConfigurations>(std::move(client));
}

std::unique_ptr<KubeControllersConfigurationInterface> internal::NewKubeControllersConfigurationInterface(
    ClientRecordPtr client) {
  return std::make_unique<KubeControllersConfigurations>(std::move(client));
}

// The node status has no class of its own above, since it adds no defaults or checks to the
// generic client.
NEROVA_CLIENTV3_GENERIC_FACTORY(api::NerovaNodeStatus, NerovaNodeStatusInterface)

}  // namespace nerova::clientv3

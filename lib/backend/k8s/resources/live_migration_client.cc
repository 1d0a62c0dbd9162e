// The live-migration client: active KubeVirt migrations as read-only LiveMigration pairs.

#include "api/constants/constants.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/backend/k8s/resources/errors.h"
#include "lib/backend/k8s/resources/live_migration.h"
#include "lib/backend/k8s/resources/native_clients.h"
#include "lib/backend/k8s/resources/native_clients_internal.h"
#include "lib/backend/k8s/resources/watcher_converter.h"
#include "lib/errors/errors.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/kubevirt/kubevirt.h"
#include "platform/k8s/validation/validation.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace internalapi = apis::internalapi;
namespace kubevirt = platform::k8s::kubevirt;
namespace log = platform::log;

constexpr std::string_view kReadOnly = "LiveMigration is read-only in the Kubernetes backend";

// Builds the refusal the four write methods share. Callers pass the key as identifier, so the
// message names both the operation and the object, as in "operation Create is not supported on
// LiveMigration(vms/m)".
Error ReadOnly(std::string_view operation, const errors::AnyValue& identifier) {
  return Error::Make<errors::ErrorOperationNotSupported>(std::string(operation), identifier, std::string(kReadOnly));
}

// Adapts the typed KubeVirt client to the VMIMClient interface by forwarding each call unchanged.
// It holds the typed client by value, so the shared pointer handed out by a provider keeps
// everything the calls need.
class TypedVMIMClient final : public VMIMClient {
 public:
  explicit TypedVMIMClient(client::VirtualMachineInstanceMigrationClient migrations)
      : migrations_(std::move(migrations)) {}

  Result<kubevirt::VirtualMachineInstanceMigration> Get(const Context& ctx, std::string_view name,
                                                        const platform::k8s::meta::GetOptions& options) const override {
    return migrations_.Get(ctx, name, options);
  }
  Result<kubevirt::VirtualMachineInstanceMigrationList> List(const Context& ctx,
                                                             const client::ListOptions& options) const override {
    return migrations_.List(ctx, options);
  }
  Result<client::WatchPtr> Watch(const Context& ctx, const client::ListOptions& options) const override {
    return migrations_.Watch(ctx, options);
  }

 private:
  client::VirtualMachineInstanceMigrationClient migrations_;
};

// Reads go through the provider's client for the requested namespace, then through
// IsActiveMigration and ConvertVMIMToLiveMigration. Get and List hide inactive migrations, while
// Watch passes them on without a value so that a consumer learns when one stops being active.
// Writes return before the provider is asked.
class LiveMigrationClient final : public K8sResourceClient {
 public:
  explicit LiveMigrationClient(VMIMClientProvider provider) : vmimClient_(std::move(provider)) {}

  Result<model::KVPair> Create(const Context&, model::KVPair& kv) override { return ReadOnly("Create", kv.key); }
  Result<model::KVPair> Update(const Context&, model::KVPair& kv) override { return ReadOnly("Update", kv.key); }
  Result<model::KVPair> Delete(const Context&, const model::Key& key, std::string_view,
                               const std::optional<std::string>&) override {
    return ReadOnly("Delete", key);
  }
  Result<model::KVPair> DeleteKVP(const Context&, model::KVPair& kv) override { return ReadOnly("DeleteKVP", kv.key); }
  Result<void> EnsureInitialized() override { return Ok(); }

  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    NEROVA_TRY(const model::ResourceKey* resourceKey, internal::ResourceKeyOf(key));
    // The provider's shared pointer is a temporary that lives to the end of this statement, which
    // keeps the client alive for the whole call.
    auto vmim =
        vmimClient_(resourceKey->namespaceName)->Get(ctx, resourceKey->name, {.resourceVersion = std::string(revision)});
    if (!vmim) {
      return K8sErrorToNerova(std::move(vmim).error(), key);
    }
    // The object was found on the API server, yet an inactive one, say in phase Succeeded, is
    // reported as missing, so Get agrees with List. No underlying error exists here, hence the
    // nullopt cause.
    if (!IsActiveMigration(*vmim)) {
      return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, key);
    }
    return ConvertVMIMToLiveMigration(*vmim);
  }

  // One request, no paging; the options' name is not used.
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    log::WithField("Resource", "LiveMigration").Debug("Received List request");
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    client::ListOptions k8sOptions{.resourceVersion = std::string(revision)};
    // Kubernetes rejects a resourceVersionMatch sent without a resourceVersion, so the match is
    // set only with a revision. Revision "3" then asks for data at least as new as 3.
    if (!revision.empty()) {
      k8sOptions.resourceVersionMatch = "NotOlderThan";
    }
    auto listed = vmimClient_(options->namespaceName)->List(ctx, k8sOptions);
    if (!listed) {
      return K8sErrorToNerova(std::move(listed).error(), list);
    }
    // The revision is the list's own and not taken from its items, so it is filled even when no
    // migration in the list is active.
    model::KVPairList result{.revision = listed->metadata.resourceVersion};
    // Absent items count as an empty list and still give a successful result.
    if (listed->items) {
      for (const kubevirt::VirtualMachineInstanceMigration& vmim : *listed->items) {
        if (IsActiveMigration(vmim)) {
          result.kvPairs.push_back(std::make_shared<model::KVPair>(ConvertVMIMToLiveMigration(vmim)));
        }
      }
    }
    return result;
  }

  // Every migration gives an event, the inactive ones a pair without a value.
  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& watchOptions) override {
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    auto k8sWatch = vmimClient_(options->namespaceName)
                        ->Watch(ctx, internal::K8sWatchOptions(watchOptions.revision, watchOptions.allowWatchBookmarks));
    if (!k8sWatch) {
      return K8sErrorToNerova(std::move(k8sWatch).error(), list);
    }
    // Gives exactly one pair per object, never an empty vector. When a migration goes from Running
    // to Succeeded, the modified event carries a pair without a value; dropping that pair would
    // leave a consumer holding the old LiveMigration.
    ConvertK8sResourceToKVPairs<kubevirt::VirtualMachineInstanceMigration> convert =
        [](kubevirt::VirtualMachineInstanceMigration&& vmim) -> Result<std::vector<model::KVPair>> {
      std::vector<model::KVPair> pairs;
      pairs.push_back(ConvertVMIMToLiveMigration(vmim));
      return pairs;
    };
    // The converter takes over the open Kubernetes watch, so k8sWatch must not be used after this
    // call.
    return NewK8sWatcherConverterOneToMany<kubevirt::VirtualMachineInstanceMigration>(
        ctx, "VirtualMachineInstanceMigration", std::move(convert), std::move(*k8sWatch));
  }

 private:
  // Asked anew for each Get, List and Watch, with the namespace of that request; no client is kept
  // between calls.
  VMIMClientProvider vmimClient_;
};

}  // namespace

// The single test of activity that Get, List and the conversion share, so a change here moves all
// of them together. Phases are compared exactly, so "running" does not match Running. Failed
// counts as active, whereas Succeeded, Pending and an empty phase do not.
bool IsActiveMigration(const kubevirt::VirtualMachineInstanceMigration& vmim) {
  static constexpr std::array<std::string_view, 6> kActive = {
      kubevirt::kMigrationScheduling,  kubevirt::kMigrationScheduled, kubevirt::kMigrationPreparingTarget,
      kubevirt::kMigrationTargetReady, kubevirt::kMigrationRunning,   kubevirt::kMigrationFailed};
  bool activePhase = false;
  for (std::string_view phase : kActive) {
    activePhase = activePhase || vmim.status.phase == phase;
  }
  // The VMI name and the UID are spliced into the target selector between single quotes: a name
  // that is no DNS-1123 subdomain (one holding a quote among them) could end the literal early.
  return activePhase && !vmim.spec.vmiName.empty() && !vmim.metadata.uid.empty() &&
         platform::k8s::validation::IsDNS1123Subdomain(vmim.spec.vmiName).empty() &&
         vmim.metadata.uid.find('\'') == std::string::npos;
}

// Fills key and revision for any migration, then adds the value only after checking activity
// itself. Callers such as the watch can therefore pass every object without filtering first.
model::KVPair ConvertVMIMToLiveMigration(const kubevirt::VirtualMachineInstanceMigration& vmim) {
  model::KVPair pair{.key = model::ResourceKey{.name = vmim.metadata.name,
                                               .namespaceName = vmim.metadata.namespaceName,
                                               .kind = std::string(internalapi::kKindLiveMigration)},
                     .revision = vmim.metadata.resourceVersion};
  // Must stay ahead of the selector below: past this point the VMI name and UID are known to be
  // non-empty and free of single quotes.
  if (!IsActiveMigration(vmim)) {
    return pair;
  }
  internalapi::LiveMigration migration;
  // The kind and API version are those of the LiveMigration record; only the metadata that follows
  // comes from the KubeVirt object.
  migration.typeMeta = {.kind = std::string(internalapi::kKindLiveMigration),
                        .apiVersion = std::string(::nerova::api::constants::kGroupVersion)};
  migration.metadata.name = vmim.metadata.name;
  migration.metadata.namespaceName = vmim.metadata.namespaceName;
  migration.metadata.resourceVersion = vmim.metadata.resourceVersion;
  migration.metadata.creationTimestamp = vmim.metadata.creationTimestamp;
  migration.metadata.uid = vmim.metadata.uid;
  migration.metadata.labels = vmim.metadata.labels;
  migration.metadata.annotations = vmim.metadata.annotations;
  const std::string& vmi = vmim.spec.vmiName;
  // The parentheses make the UID test apply to both name labels. A pod labelled for vm1 but
  // carrying job UID u2 therefore does not match the migration with UID u1.
  migration.spec.target = internalapi::LiveMigrationTarget{
      .selector = fmt::format("({} == '{}' || {} == '{}') && {} == '{}'", kubevirt::kLabelVMIID, vmi,
                              kubevirt::kLabelVMName, vmi, kubevirt::kLabelMigrationJobUID, vmim.metadata.uid)};
  // Without a reported source pod the source stays unset instead of holding a workload ID that
  // ends in a slash. Namespace vms and pod virt-launcher-vm1-abc give "vms/virt-launcher-vm1-abc".
  if (vmim.status.migrationState && !vmim.status.migrationState->sourcePod.empty()) {
    migration.spec.source = internalapi::LiveMigrationSource{
        .workload = internalapi::WorkloadIdentifier{
            .orchestratorID = "k8s",
            .workloadID = vmim.metadata.namespaceName + "/" + vmim.status.migrationState->sourcePod}};
  }
  pair.value = model::Value::Make(std::move(migration));
  return pair;
}

// The inner function captures the shared pointer, so the clientset lives as long as the provider
// or a copy of it. The overload taking a function does the wrapping.
VMIMClientProvider VMIMClientsOf(ClientsetPtr clientset) {
  return VMIMClientsOf([clientset = std::move(clientset)](std::string_view namespaceName) {
    return clientset->VirtualMachineInstanceMigrations(namespaceName);
  });
}

// Each call of the returned provider makes a new TypedVMIMClient for the namespace given, passed
// on as it is; nothing is cached.
VMIMClientProvider VMIMClientsOf(
    std::function<client::VirtualMachineInstanceMigrationClient(std::string_view namespaceName)> migrations) {
  return [migrations = std::move(migrations)](std::string_view namespaceName) -> VMIMClientPtr {
    return std::make_shared<TypedVMIMClient>(migrations(namespaceName));
  };
}

K8sResourceClientPtr NewLiveMigrationClient(VMIMClientProvider provider) {
  return std::make_unique<LiveMigrationClient>(std::move(provider));
}

}  // namespace nerova::backend::k8s::resources

// The profile client: profiles presented from namespaces and service accounts, plus the
// built-in default-allow profile.

#include "api/constants/constants.h"
#include "api/profile.h"
#include "lib/backend/api/client.h"
#include "lib/backend/k8s/resources/errors.h"
#include "lib/backend/k8s/resources/native_clients.h"
#include "lib/backend/k8s/resources/native_clients_internal.h"
#include "lib/backend/k8s/resources/paged_list.h"
#include "lib/backend/k8s/resources/profile_watcher.h"
#include "lib/backend/k8s/resources/watcher_converter.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/service_account.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace core = platform::k8s::core;
namespace log = platform::log;
namespace v3 = ::nerova::api;
using conversion::kNamespaceProfileNamePrefix;
using conversion::kServiceAccountProfileNamePrefix;
using internal::Refused;

// Built in memory on each call, so Get and List answer for this name without asking the cluster.
// The revision is the constant "1", not a joined pair of cluster revisions.
model::KVPair DefaultAllowPair() {
  v3::Profile profile;
  profile.typeMeta = {.kind = std::string(model::kKindProfile), .apiVersion = std::string(v3::constants::kGroupVersion)};
  profile.metadata.name = std::string(api::kDefaultAllowProfileName);
  // The rule sets an action and no match condition, and the same rule is used in both directions.
  const v3::Rule allow{.action = std::string(v3::kActionAllow)};
  profile.spec.ingress = std::vector<v3::Rule>{allow};
  profile.spec.egress = std::vector<v3::Rule>{allow};
  return {.key = model::ResourceKey{.name = std::string(api::kDefaultAllowProfileName), .kind = std::string(model::kKindProfile)},
          .value = model::Value::Make(std::move(profile)),
          .revision = "1"};
}

// options selecting the one object named, when a name is given; an empty name (of "kns.")
// selects nothing rather than everything.
client::ListOptions Selecting(client::ListOptions options, const std::optional<std::string>& name) {
  if (name) {
    // This assigns the field selector, so one already present in the options would be replaced.
    options.fieldSelector = client::FieldSelectorTerm("metadata.name", *name);
  }
  return options;
}

// What a named profile stands for: a namespace, or an account of a namespace.
struct ProfileName {
  // The namespace itself when serviceAccount is unset, otherwise the namespace the account lives
  // in. "kns.web" gives "web" here and no account.
  std::string namespaceName{};
  std::optional<std::string> serviceAccount{};
};

// Presents two kinds of cluster object as one read-only resource. Namespaces and service accounts
// are read separately and each has its own revision, so a profile revision is a joined text: Get,
// List and Watch split it before asking the cluster, and List joins the two revisions it got back.
// The default-allow profile is answered before any splitting.
class ProfileClient final : public K8sResourceClient {
 public:
  ProfileClient(ClientsetPtr clientset, conversion::ConverterPtr converter)
      : clientset_(std::move(clientset)), converter_(std::move(converter)) {}

  Result<model::KVPair> Create(const Context&, model::KVPair& kv) override {
    // A profile here is a view of a namespace or service account, so there is nothing of its own
    // to write; the three writing calls are refused without a request.
    return Refused(log::Level::kWarning, "Operation Create is not supported on Profile type", "Create", kv.key);
  }
  Result<model::KVPair> Update(const Context&, model::KVPair& kv) override {
    return Refused(log::Level::kWarning, "Operation Update is not supported on Profile type", "Update", kv.key);
  }
  Result<model::KVPair> Delete(const Context&, const model::Key& key, std::string_view,
                               const std::optional<std::string>&) override {
    return Refused(log::Level::kWarning, "Operation Delete is not supported on Profile type", "Delete", key);
  }
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override {
    return Delete(ctx, kv.key, kv.revision, kv.uid);
  }
  Result<void> EnsureInitialized() override { return Ok(); }

  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override {
    log::Debug("Received Get request on Profile type");
    NEROVA_TRY(const model::ResourceKey* resourceKey, internal::ResourceKeyOf(key));
    const std::string& name = resourceKey->name;
    if (name.empty()) {
      return Error::New(fmt::format("Profile key missing name: {}", key.String()));
    }
    // Checked before the revision is split, so this profile is returned whatever revision the
    // caller passes.
    if (name == api::kDefaultAllowProfileName) {
      return DefaultAllowPair();
    }
    NEROVA_TRY(const conversion::ProfileRevisions revisions, converter_->SplitProfileRevision(revision));
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
      return Error::New(fmt::format("Invalid name {}", name));
    }
    // The prefix keeps its dot: for "kns.web" the dot is at 3 and the prefix is the four
    // characters "kns.". Only the first dot counts, so later ones stay part of the name.
    const std::string_view prefix = std::string_view(name).substr(0, dot + 1);
    if (prefix == kNamespaceProfileNamePrefix) {
      NEROVA_TRY(const std::string ns, converter_->ProfileNameToNamespace(name));
      // Only the namespace half of the split revision applies to this request. An error is mapped
      // with the profile's key, so the caller sees the name it asked for and not the namespace.
      auto got = clientset_->Namespaces().Get(ctx, ns, {.resourceVersion = revisions.namespaceRevision});
      if (!got) {
        return K8sErrorToNerova(std::move(got).error(), key);
      }
      return converter_->NamespaceToProfile(*got);
    }
    if (prefix == kServiceAccountProfileNamePrefix) {
      NEROVA_TRY(const conversion::ServiceAccountName sa, converter_->ProfileNameToServiceAccount(name));
      // The account is looked up inside its own namespace, with the other half of the revision.
      auto got = clientset_->ServiceAccounts(sa.namespaceName)
                     .Get(ctx, sa.name, {.resourceVersion = revisions.serviceAccountRevision});
      if (!got) {
        return K8sErrorToNerova(std::move(got).error(), key);
      }
      return converter_->ServiceAccountToProfile(*got);
    }
    return Error::New(fmt::format("Revision {} invalid", revision));
  }

  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    const log::Entry logCxt = log::WithField("Resource", "Profile");
    logCxt.Debug("Received List request");
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    // Returns before any request, and with the constant revision instead of a joined one.
    if (options->name == api::kDefaultAllowProfileName) {
      model::KVPairList result{.revision = "1"};
      result.kvPairs.push_back(std::make_shared<model::KVPair>(DefaultAllowPair()));
      return result;
    }
    std::optional<ProfileName> named;
    if (!options->name.empty()) {
      // A name that is neither kind of profile ends the listing here with an error, before the
      // cluster is asked.
      NEROVA_TRY(named, ParseProfileName(options->name));
    }
    NEROVA_TRY(const conversion::ProfileRevisions revisions, converter_->SplitProfileRevision(revision));

    model::KVPairList namespaces{};
    // Without a name both sides are listed. A namespace profile needs only this block and an
    // account profile only the next one; the side left out keeps an empty list and an empty
    // revision.
    if (!named || !named->serviceAccount) {
      const client::NamespaceClient client = clientset_->Namespaces();
      // The name selector is added to the options of each page, because PagedList makes those
      // options itself from the list and revision. The lambda captures by reference, which holds
      // as it is used only during the PagedList call below.
      const PageFunc<core::NamespaceList> page = [&](const Context& pageCtx, const client::ListOptions& pageOptions) {
        return client.List(pageCtx, Selecting(pageOptions, named ? std::optional(named->namespaceName) : std::nullopt));
      };
      NEROVA_TRY(namespaces, PagedList<core::NamespaceList>(ctx, log::WithField("Resource", "namespaces"),
                                                            revisions.namespaceRevision, list, NamespacePairs(), page));
    }
    model::KVPairList accounts{};
    if (!named || named->serviceAccount) {
      // An empty namespace means the accounts of all namespaces. With a named account the request
      // is limited to its namespace and the selector picks the one account.
      const client::ServiceAccountClient client = clientset_->ServiceAccounts(named ? named->namespaceName : "");
      const std::optional<std::string> accountName = named ? named->serviceAccount : std::nullopt;
      const PageFunc<core::ServiceAccountList> page = [&](const Context& pageCtx,
                                                          const client::ListOptions& pageOptions) {
        return client.List(pageCtx, Selecting(pageOptions, accountName));
      };
      NEROVA_TRY(accounts,
                 PagedList<core::ServiceAccountList>(ctx, log::WithField("Resource", "serviceaccounts"),
                                                     revisions.serviceAccountRevision, list, AccountPairs(), page));
    }

    // For a single named profile one of the two revisions is empty, as that side was never listed.
    model::KVPairList result{.revision = converter_->JoinProfileRevisions(namespaces.revision, accounts.revision)};
    // The extra place is for the default-allow profile.
    result.kvPairs.reserve(namespaces.kvPairs.size() + accounts.kvPairs.size() + 1);
    // The built-in profile belongs to the full listing only; a request for one named profile must
    // not return it as well.
    if (!named) {
      result.kvPairs.push_back(std::make_shared<model::KVPair>(DefaultAllowPair()));
    }
    // Namespace profiles come before account profiles. The pairs are moved out, so the two source
    // lists are spent after this.
    for (auto* side : {&namespaces, &accounts}) {
      for (auto& pair : side->kvPairs) {
        result.kvPairs.push_back(std::move(pair));
      }
    }
    return result;
  }

  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& watchOptions) override {
    NEROVA_TRY(const model::ResourceListOptions* options, internal::ResourceListOptionsOf(list));
    // The starting values describe a watch on everything: both sides, accounts of all namespaces
    // and no name selector. A name narrows them below.
    bool watchNamespaces = true;
    bool watchAccounts = true;
    std::string accountsNamespace;
    std::optional<std::string> selectedName;
    const std::string& name = options->name;
    if (!name.empty()) {
      log::WithField("name", name).Debug("Watching a single profile");
      if (name == api::kDefaultAllowProfileName) {
        log::WithField("rv", watchOptions.revision).Debug("Creating a fake watch on default-allow profile");
        // Both sources are fakes, so no watch is opened on the cluster, and the revision is not
        // split either.
        return NewProfileWatcher(ctx, converter_, api::NewFake(), api::NewFake());
      }
      if (name.starts_with(kNamespaceProfileNamePrefix)) {
        NEROVA_TRY(const std::string ns, converter_->ProfileNameToNamespace(name));
        // One variable can serve both kinds because a name always turns the other side off, so a
        // namespace name is not applied to accounts or the reverse.
        selectedName = ns;
        watchAccounts = false;
      } else if (name.starts_with(kServiceAccountProfileNamePrefix)) {
        NEROVA_TRY(const conversion::ServiceAccountName sa, converter_->ProfileNameToServiceAccount(name));
        selectedName = sa.name;
        accountsNamespace = sa.namespaceName;
        watchNamespaces = false;
      } else {
        // A name with any other prefix is refused, since leaving both sides on would watch every
        // profile instead of the one asked for.
        return Error::New(fmt::format("Unsupported prefix for resource name: {}", name));
      }
    }
    NEROVA_TRY(const conversion::ProfileRevisions revisions, converter_->SplitProfileRevision(watchOptions.revision));

    client::WatchPtr nsK8sWatch;
    if (watchNamespaces) {
      log::Debugf("Watching namespace at revision %q", revisions.namespaceRevision);
      auto started = clientset_->Namespaces().Watch(
          ctx, Selecting(internal::K8sWatchOptions(revisions.namespaceRevision, watchOptions.allowWatchBookmarks),
                         selectedName));
      if (!started) {
        return K8sErrorToNerova(std::move(started).error(), list);
      }
      nsK8sWatch = std::move(*started);
    } else {
      // An idle watch fills the place of the side not asked for, because the converters and
      // NewProfileWatcher below take one watch for each side.
      nsK8sWatch = client::IdleWatch();
    }
    client::WatchPtr saK8sWatch;
    if (watchAccounts) {
      log::Debugf("Watching serviceAccount at revision %q", revisions.serviceAccountRevision);
      auto started = clientset_->ServiceAccounts(accountsNamespace)
                         .Watch(ctx, Selecting(internal::K8sWatchOptions(revisions.serviceAccountRevision,
                                                                         watchOptions.allowWatchBookmarks),
                                               selectedName));
      if (!started) {
        // The namespace watch is already held at this point. It is stopped before the error is
        // returned, as the caller gets no handle through which to stop it.
        nsK8sWatch->Stop();
        return K8sErrorToNerova(std::move(started).error(), list);
      }
      saK8sWatch = std::move(*started);
    } else {
      saK8sWatch = client::IdleWatch();
    }
    // Each raw watch is handed over to its converter, which turns its objects into profile pairs
    // with the same functions List uses. The merged watcher then takes both, so the caller has a
    // single watch to deal with.
    api::WatchPtr nsWatch =
        NewK8sWatcherConverterOneToMany<core::Namespace>(ctx, "Profile-NS", NamespacePairs(), std::move(nsK8sWatch));
    api::WatchPtr saWatch = NewK8sWatcherConverterOneToMany<core::ServiceAccount>(ctx, "Profile-SA", AccountPairs(),
                                                                                 std::move(saK8sWatch));
    return NewProfileWatcher(ctx, converter_, std::move(nsWatch), std::move(saWatch));
  }

 private:
  // Tries the namespace form first, then the account form. The converter's own errors are dropped
  // in favour of one that covers both, and an unset serviceAccount tells List which form matched.
  Result<ProfileName> ParseProfileName(const std::string& name) const {
    if (auto ns = converter_->ProfileNameToNamespace(name)) {
      return ProfileName{.namespaceName = std::move(*ns)};
    }
    if (auto sa = converter_->ProfileNameToServiceAccount(name)) {
      return ProfileName{.namespaceName = std::move(sa->namespaceName), .serviceAccount = std::move(sa->name)};
    }
    return Error::New(fmt::format("profile name neither namespace or service account {}", name));
  }

  // The function captures the converter pointer and not this. A watch goes on converting after
  // Watch has returned, so it must not depend on the client still being there.
  ConvertK8sResourceToKVPairs<core::Namespace> NamespacePairs() const {
    return internal::OnePair<core::Namespace>(
        [converter = converter_](const core::Namespace& ns) { return converter->NamespaceToProfile(ns); });
  }
  ConvertK8sResourceToKVPairs<core::ServiceAccount> AccountPairs() const {
    return internal::OnePair<core::ServiceAccount>(
        [converter = converter_](const core::ServiceAccount& sa) { return converter->ServiceAccountToProfile(sa); });
  }

  ClientsetPtr clientset_;
  conversion::ConverterPtr converter_;
};

}  // namespace

// The converter goes through OrDefault first because the client's methods use converter_ without
// checking it.
K8sResourceClientPtr NewProfileClient(ClientsetPtr clientset, conversion::ConverterPtr converter) {
  return std::make_unique<ProfileClient>(std::move(clientset), internal::OrDefault(std::move(converter)));
}

}  // namespace nerova::backend::k8s::resources

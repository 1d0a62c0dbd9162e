// The fixture's writes of resources, through the resource client.

#include "api/cluster_information.h"
#include "api/ippool.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/profile.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/clientv3/client.h"
#include "lib/errors/errors.h"
#include "lib/std/json/json.h"
#include "tests/support/results.h"
#include "tovak/daemon/agent_process_testing.h"

namespace nerova::tovak::daemon::testing {

namespace {

namespace internalapi = apis::internalapi;

// The stored object of kind T named ns/name, or the client's error.
template <class T, class KindClient>
Result<T> Stored(KindClient& kind, const std::string& ns, const std::string& name) {
  // Namespaced and cluster-wide kinds have different Get signatures, and if constexpr compiles
  // only the one that fits. For a cluster-wide kind ns is ignored.
  if constexpr (clientv3::KindOf<T>::kNamespaced) {
    return kind.Get(Context::Background(), ns, name, {});
  } else {
    return kind.Get(Context::Background(), name, {});
  }
}

// Decodes doc as a T and creates it, or updates the stored one with it.
template <class T, class KindClient>
void Write(std::unique_ptr<KindClient> kind, const std::string& ns, const std::string& name, const std::string& doc) {
  // A document that doesn't decode as T fails the test here, before the datastore is touched.
  NEROVA_ASSERT_OK_AND_ASSIGN(T object, stdx::json::Decode<T>(doc));
  const Result<T> stored = Stored<T>(*kind, ns, name);
  if (stored) {
    // The decoded document has none of these fields. Copying them makes the update name the
    // revision it replaces and keep the object's identity and creation time.
    object.metadata.resourceVersion = stored->metadata.resourceVersion;
    object.metadata.creationTimestamp = stored->metadata.creationTimestamp;
    object.metadata.uid = stored->metadata.uid;
    const auto updated = kind->Update(Context::Background(), object, {});
    ASSERT_TRUE(updated) << updated.error->Message() << "\n" << doc;
    return;
  }
  // Only a missing resource leads to a create; any other read error fails the test instead of
  // being taken for absence.
  ASSERT_TRUE(errors::IsResourceDoesNotExist(stored.error())) << stored.error().Message();
  const auto created = kind->Create(Context::Background(), object, {});
  ASSERT_TRUE(created) << created.error->Message() << "\n" << doc;
}

// Deletes without reading first and tolerates no error from the client.
template <class T, class KindClient>
void Remove(std::unique_ptr<KindClient> kind, const std::string& ns, const std::string& name) {
  // Called on the spot so that both forms of Delete yield one result to check; the discarded
  // branch plays no part in the return type.
  const auto deleted = [&] {
    if constexpr (clientv3::KindOf<T>::kNamespaced) {
      return kind->Delete(Context::Background(), ns, name, {});
    } else {
      return kind->Delete(Context::Background(), name, {});
    }
  }();
  ASSERT_TRUE(deleted) << deleted.error->Message();
}

}  // namespace

// Builds the document by splicing text: body loses its opening brace and follows the metadata.
// Tier "default" with {"spec":{"order":1000000}} becomes
// {"kind":"Tier","apiVersion":"nerova.dev/v3","metadata":{"name":"default"},"spec":{"order":1000000}}.
// So body must start with the brace itself and hold at least one member, labels must be a JSON
// object, and names go in unescaped.
void AgentProcess::Put(std::string_view kind, const std::string& ns, const std::string& name, const std::string& body,
                       const std::string& labels) {
  const std::string doc = R"({"kind":")" + std::string(kind) +
                          R"(","apiVersion":"nerova.dev/v3","metadata":{"name":")" + name + "\"" +
                          (ns.empty() ? "" : R"(,"namespace":")" + ns + "\"") +
                          (labels.empty() ? "" : R"(,"labels":)" + labels) + "}," + body.substr(1);
  clientv3::Interface& c = *client_;
  // Each branch pairs the type to decode with the client for that kind, so a new kind needs a
  // branch here, and one in Delete if tests remove it.
  if (kind == "ClusterInformation") {
    Write<api::ClusterInformation>(c.ClusterInformation(), ns, name, doc);
  } else if (kind == "TovakConfiguration") {
    Write<api::TovakConfiguration>(c.TovakConfigurations(), ns, name, doc);
  } else if (kind == "IPPool") {
    Write<api::IPPool>(c.IPPools(), ns, name, doc);
  } else if (kind == "Node") {
    Write<internalapi::Node>(c.Nodes(), ns, name, doc);
  } else if (kind == "Tier") {
    Write<api::Tier>(c.Tiers(), ns, name, doc);
  } else if (kind == "Profile") {
    Write<api::Profile>(c.Profiles(), ns, name, doc);
  } else if (kind == "WorkloadEndpoint") {
    Write<internalapi::WorkloadEndpoint>(c.WorkloadEndpoints(), ns, name, doc);
  } else if (kind == "GlobalNetworkPolicy") {
    Write<api::GlobalNetworkPolicy>(c.GlobalNetworkPolicies(), ns, name, doc);
  } else if (kind == "StagedGlobalNetworkPolicy") {
    Write<api::StagedGlobalNetworkPolicy>(c.StagedGlobalNetworkPolicies(), ns, name, doc);
  } else if (kind == "NetworkPolicy") {
    Write<api::NetworkPolicy>(c.NetworkPolicies(), ns, name, doc);
  } else if (kind == "NetworkSet") {
    Write<api::NetworkSet>(c.NetworkSets(), ns, name, doc);
  } else {
    FAIL() << "no writer for the kind " << kind;
  }
}

// Handles fewer kinds than Put; any other kind fails the test rather than being ignored.
void AgentProcess::Delete(std::string_view kind, const std::string& ns, const std::string& name) {
  clientv3::Interface& c = *client_;
  if (kind == "GlobalNetworkPolicy") {
    Remove<api::GlobalNetworkPolicy>(c.GlobalNetworkPolicies(), ns, name);
  } else if (kind == "NetworkPolicy") {
    Remove<api::NetworkPolicy>(c.NetworkPolicies(), ns, name);
  } else if (kind == "WorkloadEndpoint") {
    Remove<internalapi::WorkloadEndpoint>(c.WorkloadEndpoints(), ns, name);
  } else {
    FAIL() << "no deleter for the kind " << kind;
  }
}

}  // namespace nerova::tovak::daemon::testing

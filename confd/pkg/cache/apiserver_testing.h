#pragma once
// confd/pkg/cache/apiserver_testing.h: the test Kubernetes API server over HTTP with a client
// set of ours for it, and the secrets, services and endpoint slices the secret watcher's and
// route generator's tests write to it (as Seed does, or through kubectl). The JSON is built in
// apiserver_testing.cc, so the tests need not compile the JSON library.

#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/process.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nerova::confd::cache::testing {

using tests::k8s_apiserver::ResourceId;

inline const ResourceId kSecrets{.version = "v1", .resource = "secrets"};
inline const ResourceId kServices{.version = "v1", .resource = "services"};
inline const ResourceId kEndpointSlices{.group = "discovery.k8s.io", .version = "v1", .resource = "endpointslices"};

struct HttpApiServer {
  /// Starts the HTTP face and a client set without rate limit for it; fails the test when it
  /// cannot.
  void Start();

  tests::k8s_apiserver::ApiServer server;
  std::string url;
  std::shared_ptr<platform::k8s::client::Clientset> clients;
};

/// A secret of name in ns with data (the values base64-encoded as the API writes them).
struct SecretObject {
  std::string name;
  std::map<std::string, std::string> data;
  std::string ns = "kube-system";
};

/// A service in "default".
struct Svc {
  std::string name = "web";
  std::string type = "ClusterIP";
  std::string clusterIP = "10.96.0.10";
  std::vector<std::string> clusterIPs = {"10.96.0.10"};
  std::vector<std::string> families = {"IPv4"};
  std::vector<std::string> externalIPs{};
  std::string policy{};
  std::vector<std::string> ingress{};
};

struct Ep {
  std::string node;
  std::optional<bool> ready{};
};

/// An endpoint slice in "default" naming its service by label; each endpoint has one address.
struct Slice {
  std::string name = "web-1";
  std::string service = "web";
  std::string family = "IPv4";
  std::vector<Ep> endpoints{};
};

/// Stores the object as Seed does; false when the server refuses it.
bool Seed(tests::k8s_apiserver::ApiServer& server, const SecretObject& secret);
bool Seed(tests::k8s_apiserver::ApiServer& server, const Svc& svc);
bool Seed(tests::k8s_apiserver::ApiServer& server, const Slice& slice);

/// Creates the object with "kubectl create --raw".
Result<tests::ProcessResult> Create(const tests::k8s_apiserver::Kubectl& kubectl, const SecretObject& secret);
Result<tests::ProcessResult> Create(const tests::k8s_apiserver::Kubectl& kubectl, const Svc& svc);
Result<tests::ProcessResult> Create(const tests::k8s_apiserver::Kubectl& kubectl, const Slice& slice);

/// The routes per service key ("default/<name>") that the stored services and slices call for
/// on node, for services of the cluster-IP kind with an empty or "Local" traffic policy, with
/// cluster addresses advertised and no aggregation: a ready (or readiness-less) endpoint, on
/// node for "Local", advertises the cluster IP. Services named in skip are left out.
std::map<std::string, std::set<std::string>> RoutesOfStoredObjects(const tests::k8s_apiserver::ApiServer& server,
                                                                   const std::string& node,
                                                                   const std::set<std::string>& skip);

/// Checks done until it holds, for state other tasks change (informer handlers); false after a
/// minute, so a test whose state never arrives fails instead of hanging.
bool Eventually(const std::function<bool()>& done);

}  // namespace nerova::confd::cache::testing

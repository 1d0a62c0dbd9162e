// The Kubernetes backend's connection: settings from the datastore configuration, the backing
// group, and what goes on the wire, against the test API server over HTTP and HTTPS.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "lib/backend/k8s/connection.h"

#include "api/ippool.h"
#include "lib/errors/errors.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/clientcmd/loader.h"
#include "platform/k8s/core/node.h"
#include "platform/os/env.h"
#include "platform/tls/testing.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s {
namespace {

namespace clientcmd = platform::k8s::clientcmd;
namespace log = platform::log;
namespace os = platform::os;
namespace v3 = ::nerova::api;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::CustomGroups;
using tests::k8s_apiserver::Options;
using tests::k8s_apiserver::RequestRecord;

// Serves both as the credential the test server demands and as the text searched for in captured
// logs, so it has to be distinctive enough not to turn up there by chance.
constexpr char kToken[] = "bearer-token-bytes";

// The smallest kubeconfig that resolves: one cluster, one user and a current context joining them.
// The user has no credentials, so a token seen in the resulting settings must have come from
// somewhere else.
std::string Kubeconfig(std::string_view server) {
  return "apiVersion: v1\nkind: Config\n"
         "clusters: [{name: c, cluster: {server: \"" +
         std::string(server) +
         "\"}}]\n"
         "users: [{name: u, user: {}}]\n"
         "contexts: [{name: x, context: {cluster: c, user: u}}]\n"
         "current-context: x\n";
}

// Without a token the server accepts requests that carry none; with one it refuses them, which the
// HTTPS test relies on.
Options ServerOptions(CustomGroups groups, std::optional<std::string> token = std::nullopt) {
  return Options{.clock = nullptr,
                 .customGroups = groups,
                 .bearerToken = std::move(token),
                 .historyLimit = 2000,
                 .requestLogLimit = 20000,
                 .watchBacklogLimit = 20000};
}

// The name goes into both the key and the object's metadata, and the two have to agree. The object
// says nerova.dev/v3 whichever group backs the store; the backend picks the group it is written
// to.
model::KVPair PoolPair(std::string_view name) {
  v3::IPPool pool;
  pool.metadata.name = std::string(name);
  pool.typeMeta = {.kind = "IPPool", .apiVersion = "nerova.dev/v3"};
  pool.spec.cidr = "10.1.0.0/16";
  return {.key = model::ResourceKey{.name = std::string(name), .kind = "IPPool"},
          .value = model::Value::Make(std::move(pool))};
}

// The environment starts empty, so variables of the machine running the tests, such as those of a
// surrounding cluster, have no influence. A test that wants the in-cluster rules sets the
// variables itself.
class KubeConnection : public ::testing::Test {
 protected:
  // The host keeps a pointer to the fixture's environment, so variables set later in a test are
  // seen by calls made after that.
  KubeConnection() { host_.env = &env_; }

  // A configuration whose kubeconfig names url.
  apiconfig::NerovaAPIConfigSpec SpecFor(std::string_view url) {
    apiconfig::NerovaAPIConfigSpec spec;
    spec.datastoreType = "kubernetes";
    // The counter gives each specification its own file (kubeconfig-1, kubeconfig-2), so a later
    // call does not change the server an earlier specification points at.
    spec.kubeConfig.kubeconfig = dir_.Write("kubeconfig-" + std::to_string(++files_), Kubeconfig(url)).string();
    // At the default rate of 5 requests a second, tests that send many requests could be held back
    // by the limiter.
    spec.kubeConfig.k8sClientQPS = 1000;
    return spec;
  }

  // Discovery may use either root path, so both are counted. Callers compare the sum with 0 and do
  // not depend on how many requests one discovery takes.
  int DiscoveryRequests(const ApiServer& server) const {
    return server.RequestCount("/apis") + server.RequestCount("/api");
  }

  tests::TempDir dir_;
  os::FakeEnv env_;
  winutils::Host host_;
  int files_ = 0;
};

// Rate and burst: 0 gives 5 and 100; set values are kept. The settings ask for protobuf.
TEST_F(KubeConnection, RateBurstAndContentTypes) {
  struct Row {
    float qps;
    int64_t burst;
    float wantQps;
    int wantBurst;
  };
  // The first row leaves both values at 0 and expects the defaults; the second sets both and
  // expects them back unchanged.
  for (const Row& row : {Row{0, 0, 5, 100}, Row{20, 40, 20, 40}}) {
    apiconfig::NerovaAPIConfigSpec spec;
    spec.datastoreType = "kubernetes";
    // Nothing needs to listen on this port, because building the client set sends no request. No
    // kubeconfig is given either, so the host checked below comes from the endpoint override
    // alone.
    spec.kubeConfig.k8sAPIEndpoint = "http://127.0.0.1:1";
    spec.kubeConfig.k8sClientQPS = row.qps;
    spec.kubeConfig.k8sClientBurst = row.burst;
    tests::LogCapture logs;
    NEROVA_ASSERT_OK_AND_ASSIGN(KubernetesConnection connection, CreateKubernetesClientset(spec, host_));
    EXPECT_EQ(connection.config.qps, row.wantQps);
    EXPECT_EQ(connection.config.burst, row.wantBurst);
    EXPECT_EQ(connection.config.host, "http://127.0.0.1:1");
    EXPECT_EQ(connection.config.acceptContentTypes, "application/vnd.kubernetes.protobuf,application/json");
    EXPECT_EQ(connection.config.contentType, "application/vnd.kubernetes.protobuf");
    EXPECT_FALSE(connection.config.tlsClientConfig.insecure) << "never set on its own";
    EXPECT_TRUE(logs.Logged(log::Level::kDebug, stdx::gofmt::Sprintf("Kubernetes client QPS set to %v, burst set to %v",
                                                                      row.wantQps, row.wantBurst)));
  }
}

// A kubeconfig list is split at the platform's separator, repeats dropped, order kept; one path
// is the explicit one. A list none of whose files exists warns.
TEST_F(KubeConnection, KubeconfigListsAreDedupedInOrder) {
  struct Row {
    std::string text;
    char separator;
    std::string explicitPath;
    std::vector<std::string> precedence;
  };
  // The first two rows have repeats that are not next to each other, so dropping only neighbours
  // would fail them. The last row's text has a semicolon while the separator is a colon: it is not
  // split and the whole text becomes the explicit path.
  const std::vector<Row> rows = {
      {"C:\\k\\a;C:\\k\\b;C:\\k\\a", ';', "", {"C:\\k\\a", "C:\\k\\b"}},
      {"/k/a:/k/b:/k/a:/k/b", ':', "", {"/k/a", "/k/b"}},
      {"C:\\k\\a", ';', "C:\\k\\a", {}},
      {"/k/a;/k/b", ':', "/k/a;/k/b", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    clientcmd::ClientConfigLoadingRules rules;
    FillLoadingRulesFromKubeConfigSpec(rules, row.text, row.separator);
    EXPECT_EQ(rules.explicitPath, row.explicitPath);
    EXPECT_EQ(rules.precedence, row.precedence);
    // Only the list form asks for the warning, so the flag has to be set exactly when a precedence
    // list is expected.
    EXPECT_EQ(rules.warnIfAllMissing, !row.precedence.empty());
  }

  clientcmd::ClientConfigLoadingRules rules;
  const std::string a = (dir_.Path() / "a").string();
  const std::string b = (dir_.Path() / "b").string();
  FillLoadingRulesFromKubeConfigSpec(rules, a + ":" + b, ':');
  {
    // Neither file exists yet. Loading still succeeds, and one warning names both paths in list
    // order. The inner scope ends this capture before the next one starts.
    tests::LogCapture logs;
    ASSERT_OK(rules.Load());
    EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Config not found: " + a + ", " + b));
  }
  // Only the second file is written: one file found is enough to silence the warning, and its
  // context "x" shows that the missing first file did not stop the search.
  dir_.Write("b", Kubeconfig("http://127.0.0.1:1"));
  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(clientcmd::Config merged, rules.Load());
  EXPECT_EQ(merged.currentContext, "x");
  EXPECT_TRUE(logs.LinesAt(log::Level::kWarning).empty());
}

// The overrides replace what the kubeconfig says; an inline kubeconfig is used alone.
TEST_F(KubeConnection, OverridesAndTheInlineKubeconfig) {
  // The ports tell the sources apart: 1 is the kubeconfig file, 2 the endpoint override and,
  // further down, 3 the inline document. The host in the result shows which one won.
  apiconfig::NerovaAPIConfigSpec spec = SpecFor("http://127.0.0.1:1");
  spec.kubeConfig.k8sAPIEndpoint = "http://127.0.0.1:2";
  spec.kubeConfig.k8sAPIToken = SecretString(kToken);
  spec.kubeConfig.k8sInsecureSkipTLSVerify = true;
  {
    tests::LogCapture logs;
    NEROVA_ASSERT_OK_AND_ASSIGN(KubernetesConnection overridden, CreateKubernetesClientset(spec, host_));
    EXPECT_EQ(overridden.config.host, "http://127.0.0.1:2");
    EXPECT_EQ(overridden.config.bearerToken.Reveal(), kToken);
    EXPECT_TRUE(overridden.config.tlsClientConfig.insecure);
    // Exactly one, so the other overrides, the token among them, must not cause warnings of their
    // own.
    EXPECT_EQ(logs.LinesAt(log::Level::kWarning).size(), 1u) << "the skipped verification is warned about";
    // A line's text and its structured fields are stored apart, and a token could leak through
    // either, so both are searched at every captured level.
    for (const auto& line : logs.Lines()) {
      EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
      EXPECT_EQ(line.fields.find(kToken), std::string::npos) << line.fields;
    }
  }

  // The endpoint, token and skip-verification settings from above are still in the specification.
  // Their absence from the result shows that they were ignored, not merely unset.
  spec.kubeConfig.kubeconfigInline = SecretString(Kubeconfig("http://127.0.0.1:3"));
  NEROVA_ASSERT_OK_AND_ASSIGN(KubernetesConnection inlined, CreateKubernetesClientset(spec, host_));
  EXPECT_EQ(inlined.config.host, "http://127.0.0.1:3") << "the endpoint override is not applied";
  EXPECT_TRUE(inlined.config.bearerToken.Empty());
  EXPECT_FALSE(inlined.config.tlsClientConfig.insecure);

  // A document that does not parse: the error names where, never what.
  spec.kubeConfig.kubeconfigInline = SecretString("clusters: [{name: c, cluster: {server: s3cr3t-value\n");
  // The brackets of the document are left open, so parsing fails after the marker value has been
  // read. The message has to contain the field's name and must not contain the marker.
  auto broken = CreateKubernetesClientset(spec, host_);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("kubeconfigInline"), std::string::npos) << broken.error();
  EXPECT_EQ(broken.error().Message().find("s3cr3t"), std::string::npos) << broken.error();
}

// The backing group: an explicit setting decides without a request; otherwise the server's
// groups do, and a failed discovery chooses the CRD group with a warning.
TEST_F(KubeConnection, UsingV3CRDsExplicitAndDiscovered) {
  struct Row {
    std::string name;
    std::string setting;
    CustomGroups served;
    bool refuseDiscovery;
    bool want;
    bool discovers;
  };
  // The explicit rows are set against what the server serves: "v3" and the CRD group are
  // configured where only the primary group exists, and still give false. An implementation that
  // asked the server would answer true there, and would also fail the request count.
  const std::vector<Row> rows = {
      {"explicit primary group in upper case", "NEROVA.DEV/V3", CustomGroups::kBoth, false, true, false},
      {"explicit v3 alone", "v3", CustomGroups::kPrimaryGroupOnly, false, false, false},
      {"explicit CRD group", "crd.nerova.dev/v1", CustomGroups::kPrimaryGroupOnly, false, false, false},
      {"only the CRD group", "", CustomGroups::kCrdGroupOnly, false, false, true},
      {"only the primary group", "", CustomGroups::kPrimaryGroupOnly, false, true, true},
      {"both groups", "", CustomGroups::kBoth, false, false, true},
      {"neither group", "", CustomGroups::kNeither, false, false, true},
      {"discovery refused", "", CustomGroups::kPrimaryGroupOnly, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row starts with an empty request log, so the count belongs to this row
    // alone.
    ApiServer server(ServerOptions(row.served));
    auto url = server.StartHttp();
    ASSERT_TRUE(url) << url.error();
    // Set before the first request, so the connection itself can be made and only the discovery
    // fails.
    server.RefuseDiscovery(row.refuseDiscovery);
    apiconfig::NerovaAPIConfigSpec spec = SpecFor(*url);
    spec.nerovaAPIGroup = row.setting;
    tests::LogCapture logs;
    EXPECT_EQ(UsingV3CRDs(spec, host_), row.want);
    EXPECT_EQ(DiscoveryRequests(server) > 0, row.discovers);
    if (row.refuseDiscovery) {
      EXPECT_TRUE(logs.Logged(log::Level::kWarning,
                              "Failed to query API server for supported API groups, cannot autodiscover API group, "
                              "defaulting to crd.nerova.dev/v1"));
      // Building the backend runs the detection again, and it is refused again. The build has to
      // succeed all the same, on the CRD group.
      NEROVA_ASSERT_OK_AND_ASSIGN(auto backend, NewKubeClient(spec, host_));
      EXPECT_NE(backend, nullptr);
    }
  }

  // The setting counts only for the Kubernetes datastore.
  ApiServer server(ServerOptions(CustomGroups::kPrimaryGroupOnly));
  auto url = server.StartHttp();
  ASSERT_TRUE(url) << url.error();
  apiconfig::NerovaAPIConfigSpec spec = SpecFor(*url);
  // The setting names the CRD group while the server has only the primary one. If the setting
  // counted for this datastore the answer would be false, so true shows that the server decided.
  spec.datastoreType = "etcdv3";
  spec.nerovaAPIGroup = "crd.nerova.dev/v1";
  EXPECT_TRUE(UsingV3CRDs(spec, host_));
  EXPECT_GT(DiscoveryRequests(server), 0);

  // No server at all: the CRD group, and the backend is still built.
  apiconfig::NerovaAPIConfigSpec unreachable = SpecFor("http://127.0.0.1:1");
  // The capture begins before the build because the warning is logged inside it. The text expected
  // is the one for a failed query, not for a failed client set: making the client set does not
  // contact the server, so the first error comes from discovery.
  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto backend, NewKubeClient(unreachable, host_));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning,
                          "Failed to query API server for supported API groups, cannot autodiscover API group, "
                          "defaulting to crd.nerova.dev/v1"));
}

// The custom resources go as JSON in the chosen group; every request accepts protobuf first.
TEST_F(KubeConnection, CustomResourcesAreSentAsJson) {
  // The same v3 object is written in both rounds; only the group the server offers differs, and
  // with no group configured discovery has to find it.
  for (CustomGroups served : {CustomGroups::kCrdGroupOnly, CustomGroups::kPrimaryGroupOnly}) {
    ApiServer server(ServerOptions(served));
    auto url = server.StartHttp();
    ASSERT_TRUE(url) << url.error();
    NEROVA_ASSERT_OK_AND_ASSIGN(auto backend, NewKubeClient(SpecFor(*url), host_));
    model::KVPair kv = PoolPair("p1");
    ASSERT_OK(backend->Create(Context::Background(), kv));
    const std::string path = served == CustomGroups::kCrdGroupOnly ? "/apis/crd.nerova.dev/v1/ippools"
                                                                    : "/apis/nerova.dev/v3/ippools";
    // Building the backend also sends discovery requests, so the create is picked out by method
    // and path. Finding none means the object went to the wrong group, and the failure message
    // then shows the path expected.
    std::optional<RequestRecord> post;
    for (const RequestRecord& request : server.Requests()) {
      if (request.method == "POST" && request.path == path) {
        post = request;
      }
      if (request.path != "/api" && request.path != "/apis") {  // discovery asks for its documents as JSON
        EXPECT_EQ(request.accept, "application/vnd.kubernetes.protobuf,application/json") << request.path;
      }
    }
    ASSERT_TRUE(post) << path;
    EXPECT_EQ(post->contentType, "application/json");
    // Clearing the log makes the request examined next one that the node listing sent. That
    // listing goes through the client set and not the custom resources' REST client, so the header
    // is checked on both connections.
    server.ClearRequests();
    ASSERT_OK(backend->ClientSet->Nodes().List(Context::Background(), {}));
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests().back().accept, "application/vnd.kubernetes.protobuf,application/json");
  }
}

// Inside a HostProcess container the kubeconfig is ignored for the in-cluster configuration,
// read from the service-account folder under the mount point: here an HTTPS server that wants
// the token. The token reaches no log line.
TEST_F(KubeConnection, HostProcessUsesTheServiceAccountOverHttps) {
  std::filesystem::create_directories(dir_.Path() / "pki");
  auto pki = platform::tls::testing::MakeTestPki(dir_.Path() / "pki");
  ASSERT_TRUE(pki) << pki.error();
  // The server demands the token, so a request succeeds only if the service-account file was read
  // and its content sent.
  ApiServer server(ServerOptions(CustomGroups::kBoth, kToken));
  auto url = server.StartHttp(tests::k8s_apiserver::TlsFiles{.certFile = pki->server.cert, .keyFile = pki->server.key});
  ASSERT_TRUE(url) << url.error();

  // The mount point is put in front of the absolute service-account folder, so the files written
  // below must lie at "sandbox" followed by that whole path.
  const std::string mountPoint = (dir_.Path() / "sandbox").string();
  host_.serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
  dir_.Write("sandbox/var/run/secrets/kubernetes.io/serviceaccount/token", kToken);
  // The test server's certificate is signed by this authority; without the file the HTTPS
  // connection would not verify.
  dir_.Write("sandbox/var/run/secrets/kubernetes.io/serviceaccount/ca.crt", tests::ReadFileOrEmpty(pki->ca.cert));
  // This variable is what marks the process as running in a HostProcess container. The two after
  // it give the in-cluster address, and the port is known only now that the server has started.
  ASSERT_OK(env_.Set("CONTAINER_SANDBOX_MOUNT_POINT", mountPoint));
  ASSERT_OK(env_.Set("KUBERNETES_SERVICE_HOST", "127.0.0.1"));
  ASSERT_OK(env_.Set("KUBERNETES_SERVICE_PORT", std::to_string(server.Port())));

  apiconfig::NerovaAPIConfigSpec spec = SpecFor("http://127.0.0.1:1");  // ignored in the container
  // Naming the group skips discovery, so the first request the server sees is the listing below.
  spec.nerovaAPIGroup = "crd.nerova.dev/v1";
  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto backend, NewKubeClient(spec, host_));
  // Success here needs the address from the environment, the authority from ca.crt and the token
  // together, since the kubeconfig points at a port with no server.
  ASSERT_OK(backend->List(Context::Background(), model::ResourceListOptions{.kind = "IPPool"}, ""));
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.back().hasAuthorization);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning,
                          "Ignoring kubeconfig configs for Windows HostProcess container. Using the inClusterConfig."));
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
    EXPECT_EQ(line.fields.find(kToken), std::string::npos) << line.fields;
  }

  // An inline kubeconfig is used even inside the container.
  apiconfig::NerovaAPIConfigSpec inlined = spec;
  // The container variables are still set at this point, so port 3 in the result shows that the
  // inline document takes precedence over the in-cluster rule. No request is sent, and none could
  // be answered there.
  inlined.kubeConfig.kubeconfigInline = SecretString(Kubeconfig("http://127.0.0.1:3"));
  NEROVA_ASSERT_OK_AND_ASSIGN(KubernetesConnection inlineConnection, CreateKubernetesClientset(inlined, host_));
  EXPECT_EQ(inlineConnection.config.host, "http://127.0.0.1:3");

  // Without the token the server refuses the backend's requests.
  ASSERT_OK(env_.Unset("CONTAINER_SANDBOX_MOUNT_POINT"));
  apiconfig::NerovaAPIConfigSpec direct = SpecFor(*url);
  direct.nerovaAPIGroup = "crd.nerova.dev/v1";
  // With the authority supplied the TLS handshake succeeds, which leaves the missing token as the
  // only reason for a refusal.
  direct.kubeConfig.k8sCAFile = pki->ca.cert;
  // Building the backend succeeds even without credentials, because a configured group means no
  // request is sent yet. The refusal appears at the first listing, as an unauthorized-connection
  // error.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto anonymous, NewKubeClient(direct, host_));
  auto refused = anonymous->List(Context::Background(), model::ResourceListOptions{.kind = "IPPool"}, "");
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<errors::ErrorConnectionUnauthorized>(refused.error()), nullptr) << refused.error();
  // The token is the only change from the refused specification. It is added to the specification
  // and a new backend is built from it, since the one above keeps the settings it was made with.
  direct.kubeConfig.k8sAPIToken = SecretString(kToken);
  NEROVA_ASSERT_OK_AND_ASSIGN(auto withToken, NewKubeClient(direct, host_));
  EXPECT_OK(withToken->List(Context::Background(), model::ResourceListOptions{.kind = "IPPool"}, ""));
}

}  // namespace
}  // namespace nerova::backend::k8s

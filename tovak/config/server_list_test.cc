/*
 * Checks the DNS server list parameter, first with an in-memory service table and then against a
 * test Kubernetes API server. Both tests set getKubernetesService before parsing, the second by
 * binding RealGetKubernetesService to a fake host environment. An entry dropped because of its
 * service does not make Parse fail, so the tests also read the captured log to see why it went
 * missing.
 */
#include "tovak/config/list_params.h"

#include "platform/log/faulty_writer.h"
#include "platform/os/env.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/config/param_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>

namespace nerova::tovak::config {
namespace {

using platform::k8s::core::Service;
using testing::ExpectParses;
using testing::Named;
using testing::ParseRow;

// Fills in only the fields that the parser reads. The order of the ports matters, because the
// first one becomes the server's port.
Service MakeService(std::string clusterIP, std::vector<int32_t> ports) {
  Service s;
  s.spec.clusterIP = std::move(clusterIP);
  for (int32_t port : ports) {
    s.spec.ports.push_back({.port = port});
  }
  return s;
}

// Addresses as written with optional ports, and services looked up by namespace and name; a
// service that cannot be used costs only its own entry.
TEST(ServerListParam, AddressesPortsAndServices) {
  // Keys have the "namespace/name" form that the lookup below builds. kube-dns has two ports to
  // show that the first is taken; the last two entries cover the two ways of having no usable
  // address.
  const std::map<std::string, Service> services = {
      {"kube-system/kube-dns", MakeService("10.96.0.10", {5353, 9153})},
      {"ns/svc", MakeService("10.96.0.20", {80})},
      {"kube-system/noports", MakeService("10.96.0.30", {})},
      {"kube-system/headless", MakeService("None", {53})},
      {"kube-system/pending", MakeService("", {53})},
  };
  std::vector<std::string> lookups;
  auto p = Named<ServerListParam>("P");
  // The text just recorded is also the key, so "k8s-service:kube-dns" is found only if the parser
  // supplied the kube-system namespace itself.
  p.getKubernetesService = [&](std::string_view ns, std::string_view name) -> Result<Service> {
    lookups.push_back(std::string(ns) + "/" + std::string(name));
    auto it = services.find(lookups.back());
    if (it == services.end()) {
      return Error::New("services \"" + std::string(name) + "\" not found");
    }
    return it->second;
  };
  // "k8s-service:ns/svc:1053" shows a written port beating the service's port 80, and "noports"
  // falls back to 53. "[fd00::10]53" lacks the "]:" and has several colons, so the whole text is
  // tried as an address and fails. A list whose services are all unusable gives an empty list, not
  // an error.
  const ParseRow rows[] = {
      {"10.96.0.10", "=[{10.96.0.10 53}]"},
      {"10.96.0.10:5353", "=[{10.96.0.10 5353}]"},
      {"[fd00::10]:53", "=[{fd00::10 53}]"},
      {"fd00::10", "=[{fd00::10 53}]"},
      {"::ffff:1.2.3.4", "=[{::ffff:1.2.3.4 53}]"},
      {" 10.0.0.1 ,\t10.0.0.2:+54\n,", "=[{10.0.0.1 53} {10.0.0.2 54}]"},
      {"x1.2.3.4]:53", "=[{1.2.3.4 53}]"},
      {"k8s-service:kube-dns", "=[{10.96.0.10 5353}]"},
      {"k8s-service:ns/svc:1053", "=[{10.96.0.20 1053}]"},
      {"k8s-service:noports", "=[{10.96.0.30 53}]"},
      {"k8s-service:missing,10.0.0.1", "=[{10.0.0.1 53}]"},
      {"k8s-service:headless,k8s-service:pending", "=[]"},
      {"a.b.c.d", "invalid server IP 'a.b.c.d'"},
      {"[fd00::10]53", "invalid server IP '[fd00::10]53'"},
      {"1.2.3.4:99999", "invalid port 99999: should be between 0 and 65535"},
      {"1.2.3.4:-1", "invalid port -1: should be between 0 and 65535"},
      {"1.2.3.4:x", "invalid port 'x': strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"k8s-service:ns/svc:http", "invalid port 'http': strconv.ParseInt: parsing \"http\": invalid syntax"},
      {"]:53", "malformed bracketed server address: \"]:\" without an address before it"},
  };
  // Has to be in place before the rows are parsed, because the checks below search the lines
  // logged meanwhile.
  platform::log::LogCapture capture;
  ExpectParses(p, rows);
  const std::string lines = capture.Lines();
  EXPECT_NE(lines.find(R"(Couldn't get Kubernetes service 'missing': services \"missing\" not found)"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Kubernetes service 'headless' has no ClusterIP"), std::string::npos);
  EXPECT_NE(lines.find("Kubernetes service 'pending' has no ClusterIP"), std::string::npos);
  EXPECT_NE(lines.find(R"(msg="ServerList" raw="10.96.0.10")"), std::string::npos) << lines;

  // The failing entry is the raw text named, untrimmed.
  auto bad = p.Parse("10.0.0.1, 1.2.3.4:99999 ");
  // One bad entry fails the whole parse, even though the entry before it was fine.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            testing::WrappedFailure(p, " 1.2.3.4:99999 ", "invalid port 99999: should be between 0 and 65535"));
  EXPECT_EQ(p.SchemaDescription(),
            "Comma-delimited list of DNS servers. Each entry can be: `<IP address>`, an `<IP address>:<port>` (IPv6 "
            "addresses must be wrapped in square brackets), or, a Kubernetes service name "
            "`k8s-service:(namespace/)service-name`.");
}

using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::ResourceId;

// Against a Kubernetes API server reached through a kubeconfig, without the in-cluster
// variables: the fall-back is logged, every service entry makes its own request, and only
// the entries of missing or address-less services are dropped.
TEST(ServerListParam, ServicesFromTheApiServer) {
  ApiServer server;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto url, server.StartHttp());
  const ResourceId services{"", "v1", "services"};
  // ASSERT_TRUE returns only from this lambda, so a failed seed is reported but the test carries
  // on.
  const auto seed = [&](std::string_view ns, std::string_view name, Json spec) {
    Json object = {{"metadata", {{"name", name}, {"namespace", ns}}}, {"spec", std::move(spec)}};
    ASSERT_TRUE(server.Seed(services, std::move(object)));
  };
  // The additional braces around the port make `ports` an array holding one object; without them
  // nlohmann::json would read the pairs as a plain object.
  seed("kube-system", "kube-dns",
       {{"clusterIP", "10.96.0.10"}, {"ports", {{{"name", "dns"}, {"port", 5353}, {"protocol", "UDP"}}}}});
  // No ports at all, so the entry must keep the default 53.
  seed("kube-system", "bare", {{"clusterIP", "10.96.0.11"}});
  seed("kube-system", "headless", {{"clusterIP", "None"}, {"ports", {{{"port", 53}}}}});
  seed("ns", "svc", {{"clusterIP", "fd00::20"}, {"ports", {{{"port", 80}}}}});

  tests::TempDir dir;
  const std::string kubeconfig =
      dir.Write("kubeconfig", "apiVersion: v1\nkind: Config\nclusters:\n- name: test\n  cluster:\n    server: " + url +
                                  "\ncontexts:\n- name: test\n  context: {cluster: test, user: test}\n"
                                  "current-context: test\nusers:\n- name: test\n  user: {}\n")
          .string();
  // KUBERNETES_MASTER is not set, so the server's address can only come from the kubeconfig file.
  platform::os::FakeEnv env({{"KUBECONFIG", kubeconfig}});
  // The service account directory does not exist, which keeps the in-cluster attempt from
  // succeeding wherever the test runs. The host holds a pointer to `env`, so variables set later
  // are seen by later lookups.
  const winutils::Host host{.env = &env, .serviceAccountDir = (dir / "no-service-account").string()};
  auto p = Named<ServerListParam>("P");
  p.getKubernetesService = [&](std::string_view ns, std::string_view name) {
    return RealGetKubernetesService(ns, name, host);
  };

  platform::log::LogCapture capture;
  // Of the six entries, headless and missing are dropped and the other four keep their order. The
  // IPv6 address of ns/svc comes from the service, so it needs no brackets before the written port
  // 1053.
  auto got = p.Parse(
      "k8s-service:kube-dns,k8s-service:bare,k8s-service:headless,k8s-service:missing,"
      "k8s-service:ns/svc:1053,10.0.0.1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(FormatValue(*got), "[{10.96.0.10 5353} {10.96.0.11 53} {fd00::20 1053} {10.0.0.1 53}]");
  const std::string lines = capture.Lines();
  EXPECT_NE(lines.find("Unable to create in-cluster Kubernetes config, attemping environments instead"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Couldn't get Kubernetes service 'missing': "), std::string::npos) << lines;
  EXPECT_NE(lines.find("Kubernetes service 'headless' has no ClusterIP"), std::string::npos);
  // Exactly one request per entry: a lookup is not repeated, not even for the service that is
  // missing.
  EXPECT_EQ(server.RequestCount("/api/v1/namespaces/kube-system/services/kube-dns"), 1);
  EXPECT_EQ(server.RequestCount("/api/v1/namespaces/kube-system/services/missing"), 1);
  EXPECT_EQ(server.RequestCount("/api/v1/namespaces/ns/services/svc"), 1);

  // Inside a HostProcess container the kubeconfig is not used, so without the in-cluster
  // configuration no service can be read and the entry is dropped.
  ASSERT_TRUE(env.Set("CONTAINER_SANDBOX_MOUNT_POINT", dir.Path().string()));
  // Forgets the requests of the first parse, so the count below covers the second one alone.
  server.ClearRequests();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto sandboxed, p.Parse("k8s-service:kube-dns"));
  EXPECT_EQ(FormatValue(sandboxed), "[]");
  // No request at all shows that the lookup stopped while building the configuration, before a
  // client could contact the server.
  EXPECT_EQ(server.Requests().size(), 0u);
  EXPECT_NE(capture.Lines().find("Unable to create Kubernetes config."), std::string::npos) << capture.Lines();
}

}  // namespace
}  // namespace nerova::tovak::config

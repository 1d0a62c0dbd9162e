/*
 * Turns the tests' plain structs into Kubernetes JSON and writes them to a test API server, either
 * straight into its store or through kubectl. Both ways use the same ToJson overloads, so an
 * object has one form however it is written. RoutesOfStoredObjects goes the other way: it reads
 * the stored JSON back and works out the expected routes from it. Eventually polls for state that
 * other threads bring about after such a write.
 */
#include "confd/pkg/cache/apiserver_testing.h"

#include "lib/std/hash/encoding.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace nerova::confd::cache::testing {

using tests::k8s_apiserver::Json;

namespace {

Json ToJson(const SecretObject& s) {
  Json data = Json::object();
  for (const auto& [k, v] : s.data) {
    data[k] = stdx::hash::Base64Encode(v);
  }
  return {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", s.name}, {"namespace", s.ns}}}, {"data", data}};
}

Json ToJson(const Svc& s) {
  Json spec = {{"type", s.type}, {"clusterIP", s.clusterIP}, {"clusterIPs", s.clusterIPs}, {"ipFamilies", s.families}};
  // An empty list or policy leaves the key out altogether, so a reader has to cope with its
  // absence.
  if (!s.externalIPs.empty()) {
    spec["externalIPs"] = s.externalIPs;
  }
  if (!s.policy.empty()) {
    spec["externalTrafficPolicy"] = s.policy;
  }
  Json lb = Json::array();
  for (const std::string& ip : s.ingress) {
    lb.push_back({{"ip", ip}});
  }
  return {{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata", {{"name", s.name}, {"namespace", "default"}}},
          {"spec", spec},
          {"status", {{"loadBalancer", {{"ingress", lb}}}}}};
}

Json ToJson(const Slice& s) {
  Json eps = Json::array();
  int i = 0;
  for (const Ep& e : s.endpoints) {
    Json conditions = Json::object();
    // An unset readiness leaves the key out, which is not the same as false: RoutesOfStoredObjects
    // counts such an endpoint as ready.
    if (e.ready) {
      conditions["ready"] = *e.ready;
    }
    ++i;
    eps.push_back({{"addresses", {s.family == "IPv4" ? "10.1.0." + std::to_string(i) : "fd00:1::" + std::to_string(i)}},
                   {"conditions", conditions},
                   {"nodeName", e.node}});
  }
  return {{"apiVersion", "discovery.k8s.io/v1"},
          {"kind", "EndpointSlice"},
          {"metadata", {{"name", s.name}, {"namespace", "default"}, {"labels", {{"kubernetes.io/service-name", s.service}}}}},
          {"addressType", s.family},
          {"endpoints", eps}};
}

}  // namespace

void HttpApiServer::Start() {
  // The URL is known only once the server listens, so the client set has to be made after this.
  NEROVA_ASSERT_OK_AND_ASSIGN(url, server.StartHttp());
  platform::k8s::rest::RestConfig config;
  config.host = url;
  NEROVA_ASSERT_OK_AND_ASSIGN(clients, platform::k8s::client::Clientset::New(config, {.qps = 0}));
}

bool Seed(tests::k8s_apiserver::ApiServer& server, const SecretObject& secret) {
  return server.Seed(kSecrets, ToJson(secret)).ok();
}
bool Seed(tests::k8s_apiserver::ApiServer& server, const Svc& svc) { return server.Seed(kServices, ToJson(svc)).ok(); }
bool Seed(tests::k8s_apiserver::ApiServer& server, const Slice& slice) {
  return server.Seed(kEndpointSlices, ToJson(slice)).ok();
}

Result<tests::ProcessResult> Create(const tests::k8s_apiserver::Kubectl& kubectl, const SecretObject& secret) {
  return kubectl.CreateRaw("/api/v1/namespaces/" + secret.ns + "/secrets", ToJson(secret));
}
Result<tests::ProcessResult> Create(const tests::k8s_apiserver::Kubectl& kubectl, const Svc& svc) {
  return kubectl.CreateRaw("/api/v1/namespaces/default/services", ToJson(svc));
}
Result<tests::ProcessResult> Create(const tests::k8s_apiserver::Kubectl& kubectl, const Slice& slice) {
  return kubectl.CreateRaw("/apis/discovery.k8s.io/v1/namespaces/default/endpointslices", ToJson(slice));
}

std::map<std::string, std::set<std::string>> RoutesOfStoredObjects(const tests::k8s_apiserver::ApiServer& server,
                                                                   const std::string& node,
                                                                   const std::set<std::string>& skip) {
  std::map<std::string, std::set<std::string>> routes;
  for (const Json& svc : server.StoredAll(kServices)) {
    const std::string name = svc["metadata"]["name"];
    // An ExternalName service is a DNS alias without a cluster IP to advertise.
    if (skip.contains(name) || svc["spec"]["type"] == "ExternalName") {
      continue;
    }
    // value() supplies the default when the policy is absent; operator[] on a const object needs
    // the key to exist.
    const bool local = svc["spec"].value("externalTrafficPolicy", "") == "Local";
    bool advertise = false;
    for (const Json& slice : server.StoredAll(kEndpointSlices)) {
      if (slice["metadata"]["labels"]["kubernetes.io/service-name"] != name) {
        continue;
      }
      for (const Json& ep : slice["endpoints"]) {
        // The contains test has to come first, since reading an absent key of a const object is
        // undefined.
        const bool ready = !ep["conditions"].contains("ready") || ep["conditions"]["ready"].get<bool>();
        // One fitting endpoint in one slice is enough. With "Local", a ready endpoint on another
        // node does not count.
        advertise = advertise || (ready && (!local || ep["nodeName"] == node));
      }
    }
    if (advertise) {
      routes["default/" + name] = {svc["spec"]["clusterIP"].get<std::string>() + "/32"};
    }
  }
  return routes;
}

bool Eventually(const std::function<bool()>& done) {
  // The steady clock keeps the one-minute limit unaffected by changes of the system time.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < until;) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look, as the state may have arrived during the final sleep.
  return done();
}

}  // namespace nerova::confd::cache::testing

/*
 * Fills a test API server through the Kubernetes backend, then reads back what is left with
 * kubectl, so the result does not rest on the backend under test. SetUp comes first, because the
 * server's address feeds both the client set and kubectl. Populate writes the custom resources
 * through a backend and seeds the native objects straight into the server. LeftByKubectl and
 * ListFailures then look at the outcome from two sides, the stored objects and the captured log.
 */
#include "lib/backend/k8s/clean_testing.h"

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "api/ipam.h"
#include "lib/net/prefix.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/results.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace nerova::backend::k8s::testing {
namespace {

namespace client = platform::k8s::client;
namespace log = platform::log;
namespace v3 = ::nerova::api;
using tests::k8s_apiserver::Json;

net::Prefix Prefix(std::string_view cidr) { return net::PrefixFromIPNet(net::MustParseCIDR(cidr)); }

}  // namespace

void KubeClean::SetUp() {
  auto url = server_.StartHttp();
  ASSERT_TRUE(url) << url.error();
  url_ = *url;
  platform::k8s::rest::RestConfig config;
  config.host = url_;
  auto clients = client::Clientset::New(config, {.qps = 0});
  ASSERT_TRUE(clients) << clients.error();
  clients_ = *clients;
}

// A failure is recorded without ending the test, since ASSERT cannot be used in a function that
// returns a value; the caller then gets null and has to check for it. The REST client's group and
// version must agree with the V1 backing group.
std::unique_ptr<KubeClient> KubeClean::Backend(bool usePodCIDR) {
  auto backend = NewWithOptions(clients_, clients_->RestFor("crd.nerova.dev", "v1"), BackingAPIGroup::V1(), usePodCIDR);
  EXPECT_TRUE(backend) << backend.error();
  return backend ? std::move(backend).value() : nullptr;
}

// A failed ASSERT leaves only this function, so Populate goes on to the next object with the
// failure recorded.
void KubeClean::Create(KubeClient& kube, model::KVPair kv) {
  auto created = kube.Create(ctx_, kv);
  ASSERT_TRUE(created) << kv.key.String() << ": " << created.error();
}

void KubeClean::Populate(KubeClient& kube) {
  for (const model::KVPair& kv : ConfigurationPairs()) {
    Create(kube, kv);
  }
  for (const model::KVPair& kv : PolicyPairs()) {
    Create(kube, kv);
  }
  for (const model::KVPair& kv : PoolAndEndpointPairs()) {
    Create(kube, kv);
  }

  // A /30 holds four addresses, hence four empty allocation slots and the free ordinals 0 to 3.
  // The affinity "host:node-1" joins the type and the host that the affinity key below gives
  // separately.
  model::AllocationBlock block;
  block.cidr = "10.1.0.0/30";
  block.affinity = "host:node-1";
  block.allocations = std::vector<std::optional<int64_t>>{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  block.unallocated = std::vector<int64_t>{0, 1, 2, 3};
  Create(kube, {.key = model::BlockKey{.cidr = Prefix("10.1.0.0/30")}, .value = model::Value::Make(block)});
  Create(kube, {.key = model::BlockAffinityKey{.cidr = Prefix("10.1.0.0/30"), .host = "node-1", .affinityType = "host"},
                .value = model::Value::Make(model::BlockAffinity{.state = "confirmed"})});
  model::IPAMHandle handle;
  handle.block = stdx::sortedmap::Map<int64_t>{{"10.1.0.0/30", 1}};
  Create(kube, {.key = model::IPAMHandleKey{.handleID = "h1"}, .value = model::Value::Make(handle)});
  Create(kube, {.key = model::IPAMConfigKey{}, .value = model::Value::Make(model::IPAMConfig{})});

  ASSERT_OK(server_.Seed({"", "v1", "namespaces"}, Json{{"metadata", {{"name", "ns1"}}}}));
  ASSERT_OK(server_.Seed({"", "v1", "pods"}, Json{{"metadata", {{"name", "pod"}, {"namespace", "ns1"}}},
                                                 {"spec", {{"nodeName", "node-1"}}}}));
}

std::vector<std::string> KubeClean::LeftByKubectl(const std::vector<std::string>& resources) {
  tests::k8s_apiserver::Kubectl kubectl(url_);
  std::string names;
  for (const std::string& resource : resources) {
    // {"a", "b"} becomes "a.crd.nerova.dev,b.crd.nerova.dev", so one kubectl call covers the whole
    // list and the suffix pins the group.
    names += (names.empty() ? "" : ",") + resource + ".crd.nerova.dev";
  }
  std::vector<std::string> left;
  auto listed = kubectl.Run({"get", names, "-A", "-o", "name"});
  EXPECT_TRUE(listed) << listed.error();
  if (!listed) {
    return left;
  }
  EXPECT_EQ(listed->exitCode, 0) << listed->err;
  std::string_view out = listed->out;
  while (!out.empty()) {
    const size_t end = out.find('\n');
    if (std::string_view line = out.substr(0, end); !line.empty()) {
      left.emplace_back(line);
    }
    // A last line without a newline ends the loop here too.
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
  }
  std::sort(left.begin(), left.end());
  return left;
}

int KubeClean::ListFailures(const tests::LogCapture& logs, std::string_view kind) {
  int n = 0;
  for (const auto& line : logs.LinesAt(log::Level::kWarning)) {
    // The closing quote makes the kind match whole: "IPPool" does not count a line about
    // "IPPoolList".
    if (line.message == "Failed to list resources" && line.fields.find("Kind=\"" + std::string(kind) + "\" ") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

}  // namespace nerova::backend::k8s::testing

/*
 * Turns two JSON files into one shared fixture and asks kubectl about the same objects. Fixture
 * lookups go from a pod or policy object to its v1 key, and from there by linear search to the
 * decoded value. The oracle seeds an API server with the objects, starts HTTP, and then reduces
 * each selection to a kubectl get whose resulting names it caches by argument list. A missing v1
 * entry panics, while server and kubectl failures come back as error results.
 */
#include "tests/support/calc/k8s_fixture.h"

#include "api/profile.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/path.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/std/errors/panic.h"
#include "tests/support/process.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace nerova::tests::calc {

namespace model = backend::model;
using backend::api::Update;

namespace {

Json ReadJson(const std::string& name) {
  const std::string path = std::string(NEROVA_TESTS_SUPPORT_CALC_TESTDATA) + "/" + name;
  std::ifstream in(path);
  if (!in) {
    throw Panic("cannot read " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// A missing list throws instead of reading as empty, so a misspelt section cannot pass for a
// cluster without such objects.
std::vector<Json> List(const Json& doc, const char* name) { return doc.at(name).get<std::vector<Json>>(); }

K8sFixture Load() {
  K8sFixture f;
  const Json objects = ReadJson("k8s_objects.json");
  f.localNode = objects.at("localNode").get<std::string>();
  f.namespaces = List(objects, "namespaces");
  f.serviceAccounts = List(objects, "serviceAccounts");
  f.pods = List(objects, "pods");
  f.networkPolicies = List(objects, "networkPolicies");
  for (const Json& pair : ReadJson("v1_pairs.json")) {
    const std::string path = pair.at("key").get<std::string>();
    // The path is decoded first because the key decides how its value is parsed. The value is
    // dumped back to text since ParseValue takes the stored form.
    std::optional<model::Key> key = model::KeyFromDefaultPath(path);
    if (!key) {
      throw Panic("fixture path names no key: " + path);
    }
    auto value = key->ParseValue(pair.at("value").dump());
    if (!value) {
      throw Panic("fixture value of " + path + " does not decode: " + value.error().Message());
    }
    Update u;
    u.key = *key;
    u.value = *value;
    u.updateType = backend::api::UpdateType::kNew;
    f.v1Updates.push_back(std::move(u));
  }
  return f;
}

// The first match wins. The pointer refers into v1Updates and stays valid only while that vector
// is unchanged.
const Update* FindUpdate(const K8sFixture& f, const model::Key& key) {
  for (const Update& u : f.v1Updates) {
    if (u.key == key) {
      return &u;
    }
  }
  return nullptr;
}

}  // namespace

const K8sFixture& K8sFixture::Get() {
  // Initialised on the first call, once even when threads race for it. If Load throws, nothing is
  // kept and the next call loads again.
  static const K8sFixture fixture = Load();
  return fixture;
}

// An object without a namespace gets a leading slash, such as "/prod" for a namespace object, so
// callers that want the bare name must take it from the metadata themselves.
std::string K8sFixture::NameOf(const Json& object) {
  const Json& meta = object.at("metadata");
  return meta.value("namespace", "") + "/" + meta.at("name").get<std::string>();
}

const Json* K8sFixture::Pod(std::string_view nsName) const {
  for (const Json& pod : pods) {
    if (NameOf(pod) == nsName) {
      return &pod;
    }
  }
  return nullptr;
}

// These fields must match the key decoded from the stored path exactly, or EffectiveLabels finds
// no endpoint. For web-1 in prod the workload ID is "prod/web-1".
tovak::calc::EndpointKey K8sFixture::PodEndpoint(const Json& pod) const {
  return model::WorkloadEndpointKey{.hostname = pod.at("spec").at("nodeName").get<std::string>(),
                                    .orchestratorID = "k8s",
                                    .workloadID = NameOf(pod),
                                    .endpointID = "eth0"};
}

bool K8sFixture::IsLocal(const Json& pod) const { return pod.at("spec").at("nodeName") == localNode; }

model::PolicyKey K8sFixture::PolicyKeyOf(const Json& policy) {
  const Json& meta = policy.at("metadata");
  return model::PolicyKey{.name = meta.at("name").get<std::string>(),
                          .namespaceName = meta.at("namespace").get<std::string>(),
                          .kind = std::string(model::kKindKubernetesNetworkPolicy)};
}

// Starts from the endpoint's labels and adds those of each profile with emplace, which leaves an
// existing name alone. An endpoint with app=web and a profile with app=api and team=a give app=web
// and team=a. A profile that is missing or applies no labels is skipped, but a missing endpoint
// panics.
std::map<std::string, std::string> K8sFixture::EffectiveLabels(const Json& pod) const {
  const Update* endpoint = FindUpdate(*this, tovak::calc::ToKey(PodEndpoint(pod)));
  if (endpoint == nullptr) {
    throw Panic("no workload endpoint for " + NameOf(pod));
  }
  const auto* wep = endpoint->value.Get<model::WorkloadEndpoint>();
  std::map<std::string, std::string> labels = *wep->labels.RecomputeOriginalMap();
  for (const std::string& profile : wep->profileIDs.value_or(std::vector<std::string>{})) {
    const Update* p = FindUpdate(*this, model::ResourceKey{.name = profile, .namespaceName = "", .kind = "Profile"});
    if (p != nullptr && p->value.Get<api::Profile>()->spec.labelsToApply) {
      for (const auto& [k, v] : *p->value.Get<api::Profile>()->spec.labelsToApply) {
        labels.emplace(k, v);
      }
    }
  }
  return labels;
}

// The reference points into the fixture, so it lives as long as the fixture does.
const model::Policy& K8sFixture::V1Policy(const Json& policy) const {
  const Update* u = FindUpdate(*this, PolicyKeyOf(policy));
  if (u == nullptr) {
    throw Panic("no v1 policy for " + NameOf(policy));
  }
  return *u->value.Get<model::Policy>();
}

// Maps a v1 rule back to its peer by the remainder of its index, which relies on the peers
// repeating in order for each protocol. With two protocols and two peers there are four v1 rules,
// and index 3 gives peer 1. A direction with no rule panics as well as one with several, so ask
// only about directions that have v1 rules.
std::optional<Json> K8sFixture::PeerOfV1Rule(const Json& policy, std::string_view direction, size_t index) {
  const Json& rules = policy.at("spec").value(std::string(direction), Json::array());
  if (rules.size() != 1) {
    throw Panic("fixture policies have one rule per direction: " + NameOf(policy));
  }
  const char* peersKey = direction == "ingress" ? "from" : "to";
  const Json& rule = rules[0];
  // An absent peer list and an empty one mean the same here: the rule does not restrict its peers.
  if (!rule.contains(peersKey) || rule.at(peersKey).empty()) {
    return std::nullopt;
  }
  const Json& peers = rule.at(peersKey);
  return peers[index % peers.size()];
}

// kubectl is optional because it needs the URL that exists only once the server has started. It is
// declared after the server and so is destroyed before it.
struct KubectlOracle::State {
  k8s_apiserver::ApiServer server;
  std::optional<k8s_apiserver::Kubectl> kubectl;
  std::map<std::vector<std::string>, std::set<std::string>> answers;
};

// Defined here because destroying state_ needs the complete State type.
KubectlOracle::~KubectlOracle() = default;

Result<std::unique_ptr<KubectlOracle>> KubectlOracle::Start(const K8sFixture& fixture) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<KubectlOracle> oracle(new KubectlOracle());
  oracle->state_ = std::make_unique<State>();
  State& s = *oracle->state_;
  // Built-in kinds are seeded as JSON through the server's own interface.
  const std::pair<k8s_apiserver::ResourceId, const std::vector<Json>*> seeds[] = {
      {{"", "v1", "namespaces"}, &fixture.namespaces},
      {{"", "v1", "serviceaccounts"}, &fixture.serviceAccounts},
      {{"", "v1", "pods"}, &fixture.pods},
      {{"networking.k8s.io", "v1", "networkpolicies"}, &fixture.networkPolicies},
  };
  // Everything is seeded before HTTP starts, so kubectl cannot see a half-loaded cluster. The
  // first object that fails to store ends Start with its error.
  for (const auto& [id, objects] : seeds) {
    for (const Json& object : *objects) {
      NEROVA_TRY(auto stored, s.server.Seed(id, object));
      (void)stored;
    }
  }
  NEROVA_TRY(std::string url, s.server.StartHttp());
  s.kubectl.emplace(url);
  return oracle;
}

// Runs kubectl once per distinct argument list. Caching is sound because nothing in the oracle
// changes the server after Start; only successful answers are stored, so a failed call is tried
// again next time.
Result<std::set<std::string>> KubectlOracle::Get(const std::vector<std::string>& args) {
  State& s = *state_;
  if (auto known = s.answers.find(args); known != s.answers.end()) {
    return known->second;
  }
  std::vector<std::string> argv = {"get"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-o", "json"});
  NEROVA_TRY(ProcessResult run, s.kubectl->Run(argv));
  if (run.exitCode != 0) {
    return Error::New(fmt::format("kubectl {} failed ({}): {}", absl::StrJoin(args, " "), run.exitCode, run.err));
  }
  std::set<std::string> names;
  // With exceptions off, malformed output parses to a discarded value, which is not an object and
  // so ends in the error below.
  const Json listed = Json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  if (!listed.is_object() || !listed.contains("items")) {
    return Error::New(fmt::format("kubectl {} printed no list: {}", absl::StrJoin(args, " "), run.out));
  }
  for (const Json& item : listed.at("items")) {
    const Json& meta = item.at("metadata");
    // Pods come out as "prod/web-1", but cluster-scoped items as the bare "prod", which PeerPods
    // passes on as a namespace.
    names.insert(meta.contains("namespace") ? K8sFixture::NameOf(item) : meta.at("name").get<std::string>());
  }
  s.answers.emplace(args, names);
  return names;
}

// An empty selector adds no flag at all, so kubectl lists every pod in the chosen scope.
Result<std::set<std::string>> KubectlOracle::Pods(std::string_view ns, std::string_view labelSelector) {
  std::vector<std::string> args = {"pods"};
  args.push_back(ns.empty() ? std::string("--all-namespaces") : "--namespace=" + std::string(ns));
  if (!labelSelector.empty()) {
    args.push_back("--selector=" + std::string(labelSelector));
  }
  return Get(args);
}

Result<std::set<std::string>> KubectlOracle::Namespaces(std::string_view labelSelector) {
  std::vector<std::string> args = {"namespaces"};
  if (!labelSelector.empty()) {
    args.push_back("--selector=" + std::string(labelSelector));
  }
  return Get(args);
}

// A missing podSelector is read as an empty one, which selects every pod of the policy's
// namespace.
Result<std::set<std::string>> KubectlOracle::SelectedPods(const Json& policy) {
  return Pods(policy.at("metadata").at("namespace").get<std::string>(),
              LabelSelectorText(policy.at("spec").value("podSelector", Json::object())));
}

// Tries the cases from widest to narrowest: no peer, an ipBlock, a podSelector alone, then a
// namespaceSelector. The last takes one query for the namespaces and one per namespace found, and
// joins the results.
Result<std::set<std::string>> KubectlOracle::PeerPods(const Json& policy, const std::optional<Json>& peer) {
  if (!peer) {
    return Pods("", "");
  }
  if (peer->contains("ipBlock")) {
    return std::set<std::string>{};
  }
  const std::string podSelector = LabelSelectorText(peer->value("podSelector", Json::object()));
  // Absent and empty differ here: without a namespaceSelector the peer stays in the policy's
  // namespace, while an empty one lists every namespace.
  if (!peer->contains("namespaceSelector")) {
    return Pods(policy.at("metadata").at("namespace").get<std::string>(), podSelector);
  }
  NEROVA_TRY(std::set<std::string> namespaces, Namespaces(LabelSelectorText(peer->at("namespaceSelector"))));
  std::set<std::string> pods;
  for (const std::string& ns : namespaces) {
    NEROVA_TRY(std::set<std::string> some, Pods(ns, podSelector));
    pods.insert(some.begin(), some.end());
  }
  return pods;
}

// The comma between terms means "and", as a LabelSelector requires all its parts to hold. A match
// label app=web with an In requirement on tier for a and b gives "app=web,tier in (a,b)".
std::string KubectlOracle::LabelSelectorText(const Json& selector) {
  std::vector<std::string> terms;
  if (selector.contains("matchLabels")) {
    for (const auto& [key, value] : selector.at("matchLabels").items()) {
      terms.push_back(key + "=" + value.get<std::string>());
    }
  }
  if (selector.contains("matchExpressions")) {
    for (const Json& requirement : selector.at("matchExpressions")) {
      const std::string key = requirement.at("key").get<std::string>();
      const std::string op = requirement.at("operator").get<std::string>();
      const std::vector<std::string> values = requirement.value("values", std::vector<std::string>{});
      if (op == "In") {
        terms.push_back(key + " in (" + absl::StrJoin(values, ",") + ")");
      } else if (op == "NotIn") {
        terms.push_back(key + " notin (" + absl::StrJoin(values, ",") + ")");
      } else if (op == "Exists") {
        terms.push_back(key);
      } else if (op == "DoesNotExist") {
        terms.push_back("!" + key);
      }
    }
  }
  return absl::StrJoin(terms, ",");
}

}  // namespace nerova::tests::calc

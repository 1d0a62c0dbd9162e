#include "tovak/calc/rule_scanner.h"

#include "lib/hash/hash.h"
#include "lib/net/ip.h"
#include "lib/std/errors/panic.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/ascii.h>
#include <absl/strings/str_split.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using api::numorstring::Port;
using api::numorstring::Protocol;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Proto = labelindex::ipsetmember::Protocol;
using Strings = std::vector<std::string>;

// The ID of a selector set, from the selector's own ID.
std::string Sel(std::string_view text) {
  auto sel = selector::Parse(text);
  EXPECT_TRUE(sel) << text;
  return (*sel)->UniqueID();
}
// The ID of a named-port set: "n:" over the selector's ID, the protocol and the port name.
std::string NP(std::string_view selText, std::string_view proto, std::string_view port) {
  return hash::MakeUniqueID("n", Sel(selText) + "," + std::string(proto) + "," + std::string(port));
}
std::string Svc(std::string_view service) { return hash::MakeUniqueID("svc", service); }
std::string SvcNoPort(std::string_view service) { return hash::MakeUniqueID("svcnoport", service); }

Port Named(std::string name) { return Port{.minPort = 0, .maxPort = 0, .portName = std::move(name)}; }

// Every way a rule's selectors, named ports and services become IP sets, one row each: the ID
// lists of the parsed rule, and the sets in their order.
TEST(RuleScanner, RulesBecomeIPSetIDs) {
  struct Row {
    std::string name;
    model::Rule rule;
    Strings src{}, dst{}, dstIPPort{}, notSrc{}, notDst{}, srcNamed{}, dstNamed{}, notSrcNamed{}, notDstNamed{};
    std::vector<Port> dstPorts{};
    // The IDs of the sets returned, in order.
    Strings sets{};
  };
  const std::string a = "a == 'x'";
  const std::string b = "b == 'y'";
  const std::string aNotB = "a == 'x' && !(b == 'y')";
  const Row rows[] = {
      {.name = "no selectors, ports or services", .rule = {.action = "allow"}},
      {.name = "selector and negated selector fold into one",
       .rule = {.action = "allow", .srcSelector = a, .notSrcSelector = b},
       .src = {Sel(aNotB)},
       .sets = {Sel(aNotB)}},
      {.name = "negated selector alone stays negated",
       .rule = {.action = "allow", .notSrcSelector = b},
       .notSrc = {Sel(b)},
       .sets = {Sel(b)}},
      {.name = "destination side folds the same way",
       .rule = {.action = "allow", .dstSelector = a, .notDstSelector = b},
       .dst = {Sel(aNotB)},
       .sets = {Sel(aNotB)}},
      {.name = "numeric plus named port keeps the selector set",
       .rule = {.action = "allow", .dstSelector = a, .dstPorts = std::vector{Port::Single(80), Named("http")}},
       .dst = {Sel(a)},
       .dstNamed = {NP(a, "any", "http")},
       .dstPorts = {Port::Single(80)},
       .sets = {NP(a, "any", "http"), Sel(a)}},
      {.name = "named port alone: the named-port set carries the selector",
       .rule = {.action = "allow", .dstSelector = a, .dstPorts = std::vector{Named("http")}},
       .dstNamed = {NP(a, "any", "http")},
       .sets = {NP(a, "any", "http")}},
      {.name = "named port without a selector uses all()",
       .rule = {.action = "allow",
                .protocol = Protocol::FromName("UDP"),
                .srcPorts = std::vector{Named("dns")},
                .dstPorts = std::vector{Named("dns")}},
       .srcNamed = {NP("all()", "udp", "dns")},
       .dstNamed = {NP("all()", "udp", "dns")},
       .sets = {NP("all()", "udp", "dns"), NP("all()", "udp", "dns")}},
      {.name = "negated named ports use the positive selector of their side",
       .rule = {.action = "deny",
                .protocol = Protocol::FromNumber(132),
                .srcSelector = a,
                .dstSelector = b,
                .notSrcSelector = b,
                .notSrcPorts = std::vector{Named("s1")},
                .notDstPorts = std::vector{Named("d1"), Port{.minPort = 10, .maxPort = 20, .portName = {}}}},
       .src = {Sel(aNotB)},
       .dst = {Sel(b)},
       .notSrcNamed = {NP(aNotB, "sctp", "s1")},
       .notDstNamed = {NP(b, "sctp", "d1")},
       .sets = {NP(aNotB, "sctp", "s1"), NP(b, "sctp", "d1"), Sel(aNotB), Sel(b)}},
      {.name = "destination service: svc prefix, with ports",
       .rule = {.action = "allow", .dstService = "web", .dstServiceNamespace = "prod"},
       .dstIPPort = {Svc("prod/web")},
       .sets = {Svc("prod/web")}},
      {.name = "source service: svcnoport prefix, after the source selector's set",
       .rule = {.action = "allow", .srcSelector = a, .srcService = "web", .srcServiceNamespace = "prod"},
       .src = {Sel(a), SvcNoPort("prod/web")},
       .sets = {Sel(a), SvcNoPort("prod/web")}},
      {.name = "every kind at once, in the set order",
       .rule = {.action = "allow",
                .protocol = Protocol::FromName("tcp"),
                .srcSelector = a,
                .srcPorts = std::vector{Named("sp")},
                .srcService = "s",
                .srcServiceNamespace = "ns",
                .dstSelector = b,
                .dstPorts = std::vector{Named("dp"), Port::Single(443)},
                .dstService = "d",
                .dstServiceNamespace = "ns",
                .notSrcSelector = "c == 'z'",
                .notDstSelector = "has(d)"},
       .src = {SvcNoPort("ns/s")},
       .dst = {Sel("b == 'y' && !has(d)")},
       .dstIPPort = {Svc("ns/d")},
       .srcNamed = {NP("a == 'x' && !(c == 'z')", "tcp", "sp")},
       .dstNamed = {NP("b == 'y' && !has(d)", "tcp", "dp")},
       .dstPorts = {Port::Single(443)},
       .sets = {NP("a == 'x' && !(c == 'z')", "tcp", "sp"), NP("b == 'y' && !has(d)", "tcp", "dp"),
                SvcNoPort("ns/s"), Sel("b == 'y' && !has(d)"), Svc("ns/d")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ScannedRule scanned = RuleToParsedRule(row.rule);
    const ParsedRule& p = scanned.rule;
    EXPECT_EQ(p.srcIPSetIDs, row.src);
    EXPECT_EQ(p.dstIPSetIDs, row.dst);
    EXPECT_EQ(p.dstIPPortSetIDs, row.dstIPPort);
    EXPECT_EQ(p.notSrcIPSetIDs, row.notSrc);
    EXPECT_EQ(p.notDstIPSetIDs, row.notDst);
    EXPECT_EQ(p.srcNamedPortIPSetIDs, row.srcNamed);
    EXPECT_EQ(p.dstNamedPortIPSetIDs, row.dstNamed);
    EXPECT_EQ(p.notSrcNamedPortIPSetIDs, row.notSrcNamed);
    EXPECT_EQ(p.notDstNamedPortIPSetIDs, row.notDstNamed);
    EXPECT_EQ(p.dstPorts, row.dstPorts);
    Strings sets;
    for (const IPSetData& s : scanned.ipSets) {
      sets.push_back(s.UniqueID());
    }
    EXPECT_EQ(sets, row.sets);
    EXPECT_EQ(p.action, row.rule.action);
    EXPECT_EQ(p.originalNotSrcSelector, row.rule.originalNotSrcSelector);
  }
}

// The set records: selector, protocol and port name, service, dataplane type and text form.
TEST(RuleScanner, IPSetDataFields) {
  const ScannedRule scanned = RuleToParsedRule(model::Rule{.action = "allow",
                                                           .dstSelector = "app == 'web'",
                                                           .dstPorts = std::vector{Named("http")},
                                                           .dstService = "web",
                                                           .dstServiceNamespace = "prod",
                                                           .notDstSelector = "has(x)"});
  ASSERT_EQ(scanned.ipSets.size(), 2u);
  const IPSetData& np = scanned.ipSets[0];
  EXPECT_EQ(np.Selector()->String(), "(app == \"web\" && !has(x))");
  EXPECT_EQ(np.NamedPortProtocol(), Proto::kAny);
  EXPECT_EQ(np.NamedPort(), "http");
  EXPECT_EQ(np.DataplaneProtocolType(), pb::IPSetUpdate::IP_AND_PORT);
  EXPECT_EQ(np.String(), "IPSetData{selector:\"(app == \\\"web\\\" && !has(x))\", namedPort:http(any), uniqueID:\"" +
                             np.UniqueID() + "\"}");
  const IPSetData& svc = scanned.ipSets[1];
  EXPECT_EQ(svc.Selector(), nullptr);
  EXPECT_EQ(svc.Service(), "prod/web");
  EXPECT_TRUE(svc.ServiceIncludePorts());
  EXPECT_EQ(svc.DataplaneProtocolType(), pb::IPSetUpdate::IP_AND_PORT);
  EXPECT_EQ(svc.String(), "IPSetData{service:\"prod/web\", serviceIncludePorts=true, uniqueID:\"" + svc.UniqueID() +
                              "\"}");
  EXPECT_EQ(IPSetData::ForService("prod/web", false).DataplaneProtocolType(), pb::IPSetUpdate::NET);
  const IPSetData sel = IPSetData::ForSelector(*selector::Parse("all()"));
  EXPECT_EQ(sel.DataplaneProtocolType(), pb::IPSetUpdate::NET);
  EXPECT_EQ(sel.UniqueID(), (*selector::Parse("all()"))->UniqueID());
  EXPECT_EQ(sel.String(), "IPSetData{selector:\"all()\", uniqueID:\"" + sel.UniqueID() + "\"}");

  EXPECT_THROW(RuleToParsedRule(model::Rule{.action = "allow", .srcSelector = "a == "}), Panic)
      << "a selector that does not parse was never validated";
}

// The set IDs equal an independent computation with hashlib: "<prefix>:" and the unpadded
// URL-safe base64 SHA-224 of "<prefix>:<content>", the content of a named-port set being the
// selector's ID, the protocol and the port name joined by ",".
TEST(RuleScanner, SetIDsMatchHashlib) {
  const std::string python = tests::PythonWith({"hashlib", "base64"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  const std::string selID = Sel("app == 'web'");
  const std::vector<std::pair<IPSetData, std::string>> sets = {
      {IPSetData::ForNamedPort(*selector::Parse("app == 'web'"), Proto::kTCP, "http"), "n " + selID + ",tcp,http"},
      {IPSetData::ForNamedPort(*selector::Parse("app == 'web'"), Proto::kAny, "dns"), "n " + selID + ",any,dns"},
      {IPSetData::ForService("prod/web", true), "svc prod/web"},
      {IPSetData::ForService("prod/web", false), "svcnoport prod/web"},
  };
  std::string input;
  for (const auto& [set, line] : sets) {
    input += line + "\n";
  }
  const char* script = R"(
import sys, hashlib, base64
for line in sys.stdin.read().splitlines():
    prefix, content = line.split(' ', 1)
    text = prefix + ':' + content
    print(prefix + ':' + base64.urlsafe_b64encode(hashlib.sha224(text.encode()).digest()).decode().rstrip('='))
)";
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult run,
                              tests::RunProcess({python, "-c", script}, {.stdinText = input}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Strings want = absl::StrSplit(run.out, '\n', absl::SkipEmpty());
  ASSERT_EQ(want.size(), sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(sets[i].first.UniqueID(), want[i]) << sets[i].second;
  }
}

// Records the scanner's calls as "+<set>", "-<set>", "policy(<name>)", "-policy(<name>)",
// "profile(<name>)", "-profile(<name>)", a set named by the name given to its ID (or the ID),
// and notes order faults: rules that use a set not announced, a user reported inactive while
// a set only it used is still announced, a set announced twice or retired unannounced.
class Recorder final : public RulesUpdateCallbacks {
 public:
  explicit Recorder(RuleScanner& scanner) {
    scanner.SetIPSetCallbacks(
        [this](const IPSetData& s) {
          calls.push_back("+" + Name(s.UniqueID()));
          if (!announced.insert(s.UniqueID()).second) {
            faults.push_back("announced twice: " + s.UniqueID());
          }
        },
        [this](const IPSetData& s) {
          calls.push_back("-" + Name(s.UniqueID()));
          if (announced.erase(s.UniqueID()) == 0) {
            faults.push_back("retired unannounced: " + s.UniqueID());
          }
        });
    scanner.SetRulesUpdateCallbacks(this);
  }

  void OnPolicyActive(const model::PolicyKey& key, const ParsedRules& rules) override {
    calls.push_back("policy(" + key.name + ")");
    Activated(RulesID(key), rules);
  }
  void OnPolicyInactive(const model::PolicyKey& key) override {
    calls.push_back("-policy(" + key.name + ")");
    Deactivated(RulesID(key));
  }
  void OnProfileActive(const model::ProfileRulesKey& key, const ParsedRules& rules) override {
    calls.push_back("profile(" + key.profileKey.name + ")");
    Activated(RulesID(key), rules);
  }
  void OnProfileInactive(const model::ProfileRulesKey& key) override {
    calls.push_back("-profile(" + key.profileKey.name + ")");
    Deactivated(RulesID(key));
  }

  Strings Take() { return std::exchange(calls, {}); }

  std::map<std::string, std::string> names;
  Strings calls;
  Strings faults;
  // The sets announced and not retired: the announcements replayed.
  absl::flat_hash_set<std::string> announced;
  // The sets each active user's last parsed rules use.
  absl::flat_hash_map<RulesID, absl::flat_hash_set<std::string>> usedBy;
  // The last parsed rules of each active user.
  absl::flat_hash_map<RulesID, ParsedRules> lastRules;

 private:
  std::string Name(const std::string& uid) const {
    auto it = names.find(uid);
    return it == names.end() ? uid : it->second;
  }
  void Activated(const RulesID& id, const ParsedRules& rules) {
    absl::flat_hash_set<std::string> used;
    for (const auto* list : {&rules.inboundRules, &rules.outboundRules}) {
      for (const ParsedRule& r : *list) {
        for (const Strings* ids : {&r.srcIPSetIDs, &r.dstIPSetIDs, &r.dstIPPortSetIDs, &r.notSrcIPSetIDs,
                                   &r.notDstIPSetIDs, &r.srcNamedPortIPSetIDs, &r.dstNamedPortIPSetIDs,
                                   &r.notSrcNamedPortIPSetIDs, &r.notDstNamedPortIPSetIDs}) {
          used.insert(ids->begin(), ids->end());
        }
      }
    }
    for (const std::string& uid : used) {
      if (!announced.contains(uid)) {
        faults.push_back("rules of " + id.String() + " use unannounced " + uid);
      }
    }
    usedBy[id] = std::move(used);
    lastRules[id] = rules;
  }
  void Deactivated(const RulesID& id) {
    auto it = usedBy.find(id);
    if (it == usedBy.end()) {
      return;
    }
    for (const std::string& uid : it->second) {
      bool shared = false;
      for (const auto& [other, uids] : usedBy) {
        shared = shared || (!(other == id) && uids.contains(uid));
      }
      if (!shared && announced.contains(uid)) {
        faults.push_back(id.String() + " inactive before its set " + uid + " was retired");
      }
    }
    usedBy.erase(it);
    lastRules.erase(id);
  }
};

model::PolicyKey PolicyKeyOf(std::string name) {
  return model::PolicyKey{.name = std::move(name), .namespaceName = "prod", .kind = "NetworkPolicy"};
}
model::Policy PolicyWith(std::vector<model::Rule> in, std::vector<model::Rule> out = {}) {
  return model::Policy{.tier = "default", .inboundRules = std::move(in), .outboundRules = std::move(out),
                       .selector = "all()"};
}
model::Rule From(std::string sel) { return model::Rule{.action = "allow", .srcSelector = std::move(sel)}; }

// Sets are announced once before the first rules using them, shared between users, retired
// before their last user is reported inactive, and a change announces before it retires.
TEST(RuleScanner, AnnouncesBeforeUseAndRetiresBeforeInactive) {
  RuleScanner scanner;
  Recorder rec(scanner);
  rec.names = {{Sel("a == 'x'"), "A"}, {Sel("b == 'y'"), "B"}, {Sel("c == 'z'"), "C"}};

  scanner.OnPolicyActive(PolicyKeyOf("p1"), PolicyWith({From("a == 'x'"), From("a == 'x'")}, {From("b == 'y'")}));
  Strings calls = rec.Take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(std::set<std::string>(calls.begin(), calls.begin() + 2), (std::set<std::string>{"+A", "+B"}));
  EXPECT_EQ(calls[2], "policy(p1)");
  EXPECT_EQ(scanner.NumUsersOf(Sel("a == 'x'")), 1u) << "counted per user, not per rule";

  scanner.OnProfileActive(model::ProfileRulesKey{{"prof"}}, model::ProfileRules{.inboundRules = {{From("a == 'x'")}}});
  EXPECT_THAT(rec.Take(), ElementsAre("profile(prof)")) << "a shared set is announced once";
  EXPECT_EQ(scanner.NumUsersOf(Sel("a == 'x'")), 2u);

  // The selector moves from an inbound to an outbound rule: nothing to announce or retire.
  scanner.OnPolicyActive(PolicyKeyOf("p1"), PolicyWith({From("b == 'y'")}, {From("a == 'x'")}));
  EXPECT_THAT(rec.Take(), ElementsAre("policy(p1)"));

  // B is replaced by C: C is announced before B is retired.
  scanner.OnPolicyActive(PolicyKeyOf("p1"), PolicyWith({From("c == 'z'")}, {From("a == 'x'")}));
  EXPECT_THAT(rec.Take(), ElementsAre("+C", "-B", "policy(p1)"));

  scanner.OnPolicyInactive(PolicyKeyOf("p1"));
  EXPECT_THAT(rec.Take(), ElementsAre("-C", "-policy(p1)")) << "A is still the profile's";
  scanner.OnProfileInactive(model::ProfileRulesKey{{"prof"}});
  EXPECT_THAT(rec.Take(), ElementsAre("-A", "-profile(prof)"));
  EXPECT_THAT(scanner.ActiveIPSets(), IsEmpty());
  EXPECT_THAT(rec.faults, IsEmpty());
}

// The policy's own fields travel with its parsed rules; a profile's are empty.
TEST(RuleScanner, ParsedRulesCarryPolicyFields) {
  RuleScanner scanner;
  struct Last final : RulesUpdateCallbacks {
    void OnPolicyActive(const model::PolicyKey&, const ParsedRules& r) override { rules = r; }
    void OnPolicyInactive(const model::PolicyKey&) override {}
    void OnProfileActive(const model::ProfileRulesKey&, const ParsedRules& r) override { rules = r; }
    void OnProfileInactive(const model::ProfileRulesKey&) override {}
    ParsedRules rules;
  } last;
  scanner.SetRulesUpdateCallbacks(&last);
  model::Policy policy = PolicyWith({From("a == 'x'")});
  policy.namespaceName = "prod";
  policy.selector = "  app=='web' ";
  policy.doNotTrack = true;
  policy.preDNAT = true;
  policy.tier = "security";
  policy.performanceHints = std::vector<std::string>{"AssumeNeededOnEveryNode"};
  scanner.OnPolicyActive(PolicyKeyOf("p"), policy);
  EXPECT_EQ(last.rules.namespaceName, "prod");
  EXPECT_TRUE(last.rules.untracked);
  EXPECT_TRUE(last.rules.preDNAT);
  EXPECT_EQ(last.rules.tier, "security");
  EXPECT_EQ(last.rules.originalSelector, "app == \"web\"");
  EXPECT_THAT(last.rules.performanceHints, ElementsAre("AssumeNeededOnEveryNode"));
  ASSERT_EQ(last.rules.inboundRules.size(), 1u);
  EXPECT_THAT(last.rules.outboundRules, IsEmpty());

  policy.selector = " not a selector(";
  scanner.OnPolicyActive(PolicyKeyOf("p"), policy);
  EXPECT_EQ(last.rules.originalSelector, "not a selector(") << "trimmed when it does not parse";

  scanner.OnProfileActive(model::ProfileRulesKey{{"prof"}}, model::ProfileRules{.outboundRules = {{From("b == 'y'")}}});
  EXPECT_EQ(last.rules, (ParsedRules{.outboundRules = {RuleToParsedRule(From("b == 'y'")).rule}}));
}

// Random histories of policies and profiles going active, changing and going inactive: after
// every step the active sets, and the announcements replayed, are the union of the sets the
// active users' rules need, each counted once per user that needs it.
TEST(RuleScanner, IncrementalEqualsRecomputed) {
  const Strings selectors = {"a == 'x'", "b == 'y'", "has(c)", "all()", "a == 'x' && b == 'y'"};
  const Strings portNames = {"http", "dns"};
  const std::vector<std::optional<Protocol>> protocols = {std::nullopt, Protocol::FromName("TCP"),
                                                          Protocol::FromNumber(17)};
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto maybeSel = [&]() { return pick(3) == 0 ? std::string() : selectors[pick(selectors.size())]; };
    auto randomRule = [&]() {
      model::Rule r{.action = "allow", .srcSelector = maybeSel(), .dstSelector = maybeSel()};
      if (pick(2) == 0) {
        r.notSrcSelector = maybeSel();
      }
      r.protocol = protocols[pick(protocols.size())];
      std::vector<Port> ports;
      if (pick(2) == 0) {
        ports.push_back(Named(portNames[pick(portNames.size())]));
      }
      if (pick(3) == 0) {
        ports.push_back(Port::Single(80));
      }
      if (!ports.empty()) {
        (pick(2) == 0 ? r.dstPorts : r.notSrcPorts) = ports;
      }
      if (pick(5) == 0) {
        r.dstService = "svc" + std::to_string(pick(2));
        r.dstServiceNamespace = "ns";
      }
      if (pick(5) == 0) {
        r.srcService = "svc" + std::to_string(pick(2));
        r.srcServiceNamespace = "ns";
      }
      return r;
    };
    auto randomRules = [&]() {
      std::vector<model::Rule> rules(pick(4));
      for (model::Rule& r : rules) {
        r = randomRule();
      }
      return rules;
    };

    RuleScanner scanner;
    Recorder rec(scanner);
    std::vector<RulesID> users;
    for (int i = 0; i < 4; ++i) {
      users.emplace_back(PolicyKeyOf("p" + std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) {
      users.emplace_back(model::ProfileRulesKey{{"prof" + std::to_string(i)}});
    }
    // The active users and their rules (inbound then outbound).
    absl::flat_hash_map<RulesID, std::vector<model::Rule>> active;
    for (int step = 0; step < 200; ++step) {
      const RulesID& user = users[pick(users.size())];
      const bool isPolicy = std::holds_alternative<model::PolicyKey>(user);
      if (pick(4) == 0) {
        if (isPolicy) {
          scanner.OnPolicyInactive(std::get<model::PolicyKey>(user));
        } else {
          scanner.OnProfileInactive(std::get<model::ProfileRulesKey>(user));
        }
        active.erase(user);
      } else {
        std::vector<model::Rule> in = randomRules();
        std::vector<model::Rule> out = randomRules();
        if (isPolicy) {
          scanner.OnPolicyActive(std::get<model::PolicyKey>(user), PolicyWith(in, out));
        } else {
          scanner.OnProfileActive(std::get<model::ProfileRulesKey>(user),
                                  model::ProfileRules{.inboundRules = in, .outboundRules = out});
        }
        in.insert(in.end(), out.begin(), out.end());
        active[user] = std::move(in);
      }

      std::map<std::string, size_t> want;  // set ID -> number of users
      for (const auto& [id, rules] : active) {
        std::set<std::string> uids;
        for (const model::Rule& r : rules) {
          for (const IPSetData& s : RuleToParsedRule(r).ipSets) {
            uids.insert(s.UniqueID());
          }
        }
        for (const std::string& uid : uids) {
          ++want[uid];
        }
      }
      std::map<std::string, size_t> got;
      for (const auto& [uid, set] : scanner.ActiveIPSets()) {
        EXPECT_EQ(set.UniqueID(), uid);
        got[uid] = scanner.NumUsersOf(uid);
      }
      ASSERT_EQ(got, want) << "step " << step;
      ASSERT_EQ(std::set<std::string>(rec.announced.begin(), rec.announced.end()),
                [&] {
                  std::set<std::string> keys;
                  for (const auto& [uid, n] : want) {
                    keys.insert(uid);
                  }
                  return keys;
                }())
          << "step " << step;
      ASSERT_THAT(rec.faults, IsEmpty()) << "step " << step;
    }
  }
}

// On the Kubernetes fixture, behind the active rules calculator, each scanned rule carries its
// Kubernetes rule's numeric ports, ipBlock network and excepts, and set IDs for exactly its
// peer's selector and named ports.
TEST(RuleScanner, KubernetesFixtureRules) {
  const tests::calc::K8sFixture& f = tests::calc::K8sFixture::Get();
  tests::calc::ArcGraph graph(f.localNode);
  RuleScanner scanner;
  Recorder rec(scanner);
  graph.arc.SetRuleScanner(&scanner);
  graph.Send(f.v1Updates);
  EXPECT_THAT(rec.faults, IsEmpty());

  ASSERT_FALSE(rec.lastRules.empty());

  int checked = 0;
  for (const tests::calc::Json& np : f.networkPolicies) {
    auto found = rec.lastRules.find(RulesID(tests::calc::K8sFixture::PolicyKeyOf(np)));
    if (found == rec.lastRules.end()) {
      continue;
    }
    SCOPED_TRACE(tests::calc::K8sFixture::NameOf(np));
    for (const char* direction : {"ingress", "egress"}) {
      const bool in = std::string_view(direction) == "ingress";
      const std::vector<ParsedRule>& parsed = in ? found->second.inboundRules : found->second.outboundRules;
      const auto& v1Rules = in ? f.V1Policy(np).inboundRules : f.V1Policy(np).outboundRules;
      ASSERT_EQ(parsed.size(), v1Rules ? v1Rules->size() : 0u);
      for (size_t i = 0; i < parsed.size(); ++i) {
        SCOPED_TRACE(std::string(direction) + " rule " + std::to_string(i));
        const ParsedRule& p = parsed[i];
        const model::Rule& v1 = (*v1Rules)[i];
        const tests::calc::Json& k8sRule = np.at("spec").at(direction).at(0);
        const std::string proto = p.protocol ? absl::AsciiStrToLower(p.protocol->String()) : "";

        // The Kubernetes rule's ports of this rule's protocol (TCP when not given).
        std::vector<Port> numeric;
        Strings named;
        for (const auto& port : k8sRule.value("ports", tests::calc::Json::array())) {
          if (absl::AsciiStrToLower(port.value("protocol", std::string("TCP"))) != proto) {
            continue;
          }
          const tests::calc::Json& value = port.at("port");
          if (value.is_string()) {
            named.push_back(value.get<std::string>());
          } else {
            const uint16_t first = value.get<uint16_t>();
            numeric.push_back(Port{.minPort = first, .maxPort = port.value("endPort", first), .portName = {}});
          }
        }
        EXPECT_EQ(p.dstPorts, numeric);

        const std::optional<tests::calc::Json> peer = tests::calc::K8sFixture::PeerOfV1Rule(np, direction, i);
        const model::NetList& nets = in ? p.srcNets : p.dstNets;
        const model::NetList& notNets = in ? p.notSrcNets : p.notDstNets;
        Strings netTexts, notNetTexts;
        for (const auto& n : nets) {
          netTexts.push_back(n->String());
        }
        for (const auto& n : notNets) {
          notNetTexts.push_back(n->String());
        }
        if (peer && peer->contains("ipBlock")) {
          EXPECT_THAT(netTexts, ElementsAre(peer->at("ipBlock").at("cidr").get<std::string>()));
          EXPECT_EQ(notNetTexts, peer->at("ipBlock").value("except", Strings{}));
        } else {
          EXPECT_THAT(netTexts, IsEmpty());
          EXPECT_THAT(notNetTexts, IsEmpty());
        }

        // The peer's side has the peer's selector; the other side is the policy's own.
        const std::string& peerSel = in ? v1.srcSelector : v1.dstSelector;
        const std::string namedSel = in ? "all()" : (peerSel.empty() ? "all()" : peerSel);
        Strings wantNamed;
        for (const std::string& port : named) {
          wantNamed.push_back(NP(namedSel, proto, port));
        }
        EXPECT_EQ(p.dstNamedPortIPSetIDs, wantNamed);
        Strings wantPeer;
        const bool peerSetKept = in || !numeric.empty() || named.empty();
        if (!peerSel.empty() && peerSetKept) {
          wantPeer.push_back(Sel(peerSel));
        }
        EXPECT_EQ(in ? p.srcIPSetIDs : p.dstIPSetIDs, wantPeer);
        EXPECT_THAT(in ? p.dstIPSetIDs : p.srcIPSetIDs, IsEmpty());
        EXPECT_THAT(p.notSrcIPSetIDs, IsEmpty());
        EXPECT_THAT(p.notDstIPSetIDs, IsEmpty());
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 6);
}

}  // namespace
}  // namespace nerova::tovak::calc

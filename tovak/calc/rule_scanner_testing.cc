/*
 * Builds expected set IDs and policy keys for tests of a rule scanner, reads ports and address
 * blocks out of NetworkPolicy JSON, and replays the scanner's callbacks to check their order. A
 * Recorder hooks itself into the scanner when constructed; the set callbacks keep its view of
 * announced sets current, and the policy and profile callbacks compare the rules' sets with that
 * view. Violations are collected as text in faults and not asserted, so a test has to look at that
 * list itself.
 */
#include "tovak/calc/rule_scanner_testing.h"

#include "lib/hash/hash.h"
#include "lib/selector/selector.h"

#include <absl/strings/ascii.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace nerova::tovak::calc::rulescannertesting {

namespace model = backend::model;
using api::numorstring::Port;

std::string Sel(std::string_view text) {
  auto sel = selector::Parse(text);
  EXPECT_TRUE(sel) << text;
  return (*sel)->UniqueID();
}

std::string NP(std::string_view selText, std::string_view proto, std::string_view port) {
  // Protocol and port go into the hash as given, with no case folding, so another spelling yields
  // another ID.
  return hash::MakeUniqueID("n", Sel(selText) + "," + std::string(proto) + "," + std::string(port));
}

// Both numeric bounds stay 0, so the name alone carries the port.
Port Named(std::string name) { return Port{.minPort = 0, .maxPort = 0, .portName = std::move(name)}; }

model::PolicyKey PolicyKeyOf(std::string name) {
  return model::PolicyKey{.name = std::move(name), .namespaceName = "prod", .kind = "NetworkPolicy"};
}

K8sRulePorts K8sPortsOf(const nlohmann::ordered_json& networkPolicy, std::string_view direction,
                        std::string_view proto) {
  // Only the first rule of the direction is read; at() throws when the spec, the direction or that
  // first element is absent.
  const nlohmann::ordered_json& k8sRule = networkPolicy.at("spec").at(std::string(direction)).at(0);
  K8sRulePorts ports;
  for (const auto& port : k8sRule.value("ports", nlohmann::ordered_json::array())) {
    // Only the JSON side is lowered, so passing "TCP" as proto would match nothing.
    if (absl::AsciiStrToLower(port.value("protocol", std::string("TCP"))) != proto) {
      continue;
    }
    const nlohmann::ordered_json& value = port.at("port");
    if (value.is_string()) {
      ports.named.push_back(value.get<std::string>());
    } else {
      const uint16_t first = value.get<uint16_t>();
      // Port 80 without an endPort becomes 80 to 80; with endPort 90 it becomes 80 to 90.
      ports.numeric.push_back(Port{.minPort = first, .maxPort = port.value("endPort", first), .portName = {}});
    }
  }
  return ports;
}

std::optional<K8sIPBlock> K8sIPBlockOf(const std::optional<nlohmann::ordered_json>& peer) {
  if (!peer || !peer->contains("ipBlock")) {
    return std::nullopt;
  }
  const nlohmann::ordered_json& block = peer->at("ipBlock");
  return K8sIPBlock{.cidr = block.at("cidr").get<std::string>(), .except = block.value("except", Strings{})};
}

Recorder::Recorder(RuleScanner& scanner) {
  // The callbacks and the registration below hold this recorder's address, so it must stay in
  // place for as long as the scanner may call it.
  scanner.SetIPSetCallbacks(
      [this](const IPSetData& s) {
        calls.push_back("+" + Name(s.UniqueID()));
        // A repeated announcement is a fault but leaves one entry, so a single retirement clears
        // it.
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

void Recorder::OnPolicyActive(const model::PolicyKey& key, const ParsedRules& rules) {
  // The call text leaves out the namespace, so policies of equal name in two namespaces read alike
  // in calls.
  calls.push_back("policy(" + key.name + ")");
  Activated(RulesID(key), rules);
}

void Recorder::OnPolicyInactive(const model::PolicyKey& key) {
  calls.push_back("-policy(" + key.name + ")");
  Deactivated(RulesID(key));
}

void Recorder::OnProfileActive(const model::ProfileRulesKey& key, const ParsedRules& rules) {
  calls.push_back("profile(" + key.profileKey.name + ")");
  Activated(RulesID(key), rules);
}

void Recorder::OnProfileInactive(const model::ProfileRulesKey& key) {
  calls.push_back("-profile(" + key.profileKey.name + ")");
  Deactivated(RulesID(key));
}

// Empties calls for the next step of a test; faults and the tracked sets carry over.
Strings Recorder::Take() { return std::exchange(calls, {}); }

std::string Recorder::Name(const std::string& uid) const {
  auto it = names.find(uid);
  return it == names.end() ? uid : it->second;
}

// Takes the union of the set IDs in both directions' rules and checks it against the announced
// sets, so a set must be announced before rules that use it. The union then replaces the user's
// earlier one, so a set dropped by an update no longer counts as used.
void Recorder::Activated(const RulesID& id, const ParsedRules& rules) {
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

// Sets used by this user alone must be retired before it goes inactive. If A uses s1 and s2 while
// B uses s2, A going inactive is a fault while s1 is announced, but s2 may stay. An unknown user
// is ignored without a fault.
void Recorder::Deactivated(const RulesID& id) {
  auto it = usedBy.find(id);
  if (it == usedBy.end()) {
    return;
  }
  for (const std::string& uid : it->second) {
    bool shared = false;
    for (const auto& [other, uids] : usedBy) {
      // The user's own entry is still in usedBy during this search, so it has to be left out or
      // every set would look shared.
      shared = shared || (!(other == id) && uids.contains(uid));
    }
    if (!shared && announced.contains(uid)) {
      faults.push_back(id.String() + " inactive before its set " + uid + " was retired");
    }
  }
  usedBy.erase(it);
  lastRules.erase(id);
}

}  // namespace nerova::tovak::calc::rulescannertesting

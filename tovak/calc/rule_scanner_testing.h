#pragma once
// tovak/calc/rule_scanner_testing.h: fixtures of the rule scanner's tests: the IDs of selector
// and named-port sets, named ports, policy keys, a recorder of the scanner's calls that notes
// every order fault, and the ports and address blocks of Kubernetes NetworkPolicy rules.

#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "tovak/calc/rule_scanner.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::calc {
struct K8sFixture;
}  // namespace nerova::tests::calc

namespace nerova::tovak::calc::rulescannertesting {

using Strings = std::vector<std::string>;

/// The ID of a selector set, from the selector's own ID.
std::string Sel(std::string_view text);
/// The ID of a named-port set: "n:" over the selector's ID, the protocol and the port name.
std::string NP(std::string_view selText, std::string_view proto, std::string_view port);
/// The named port name.
api::numorstring::Port Named(std::string name);
/// The network policy name of namespace "prod".
backend::model::PolicyKey PolicyKeyOf(std::string name);

/// The ports of a Kubernetes NetworkPolicy's first rule of direction ("ingress", "egress")
/// whose protocol, in lower case, is proto (a port without one is TCP): the numbers (a range up
/// to endPort when given) and the names, in order.
struct K8sRulePorts {
  std::vector<api::numorstring::Port> numeric;
  Strings named;
};
K8sRulePorts K8sPortsOf(const nlohmann::ordered_json& networkPolicy, std::string_view direction,
                        std::string_view proto);
/// A NetworkPolicy peer's ipBlock: its cidr and excepts (none when it lists none).
struct K8sIPBlock {
  std::string cidr;
  Strings except;
};
/// Absent for no peer and for a peer without an ipBlock.
std::optional<K8sIPBlock> K8sIPBlockOf(const std::optional<nlohmann::ordered_json>& peer);
/// Sends the Kubernetes fixture's v1 updates into scanner through an active rules calculator
/// on the fixture's local node; the calculator stays wired to scanner while the returned
/// handle lives.
std::shared_ptr<void> ScanK8sFixture(const tests::calc::K8sFixture& fixture, RuleScanner& scanner);

// Records the scanner's calls as "+<set>", "-<set>", "policy(<name>)", "-policy(<name>)",
// "profile(<name>)", "-profile(<name>)", a set named by the name given to its ID (or the ID),
// and notes order faults: rules that use a set not announced, a user reported inactive while
// a set only it used is still announced, a set announced twice or retired unannounced.
class Recorder final : public RulesUpdateCallbacks {
 public:
  explicit Recorder(RuleScanner& scanner);

  void OnPolicyActive(const backend::model::PolicyKey& key, const ParsedRules& rules) override;
  void OnPolicyInactive(const backend::model::PolicyKey& key) override;
  void OnProfileActive(const backend::model::ProfileRulesKey& key, const ParsedRules& rules) override;
  void OnProfileInactive(const backend::model::ProfileRulesKey& key) override;

  Strings Take();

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
  std::string Name(const std::string& uid) const;
  void Activated(const RulesID& id, const ParsedRules& rules);
  void Deactivated(const RulesID& id);
};

}  // namespace nerova::tovak::calc::rulescannertesting

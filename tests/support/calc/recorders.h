#pragma once
// tests/support/calc/recorders.h: recording stand-ins for the interfaces the active rules
// calculator calls, for the tests of the calculation graph's nodes.
//
//   CallLog                             the calls of every recorder sharing it, in call order
//   RecordingRuleScanner                RuleScannerInterface: each call, and the last report
//                                       per policy and profile; passes each call on to the
//                                       scanner it forwards to, if any
//   RecordingPolicyMatchListener        PolicyMatchListener: each call and the current matches
//   RecordingComputedSelectorListener   ComputedSelectorListener: the same per selector text
//
//   tests::calc::CallLog log;
//   tests::calc::RecordingRuleScanner scanner(&log);
//   tests::calc::RecordingPolicyMatchListener resolver(&log, "resolver");
//   arc.SetRuleScanner(&scanner);
//   arc.RegisterPolicyMatchListener(&resolver);
//   ... feed updates ...
//   EXPECT_THAT(log.Take(), ElementsAre("scanner.OnPolicyActive(prod/allow-web)",
//                                       "resolver.OnPolicyMatch(prod/allow-web, prod/web-1/eth0)"));
//
// Calls print as "<recorder>.<operation>(<key>[, <endpoint>])": a policy key as
// "<namespace>/<name>" ("<name>" when cluster-wide), a profile by name, a computed selector by
// its text, a workload endpoint as "<workloadID>/<endpointID>", a host endpoint as
// "hep:<hostname>/<endpointID>". The listeners note protocol faults (a match started twice,
// a stop without a start) in Faults(). Single task only, like the calculator.

#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/active_rules_calculator.h"
#include "tovak/calc/pipeline/endpoint_key.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tests::calc {

/// "<namespace>/<name>", or "<name>" for a cluster-wide policy.
std::string PolicyText(const backend::model::PolicyKey& key);
/// "<workloadID>/<endpointID>" or "hep:<hostname>/<endpointID>".
std::string EndpointText(const tovak::calc::EndpointKey& key);

/// The calls of the recorders that share it, oldest first.
class CallLog {
 public:
  void Add(std::string call) { calls_.push_back(std::move(call)); }
  /// The calls since the last Take.
  std::vector<std::string> Take() { return std::exchange(calls_, {}); }
  const std::vector<std::string>& Calls() const { return calls_; }

 private:
  std::vector<std::string> calls_;
};

class RecordingRuleScanner final : public tovak::calc::RuleScannerInterface {
 public:
  /// Calls go to log when one is given, named name.
  explicit RecordingRuleScanner(CallLog* log = nullptr, std::string name = "scanner")
      : log_(log), name_(std::move(name)) {}

  // tovak::calc::RuleScannerInterface
  void OnPolicyActive(const backend::model::PolicyKey& key, const backend::model::Policy& policy) override;
  void OnPolicyInactive(const backend::model::PolicyKey& key) override;
  void OnProfileActive(const backend::model::ProfileRulesKey& key, const backend::model::ProfileRules& rules) override;
  void OnProfileInactive(const backend::model::ProfileRulesKey& key) override;

  /// The last report of each policy: its value when active, nullopt when inactive.
  const absl::flat_hash_map<backend::model::PolicyKey, std::optional<backend::model::Policy>>& Policies() const {
    return policies_;
  }
  /// The last report of each profile, by name.
  const absl::flat_hash_map<std::string, std::optional<backend::model::ProfileRules>>& Profiles() const {
    return profiles_;
  }
  /// The policies whose last report was active.
  absl::flat_hash_set<backend::model::PolicyKey> ActivePolicies() const;
  /// The profiles whose last report was active.
  absl::flat_hash_set<std::string> ActiveProfiles() const;
  /// The number of calls so far.
  int NumCalls() const { return numCalls_; }
  /// Passes every later call on to next (not owned; null: none), after recording it.
  void ForwardTo(tovak::calc::RuleScannerInterface* next) { next_ = next; }

 private:
  void Log(std::string call);

  CallLog* log_;
  std::string name_;
  tovak::calc::RuleScannerInterface* next_ = nullptr;
  absl::flat_hash_map<backend::model::PolicyKey, std::optional<backend::model::Policy>> policies_;
  absl::flat_hash_map<std::string, std::optional<backend::model::ProfileRules>> profiles_;
  int numCalls_ = 0;
};

namespace internal {

// The matches a listener was told of, with the calls logged and protocol faults noted.
template <class K>
class MatchRecord {
 public:
  using Match = std::pair<K, tovak::calc::EndpointKey>;

  MatchRecord(CallLog* log, std::string name) : log_(log), name_(std::move(name)) {}

  void Started(const K& key, const tovak::calc::EndpointKey& endpoint, std::string_view op, std::string keyText) {
    Record(matches_.emplace(key, endpoint).second, "started twice: ", op, keyText, endpoint);
  }
  void Stopped(const K& key, const tovak::calc::EndpointKey& endpoint, std::string_view op, std::string keyText) {
    Record(matches_.erase(Match(key, endpoint)) == 1, "stopped without start: ", op, keyText, endpoint);
  }
  const absl::flat_hash_set<Match>& Matches() const { return matches_; }
  const std::vector<std::string>& Faults() const { return faults_; }

 private:
  void Record(bool ok, std::string_view fault, std::string_view op, const std::string& keyText,
              const tovak::calc::EndpointKey& endpoint) {
    std::string call = name_ + "." + std::string(op) + "(" + keyText + ", " + EndpointText(endpoint) + ")";
    if (!ok) {
      faults_.push_back(std::string(fault) + call);
    }
    if (log_ != nullptr) {
      log_->Add(std::move(call));
    }
  }

  CallLog* log_;
  std::string name_;
  absl::flat_hash_set<Match> matches_;
  std::vector<std::string> faults_;
};

}  // namespace internal

class RecordingPolicyMatchListener final : public tovak::calc::PolicyMatchListener {
 public:
  explicit RecordingPolicyMatchListener(CallLog* log = nullptr, std::string name = "listener")
      : record_(log, std::move(name)) {}

  // tovak::calc::PolicyMatchListener
  void OnPolicyMatch(const backend::model::PolicyKey& policy, const tovak::calc::EndpointKey& endpoint) override {
    record_.Started(policy, endpoint, "OnPolicyMatch", PolicyText(policy));
  }
  void OnPolicyMatchStopped(const backend::model::PolicyKey& policy,
                            const tovak::calc::EndpointKey& endpoint) override {
    record_.Stopped(policy, endpoint, "OnPolicyMatchStopped", PolicyText(policy));
  }

  using Match = internal::MatchRecord<backend::model::PolicyKey>::Match;
  /// The matches started and not stopped.
  const absl::flat_hash_set<Match>& Matches() const { return record_.Matches(); }
  /// The policies matched to endpoint now, as PolicyText, sorted.
  std::vector<std::string> PoliciesOf(const tovak::calc::EndpointKey& endpoint) const;
  /// Protocol faults seen: "started twice: ...", "stopped without start: ...".
  const std::vector<std::string>& Faults() const { return record_.Faults(); }

 private:
  internal::MatchRecord<backend::model::PolicyKey> record_;
};

class RecordingComputedSelectorListener final : public tovak::calc::ComputedSelectorListener {
 public:
  explicit RecordingComputedSelectorListener(CallLog* log = nullptr, std::string name = "computed")
      : record_(log, std::move(name)) {}

  // tovak::calc::ComputedSelectorListener
  void OnComputedSelectorMatch(const std::string& selector, const tovak::calc::EndpointKey& endpoint) override {
    record_.Started(selector, endpoint, "OnComputedSelectorMatch", selector);
  }
  void OnComputedSelectorMatchStopped(const std::string& selector, const tovak::calc::EndpointKey& endpoint) override {
    record_.Stopped(selector, endpoint, "OnComputedSelectorMatchStopped", selector);
  }

  using Match = internal::MatchRecord<std::string>::Match;
  const absl::flat_hash_set<Match>& Matches() const { return record_.Matches(); }
  const std::vector<std::string>& Faults() const { return record_.Faults(); }

 private:
  internal::MatchRecord<std::string> record_;
};

}  // namespace nerova::tests::calc

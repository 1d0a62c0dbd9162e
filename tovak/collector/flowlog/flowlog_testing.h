#pragma once
// tovak/collector/flowlog/flowlog_testing.h: metric updates of workload endpoints for tests of
// flow-log aggregation and of what consumes flow logs.
//
//   auto web = Workload("ns1", "web-7d9-abc", "web-7d9-", {{"app", "web"}});
//   types::Update u = Report(web, db, Tuple("10.0.0.1", "10.0.0.9", 6, 40000, 5432),
//                            {Rule("GlobalNetworkPolicy", "allow-db", "", 0, kIngress, kAllow)});

#include "lib/backend/model/endpoint_keys.h"
#include "lib/std/inet/inet.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/collector/types/metric_update.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::collector::flowlog::fixtures {

/// A workload endpoint record with the key, generate-name and labels a test chooses.
class FakeWorkload final : public calc::EndpointData {
 public:
  FakeWorkload(backend::model::Key key, std::string generateName, stdx::uniquelabels::Map labels)
      : key_(std::move(key)), generateName_(std::move(generateName)), labels_(std::move(labels)) {}
  const calc::MatchData* EgressMatchData() const override { return nullptr; }
  const std::string& GenerateName() const override { return generateName_; }
  const calc::MatchData* IngressMatchData() const override { return nullptr; }
  bool IsHostEndpoint() const override { return false; }
  bool IsLocal() const override { return true; }
  const backend::model::Key& Key() const override { return key_; }
  const stdx::uniquelabels::Map& Labels() const override { return labels_; }

 private:
  backend::model::Key key_;
  std::string generateName_;
  stdx::uniquelabels::Map labels_;
};

inline calc::EndpointDataPtr Workload(const std::string& ns, const std::string& name,
                                      const std::string& generateName = "",
                                      const stdx::uniquelabels::StringMap& labels = {}) {
  return std::make_shared<FakeWorkload>(
      backend::model::Key(backend::model::WorkloadEndpointKey{"node1", "k8s", ns + "/" + name, "eth0"}),
      generateName, stdx::uniquelabels::Make(labels));
}

inline types::RuleIDPtr Rule(const std::string& kind, const std::string& name, const std::string& ns, int64_t index,
                             rules::RuleDir dir = rules::RuleDir::kIngress,
                             rules::RuleAction action = rules::RuleAction::kAllow, const std::string& tier = "default") {
  return std::make_shared<const calc::RuleID>(calc::NewRuleID(kind, tier, name, ns, index, dir, action));
}

inline types::Tuple Tuple(std::string_view src, std::string_view dst, int proto, int sport, int dport) {
  return types::MakeTuple(stdx::inet::ParseAddress(src)->bytes, stdx::inet::ParseAddress(dst)->bytes, proto, sport,
                          dport);
}

/// A report update of one connection, 1 packet and 100 bytes each way.
inline types::Update Report(calc::EndpointDataPtr src, calc::EndpointDataPtr dst, const types::Tuple& tuple,
                            std::vector<types::RuleIDPtr> ruleIDs) {
  types::Update u;
  u.UpdateType = types::UpdateType::kReport;
  u.Tuple = tuple;
  u.SrcEp = std::move(src);
  u.DstEp = std::move(dst);
  u.IsConnection = true;
  for (const auto& id : ruleIDs) {
    if (id != nullptr && id->Action == rules::RuleAction::kDeny) {
      u.HasDenyRule = true;
    }
  }
  u.RuleIDs = std::move(ruleIDs);
  u.InMetric = {1, 100};
  u.OutMetric = {1, 100};
  return u;
}

inline types::Update Expire(types::Update u) {
  u.UpdateType = types::UpdateType::kExpire;
  return u;
}

/// Two pods of one web deployment, a database, and the rules between them.
namespace shop {
inline const auto kWebA = Workload("shop", "web-7d9-abc", "web-7d9-", {{"app", "web"}, {"pod", "a"}});
inline const auto kWebB = Workload("shop", "web-7d9-xyz", "web-7d9-", {{"app", "web"}, {"pod", "b"}});
inline const auto kDb = Workload("shop", "db-0", "", {{"app", "db"}});
inline const auto kAllowDb = Rule("GlobalNetworkPolicy", "allow-db", "", 0);
inline const auto kDenyAll =
    Rule("GlobalNetworkPolicy", "deny-all", "", 3, rules::RuleDir::kIngress, rules::RuleAction::kDeny);

/// A connection from src's port sport to the database's 5432.
inline types::Update WebToDb(const calc::EndpointDataPtr& src, int sport, std::vector<types::RuleIDPtr> ids = {kAllowDb}) {
  return Report(src, kDb, Tuple("10.0.0.1", "10.0.0.9", 6, sport, 5432), std::move(ids));
}
}  // namespace shop

}  // namespace nerova::tovak::collector::flowlog::fixtures

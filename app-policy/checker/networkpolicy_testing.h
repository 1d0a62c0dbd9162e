#pragma once
// app-policy/checker/networkpolicy_testing.h: what the NetworkPolicy rules of the Kubernetes
// fixture allow, with the selections asked of kubectl, for the checker's cluster test.

#include "lib/std/errors/errors.h"

#include <memory>
#include <string>
#include <vector>

namespace nerova::app_policy::checker::testing {

struct FixturePod {
  std::string name;  // "<namespace>/<name>"
  std::string ip;
  bool local = false;
};

class NetworkPolicyRules {
 public:
  /// The rules over the fixture, with kubectl's server started.
  static Result<std::unique_ptr<NetworkPolicyRules>> Start();
  ~NetworkPolicyRules();

  const std::vector<FixturePod>& Pods() const;
  /// Whether the rules allow traffic between the local pod and the peer (from the peer for
  /// ingress, to it for egress) to the port over the protocol (6 or 17).
  Result<bool> Allowed(const FixturePod& local, const FixturePod& peer, int port, int proto, bool ingress);

 private:
  NetworkPolicyRules() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nerova::app_policy::checker::testing

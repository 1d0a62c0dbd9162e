#pragma once
// lib/backend/k8s/conversion/selector_match_testing.h: the fixture of the selector-match tests:
// namespaces and pods seeded on the test API server, and the pods a Kubernetes selector picks
// there beside the pods a converted selector text picks over the pods' workload-endpoint labels.
// Test code only.

#include "lib/std/sortedmap/map.h"
#include "platform/k8s/meta/label_selector.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::conversion::testing {

/// The namespace of the policies whose selectors the tests convert.
inline constexpr std::string_view kPolicyNamespace = "a";

/// Three namespaces with five pods each, seeded on the test API server.
class SelectorMatch : public ::testing::Test {
 protected:
  using LabelSelector = platform::k8s::meta::LabelSelector;

  void SetUp() override;

  // The names ("ns/pod") of the objects a list with this Kubernetes selector returns.
  std::set<std::string> ServerList(std::string_view path, const LabelSelector* selector);

  // The pods a peer of a policy in kPolicyNamespace picks on the server: pods matching the pod
  // selector (all pods when absent) in the namespaces matching the namespace selector, or in
  // the policy's own namespace when that is absent.
  std::set<std::string> ServerPicks(const LabelSelector* pods, const LabelSelector* namespaces);

  // The pods the converted selector texts pick: an empty namespace selector means the policy's
  // own namespace.
  std::set<std::string> ConvertedPicks(const std::string& selectorText, const std::string& namespaceText);

  struct Endpoint {
    std::string ns;
    std::string name;
    stdx::sortedmap::StringMap labels;
  };
  tests::LogCapture logs_;
  tests::k8s_apiserver::ApiServer server_;
  std::map<std::string, stdx::sortedmap::StringMap> namespaceLabels_;
  std::vector<Endpoint> endpoints_;
};

/// The selector decoded from json; nothing for "".
std::optional<platform::k8s::meta::LabelSelector> Selector(std::string_view json);

inline const platform::k8s::meta::LabelSelector* Ptr(const std::optional<platform::k8s::meta::LabelSelector>& selector) {
  return selector ? &*selector : nullptr;
}

}  // namespace nerova::backend::k8s::conversion::testing

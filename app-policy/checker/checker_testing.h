#pragma once
// app-policy/checker/checker_testing.h: flows and stores for the checker's tests.

#include "app-policy/policystore/policystore.h"
#include "app-policy/types/flow.h"
#include "lib/std/inet/inet.h"
#include "tovak/proto/messages.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace nerova::app_policy::checker::testing {

namespace pb = ::tovak;

/// A flow with every getter backed by a field; the optional ones unset by default.
struct TestFlow : types::Flow {
  std::array<uint8_t, 16> src{}, dst{};
  int proto = 6, srcPort = 40000, dstPort = 80;
  std::optional<types::Labels> srcLabels, dstLabels;
  std::optional<std::string> srcPrincipal, dstPrincipal, method, path;

  TestFlow(std::string_view s, std::string_view d, int protocol = 6, int sport = 40000, int dport = 80)
      : src(stdx::inet::ParseAddress(s)->bytes),
        dst(stdx::inet::ParseAddress(d)->bytes),
        proto(protocol),
        srcPort(sport),
        dstPort(dport) {}

  std::span<const uint8_t> GetDestIP() const override { return dst; }
  const types::Labels* GetDestLabels() const override { return dstLabels ? &*dstLabels : nullptr; }
  int GetDestPort() const override { return dstPort; }
  const std::string* GetDestPrincipal() const override { return dstPrincipal ? &*dstPrincipal : nullptr; }
  const std::string* GetHttpMethod() const override { return method ? &*method : nullptr; }
  const std::string* GetHttpPath() const override { return path ? &*path : nullptr; }
  int GetProtocol() const override { return proto; }
  std::span<const uint8_t> GetSourceIP() const override { return src; }
  const types::Labels* GetSourceLabels() const override { return srcLabels ? &*srcLabels : nullptr; }
  int GetSourcePort() const override { return srcPort; }
  const std::string* GetSourcePrincipal() const override { return srcPrincipal ? &*srcPrincipal : nullptr; }
};

/// A message from its text form; the test fails on a text that does not parse.
template <class M>
M Parse(const std::string& text) {
  M m;
  if (!google::protobuf::TextFormat::ParseFromString(text, &m)) {
    ADD_FAILURE() << "bad text: " << text;
  }
  return m;
}

/// Applies ToDataplane messages given in text form, one per entry.
inline void Feed(policystore::PolicyStore& store, std::initializer_list<std::string> messages) {
  for (const auto& text : messages) {
    store.ProcessUpdate("per-host-policies", std::make_shared<const pb::ToDataplane>(Parse<pb::ToDataplane>(text)));
  }
}

}  // namespace nerova::app_policy::checker::testing

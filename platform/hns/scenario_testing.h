#pragma once
// platform/hns/scenario_testing.h: what the scenario tests of the simulated service share: the
// network and addresses of one node, helpers that read the simulated host as a caller reads
// it, and the HnsScenario fixture holding a simulated service on a fake clock.

#include "platform/hns/simulator.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/json/document.h"
#include "platform/hns/endpoint_helpers.h"
#include "platform/hns/errors.h"
#include "platform/hns/forwarding_runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::platform::hns::testing {

inline const std::string kNet = "nerova-10-244-1-0";
inline const std::string kHostEp = "nerova-10-244-1-0_ep";
inline const std::string kPrefix = "10.244.1.0/26";
inline const std::string kGateway = "10.244.1.1";
inline const std::string kHostEpIp = "10.244.1.2";
inline const std::string kManagementIp = "10.0.0.4";

// The text of a policy document's member key ("" when absent or not text).
inline std::string Member(const std::string& document, std::string_view key) {
  std::string out;
  auto parsed = stdx::json::Document::Parse(document);
  if (!parsed) {
    return out;
  }
  parsed->Root().ForEachMember([&](std::string_view k, const stdx::json::Value& v) {
    if (k == key && v.GetKind() == stdx::json::Kind::kString) {
      out = std::string(v.AsString());
    }
  });
  return out;
}

// Whether the IPv4 network addr holds ip.
inline bool Contains(const IfAddr& addr, std::string_view ip) {
  auto net = acl::Ipv4Address::Parse(addr.address);
  auto host = acl::Ipv4Address::Parse(ip);
  if (!net || !host) {
    return false;
  }
  const int32_t bits = std::clamp(addr.prefixLength.value_or(32), 0, 32);
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (net->value & mask) == (host->value & mask);
}

// The first host interface with an address network holding ip, walked as the set-up walks them.
inline Result<HostInterface> InterfaceHolding(HostInterfaces& host, std::string_view ip) {
  NEROVA_TRY(const std::vector<HostInterface> interfaces, host.ListInterfaces());
  for (const HostInterface& i : interfaces) {
    NEROVA_TRY(const std::vector<IfAddr> addrs, host.InterfaceAddrs(i.index));
    if (std::any_of(addrs.begin(), addrs.end(), [&](const IfAddr& a) { return Contains(a, ip); })) {
      return i;
    }
  }
  return Error::New(fmt::format("couldn't find an interface matching management IP {}", ip));
}

// The hardware address of the interface whose address text (before "/") is ip; "" for none.
inline std::string MacOf(HostInterfaces& host, std::string_view ip) {
  auto interfaces = host.ListInterfaces();
  if (!interfaces) {
    return "";
  }
  for (const HostInterface& i : *interfaces) {
    auto addrs = host.InterfaceAddrs(i.index);
    if (!addrs) {
      continue;
    }
    for (const IfAddr& a : *addrs) {
      if (a.address == ip) {
        return i.hardwareAddr;
      }
    }
  }
  return "";
}

inline HnsNetwork NetworkRequest(const std::string& name, const std::string& type, const std::string& prefix,
                                 const std::string& gateway,
                                 std::optional<std::vector<stdx::json::RawJson>> policies = {}) {
  HnsNetwork n;
  n.name = name;
  n.type = type;
  n.subnets = std::vector<HnsSubnet>{HnsSubnet{prefix, gateway, std::move(policies)}};
  return n;
}

inline bool SubnetMatches(const HnsNetwork& n, const std::string& prefix, const std::string& gateway) {
  const auto& subnets = n.subnets.value_or(std::vector<HnsSubnet>{});
  return std::any_of(subnets.begin(), subnets.end(),
                     [&](const HnsSubnet& s) { return s.addressPrefix == prefix && s.gatewayAddress == gateway; });
}

inline bool HasPolicy(const HcnNetwork& n, std::string_view type) {
  return std::any_of(n.policies.begin(), n.policies.end(), [&](const HcnPolicy& p) { return p.type == type; });
}

inline acl::HnsAclPolicy Rule(std::string id, std::string action, std::string direction, uint16_t protocol,
                              uint16_t priority) {
  acl::HnsAclPolicy p;
  p.type = "ACL";
  p.id = std::move(id);
  p.protocol = protocol;
  p.action = std::move(action);
  p.direction = std::move(direction);
  p.ruleType = "Switch";
  p.priority = priority;
  return p;
}

inline acl::Packet Inbound(std::string_view from, std::string_view to, uint16_t port) {
  acl::Packet p;
  p.direction = acl::Direction::kIn;
  p.protocol = 6;
  p.remoteAddress = *acl::Ipv4Address::Parse(from);
  p.localAddress = *acl::Ipv4Address::Parse(to);
  p.localPort = port;
  p.remotePort = 40000;
  return p;
}

// PowerShell for every script but the forwarding command: not expected here.
class NoPowershell final : public os::ProcessRunner {
 public:
  Result<os::ProcessResult> Run(const Context&, const std::string&, const std::vector<std::string>& args) override {
    return Error::New("unexpected PowerShell script: " + args.back());
  }
};

class HnsScenario : public ::testing::Test {
 protected:
  Hns& GetHns() { return sim_->GetHns(); }
  Hcn& GetHcn() { return sim_->GetHcn(); }
  HostInterfaces& Host() { return sim_->Host(); }

  // Forgets the calls made to seed the state, so counters show the walked sequence only.
  void ForgetCalls() {
    ASSERT_TRUE(sim_->Mutate([](SimState& s) {
      s.counters.clear();
      s.calls.clear();
    }));
  }

  // The body of the latest call of operation.
  std::string LastBody(std::string_view operation) {
    auto state = sim_->Snapshot();
    if (!state) {
      ADD_FAILURE() << state.error();
      return "";
    }
    for (auto it = state->calls.rbegin(); it != state->calls.rend(); ++it) {
      if (it->operation == operation) {
        return it->body;
      }
    }
    return "";
  }

  // Enables forwarding on interface index the way the set-up does, through PowerShell.
  void EnableForwarding(int32_t index) {
    NoPowershell next;
    SimulatedForwardingRunner powershell(Host(), next);
    auto ran =
        powershell.Run(Context::Background(), "powershell.exe",
                       {"-NoProfile", "-NonInteractive",
                        fmt::format("Set-NetIPInterface -ifIndex {} -AddressFamily IPv4 -Forwarding Enabled", index)});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exitCode, 0) << ran->standardError;
  }

  stdx::clock::FakeClock clock_;
  std::unique_ptr<SimulatedHns> sim_ = SimulatedHns::InMemory(clock_);
};

}  // namespace nerova::platform::hns::testing

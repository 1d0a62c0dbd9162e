/*
 * Checks a simulated node's HNS verdicts against the NetworkPolicy rules, packet by packet.
 * ExpectTableImpl pairs each pod, and the host, with each other pod and probes the pair at the
 * destination's endpoint as inbound traffic and at the source's as outbound, as far as those pods
 * are local. For each row the simulator gives one verdict and the rules give two, and Count folds
 * them into the Table and a failure counter. A mismatch does not stop the walk.
 */
#include "tovak/dataplane/windows/win_dataplane_k8s_testing.h"

#include "platform/hns/acl/evaluator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nerova::tovak::dataplane::windows::testing {
namespace {

using platform::hns::acl::Direction;
using platform::hns::acl::Ipv4Address;
using platform::hns::acl::Packet;

constexpr int kTCP = 6;
constexpr int kUDP = 17;
constexpr int kSCTP = 132;
constexpr int kICMP = 1;
const char* const kHost = "10.0.0.4";

std::string PodIP(const Json& pod) { return pod["status"]["podIP"].get<std::string>(); }

// Kubernetes' verdict, and the verdict without what the Windows rules leave out.
struct Verdicts {
  bool whole = false;
  bool reduced = false;
};
// A query that yields no answer fails the test and then counts as blocked in the result, so the
// caller can go on to the next row.
Verdicts Expected(NetworkPolicyVerdicts& rules, const Json& local, const NetworkPolicyVerdicts::Peer& peer, int port,
                  int proto, bool ingress) {
  auto whole = rules.Allowed(local, peer, port, proto, ingress);
  auto reduced =
      rules.Allowed(local, peer, port, proto, ingress, NetworkPolicyVerdicts::Reading::kWithoutNamedPortsAndExcepts);
  // Checks that both queries were answered, not that they allow the packet; a blocked packet
  // passes here.
  EXPECT_TRUE(whole && reduced);
  return {whole && *whole, reduced && *reduced};
}
// A row HNS allows exactly as Kubernetes does; where the verdict rests on a named port or an
// ipBlock except, HNS holds the rules without them (so it may block what Kubernetes allows,
// never the other way round).
void Count(Table& table, size_t& failures, const std::string& row, bool dp, const Verdicts& want) {
  table.allowed += dp ? 1 : 0;
  // Taken from the two readings of the rules alone, whatever HNS answered.
  table.relaxed += want.whole != want.reduced ? 1 : 0;
  // With whole true and reduced false, a blocking HNS passes and the row is only counted as
  // relaxed. With whole false and reduced true, HNS fails the row either way: blocking differs
  // from reduced, allowing breaks the second half.
  if (dp != want.reduced || (dp && !want.whole)) {
    // Only the first 30 mismatches are printed, but the counter runs on, so the final check still
    // shows the full number.
    if (++failures <= 30) {
      ADD_FAILURE() << row << ": HNS " << dp << ", Kubernetes " << want.whole << " (without named ports and excepts "
                    << want.reduced << ")";
    }
  }
}

// Every row of the table; failures name the row.
Table ExpectTableImpl(const K8sFixture& f_, NetworkPolicyVerdicts& rules, platform::hns::SimulatedHns& sim,
                      const std::map<std::string, std::string>& endpointOf) {
  // The map must hold each local pod, as at() throws on a missing name. A verdict that fails is
  // reported and then treated as blocked.
  const auto Allowed = [&](const std::string& pod, const Packet& p) {
    auto v = sim.Verdict(endpointOf.at(pod), p);
    EXPECT_TRUE(v) << v.error();
    return v && v->Allowed();
  };
  Table table;
  // Pairs of protocol and port. Port 53 is probed over TCP and UDP, and 8080 over TCP and SCTP, so
  // a rule that matched the port but ignored the protocol would show.
  const std::vector<std::pair<int, int>> probes = {{kTCP, 53},   {kUDP, 53},    {kTCP, 5432}, {kTCP, 6379},
                                                   {kTCP, 8080}, {kTCP, 8085},  {kTCP, 9090}, {kTCP, 9999},
                                                   {kUDP, 5353}, {kSCTP, 8080}, {kICMP, 0}};
  size_t failures = 0;
  std::vector<const Json*> sources;
  for (const Json& pod : f_.pods)
    sources.push_back(&pod);
  sources.push_back(nullptr);  // the host
  for (const Json* src : sources) {
    const std::string srcName = src ? K8sFixture::NameOf(*src) : "host";
    const std::string srcIP = src ? PodIP(*src) : kHost;
    for (const Json& dst : f_.pods) {
      const std::string dstName = K8sFixture::NameOf(dst);
      if (srcName == dstName)
        continue;
      for (const auto& [proto, port] : probes) {
        const std::string row =
            srcName + " -> " + dstName + " proto " + std::to_string(proto) + " port " + std::to_string(port);
        if (f_.IsLocal(dst)) {
          // With two local pods and no others, the 11 probes give 22 rows from the host and 44
          // between the pods, 66 in all.
          ++table.rows;
          // Local and remote are seen from the endpoint asked, here the destination: for TCP 5432
          // the local port is 5432 and the remote one 40000. The ICMP probe has 0 for both.
          const bool dp = Allowed(dstName, Packet{.direction = Direction::kIn,
                                                  .protocol = static_cast<uint8_t>(proto),
                                                  .localAddress = *Ipv4Address::Parse(PodIP(dst)),
                                                  .remoteAddress = *Ipv4Address::Parse(srcIP),
                                                  .localPort = static_cast<uint16_t>(port),
                                                  .remotePort = static_cast<uint16_t>(port == 0 ? 0 : 40000)});
          // The host reaches every pod.
          const Verdicts want = src == nullptr
                                    ? Verdicts{true, true}
                                    : Expected(rules, dst, NetworkPolicyVerdicts::Peer::Of(*src), port, proto, true);
          Count(table, failures, "In at " + row, dp, want);
        }
        // The host has no entry among the pods and so no outbound row.
        if (src != nullptr && f_.IsLocal(*src)) {
          ++table.rows;
          // The same packet seen from the source's endpoint, so addresses and ports swap sides:
          // now 40000 is local and the probed port remote.
          const bool dp = Allowed(srcName, Packet{.direction = Direction::kOut,
                                                  .protocol = static_cast<uint8_t>(proto),
                                                  .localAddress = *Ipv4Address::Parse(srcIP),
                                                  .remoteAddress = *Ipv4Address::Parse(PodIP(dst)),
                                                  .localPort = static_cast<uint16_t>(port == 0 ? 0 : 40000),
                                                  .remotePort = static_cast<uint16_t>(port)});
          Count(table, failures, "Out at " + row, dp,
                Expected(rules, *src, NetworkPolicyVerdicts::Peer::Of(dst), port, proto, false));
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  return table;
}

}  // namespace

Table ExpectTable(const K8sFixture& f, NetworkPolicyVerdicts& rules, platform::hns::SimulatedHns& sim,
                  const std::map<std::string, std::string>& endpointOf) {
  return ExpectTableImpl(f, rules, sim, endpointOf);
}

}  // namespace nerova::tovak::dataplane::windows::testing

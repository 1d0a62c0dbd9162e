/*
 * Builds the fixed data a flow-collector benchmark runs on: a policy store, a lookups cache and
 * flow messages. The three agree only through shared naming: the same endpoint count, LocalIP
 * addresses and workload ids appear in each, so a message's source address belongs to an endpoint
 * of both the store and the cache. Store updates go in as sets, profiles, policies, endpoints and
 * finally the in-sync message. The store is built once per process, while caches and messages are
 * new on each call.
 */
#include "bench/collector_workload.h"

#include "app-policy/policystore/manager.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/ip/addr.h"
#include "tovak/proto/messages.h"

namespace nerova::bench {

namespace calc = tovak::calc;
namespace ps = app_policy::policystore;
namespace pb = ::tovak;

namespace {

// Bounds the store's endpoints, the cache's endpoints and the source addresses of messages, so a
// change here keeps all three in step.
constexpr int kEndpoints = 200;

std::string LocalIP(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

}  // namespace

// The store every collector of the benchmark shares, filled once.
std::shared_ptr<ps::PolicyStoreManager> CollectorStore() {
  // A function-local static runs the lambda on the first call only, even with concurrent callers;
  // later calls get the same store.
  static std::shared_ptr<ps::PolicyStoreManager> manager = [] {
    std::shared_ptr<ps::PolicyStoreManager> m = ps::NewPolicyStoreManager();
    m->DoWithLock([](ps::PolicyStore& s) {
      auto apply = [&s](pb::ToDataplane msg) {
        s.ProcessUpdate("per-host-policies", std::make_shared<const pb::ToDataplane>(std::move(msg)));
      };
      for (int set = 0; set < 50; ++set) {
        pb::ToDataplane msg;
        auto* u = msg.mutable_ipset_update();
        // Even ids hold networks and odd ids address-and-port members; the rules below pick their
        // set ids by this parity.
        const bool net = set % 2 == 0;
        u->set_id("s" + std::to_string(set));
        u->set_type(net ? pb::IPSetUpdate::NET : pb::IPSetUpdate::IP_AND_PORT);
        for (int i = 0; i < 2000; ++i) {
          const std::string addr = "172." + std::to_string(16 + set % 16) + "." + std::to_string(i / 250) + "." +
                                   std::to_string(i % 250);
          u->add_members(net ? addr + (i % 10 == 0 ? "/24" : "/32") : addr + ",tcp:" + std::to_string(8000 + i));
        }
        apply(std::move(msg));
      }
      for (int p = 0; p < 10; ++p) {
        pb::ToDataplane msg;
        msg.mutable_active_profile_update()->mutable_id()->set_name("prof" + std::to_string(p));
        msg.mutable_active_profile_update()->mutable_profile()->add_outbound_rules()->set_action("allow");
        apply(std::move(msg));
      }
      for (int t = 0; t < 4; ++t) {
        for (int p = 0; p < 25; ++p) {
          pb::ToDataplane msg;
          auto* u = msg.mutable_active_policy_update();
          u->mutable_id()->set_name("t" + std::to_string(t) + "p" + std::to_string(p));
          // Name and kind must be built exactly as in the endpoints' tiers below, or the
          // references there would name no stored policy.
          u->mutable_id()->set_kind(p % 5 == 0 ? "StagedGlobalNetworkPolicy" : "GlobalNetworkPolicy");
          u->mutable_policy()->set_tier("tier" + std::to_string(t));
          for (int r = 0; r < 8; ++r) {
            auto* rule = u->mutable_policy()->add_outbound_rules();
            rule->set_action(r % 2 ? "deny" : "allow");
            switch (r % 4) {
              case 0:
                rule->add_dst_net("192.168.0.0/16");
                break;
              case 1:
                // Rounds down to an even id: t = 1, p = 2 gives 27, hence s26; the IP-port case
                // adds one and gets s27.
                rule->add_dst_ip_set_ids("s" + std::to_string((t * 25 + p) % 50 / 2 * 2));
                break;
              case 2:
                rule->add_dst_ports()->set_first(8080);
                rule->mutable_dst_ports(0)->set_last(8080);
                break;
              default:
                rule->add_dst_ip_port_set_ids("s" + std::to_string((t * 25 + p) % 50 / 2 * 2 + 1));
            }
          }
          apply(std::move(msg));
        }
      }
      for (int e = 0; e < kEndpoints; ++e) {
        pb::ToDataplane msg;
        auto* u = msg.mutable_workload_endpoint_update();
        u->mutable_id()->set_orchestrator_id("k8s");
        u->mutable_id()->set_workload_id("ns/w" + std::to_string(e));
        u->mutable_id()->set_endpoint_id("eth0");
        u->mutable_endpoint()->add_ipv4_nets(LocalIP(e) + "/32");
        u->mutable_endpoint()->add_profile_ids("prof" + std::to_string(e % 10));
        for (int t = 0; t < 4; ++t) {
          auto* tier = u->mutable_endpoint()->add_tiers();
          tier->set_name("tier" + std::to_string(t));
          tier->set_default_action("Pass");
          for (int p = 0; p < 25; ++p) {
            auto* id = tier->add_egress_policies();
            id->set_name("t" + std::to_string(t) + "p" + std::to_string(p));
            id->set_kind(p % 5 == 0 ? "StagedGlobalNetworkPolicy" : "GlobalNetworkPolicy");
          }
        }
        apply(std::move(msg));
      }
      apply([] {
        pb::ToDataplane msg;
        // Taking the mutable pointer is enough to mark this empty message as the one set.
        msg.mutable_in_sync();
        return msg;
      }());
    });
    m->OnInSync();
    return m;
  }();
  return manager;
}

// The 200 local workloads in a lookups cache.
std::shared_ptr<calc::LookupsCache> CollectorCaches() {
  std::shared_ptr<calc::LookupsCache> caches = calc::NewLookupsCache();
  std::vector<std::pair<calc::IPBytes, calc::EndpointDataPtr>> endpoints;
  for (int e = 0; e < kEndpoints; ++e) {
    // Same orchestrator, workload and endpoint ids as in the store's endpoint update.
    backend::model::WorkloadEndpointKey key{"node1", "k8s", "ns/w" + std::to_string(e), "eth0"};
    calc::CommonEndpointData common{.endpointKey = calc::EndpointKey(key), .key = key};
    const auto addr = tovak::ip::ParseIPAs16Byte(LocalIP(e)).first;
    common.ips = {addr};
    endpoints.emplace_back(addr, std::make_shared<const calc::LocalEndpointData>(std::move(common), calc::MatchData{},
                                                                                  calc::MatchData{}));
  }
  caches->SetMockData(endpoints, {}, {}, {});
  return caches;
}

// Message i of n tuples: from a local workload to one remote address, a port per tuple.
std::shared_ptr<const pb::DataplaneStats> CollectorMessage(int i) {
  auto s = std::make_shared<pb::DataplaneStats>();
  s->set_src_ip(LocalIP(i % kEndpoints));
  s->set_dst_ip("10.100.0.1");
  s->set_src_port(1024 + i % 60000);
  s->set_dst_port(80 + i / 60000);
  s->mutable_protocol()->set_name("TCP");
  return s;
}

}  // namespace nerova::bench

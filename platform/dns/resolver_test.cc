// The c-ares resolver against a real nameserver (dnsmasq on a loopback port).

#include "platform/dns/resolver.h"

#include "tests/support/dns_server.h"
#include "tests/support/ports.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nerova::platform::dns {
namespace {

// A name's A and AAAA records, SRV records with their numbers, and names it does not hold.
TEST(CaresResolver, AddressesAndServiceRecords) {
  NEROVA_REQUIRE_DNSMASQ();
  auto server = tests::DnsServer::Start({.srv = {{"_bgp._tcp.nerova.test", "m1.nerova.test", 179, 10, 5},
                                                 {"_bgp._tcp.nerova.test", "m2.nerova.test", 1179, 20, 0}},
                                         .hosts = {{"m1.nerova.test", "10.0.0.2"},
                                                   {"m1.nerova.test", "10.0.0.1"},
                                                   {"m1.nerova.test", "fd00:0:0::1"}}});
  ASSERT_TRUE(server) << server.error();
  auto resolver = NewCaresResolver({.servers = {(*server)->Address()}});
  ASSERT_TRUE(resolver) << resolver.error();
  const Context ctx = Context::Background();

  auto ips = (*resolver)->LookupIP(ctx, "m1.nerova.test");
  ASSERT_TRUE(ips) << ips.error();
  std::vector<std::string> sorted = *ips;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fd00::1"}));
  // A records come before AAAA ones.
  EXPECT_EQ(ips->back(), "fd00::1");

  auto srv = (*resolver)->LookupSrv(ctx, "_bgp._tcp.nerova.test");
  ASSERT_TRUE(srv) << srv.error();
  std::sort(srv->begin(), srv->end(), [](const SrvRecord& a, const SrvRecord& b) { return a.port < b.port; });
  EXPECT_EQ(*srv, (std::vector<SrvRecord>{{"m1.nerova.test", 179, 10, 5}, {"m2.nerova.test", 1179, 20, 0}}));

  // dnsmasq without upstream servers refuses names it does not hold; a real NXDOMAIN is an
  // empty list. Either way nothing is found.
  auto unknown = (*resolver)->LookupIP(ctx, "nowhere.nerova.test");
  EXPECT_TRUE(!unknown || unknown->empty());
}

TEST(CaresResolver, SilentServerAndBadServerList) {
  auto silent = NewCaresResolver({.servers = {"127.0.0.1:" + std::to_string(tests::FreeLoopbackPort())},
                                  .timeout = std::chrono::milliseconds(100),
                                  .tries = 1});
  ASSERT_TRUE(silent) << silent.error();
  auto failed = (*silent)->LookupIP(Context::Background(), "m1.nerova.test");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("DNS A look-up of m1.nerova.test"), std::string::npos) << failed.error();
  EXPECT_FALSE(NewCaresResolver({.servers = {"not an address"}}));
}

}  // namespace
}  // namespace nerova::platform::dns

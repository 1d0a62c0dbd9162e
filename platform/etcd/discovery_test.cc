#include "platform/etcd/discovery.h"

#include "platform/etcd/endpoints.h"
#include "platform/etcd/grpc_client.h"
#include "tests/support/dns_server.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ports.h"

#include <gtest/gtest.h>

#include <map>

namespace nerova::platform::etcd {
namespace {

// Answers from a table; names missing from it fail the look-up.
class TableResolver final : public Resolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<SrvRecord>> table) : table_(std::move(table)) {}
  // Resolver
  Result<std::vector<SrvRecord>> LookupSrv(const Context&, std::string_view name) override {
    asked_.emplace_back(name);
    auto it = table_.find(std::string(name));
    if (it == table_.end()) {
      return Error::New("lookup " + std::string(name) + ": timed out");
    }
    return it->second;
  }
  Result<std::vector<std::string>> LookupIP(const Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  std::vector<std::string> asked_;

 private:
  std::map<std::string, std::vector<SrvRecord>> table_;
};

// A domain that publishes both record sets gives its https URLs only (one client speaks
// one scheme), by priority and then weight, targets without their trailing dot; the list
// is one a client accepts. A suffix lands after the service name.
TEST(DiscoverEndpoints, PrefersTheHttpsSet) {
  TableResolver resolver({
      {"_etcd-client-ssl._tcp.example.com",
       {{"m2.example.com.", 2379, 10, 0}, {"m1.example.com.", 2379, 0, 5}, {"m3.example.com", 2380, 0, 50}}},
      {"_etcd-client._tcp.example.com", {{"plain.example.com.", 4001, 0, 0}}},
  });
  auto urls = DiscoverEndpoints(Context::Background(), resolver, "etcd-client", "example.com", "");
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://m3.example.com:2380", "https://m1.example.com:2379",
                                             "https://m2.example.com:2379"}));
  auto endpoints = ParseEndpoints(*urls);
  EXPECT_TRUE(endpoints) << endpoints.error();

  TableResolver suffixed({});
  (void)DiscoverEndpoints(Context::Background(), suffixed, "etcd-client", "example.com", "blue");
  EXPECT_EQ(suffixed.asked_, (std::vector<std::string>{"_etcd-client-ssl-blue._tcp.example.com",
                                                       "_etcd-client-blue._tcp.example.com"}));
}

// One set found is enough; nothing found is an empty list unless a look-up failed.
TEST(DiscoverEndpoints, FailsOnlyWhenNothingWasFoundAndALookupFailed) {
  TableResolver onlyPlain({{"_etcd-client._tcp.d", {{"h", 1, 0, 0}}}});
  auto plain = DiscoverEndpoints(Context::Background(), onlyPlain, "etcd-client", "d", "");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, std::vector<std::string>{"http://h:1"});

  TableResolver none({{"_etcd-client-ssl._tcp.d", {}}, {"_etcd-client._tcp.d", {}}});
  auto empty = DiscoverEndpoints(Context::Background(), none, "etcd-client", "d", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  TableResolver failing({});
  auto failed = DiscoverEndpoints(Context::Background(), failing, "etcd-client", "d", "");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("_etcd-client-ssl._tcp.d: timed out"), std::string::npos);
  EXPECT_NE(failed.error().Message().find("_etcd-client._tcp.d: timed out"), std::string::npos);
}

// The c-ares resolver asks the nameserver it is given: records, a name without records,
// and a server that does not answer.
TEST(CaresResolver, AsksTheGivenNameserver) {
  NEROVA_REQUIRE_DNSMASQ();
  auto dns = tests::DnsServer::Start({.srv = {{"_etcd-client-ssl._tcp.nerova.test", "m1.nerova.test", 2379, 0, 0},
                                              {"_etcd-client._tcp.nerova.test", "m2.nerova.test", 4001, 0, 0}},
                                      .hosts = {{"m1.nerova.test", "127.0.0.1"}}});
  ASSERT_TRUE(dns) << dns.error();
  auto resolver = NewCaresResolver({.servers = {(*dns)->Address()}});
  ASSERT_TRUE(resolver) << resolver.error();
  const Context ctx = Context::Background();

  auto urls = DiscoverEndpoints(ctx, **resolver, "etcd-client", "nerova.test", "");
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://m1.nerova.test:2379"}));

  auto missing = (*resolver)->LookupSrv(ctx, "_etcd-client._tcp.elsewhere.test");
  // dnsmasq without upstream servers refuses names it does not hold; a real NXDOMAIN is
  // an empty list, so accept either form of "nothing here".
  if (missing) {
    EXPECT_TRUE(missing->empty());
  }

  auto silent = NewCaresResolver({.servers = {"127.0.0.1:" + std::to_string(tests::FreeLoopbackPort())},
                                  .timeout = std::chrono::milliseconds(200),
                                  .tries = 1});
  ASSERT_TRUE(silent) << silent.error();
  auto failed = (*silent)->LookupSrv(ctx, "_etcd-client._tcp.nerova.test");
  EXPECT_FALSE(failed) << "nobody answers on that port";

  auto [canceled, cancel] = stdx::context::WithCancel(ctx);
  cancel();
  auto stopped = (*resolver)->LookupSrv(canceled, "_etcd-client._tcp.nerova.test");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(errors::Is(stopped.error(), stdx::context::Canceled())) << stopped.error();

  EXPECT_FALSE(NewCaresResolver({.servers = {"not an address"}}));
}

// Endpoints discovered through SRV records reach a real etcd server.
TEST(CaresResolver, DiscoveredEndpointsConnect) {
  NEROVA_REQUIRE_DNSMASQ();
  NEROVA_REQUIRE_ETCD();
  auto server = tests::EtcdServer::Start();
  ASSERT_TRUE(server) << server.error();
  auto dns = tests::DnsServer::Start({.srv = {{"_etcd-client._tcp.nerova.test", "localhost", (*server)->ClientPort()}}});
  ASSERT_TRUE(dns) << dns.error();
  auto resolver = NewCaresResolver({.servers = {(*dns)->Address()}});
  ASSERT_TRUE(resolver) << resolver.error();
  const Context ctx = Context::Background();

  auto urls = DiscoverEndpoints(ctx, **resolver, "etcd-client", "nerova.test", "");
  ASSERT_TRUE(urls) << urls.error();
  ASSERT_EQ(urls->size(), 1u);
  auto client = Connect({.endpoints = *urls});
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->Put(ctx, PutRequest{.key = "/srv/a", .value = "found"}));
  auto shown = (*server)->EtcdctlOk({"get", "/srv/a", "--print-value-only"});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, "found\n");
}

}  // namespace
}  // namespace nerova::platform::etcd

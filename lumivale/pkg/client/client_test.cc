// Our client against our flow server over a unix socket in a temporary folder: every flow
// reaches the sink once, a restarted server gets the replay, the back-off follows its steps on
// a fake clock, and a full queue drops or waits.
#include "lumivale/pkg/client/client.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock_testing.h"
#include "lumivale/pkg/server/peer_testing.h"
#include "lumivale/pkg/server/server.h"
#include "platform/os/env.h"
#include "platform/tls/testing.h"
#include "tests/support/ports.h"
#include "tests/support/require.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <limits>
#include <map>
#include <thread>
#include <vector>

namespace nerova::lumivale::client {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;

types::FlowPtr MakeFlow(int64_t i) {
  auto flow = std::make_shared<types::Flow>();
  flow->Key = types::NewFlowKey({.SourceName = "web-*", .SourceNamespace = "shop", .SourceType = pb::WorkloadEndpoint},
                                {.DestName = "db-0", .DestNamespace = "shop", .DestPort = 5432},
                                {.Proto = "tcp", .Reporter = pb::Dst, .Action = pb::Allow}, nullptr);
  flow->StartTime = 1700000000 + i;
  flow->EndTime = 1700000015 + i;
  flow->PacketsIn = i;
  return flow;
}

// The flows a server's watcher delivered, by start time, until count have come or a minute
// passed.
std::map<int64_t, int> Collect(server::FlowServer& srv, int64_t count) {
  std::map<int64_t, int> seen;
  auto guard = stdx::context::WithTimeout(Context::Background(), 60s);
  srv.Watch(guard.ctx, count, 5ms, [&](const types::FlowPtr& f) { ++seen[f->StartTime - 1700000000]; });
  return seen;
}

class FlowTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(metrics_, server::RegisterCollectorMetrics(registry_));
  }
  server::FlowServerPtr StartServer() {
    server::FlowServerPtr srv = server::NewFlowServer(dir_.Path().string(), metrics_);
    EXPECT_OK(srv->Run());
    return srv;
  }
  FlowClientPtr NewClient() {
    auto client = NewFlowClient(server::SocketTarget(dir_.Path().string()), "", "", "");
    EXPECT_OK(client);
    return client ? std::move(*client) : nullptr;
  }

  tests::TempDir dir_;
  prometheus::Registry registry_;
  server::CollectorMetrics metrics_;
};

TEST_F(FlowTransport, EveryFlowReachesTheSinkOnce) {
  server::FlowServerPtr srv = StartServer();
  FlowClientPtr client = NewClient();
  client->Connect(Context::Background()).Recv();
  constexpr int64_t kFlows = 10000;
  for (int64_t i = 0; i < kFlows; ++i) {
    client->PushWait(MakeFlow(i));
  }
  std::map<int64_t, int> seen = Collect(*srv, kFlows);
  client->Close();
  client->WaitStopped();
  srv->Stop();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kFlows));
  for (const auto& [i, n] : seen) {
    ASSERT_EQ(n, 1) << "flow " << i;
  }
  EXPECT_THAT(registry_.Scrape(), ::testing::HasSubstr("lumivale_collector_num_clients 0"));
}

TEST_F(FlowTransport, RestartedServerGetsTheReplay) {
  server::FlowServerPtr first = StartServer();
  FlowClientPtr client = NewClient();
  client->Connect(Context::Background()).Recv();
  constexpr int64_t kBefore = 500;
  constexpr int64_t kAfter = 200;
  for (int64_t i = 0; i < kBefore; ++i) {
    client->PushWait(MakeFlow(i));
  }
  // Break the stream once the first server holds part of the flows.
  std::map<int64_t, int> atFirst = Collect(*first, kBefore / 2);
  first->Stop();
  first.reset();
  server::FlowServerPtr second = StartServer();
  for (int64_t i = kBefore; i < kBefore + kAfter; ++i) {
    client->PushWait(MakeFlow(i));
  }
  std::map<int64_t, int> atSecond = Collect(*second, kBefore + kAfter);
  client->Close();
  client->WaitStopped();
  second->Stop();
  EXPECT_GE(atFirst.size(), static_cast<size_t>(kBefore / 2));
  ASSERT_EQ(atSecond.size(), static_cast<size_t>(kBefore + kAfter));
  for (const auto& [i, n] : atSecond) {
    ASSERT_EQ(n, 1) << "flow " << i;  // the replay and the queue never repeat one at the new sink
  }
}

// Advances the fake clock past each back-off wait as the client arms it, noting the waits, until
// done() holds (checked between waits). otherTimers are the timers armed on the clock beside the
// back-off sleep (the client's cache sweeper, a running server's sweeper): the clock moves only
// once the sleep itself is armed, since its line is logged just before.
std::vector<std::string> DriveBackoff(stdx::clock::FakeClock& fake, tests::LogCapture& logs,
                                      const std::function<bool()>& done, size_t maxWaits, size_t otherTimers) {
  std::vector<std::string> waits;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done() && waits.size() < maxWaits && std::chrono::steady_clock::now() < deadline) {
    auto lines = logs.LinesAt(log::Level::kInfo);
    std::vector<std::string> logged;
    for (const auto& l : lines) {
      if (l.message == "Waiting before next connection attempt") {
        logged.push_back(l.fields);
      }
    }
    if (logged.size() > waits.size() && fake.ArmedTimers() > otherTimers) {
      waits.push_back(logged[waits.size()]);
      fake.Advance(10s);  // at least every wait; the ticker's firing is harmless
    } else {
      std::this_thread::yield();
    }
  }
  return waits;
}

TEST_F(FlowTransport, BackoffSteps) {
  stdx::clock::FakeClock fake;
  stdx::time::ScopedClock installed(fake);
  tests::LogCapture logs;
  FlowClientPtr client = NewClient();  // no server yet
  client->Connect(Context::Background());
  std::vector<std::string> waits = DriveBackoff(fake, logs, [] { return false; }, 6, 1);
  EXPECT_THAT(waits, ::testing::ElementsAre("duration=1s ", "duration=2s ", "duration=4s ", "duration=8s ",
                                            "duration=10s ", "duration=10s "));

  server::FlowServerPtr srv = StartServer();
  // As many waits as it takes: the fake clock runs the client's waits far faster than gRPC's own
  // real-time reconnection to the new socket, which the client waits for.
  DriveBackoff(fake, logs, [&] { return logs.Logged(log::Level::kInfo, "Connected to flow server"); },
               std::numeric_limits<size_t>::max(), 2);
  ASSERT_TRUE(logs.Logged(log::Level::kInfo, "Connected to flow server"));

  // A break after a connection starts the back-off at 1 s again.
  srv->Stop();
  srv.reset();  // its sweeper's ticker goes with it
  const size_t before = logs.Count(log::Level::kInfo, "Waiting before next connection attempt");
  client->Push(MakeFlow(1));
  std::vector<std::string> after = DriveBackoff(
      fake, logs, [] { return false; }, before + 1, 1);
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after[before], "duration=1s ");

  client->Close();
  while (!client->Stopped()) {
    fake.Advance(10s);
    std::this_thread::yield();
  }
}

TEST_F(FlowTransport, FullQueueDropsOrWaits) {
  stdx::clock::FakeClock fake;
  stdx::time::ScopedClock installed(fake);
  tests::LogCapture logs;
  FlowClientPtr client = NewClient();  // no server: the sender never takes a flow
  client->Connect(Context::Background());
  for (int64_t i = 0; i < static_cast<int64_t>(kQueueCapacity); ++i) {
    client->Push(MakeFlow(i));
  }
  EXPECT_EQ(logs.Count(log::Level::kWarning, "Flow client buffer full, dropping flow"), 0u);
  client->Push(MakeFlow(-1));
  EXPECT_EQ(logs.Count(log::Level::kWarning, "Flow client buffer full, dropping flow"), 1u);

  std::atomic<bool> returned{false};
  std::jthread waiter([&] {
    client->PushWait(MakeFlow(-2));
    returned = true;
  });
  while (!logs.Logged(log::Level::kWarning, "Flow client buffer full, waiting")) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(returned.load());
  client->Close();  // the waiting push gives up, its flow dropped
  waiter.join();
  EXPECT_TRUE(returned.load());
  client->Push(MakeFlow(-3));
  EXPECT_EQ(logs.Count(log::Level::kWarning, "Flow client closed, dropping flow"), 2u);
  while (!client->Stopped()) {
    fake.Advance(10s);
    std::this_thread::yield();
  }
}

// TLS to a Python server that requires our client certificate: the test CA lets the flows
// through, a foreign CA refuses the server, a CA file alone is no key pair.
TEST(FlowClientTls, AgainstPythonServer) {
  tests::TempDir dir;
  NEROVA_ASSERT_OK_AND_ASSIGN(server::testing::PythonPeer peer, server::testing::PythonPeer::Prepare(dir.Path()));
  NEROVA_REQUIRE(peer.Available(), "python3 with the grpc module", "python3-grpcio");
  NEROVA_ASSERT_OK_AND_ASSIGN(platform::tls::testing::TestPki pki, platform::tls::testing::MakeTestPki(dir.Path()));
  const std::string port = std::to_string(tests::FreeLoopbackPort());
  NEROVA_ASSERT_OK_AND_ASSIGN(auto srv, peer.Start({"tls-server", port, pki.server.cert.string(),
                                                    pki.server.key.string(), pki.ca.cert.string()},
                                                   dir.Path() / "tls.log"));
  ASSERT_TRUE(server::testing::WaitForLines(*srv, "listening", 1));
  const std::string target = "localhost:" + port;

  {
    NEROVA_ASSERT_OK_AND_ASSIGN(FlowClientPtr client, NewFlowClient(target, pki.client.cert.string(),
                                                                    pki.client.key.string(), pki.ca.cert.string()));
    client->Connect(Context::Background()).Recv();
    for (int64_t i = 0; i < 3; ++i) {
      client->Push(MakeFlow(i));
    }
    EXPECT_TRUE(server::testing::WaitForLines(*srv, "update web-*", 3));
    client->Close();
    client->WaitStopped();
  }
  {
    tests::LogCapture logs;
    NEROVA_ASSERT_OK_AND_ASSIGN(FlowClientPtr client,
                                NewFlowClient(target, pki.client.cert.string(), pki.client.key.string(),
                                              pki.foreignCa.cert.string()));
    client->Connect(Context::Background());
    client->Push(MakeFlow(9));
    while (logs.Count(log::Level::kWarning, "Failed to connect to flow server") < 2) {
      std::this_thread::yield();
    }
    client->Close();
    client->WaitStopped();
    EXPECT_EQ(server::testing::CountLines(*srv, "update"), 3u);
  }
  auto caOnly = NewFlowClient(target, "", "", pki.ca.cert.string());
  ASSERT_FALSE(caOnly);
  EXPECT_EQ(caOnly.error().Message().rfind("failed to load keypair: ", 0), 0u) << caOnly.error().Message();
  auto noCa = NewFlowClient(target, pki.client.cert.string(), pki.client.key.string(), (dir.Path() / "none").string());
  ASSERT_FALSE(noCa);
  EXPECT_EQ(noCa.error().Message().rfind("failed to load CA: ", 0), 0u) << noCa.error().Message();
  auto mismatched = NewFlowClient(target, pki.client.cert.string(), pki.server.key.string(), pki.ca.cert.string());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().Message().rfind("failed to load keypair: ", 0), 0u);
}

TEST(FlowClientTls, PlainTextWarnsOffTheNode) {
  struct Case {
    std::string target;
    bool warned;
  };
  const Case cases[] = {{"unix:///var/run/nerova/flows/flows.sock", false},
                        {"localhost:7443", false},
                        {"127.0.0.1:7443", false},
                        {"[::1]:7443", false},
                        {"flows.example.com:443", true},
                        {"10.0.0.5:7443", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    tests::LogCapture logs;
    NEROVA_ASSERT_OK_AND_ASSIGN(FlowClientPtr client, NewFlowClient(c.target, "", "", ""));
    EXPECT_EQ(logs.Count(log::Level::kWarning,
                         "Flow client sends flows in plain text; configure certificate files to protect them"),
              c.warned ? 1u : 0u);
  }
}

TEST(FlowClientTls, TlsConfigCarriesTheFiles) {
  tests::TempDir dir;
  NEROVA_ASSERT_OK_AND_ASSIGN(platform::tls::testing::TestPki pki, platform::tls::testing::MakeTestPki(dir.Path()));
  NEROVA_ASSERT_OK_AND_ASSIGN(platform::tls::Config config,
                              TLSConfig(pki.client.cert.string(), pki.client.key.string(), pki.ca.cert.string()));
  EXPECT_EQ(config.certificates.size(), 1u);
  ASSERT_TRUE(config.rootCAs.has_value());
  EXPECT_EQ(config.rootCAs->Size(), 1u);
  EXPECT_EQ(config.minVersion, platform::tls::kVersionTLS12);
  EXPECT_TRUE(config.serverName.empty());
  std::ofstream(dir.Path() / "empty.pem") << "no certificates here\n";
  NEROVA_ASSERT_OK_AND_ASSIGN(config, TLSConfig(pki.client.cert.string(), pki.client.key.string(),
                                                (dir.Path() / "empty.pem").string()));
  EXPECT_EQ(config.rootCAs->Size(), 0u);  // an empty pool, not an error

  // gRPC's credentials cannot hold a TLS 1.3 floor: asked for, it is warned about.
  ASSERT_OK(platform::os::ProcessEnv().Set("TLS_MIN_VERSION", "1.3"));
  tests::LogCapture logs;
  EXPECT_OK(ClientCredentials(pki.client.cert.string(), pki.client.key.string(), pki.ca.cert.string()));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning,
                          "Minimum TLS version 1.3 requested for the flow client, but the gRPC transport cannot be "
                          "limited to it; TLS 1.2 stays allowed"));
  ASSERT_OK(platform::os::ProcessEnv().Unset("TLS_MIN_VERSION"));
}

}  // namespace
}  // namespace nerova::lumivale::client

// The fan-out cache client against a Go peer over TCP and TLS: violations and reconnections, a
// server lost mid-batch, attempt limits, options, a slow consumer and the TLS protocol floor.

#include "vunda/pkg/syncclient/syncclient.h"

#include "platform/tls/testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/log_capture.h"
#include "platform/tcp/conn.h"
#include "tests/support/ports.h"
#include "tests/support/results.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "vunda/pkg/syncclient/peer_testing.h"
#include "vunda/pkg/syncclient/syncclient_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nerova::vunda::syncclient {
namespace {

namespace api = backend::api;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing;

// Each violation ends the connection; restart-aware callbacks are told, and the next
// connection starts from the hello with the next connection ID.
TEST(SyncerClientViolations, EndTheConnectionAndReconnect) {
  NEROVA_REQUIRE_GO();
  // One way for a peer to break the protocol: what it does on the first connection, the options
  // the client runs with and the log line that proves the intended check fired and not another
  // one.
  struct Case {
    std::string name;
    std::vector<json> steps;
    Options options;
    std::string logged;  // a line the client logs for it
  };
  // Each script ends with the step that breaks the first connection. The stall sleeps 4000 ms
  // against a read timeout of 1 s, so the deadline passes long before the peer goes on. The row
  // with an empty syncer type shows the fallback: the client reads it as tovak and, wanting bgp,
  // disconnects.
  const std::vector<Case> cases = {
      {"wrong first message", {Hello(), Status(2)}, {}, "Unexpected first message from server."},
      {"second hello", {Hello(), ServerHello(), ServerHello()}, {}, "Unexpected extra server hello message received"},
      {"no node-resource support",
       {Hello(), ServerHello("tovak", false)},
       {},
       "Server responded without support for node resource updates, disconnecting."},
      {"another syncer type",
       {Hello(), ServerHello("bgp")},
       {},
       "We require SyncerType tovak but Vunda server doesn't support it."},
      {"empty syncer type for another stream",
       {Hello(), ServerHello("")},
       {.syncerType = "bgp"},
       "We require SyncerType bgp but Vunda server doesn't support it."},
      {"restart to a declining client",
       {Hello(), ServerHello(), Restart("snappy")},
       {.disableDecoderRestart = true},
       "Server sent MsgDecoderRestart but we signalled no support."},
      {"stall past the read timeout",
       {Hello(), ServerHello(), {{"op", "sleep"}, {"ms", 4000}}},
       {.readTimeout = 1s},
       "Failed to read from server"},
      {"garbage", {Hello(), ServerHello(), Op("garbage")}, {}, "Failed to read from server"},
      {"oversize length", {Hello(), ServerHello(), Op("oversize")}, {}, "Failed to read from server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::LogCapture logs;
    // The second connection has to be accepted, so its server hello must name the type this case
    // asks for; a fixed tovak would make the bgp row fail again on every reconnection.
    const std::string type = c.options.syncerType.empty() ? "tovak" : c.options.syncerType;
    // Two scripts, one for each connection: the violation first, then a well-behaved conversation
    // that ends in sync.
    NEROVA_ASSERT_OK_AND_ASSIGN(auto peer,
                                GoPeer::Start(Script({c.steps, {Hello(), ServerHello(type), Status(1), Status(2)}})));
    RestartAwareRecorder recorder;
    auto client = Client(peer->Addr(), recorder, c.options);
    auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
    ASSERT_TRUE(client->Start(ctx).ok());
    // In-sync can come only from the second connection. The first row does send Status(2) on the
    // first one, but in place of the server hello, so it is rejected before it reaches the
    // callbacks.
    ASSERT_TRUE(recorder.WaitFor("status:in-sync"));
    // Both levels are accepted because the missing node-resource support is logged as a warning,
    // while the other violations are logged as errors.
    EXPECT_TRUE(logs.Logged(platform::log::Level::kError, c.logged) ||
                logs.Logged(platform::log::Level::kWarning, c.logged))
        << c.logged;
    const std::vector<std::string> events = recorder.Events();
    // The first resync is reported by the receive task as it starts. The restart and
    // wait-for-ready come from the supervisor, the next resync from the second receive task as it
    // starts, and the last two are Status(1) and Status(2) from the peer.
    const std::vector<std::string> expected = {"status:resync", "restarted", "status:wait-for-ready", "status:resync",
                                               "status:resync", "status:in-sync"};
    EXPECT_EQ(events, expected);
    auto first = peer->WaitFor(0, "hello");
    auto second = peer->WaitFor(1, "hello");
    ASSERT_TRUE(first && second);
    // A restart takes exactly one new ID from the process-wide counter, and no other client takes
    // one in between.
    EXPECT_EQ(ConnId(*second), ConnId(*first) + 1);
    // A restart-aware client would reconnect for as long as it could, so only the cancelled
    // context lets Finished() complete.
    cancel();
    EXPECT_TRUE(client->Finished().WaitFor(20s));
  }
}

TEST(SyncerClientLifecycle, PlainCallbacksEndTheClientWithTheirConnection) {
  NEROVA_REQUIRE_GO();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto peer, GoPeer::Start(Script({{Hello(), ServerHello(), Status(2), Op("close")}})));
  // A plain recorder is not restart-aware, which makes the supervisor leave after the first
  // connection.
  Recorder recorder;
  auto client = Client(peer->Addr(), recorder);
  // The context is never cancelled, so the end of the client can only follow from the peer closing
  // the connection.
  ASSERT_TRUE(client->Start(Context::Background()).ok());
  EXPECT_TRUE(client->Finished().WaitFor(20s));
  // No restart and no wait-for-ready appear: the supervisor leaves before it tells the callbacks
  // anything.
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"status:resync", "status:in-sync"}));
  // The peer's record of the connection reaches us through its output, maybe after the client
  // ended; once it is in, an ended client can have opened no other.
  EXPECT_TRUE(peer->WaitFor(0, "accepted"));
  EXPECT_EQ(peer->EventsNamed("accepted").size(), 1u);
}

// The second snapshot must replace the first completely: a changed key is updated, a key that is
// gone is deleted, and the batch that was cut off leaves nothing behind.
TEST(SyncerClientLifecycle, ServerLostMidBatchThenASnapshotWithoutAKey) {
  NEROVA_REQUIRE_GO();
  tests::TempDir dir;
  // Path of a file that does not exist yet. The peer's gate step refers to it, and the test
  // creates it once it has checked the first snapshot.
  const std::string gate = (dir.Path() / "go-on").string();
  // K and A arrive in full and reach in-sync. Behind the gate the peer aborts the connection while
  // sending B.
  const std::vector<json> first = {Hello(),
                                   ServerHello(),
                                   Status(1),
                                   KVs({KV("/nerova/v1/config/K", "k"), KV("/nerova/v1/config/A", "a")}),
                                   Status(2),
                                   {{"op", "gate"}, {"path", gate}},
                                   {{"op", "abort"}, {"kvs", {KV("/nerova/v1/config/B", std::string(4000, 'b'))}}}};
  // K is missing and A has a new value. Nothing on the wire says that K was deleted; the buffer
  // has to work that out from the new snapshot.
  const std::vector<json> second = {Hello(), ServerHello(), Status(1), KVs({KV("/nerova/v1/config/A", "a2", "7")}),
                                    Status(2)};
  NEROVA_ASSERT_OK_AND_ASSIGN(auto peer, GoPeer::Start(Script({first, second})));
  BufferedSink sink;
  auto client = Client(peer->Addr(), sink.buffer);
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  ASSERT_TRUE(client->Start(ctx).ok());
  const std::map<std::string, std::string> before = {{"/nerova/v1/config/A", "a"}, {"/nerova/v1/config/K", "k"}};
  ASSERT_TRUE(sink.sink.WaitFor("status:in-sync"));
  // Checked while the gate is still closed, so the loss of the connection cannot change the values
  // under the comparison.
  ASSERT_EQ(sink.sink.Values(), before);
  dir.Write("go-on", "");
  const std::map<std::string, std::string> after = {{"/nerova/v1/config/A", "a2"}};
  // Both conditions are needed: the values alone could match before the second snapshot is
  // complete, and an in-sync as the last event could still be that of the first connection. B
  // being absent from the expected map shows that the cut batch was not delivered.
  EXPECT_TRUE(Eventually([&] { return sink.sink.Values() == after && sink.sink.Events().back() == "status:in-sync"; }));
  const std::vector<std::string> events = sink.sink.Events();
  // The sink must be told of the deletion by an event of its own; a consumer that keeps state
  // would otherwise hold on to K.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("/nerova/v1/config/K=deleted;") != std::string::npos; }));
  EXPECT_TRUE(peer->WaitFor(0, "aborted").has_value());
  EXPECT_TRUE(peer->WaitFor(1, "hello").has_value());
  cancel();
  EXPECT_TRUE(client->Finished().WaitFor(20s));
}

TEST(SyncerClientLifecycle, AttemptLimits) {
  tests::LogCapture logs;
  struct Case {
    size_t addrs;
    size_t attempts;
  };
  // The limit is 2 * max(3, addresses): one address gives 2 * 3 = 6 attempts, five give 2 * 5 =
  // 10, so the rows cover the minimum and the scaled case.
  for (const Case& c : {Case{1, 6}, Case{5, 10}}) {
    SCOPED_TRACE(c.addrs);
    std::vector<discovery::Vunda> closed;
    for (size_t i = 0; i < c.addrs; ++i) {
      // The entries share one address, where no server is expected to listen, and differ in their
      // node names.
      closed.push_back({.addr = "127.0.0.1:1", .ip = "127.0.0.1", .nodeName = "n" + std::to_string(i)});
    }
    auto discoverer = discovery::Discoverer::New({.addrOverride = "127.0.0.1:1"});
    // The override yields a single address; the filter ignores what it is given and returns the
    // prepared list, which lets the test choose the number of addresses.
    discoverer.AddPostDiscoveryFilter([closed](std::vector<discovery::Vunda>) -> Result<std::vector<discovery::Vunda>> {
      return closed;
    });
    // Loaded before the client is made, because the limit is computed from the addresses cached in
    // the discoverer.
    ASSERT_TRUE(discoverer.LoadVundaAddrs().ok());
    RestartAwareRecorder recorder;
    auto client = SyncerClient::New(std::move(discoverer), "v", "h", "i", recorder);
    // The log capture spans both cases, so the warnings already there are counted first and only
    // later ones are looked at.
    const size_t before = logs.LinesAt(platform::log::Level::kWarning).size();
    const auto start = std::chrono::steady_clock::now();
    Result<void> started = client->Start(Context::Background());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Message(), "failed to connect to Vunda after " + std::to_string(c.attempts) + " tries");
    size_t failures = 0;
    const auto warnings = logs.LinesAt(platform::log::Level::kWarning);
    for (size_t i = before; i < warnings.size(); ++i) {
      // A position of 0 means that the message begins with the text; one that merely contains it
      // is not counted.
      failures += warnings[i].message.find("Failed to connect to vunda endpoint") == 0 ? 1 : 0;
    }
    EXPECT_EQ(failures, c.attempts);
    // The pause follows each failed attempt, the last included, so six attempts take at least 600
    // ms and ten at least 1 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms * c.attempts);
    // A failed Start has not counted a supervisor, so even a wait of zero succeeds.
    EXPECT_TRUE(client->Finished().WaitFor(0s));
    // The callbacks are first called by the receive task, which exists only once a connection is
    // made.
    EXPECT_TRUE(recorder.Events().empty());
  }
}

TEST(SyncerClientOptions, ValidationAndDefaults) {
  struct Case {
    std::string name;
    Options options;
    bool valid;
  };
  // No settings at all means plain TCP and is valid. Each invalid row leaves out a different part:
  // the three files, both names, or the CA file alone.
  const std::vector<Case> cases = {
      {"none", {}, true},
      {"all files and CN", {.keyFile = "k", .certFile = "c", .caFile = "ca", .serverCN = "cn"}, true},
      {"all files and URI SAN only", {.keyFile = "k", .certFile = "c", .caFile = "ca", .serverURISAN = "u"}, true},
      {"CN only", {.serverCN = "cn"}, false},
      {"files without CN or URI SAN", {.keyFile = "k", .certFile = "c", .caFile = "ca"}, false},
      {"no CA file", {.keyFile = "k", .certFile = "c", .serverCN = "cn"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.options.Validate().ok(), c.valid) << c.name;
  }
  // Zero, the initial value, and negative values both select the defaults of 30 s and 10 s; a
  // positive value is returned as it is.
  EXPECT_EQ(Options{}.ReadTimeout(), 30s);
  EXPECT_EQ(Options{}.WriteTimeout(), 10s);
  EXPECT_EQ((Options{.readTimeout = -1s}).ReadTimeout(), 30s);
  EXPECT_EQ((Options{.writeTimeout = -1s}).WriteTimeout(), 10s);
  EXPECT_EQ((Options{.readTimeout = 2500ms}).ReadTimeout(), 2500ms);
  // The starting point is random, so only the distance between two IDs taken in a row can be
  // tested.
  const uint64_t id = AllocateConnID();
  EXPECT_EQ(AllocateConnID(), id + 1);
}

TEST(SyncerClientOptionsDeathTest, InvalidOptionsEndTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters in a program that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Recorder recorder;
  // A CN without the files makes validation fail inside New, so the process ends before any
  // connection is tried and the address is never used.
  EXPECT_EXIT(Client("127.0.0.1:1", recorder, Options{.serverCN = "vunda"}), ::testing::ExitedWithCode(1),
              "Invalid options");
}

// The buffer stands between the receive task and a slow consumer: a sink that takes 10,000
// updates a second never holds up the reads, so no read deadline passes while it works.
TEST(SyncerClientLifecycle, SlowConsumerDoesNotStallTheConnection) {
  NEROVA_REQUIRE_GO();
  class ThrottledSink final : public api::SyncerCallbacks {
   public:
    void OnStatusUpdated(api::SyncStatus status) override {
      if (status == api::SyncStatus::kInSync) {
        inSync = true;
      }
    }
    void OnUpdates(std::vector<api::Update>&& updates) override {
      // 100 microseconds for each update: a batch of 100 takes at least 10 ms and the 15,000 of
      // this test at least 1.5 s in total.
      std::this_thread::sleep_for(std::chrono::microseconds(100) * updates.size());
      count += static_cast<int>(updates.size());
    }
    // Atomic because the consumer thread writes these while the test thread polls them.
    std::atomic<bool> inSync{false};
    std::atomic<int> count{0};
  };
  constexpr int kCount = 15000;
  // After the stream come 15 pings with a step of 200 ms, about 3 s of further traffic, which is
  // longer than the unscaled read timeout of 2 s. The connection therefore has to keep reading and
  // answering to survive.
  NEROVA_ASSERT_OK_AND_ASSIGN(
      auto peer, GoPeer::Start(Script({{Hello(), ServerHello(), Status(1),
                                        {{"op", "stream"}, {"count", kCount}, {"batch", 100}},
                                        {{"op", "pings"}, {"count", 15}, {"ms", 200}}}})));
  backend::syncersv1::dedupebuffer::DedupeBuffer buffer;
  ThrottledSink sink;
  // The sink runs on a thread of its own and the client's callbacks are the buffer, so the sink's
  // sleeps do not fall on the receive task.
  std::thread consumer([&] { buffer.SendToSinkForever(sink); });
  // The bounds are sized for a plain build; the sanitizers slow the client, not the sink.
  auto client = Client(peer->Addr(), buffer, Options{.readTimeout = tests::ScaledForSanitizers(2s)});
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  ASSERT_TRUE(client->Start(ctx).ok());
  EXPECT_TRUE(Eventually([&] { return sink.inSync.load(); }, tests::ScaledForSanitizers(60s)));
  // Read after in-sync has been seen. An exact match means that each streamed update reached the
  // sink once, with none dropped on the way.
  EXPECT_EQ(sink.count.load(), kCount);
  EXPECT_TRUE(peer->WaitFor(0, "pinged").has_value());
  EXPECT_FALSE(peer->WaitFor(1, "accepted", 100ms).has_value());  // one connection throughout
  cancel();
  EXPECT_TRUE(client->Finished().WaitFor(20s));
  // The client has ended by now, so nothing is still adding to the buffer. Stopping it lets
  // SendToSinkForever return; joining the consumer first would wait forever.
  buffer.Stop();
  consumer.join();
}

// The client's TLS floor against a real TLS server: TLS 1.1 is refused, 1.2 accepted even when
// the shared settings ask for 1.3, and 1.3 accepted. The server does not speak the protocol;
// what counts is whether the connection is made.
TEST(SyncerClientTls, ProtocolFloorAgainstOpenSSLServer) {
  tests::TempDir dir;
  auto pki = platform::tls::testing::MakeTestPki(dir.Path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  struct Case {
    std::vector<std::string> serverArgs;
    std::string sharedMinimum;  // TLS_MIN_VERSION
    bool connects;
  };
  // The first server offers only TLS 1.1, at OpenSSL security level 0 because higher levels may
  // rule that version out on the server's side; the refusal must be the client's. In the second
  // row the shared minimum of 1.3 would exclude a server limited to 1.2, were it not for the floor
  // Connect sets after loading the shared settings.
  const std::vector<Case> cases = {
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "", false},
      {{"-tls1_2"}, "1.3", true},
      {{"-tls1_3"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverArgs.front());
    const uint16_t port = tests::FreeLoopbackPort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     pki->server.cert.string(), "-key", pki->server.key.string(), "-quiet"};
    argv.insert(argv.end(), c.serverArgs.begin(), c.serverArgs.end());
    NEROVA_ASSERT_OK_AND_ASSIGN(auto server, testing::ChildProcess::Start(argv));
    // The server needs a moment to start listening. This dial passes no TLS settings, so it tests
    // only the port and says nothing about protocol versions.
    ASSERT_TRUE(Eventually([&] { return platform::tcp::Dial("127.0.0.1:" + std::to_string(port), 1s).ok(); }));
    // The environment belongs to the whole process, so the variable is set before Start, where the
    // TLS settings are built, and removed at the end of the case to keep it from the next one.
    if (!c.sharedMinimum.empty()) {
      setenv("TLS_MIN_VERSION", c.sharedMinimum.c_str(), 1);
    }
    tests::LogCapture logs;
    Recorder recorder;
    // All three files and a CN are given, as Validate demands; with fewer the process would end
    // here.
    auto client = Client("127.0.0.1:" + std::to_string(port), recorder,
                         Options{.keyFile = pki->client.key.string(),
                                 .certFile = pki->client.cert.string(),
                                 .caFile = pki->ca.cert.string(),
                                 .serverCN = "localhost"});
    auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
    Result<void> started = client->Start(ctx);
    // Success means that the dial with its TLS settings went through. In the refused case Start
    // returns only after all six attempts have failed.
    EXPECT_EQ(started.ok(), c.connects) << (started.ok() ? std::string("connected") : started.error().Message());
    // Expected in the refused case as well, because the line is logged while the settings are
    // prepared, before the dial.
    EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Effective minimum TLS version of the Vunda connection"));
    cancel();
    // Destroys the client here, while the recorder and the server it uses still exist, and waits
    // for its tasks before the environment is changed.
    client.reset();
    unsetenv("TLS_MIN_VERSION");
  }
}

}  // namespace
}  // namespace nerova::vunda::syncclient

#include "platform/etcd/grpc_client.h"

#include "lib/std/errors/errno_error.h"

#include "platform/log/faulty_writer.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace nerova::platform::etcd {
namespace {

using namespace std::chrono_literals;

// One plain server for the tests that need no TLS or authentication, started once.
class GrpcClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tests::EtcdAvailable()) {
      return;
    }
    auto started = tests::EtcdServer::Start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    ASSERT_NE(server_, nullptr);
    auto connected = Connect({.endpoints = {server_->Endpoint()}});
    ASSERT_TRUE(connected) << connected.error();
    client_ = std::move(*connected);
    // Each test works under its own prefix.
    prefix_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }

  std::string Key(std::string_view name) const { return prefix_ + std::string(name); }

  int64_t MustPut(const std::string& key, const std::string& value, int64_t lease = 0) {
    auto put = client_->Put(ctx_, PutRequest{.key = key, .value = value, .lease = lease});
    EXPECT_TRUE(put) << put.error();
    return put ? put->revision : 0;
  }

  static tests::EtcdServer* server_;
  Context ctx_ = Context::Background();
  ClientPtr client_;
  std::string prefix_;
};
tests::EtcdServer* GrpcClient::server_ = nullptr;

// Reads of one key, a prefix, with a limit and as of an older revision; deletes with
// previous values; etcdctl sees what the client wrote and the client what etcdctl wrote.
TEST_F(GrpcClient, ReadsWritesAndDeletesAgreeWithEtcdctl) {
  const int64_t first = MustPut(Key("a"), "one");
  MustPut(Key("b"), "two");
  MustPut(Key("a"), "uno");
  ASSERT_TRUE(server_->EtcdctlOk({"put", Key("c"), "from etcdctl"}));

  auto exact = client_->Range(ctx_, RangeRequest{.key = Key("a")});
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_EQ(exact->kvs.size(), 1u);
  EXPECT_EQ(exact->kvs[0].value, "uno");
  EXPECT_EQ(exact->kvs[0].version, 2);
  EXPECT_EQ(exact->kvs[0].createRevision, first);

  auto old = client_->Range(ctx_, RangeRequest{.key = Key("a"), .revision = first});
  ASSERT_TRUE(old) << old.error();
  ASSERT_EQ(old->kvs.size(), 1u);
  EXPECT_EQ(old->kvs[0].value, "one") << "the entry as it was at that revision";

  auto all = client_->Range(ctx_, RangeRequest{.key = prefix_, .prefix = true});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->kvs.size(), 3u);
  EXPECT_EQ(all->kvs[0].key, Key("a"));
  EXPECT_EQ(all->kvs[2].value, "from etcdctl");
  EXPECT_GE(all->revision, all->kvs[2].modRevision);

  auto limited = client_->Range(ctx_, RangeRequest{.key = prefix_, .prefix = true, .limit = 2});
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(limited->kvs.size(), 2u);
  EXPECT_TRUE(limited->more);
  EXPECT_EQ(limited->count, 3);

  auto shown = server_->EtcdctlOk({"get", Key("b"), "--print-value-only"});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, "two\n");

  auto gone = client_->DeleteRange(ctx_, DeleteRequest{.key = prefix_, .prefix = true, .prevKv = true});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->deleted, 3);
  ASSERT_EQ(gone->prevKvs.size(), 3u);
  EXPECT_EQ(gone->prevKvs[1].value, "two");
  auto empty = client_->Range(ctx_, RangeRequest{.key = prefix_, .prefix = true});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->kvs.empty());
}

// The conditional writes of the datastore: create when absent, update on the matching
// modification revision, and a conflict (with the current entry read back) otherwise.
TEST_F(GrpcClient, TransactionOutcomes) {
  const std::string key = Key("entry");
  const auto createTxn = [&](const std::string& value) {
    return TxnRequest{.compares = {Compare::VersionEquals(key, 0)},
                      .success = {PutRequest{.key = key, .value = value}},
                      .failure = {RangeRequest{.key = key}}};
  };
  const auto updateTxn = [&](int64_t revision, const std::string& value) {
    return TxnRequest{.compares = {Compare::ModRevisionEquals(key, revision)},
                      .success = {PutRequest{.key = key, .value = value}},
                      .failure = {RangeRequest{.key = key}}};
  };

  auto created = client_->Txn(ctx_, createTxn("v1"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->succeeded);
  ASSERT_EQ(created->responses.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PutResponse>(created->responses[0]));
  const int64_t createdAt = created->revision;

  auto again = client_->Txn(ctx_, createTxn("v2"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->succeeded) << "the entry exists";
  ASSERT_EQ(again->responses.size(), 1u);
  const auto& current = std::get<RangeResponse>(again->responses[0]);
  ASSERT_EQ(current.kvs.size(), 1u);
  EXPECT_EQ(current.kvs[0].value, "v1");
  EXPECT_EQ(current.kvs[0].modRevision, createdAt);

  auto updated = client_->Txn(ctx_, updateTxn(createdAt, "v3"));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_TRUE(updated->succeeded);

  auto stale = client_->Txn(ctx_, updateTxn(createdAt, "v4"));
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_FALSE(stale->succeeded) << "the revision moved on";
  EXPECT_EQ(std::get<RangeResponse>(stale->responses[0]).kvs.at(0).value, "v3");

  // An absent entry has modification revision 0, so an update on 0 creates it.
  auto fromZero = client_->Txn(ctx_, TxnRequest{.compares = {Compare::ModRevisionEquals(Key("fresh"), 0)},
                                                .success = {PutRequest{.key = Key("fresh"), .value = "x"}},
                                                .failure = {}});
  ASSERT_TRUE(fromZero) << fromZero.error();
  EXPECT_TRUE(fromZero->succeeded);

  // A conditional delete reports the previous entry.
  auto deleted = client_->Txn(ctx_, TxnRequest{.compares = {Compare::ModRevisionEquals(key, updated->revision)},
                                               .success = {DeleteRequest{.key = key, .prevKv = true}},
                                               .failure = {RangeRequest{.key = key}}});
  ASSERT_TRUE(deleted) << deleted.error();
  ASSERT_TRUE(deleted->succeeded);
  const auto& del = std::get<DeleteResponse>(deleted->responses[0]);
  EXPECT_EQ(del.deleted, 1);
  EXPECT_EQ(del.prevKvs.at(0).value, "v3");
}

// An entry on a short lease lives while the lease is renewed and goes when it runs out;
// the lease is then unknown to a keep-alive.
TEST_F(GrpcClient, LeaseExpiryRemovesEntry) {
  auto lease = client_->LeaseGrant(ctx_, 1);
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_GE(lease->ttl, 1);
  MustPut(Key("leased"), "x", lease->id);
  auto renewed = client_->LeaseKeepAliveOnce(ctx_, lease->id);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_GE(*renewed, 1);

  auto stored = client_->Range(ctx_, RangeRequest{.key = Key("leased")});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->kvs.size(), 1u);
  EXPECT_EQ(stored->kvs[0].lease, lease->id);

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  bool expired = false;
  while (!expired && std::chrono::steady_clock::now() < deadline) {
    auto now = client_->Range(ctx_, RangeRequest{.key = Key("leased")});
    ASSERT_TRUE(now) << now.error();
    expired = now->kvs.empty();
    if (!expired) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(expired) << "the entry outlived its lease";
  auto late = client_->LeaseKeepAliveOnce(ctx_, lease->id);
  ASSERT_FALSE(late);
  EXPECT_NE(errors::As<LeaseNotFoundError>(late.error()), nullptr) << late.error();
}

// A watch from a revision reports the changes after it in order, with previous entries;
// a watch from a compacted revision ends with CompactedError and then closes.
TEST_F(GrpcClient, WatchResumesFromRevisionAndReportsCompaction) {
  const int64_t start = MustPut(Key("w"), "1");
  MustPut(Key("w"), "2");
  ASSERT_TRUE(client_->DeleteRange(ctx_, DeleteRequest{.key = Key("w")}));

  auto [watchCtx, cancel] = stdx::context::WithCancel(ctx_);
  auto stream = client_->Watch(watchCtx, WatchRequest{.key = prefix_, .prefix = true, .startRevision = start + 1,
                                                      .prevKv = true});
  ASSERT_TRUE(stream) << stream.error();
  std::vector<Event> events;
  while (events.size() < 2) {
    auto response = (*stream)->Next();
    ASSERT_TRUE(response.has_value());
    ASSERT_FALSE(response->error) << *response->error;
    events.insert(events.end(), response->events.begin(), response->events.end());
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, Event::Type::kPut);
  EXPECT_EQ(events[0].kv.value, "2");
  ASSERT_TRUE(events[0].prevKv);
  EXPECT_EQ(events[0].prevKv->value, "1");
  EXPECT_EQ(events[1].type, Event::Type::kDelete);
  ASSERT_TRUE(events[1].prevKv);
  EXPECT_EQ(events[1].prevKv->value, "2");

  // A later change arrives live; cancelling the context closes the stream without error.
  MustPut(Key("w"), "3");
  auto live = (*stream)->Next();
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(live->events.size(), 1u);
  EXPECT_EQ(live->events[0].kv.value, "3");
  EXPECT_FALSE(live->events[0].prevKv) << "no previous entry after a delete";
  cancel();
  EXPECT_FALSE((*stream)->Next().has_value());

  const int64_t latest = MustPut(Key("w"), "4");
  ASSERT_TRUE(server_->EtcdctlOk({"compact", std::to_string(latest)}));
  auto compacted = client_->Watch(ctx_, WatchRequest{.key = Key("w"), .startRevision = start});
  ASSERT_TRUE(compacted) << compacted.error();
  auto failure = (*compacted)->Next();
  ASSERT_TRUE(failure.has_value());
  ASSERT_TRUE(failure->error);
  const auto* gone = errors::As<CompactedError>(*failure->error);
  ASSERT_NE(gone, nullptr) << *failure->error;
  EXPECT_EQ(gone->CompactRevision(), latest);
  EXPECT_FALSE((*compacted)->Next().has_value()) << "the stream closes after the error";

  // A read as of a compacted revision is refused by the server.
  auto oldRead = client_->Range(ctx_, RangeRequest{.key = Key("w"), .revision = start});
  ASSERT_FALSE(oldRead);
  const auto* status = errors::As<StatusError>(oldRead.error());
  ASSERT_NE(status, nullptr) << oldRead.error();
  EXPECT_EQ(status->Description(), "etcdserver: mvcc: required revision has been compacted");
}

// A watch opened on the current revision reports a write made right after Watch returned:
// opening waits until the server has registered the watch. Repeated, since a watch that
// returned early lost the race only now and then.
TEST_F(GrpcClient, WatchThenWriteNeverMissesTheWrite) {
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const std::string key = Key(std::to_string(i));
    auto [watchCtx, cancel] = stdx::context::WithTimeout(ctx_, 10s);
    auto stream = client_->Watch(watchCtx, WatchRequest{.key = key});
    ASSERT_TRUE(stream) << stream.error();
    MustPut(key, "v");
    auto response = (*stream)->Next();
    ASSERT_TRUE(response.has_value()) << "the write was missed; only the deadline ended the read";
    ASSERT_FALSE(response->error) << *response->error;
    ASSERT_EQ(response->events.size(), 1u);
    EXPECT_EQ(response->events[0].kv.key, key);
  }
}

// A call under an ended context fails with an error that wraps the context's own; a
// cancel from another task ends a blocked watch read.
TEST_F(GrpcClient, ContextEndsCalls) {
  auto [canceled, cancel] = stdx::context::WithCancel(ctx_);
  cancel();
  auto read = client_->Range(canceled, RangeRequest{.key = Key("x")});
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), stdx::context::Canceled())) << read.error();

  auto [expired, unusedCancel] = stdx::context::WithTimeout(ctx_, 1ns);
  expired.Wait();
  auto late = client_->Put(expired, PutRequest{.key = Key("x"), .value = "y"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), stdx::context::DeadlineExceeded())) << late.error();

  auto [watchCtx, stopWatch] = stdx::context::WithCancel(ctx_);
  auto stream = client_->Watch(watchCtx, WatchRequest{.key = Key("quiet")});
  ASSERT_TRUE(stream) << stream.error();
  std::jthread stopper([stopWatch = stopWatch] {
    std::this_thread::sleep_for(50ms);
    stopWatch();
  });
  EXPECT_FALSE((*stream)->Next().has_value()) << "the blocked read ends with the context";
}

// Compare-and-swap from several tasks on one client loses no increment.
TEST_F(GrpcClient, ConcurrentCompareAndSwapLosesNoUpdate) {
  const std::string key = Key("counter");
  MustPut(key, "0");
  constexpr int kTasks = 8;
  constexpr int kIncrements = 15;
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < kIncrements; ++i) {
          while (true) {
            auto got = client_->Range(ctx_, RangeRequest{.key = key});
            if (!got || got->kvs.empty()) {
              ++failures;
              return;
            }
            const KeyValue& kv = got->kvs[0];
            auto swapped = client_->Txn(
                ctx_, TxnRequest{.compares = {Compare::ModRevisionEquals(key, kv.modRevision)},
                                 .success = {PutRequest{.key = key, .value = std::to_string(std::stoi(kv.value) + 1)}},
                                 .failure = {}});
            if (!swapped) {
              ++failures;
              return;
            }
            if (swapped->succeeded) {
              break;
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto final = client_->Range(ctx_, RangeRequest{.key = key});
  ASSERT_TRUE(final);
  EXPECT_EQ(final->kvs.at(0).value, std::to_string(kTasks * kIncrements));
}

// Responses larger than gRPC's default 4 MiB receive limit still arrive.
TEST_F(GrpcClient, LargeRangeArrives) {
  const std::string value(1 << 20, 'v');
  for (int i = 0; i < 5; ++i) {
    MustPut(Key(std::to_string(i)), value);
  }
  auto all = client_->Range(ctx_, RangeRequest{.key = prefix_, .prefix = true});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->kvs.size(), 5u);
}

// Connect picks the endpoint that becomes ready when another one of the list is down.
TEST_F(GrpcClient, ConnectsThroughAReachableEndpoint) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(tests::FreeLoopbackPort());
  auto client = Connect({.endpoints = {unreachable, "", server_->Endpoint()}, .dialTimeout = 5s});
  ASSERT_TRUE(client) << client.error();
  auto put = (*client)->Put(ctx_, PutRequest{.key = Key("k"), .value = "v"});
  EXPECT_TRUE(put) << put.error();
}

// After Close every call fails with ClientClosedError.
TEST_F(GrpcClient, ClosedClientRefusesCalls) {
  ASSERT_TRUE(client_->Close());
  ASSERT_TRUE(client_->Close()) << "idempotent";
  auto read = client_->Range(ctx_, RangeRequest{.key = Key("x")});
  ASSERT_FALSE(read);
  EXPECT_NE(errors::As<ClientClosedError>(read.error()), nullptr) << read.error();
  EXPECT_FALSE(client_->Watch(ctx_, WatchRequest{.key = Key("x")}));
}

// The connect options print the password and the client key as "<redacted>", whatever the
// verb, and the certificates as their length.
TEST(GrpcConnect, OptionsPrintWithoutSecrets) {
  const ConnectOptions options{.endpoints = {"https://10.0.0.1:2379"},
                               .tls = TlsOptions{.caPem = "ca-pem", .certPem = "cert", .keyPem = SecretString("key-bytes")},
                               .username = "nerova",
                               .password = SecretString("pw-bytes")};
  const std::string plus = stdx::gofmt::Sprintf("%+v", options);
  EXPECT_EQ(plus,
            "{Endpoints:[https://10.0.0.1:2379] DialTimeout:10s KeepAliveTime:30s KeepAliveTimeout:10s CallTimeout:30s "
            "TLS:{CAPem:6 bytes CertPem:4 bytes KeyPem:<redacted> MinVersion:1.2} Username:nerova Password:<redacted>}");
  for (const std::string& text : {stdx::gofmt::Sprintf("%v %s %q %#v", options, options, options, options), plus}) {
    EXPECT_EQ(text.find("key-bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-bytes"), std::string::npos) << text;
  }
}

// Connect does not wait for the cluster: an endpoint that refuses connections fails the
// calls once the dial timeout has passed, and one that accepts but never answers (a paused
// server) holds each call until its Context ends.
TEST(GrpcConnect, UnreachableClustersShowInTheCalls) {
  const Context ctx = Context::Background();
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(tests::FreeLoopbackPort());
  auto refused = Connect({.endpoints = {unreachable}, .dialTimeout = 200ms});
  ASSERT_TRUE(refused) << refused.error();
  auto read = (*refused)->Range(ctx, RangeRequest{.key = "/a"});
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Message().find("etcd Range"), std::string::npos) << read.error();
  EXPECT_EQ(read.error().Message().find("deadline"), std::string::npos) << "failed, not timed out: " << read.error();

  // A listening socket nobody accepts from: the kernel completes the connection, and nothing
  // is ever read or written.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto paused = Connect({.endpoints = {"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))}});
  ASSERT_TRUE(paused) << paused.error();
  auto [bounded, cancel] = stdx::context::WithTimeout(ctx, 300ms);
  auto waited = (*paused)->Range(bounded, RangeRequest{.key = "/a"});
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), stdx::context::DeadlineExceeded())) << waited.error();
  ::close(silent);
}

// Connect fails clearly, and without quoting key material, for bad TLS texts.
TEST(GrpcConnect, FailuresNameTheCause) {
  const std::string secretKey = "-----BEGIN PRIVATE KEY-----\nTOP-SECRET\n-----END PRIVATE KEY-----\n";
  struct Case {
    TlsOptions tls;
    std::string want;
  };
  const Case cases[] = {
      {{.caPem = "not a certificate"}, "the CA text holds no PEM certificate"},
      {{.keyPem = SecretString(secretKey)}, "give both a client certificate and its key"},
      {{.certPem = "garbage", .keyPem = SecretString(secretKey)}, "the client certificate text holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto bad = Connect({.endpoints = {"https://127.0.0.1:1"}, .dialTimeout = 100ms, .tls = c.tls});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find(c.want), std::string::npos) << bad.error();
    EXPECT_EQ(bad.error().Message().find("TOP-SECRET"), std::string::npos);
  }
}

// With a server that requires client certificates, a client presenting one signed by the
// trusted CA works and one without a certificate is refused.
TEST(GrpcConnect, TlsWithAndWithoutClientCertificate) {
  NEROVA_REQUIRE_ETCD();
  auto server = tests::EtcdServer::Start({.tls = true, .clientCertAuth = true});
  ASSERT_TRUE(server) << server.error();
  const tests::TestPki& pki = *(*server)->Pki();
  const Context ctx = Context::Background();

  log::LogCapture capture;
  auto withCert = Connect({.endpoints = {(*server)->Endpoint()},
                           .tls = TlsOptions{.caPem = pki.caCert,
                                             .certPem = pki.clientCert,
                                             .keyPem = SecretString(pki.clientKey),
                                             .minVersion = TlsVersion::k13}});
  ASSERT_TRUE(withCert) << withCert.error();
  EXPECT_NE(capture.Lines().find("cannot be limited to it"), std::string::npos)
      << "a minimum the transport cannot enforce is reported";
  ASSERT_TRUE((*withCert)->Put(ctx, PutRequest{.key = "/tls/a", .value = "secure"}));
  auto shown = (*server)->EtcdctlOk({"get", "/tls/a", "--print-value-only"});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, "secure\n");

  // The handshake may complete before the server checks the certificate (TLS 1.3), so the
  // refusal shows at Connect or at the first call.
  auto withoutCert =
      Connect({.endpoints = {(*server)->Endpoint()}, .dialTimeout = 1s, .tls = TlsOptions{.caPem = pki.caCert}});
  if (withoutCert) {
    auto read = (*withoutCert)->Range(ctx, RangeRequest{.key = "/tls/a"});
    EXPECT_FALSE(read) << "a client without a certificate was served";
  }

  auto untrusted = Connect({.endpoints = {(*server)->Endpoint()},
                            .dialTimeout = 1s,
                            .tls = TlsOptions{.certPem = pki.clientCert, .keyPem = SecretString(pki.clientKey)}});
  ASSERT_TRUE(untrusted) << untrusted.error();
  EXPECT_FALSE((*untrusted)->Range(ctx, RangeRequest{.key = "/tls/a"})) << "the server's CA is not among the system roots";
}

// A watch on a server that stops answering (a peer gone from the network: the connection
// stays open, nothing comes back) ends with an error once a keep-alive ping goes
// unanswered, then closes; the read never waits past that.
TEST(GrpcConnect, WatchEndsWhenTheServerStopsAnswering) {
  NEROVA_REQUIRE_ETCD();
  // The server must accept pings this frequent, or it would end the connection itself.
  auto server = tests::EtcdServer::Start({.extraFlags = {"--grpc-keepalive-min-time=100ms"}});
  ASSERT_TRUE(server) << server.error();
  auto client = Connect({.endpoints = {(*server)->Endpoint()}, .keepAliveTime = 1s, .keepAliveTimeout = 1s});
  ASSERT_TRUE(client) << client.error();
  auto [watchCtx, cancel] = stdx::context::WithTimeout(Context::Background(), 20s);
  auto stream = (*client)->Watch(watchCtx, WatchRequest{.key = "/frozen"});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*client)->Put(watchCtx, PutRequest{.key = "/frozen", .value = "1"}));
  auto first = (*stream)->Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->error) << *first->error;

  (*server)->Pause();
  auto end = (*stream)->Next();
  ASSERT_TRUE(end.has_value()) << "only the watch's own deadline ended the read";
  ASSERT_TRUE(end->error);
  const auto* status = errors::As<StatusError>(*end->error);
  ASSERT_NE(status, nullptr) << *end->error;
  EXPECT_EQ(status->Code(), StatusCode::kUnavailable) << *end->error;
  EXPECT_FALSE(watchCtx.Done());
  EXPECT_FALSE((*stream)->Next().has_value()) << "the stream closes after the error";

  // The client now dials the frozen server again and waits for its handshake. A watch
  // started meanwhile, with no deadline, still ends when its context is cancelled.
  auto [startCtx, stopStart] = stdx::context::WithCancel(Context::Background());
  std::jthread stopper([stopStart = stopStart] {
    std::this_thread::sleep_for(200ms);
    stopStart();
  });
  const auto started = std::chrono::steady_clock::now();
  auto late = (*client)->Watch(startCtx, WatchRequest{.key = "/frozen"});
  if (late) {
    // Closed by the cancel, or refused at once when gRPC still counts the endpoint as failed.
    auto response = (*late)->Next();
    EXPECT_TRUE(!response || response->error) << "events from a frozen server";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the cancel did not reach the starting watch";
  (*server)->Resume();
}

// A context whose deadline is practically never (the kit's saturated deadlines) leaves the
// call bound by the client's call timeout: served at once by a live server, and ended by
// that timeout, not the context's, when the server stops answering.
TEST(GrpcConnect, HugeDeadlineIsBoundByTheCallTimeout) {
  NEROVA_REQUIRE_ETCD();
  auto server = tests::EtcdServer::Start();
  ASSERT_TRUE(server) << server.error();
  auto client = Connect({.endpoints = {(*server)->Endpoint()}, .callTimeout = 1s});
  ASSERT_TRUE(client) << client.error();
  auto [never, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  auto live = (*client)->Put(never, PutRequest{.key = "/huge", .value = "1"});
  ASSERT_TRUE(live) << live.error();

  (*server)->Pause();
  const auto started = std::chrono::steady_clock::now();
  auto frozen = (*client)->Put(never, PutRequest{.key = "/huge", .value = "2"});
  const auto took = std::chrono::steady_clock::now() - started;
  (*server)->Resume();
  ASSERT_FALSE(frozen) << "a frozen server answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const auto* status = errors::As<StatusError>(frozen.error());
  ASSERT_NE(status, nullptr) << frozen.error();
  EXPECT_EQ(status->Code(), StatusCode::kDeadlineExceeded) << frozen.error();
  EXPECT_GE(took, 900ms) << "the call ended before its timeout";
}

// A server that went away fails calls as unavailable with gRPC's text, and the refused, reset
// or broken connection behind it stays findable by its code.
TEST(GrpcConnect, UnavailableServerKeepsTheSocketErrno) {
  NEROVA_REQUIRE_ETCD();
  auto server = tests::EtcdServer::Start();
  ASSERT_TRUE(server) << server.error();
  auto client = Connect({.endpoints = {(*server)->Endpoint()}, .callTimeout = 2s});
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->Put(Context::Background(), PutRequest{.key = "/here", .value = "1"}));
  (*server)->Kill();
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    auto put = (*client)->Put(Context::Background(), PutRequest{.key = "/gone", .value = "1"});
    ASSERT_FALSE(put);
    const auto* status = errors::As<StatusError>(put.error());
    ASSERT_NE(status, nullptr) << put.error();
    if (status->Code() != StatusCode::kUnavailable) {
      continue;  // the first call may also run into the call timeout
    }
    EXPECT_EQ(put.error().Message(), "etcd Put: rpc error: code = Unavailable desc = " + status->Description());
    const auto* sys = errors::As<stdx::errors::ErrnoError>(put.error());
    if (sys != nullptr) {
      // The first call may still write on the old connection: reset, or a broken pipe.
      EXPECT_TRUE(sys->Errno() == ECONNREFUSED || sys->Errno() == ECONNRESET || sys->Errno() == EPIPE)
          << put.error();
      refused = sys->Errno() == ECONNREFUSED;
    }
  }
  EXPECT_TRUE(refused) << "no call reported the refused connection";
}

// Password authentication: a wrong password is refused without being quoted; the right
// one works; a token the server forgot is replaced transparently, for calls and watches.
TEST(GrpcConnect, PasswordAuthentication) {
  NEROVA_REQUIRE_ETCD();
  auto server = tests::EtcdServer::Start({.rootPassword = "root-pw-1"});
  ASSERT_TRUE(server) << server.error();
  const Context ctx = Context::Background();
  log::LogCapture capture;

  auto wrong = Connect({.endpoints = {(*server)->Endpoint()}, .username = "root", .password = SecretString("wrong-pw-2")});
  ASSERT_FALSE(wrong);
  const auto* status = errors::As<StatusError>(wrong.error());
  ASSERT_NE(status, nullptr) << wrong.error();
  EXPECT_EQ(status->Code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(wrong.error().Message().find("wrong-pw-2"), std::string::npos);

  auto anonymous = Connect({.endpoints = {(*server)->Endpoint()}});
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_FALSE((*anonymous)->Range(ctx, RangeRequest{.key = "/auth/a"})) << "auth is on: no user, no access";

  auto client = Connect({.endpoints = {(*server)->Endpoint()}, .username = "root", .password = SecretString("root-pw-1")});
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->Put(ctx, PutRequest{.key = "/auth/a", .value = "1"}));

  // Turning authentication off and on again drops every token the server handed out.
  ASSERT_TRUE((*server)->EtcdctlOk({"auth", "disable"}));
  ASSERT_TRUE((*server)->EtcdctlOk({"auth", "enable"}));
  auto afterReset = (*client)->Range(ctx, RangeRequest{.key = "/auth/a"});
  ASSERT_TRUE(afterReset) << afterReset.error();
  EXPECT_EQ(afterReset->kvs.at(0).value, "1");

  ASSERT_TRUE((*server)->EtcdctlOk({"auth", "disable"}));
  ASSERT_TRUE((*server)->EtcdctlOk({"auth", "enable"}));
  auto [watchCtx, cancel] = stdx::context::WithCancel(ctx);
  auto stream = (*client)->Watch(watchCtx, WatchRequest{.key = "/auth/a", .startRevision = 1});
  ASSERT_TRUE(stream) << stream.error();
  auto first = (*stream)->Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->error) << *first->error;
  EXPECT_EQ(first->events.at(0).kv.value, "1");
  cancel();

  // A user without roles may not watch: the server cancels the watch and says why.
  ASSERT_TRUE((*server)->EtcdctlOk({"user", "add", "reader:reader-pw-3", "--interactive=false"}));
  auto reader = Connect({.endpoints = {(*server)->Endpoint()}, .username = "reader", .password = SecretString("reader-pw-3")});
  ASSERT_TRUE(reader) << reader.error();
  auto denied = (*reader)->Watch(ctx, WatchRequest{.key = "/auth/a"});
  ASSERT_TRUE(denied) << denied.error();
  auto refusal = (*denied)->Next();
  ASSERT_TRUE(refusal.has_value());
  ASSERT_TRUE(refusal->error);
  const auto* canceled = errors::As<WatchCanceledError>(*refusal->error);
  ASSERT_NE(canceled, nullptr) << *refusal->error;
  EXPECT_NE(canceled->Reason().find("permission denied"), std::string::npos) << canceled->Reason();
  EXPECT_FALSE((*denied)->Next().has_value());

  const std::string logged = capture.Lines();
  EXPECT_EQ(logged.find("root-pw-1"), std::string::npos) << logged;
  EXPECT_NE(logged.find("credentials are sent over plain http"), std::string::npos) << logged;
}

}  // namespace
}  // namespace nerova::platform::etcd

// The metrics endpoint on loopback, scraped with curl and openssl s_client: the scrape as the
// registry writes it and as promtool reads it, the listen forms, busy ports retried on the
// clock, the four client-certificate modes, certificates read again for every connection,
// the start-up errors, and a client leaving in the middle of an answer.

#include "lib/metricsserver/metricsserver.h"

#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "platform/tls/testing.h"
#include "tests/support/curl.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/promtool.h"
#include "tests/support/require.h"
#include "tests/support/retries.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::metricsserver {
namespace {

namespace log = platform::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::tls::testing::TestPki;

// A registry with every kind of metric, labelled and constant-labelled.
void FillRegistry(prometheus::Registry& registry) {
  auto counter = registry.RegisterCounter({.name = "tovak_test_updates", .help = "Updates seen."});
  ASSERT_TRUE(counter) << counter.error();
  (*counter)->Add({{"kind", "policy"}}).Increment(3);
  (*counter)->Add({{"kind", "profile"}}).Increment();
  auto gauge = registry.RegisterGauge(
      {.name = "tovak_test_host", .help = "Configured host.", .constLabels = {{"host", "node-1"}}});
  ASSERT_TRUE(gauge) << gauge.error();
  (*gauge)->Add({}).Set(1);
  auto histogram = registry.RegisterHistogram({.name = "tovak_test_apply_seconds", .help = "Apply time."});
  ASSERT_TRUE(histogram) << histogram.error();
  auto& h = (*histogram)->Add({}, ::prometheus::Histogram::BucketBoundaries{0.1, 1, 10});
  h.Observe(0.05);
  h.Observe(2);
  auto summary = registry.RegisterSummary({.name = "tovak_test_batch_size", .help = "Batch sizes."});
  ASSERT_TRUE(summary) << summary.error();
  (*summary)->Add({}, prometheus::DefaultSummaryObjectives()).Observe(7);
}

// Runs one server on its own task; the context ends and the task is joined when it goes.
class ServerTask {
 public:
  template <class F>
  explicit ServerTask(F serve) {
    auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
    cancel_ = cancel;
    task_ = std::jthread([serve, ctx = ctx]() mutable { serve(ctx); });
  }
  ~ServerTask() {
    cancel_();
    task_.join();
  }

 private:
  stdx::context::CancelFunc cancel_;
  std::jthread task_;
};

class MetricsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE(tests::HaveCurl(), "curl", "curl");
    FillRegistry(registry_);
  }
  std::string Url(const std::string& host, const std::string& scheme = "http") const {
    return fmt::format("{}://{}/metrics", scheme, health::ListenAddress(host, port_));
  }
  std::unique_ptr<ServerTask> ServeHTTP(const std::string& host) {
    return std::make_unique<ServerTask>([this, host](const Context& ctx) {
      ServePrometheusMetricsHTTP(ctx, registry_.Collectable(), host, port_, clock_);
    });
  }

  tests::LogCapture logs_;
  stdx::clock::FakeClock clock_;
  prometheus::Registry registry_;
  const int port_ = tests::FreeLoopbackPort();
};

// The scrape over HTTP is the registry's own text, which promtool reads; other paths are
// not served, and the start line names host and port.
TEST_F(MetricsServer, ScrapeIsTheRegistrysText) {
  auto server = ServeHTTP("127.0.0.1");
  const tests::CurlReply reply = tests::WaitForAnswer(Url("127.0.0.1"));
  ASSERT_EQ(reply.status, 200) << reply.err;
  EXPECT_EQ(reply.body, registry_.Scrape());
  EXPECT_NE(reply.body.find("tovak_test_host{host=\"node-1\"} 1"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("tovak_test_batch_size{quantile=\"0.99\"}"), std::string::npos) << reply.body;
  tests::ExpectPromtoolReads(reply.body);
  auto type = tests::RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{content_type}", Url("127.0.0.1")});
  ASSERT_TRUE(type) << type.error();
  EXPECT_EQ(type->out, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(tests::Curl(fmt::format("http://127.0.0.1:{}/debug", port_)).status, 404);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Starting prometheus metrics endpoint",
                       fmt::format("host=\"127.0.0.1\" port={} ", port_)),
            1u)
      << logs_.Lines().front().fields;
}

// An empty host serves every interface of both families; "::1" serves the IPv6 loopback,
// reached at "[::1]:port".
TEST_F(MetricsServer, ListenForms) {
  struct Form {
    std::string host;
    std::vector<std::string> reachable;
  };
  const Form forms[] = {{"", {"127.0.0.1", "::1"}}, {"::1", {"::1"}}, {"localhost", {"127.0.0.1"}}};
  for (const Form& form : forms) {
    SCOPED_TRACE("host \"" + form.host + "\"");
    auto server = ServeHTTP(form.host);
    for (const std::string& address : form.reachable) {
      EXPECT_EQ(tests::WaitForAnswer(Url(address)).status, 200) << address;
    }
  }
}

// While another socket holds the port each attempt fails with the address in the error, once
// a second by the clock; once the port is free the next attempt serves.
TEST_F(MetricsServer, BusyPortRetriedEachSecond) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const int holder = tests::HoldPort(host, port_);
    ASSERT_GE(holder, 0);
    auto server = ServeHTTP(host);
    tests::ExpectRetriedEvery(clock_, logs_, 1s, "Prometheus http metrics endpoint failed, trying to restart it...",
                              fmt::format("error=\"listen tcp {}: bind: Address already in use\"",
                                          health::ListenAddress(host, port_)));
    close(holder);
    clock_.Advance(1s);
    EXPECT_EQ(tests::WaitForAnswer(Url(host)).status, 200);
    EXPECT_EQ(logs_.Count(log::Level::kInfo, "Starting prometheus metrics endpoint", "host=\"" + host + "\""), 3u);
  }
}

// The HTTPS server's files live in a folder of the test's own, so a test can replace them.
class MetricsServerTLS : public MetricsServer {
 protected:
  void SetUp() override {
    MetricsServer::SetUp();
    if (IsSkipped()) {
      return;
    }
    fs::create_directories(dir_ / "pki");
    auto pki = platform::tls::testing::MakeTestPki(dir_ / "pki");
    ASSERT_TRUE(pki) << pki.error();
    pki_ = *pki;
    fs::copy_file(pki_.server.cert, dir_ / "tls.crt");
    fs::copy_file(pki_.server.key, dir_ / "tls.key");
    fs::copy_file(pki_.ca.cert, dir_ / "ca.crt");
  }
  TLSFiles Files(const std::string& mode) const {
    return {.certFile = (dir_ / "tls.crt").string(),
            .keyFile = (dir_ / "tls.key").string(),
            .clientAuth = mode,
            .caFile = (dir_ / "ca.crt").string()};
  }
  std::unique_ptr<ServerTask> ServeHTTPS(const std::string& mode) {
    return std::make_unique<ServerTask>([this, files = Files(mode)](const Context& ctx) {
      auto served = ServePrometheusMetricsHTTPS(ctx, registry_.Collectable(), "127.0.0.1", port_, files, clock_);
      EXPECT_TRUE(served) << served.error();
    });
  }
  // A request as a scraper makes it, trusting the test CA, with the client files given.
  tests::CurlReply Scrape(const std::optional<platform::tls::testing::CertFiles>& client = std::nullopt) const {
    std::vector<std::string> args = {"--cacert", pki_.ca.cert.string()};
    if (client) {
      args.insert(args.end(), {"--cert", client->cert.string(), "--key", client->key.string()});
    }
    return tests::Curl(Url("127.0.0.1", "https"), args);
  }
  // Waits until the server answers a scrape with the test client's certificate.
  void WaitUntilServing() {
    const tests::CurlReply reply = tests::WaitForAnswer(
        Url("127.0.0.1", "https"), {"--cacert", pki_.ca.cert.string(), "--cert", pki_.client.cert.string(),
                                    "--key", pki_.client.key.string()});
    ASSERT_EQ(reply.status, 200) << reply.err;
  }
  // The certificate the server presents to s_client, as PEM.
  std::string ServedCertificate() const {
    auto run = platform::tls::testing::RunOpenSSLClient(static_cast<uint16_t>(port_), {});
    if (!run) {
      return "";
    }
    const size_t begin = run->out.find("-----BEGIN CERTIFICATE-----");
    const std::string end = "-----END CERTIFICATE-----\n";
    const size_t stop = run->out.find(end, begin);
    if (begin == std::string::npos || stop == std::string::npos) {
      return "";
    }
    return run->out.substr(begin, stop + end.size() - begin);
  }
  // Replaces name in the server's folder with text, as renewals do: a new file renamed over.
  void Replace(const std::string& name, const std::string& text) const {
    dir_.Write(name + ".new", text);
    fs::rename(dir_ / (name + ".new"), dir_ / name);
  }

  tests::TempDir dir_;
  TestPki pki_;
};

// Each mode with no client certificate, the test client's and the foreign CA's: accepted or
// refused as the mode says.
TEST_F(MetricsServerTLS, ClientCertificateModes) {
  struct Mode {
    std::string name;
    bool none, ours, foreign;  // whether each client is served
  };
  const Mode modes[] = {{"NoClientCert", true, true, true},
                        {"RequireAnyClientCert", false, true, true},
                        {"VerifyClientCertIfGiven", true, true, false},
                        {"RequireAndVerifyClientCert", false, true, false}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    auto server = ServeHTTPS(mode.name);
    WaitUntilServing();
    const tests::CurlReply none = Scrape();
    EXPECT_EQ(none.status == 200, mode.none) << none.err;
    const tests::CurlReply ours = Scrape(pki_.client);
    EXPECT_EQ(ours.status == 200, mode.ours) << ours.err;
    EXPECT_EQ(ours.body, ours.status == 200 ? registry_.Scrape() : "");
    const tests::CurlReply foreign = Scrape(pki_.foreignClient);
    EXPECT_EQ(foreign.status == 200, mode.foreign) << foreign.err;
  }
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Starting Prometheus metrics endpoint with TLS",
                       fmt::format("host=\"127.0.0.1\" port={} ", port_)),
            4u);
}

// A certificate renewed on disk is presented by the next connection, with no restart.
TEST_F(MetricsServerTLS, RenewedCertificateServedOnNextConnection) {
  auto server = ServeHTTPS("NoClientCert");
  WaitUntilServing();
  const std::string first = tests::ReadFileOrEmpty(dir_ / "tls.crt");
  EXPECT_EQ(ServedCertificate(), first);

  tests::TempDir other;
  auto renewed = platform::tls::testing::MakeTestPki(other.Path());
  ASSERT_TRUE(renewed) << renewed.error();
  const std::string second = tests::ReadFileOrEmpty(renewed->server.cert);
  ASSERT_NE(second, first);
  Replace("tls.key", tests::ReadFileOrEmpty(renewed->server.key));
  Replace("tls.crt", second);
  EXPECT_EQ(ServedCertificate(), second);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Starting Prometheus metrics endpoint with TLS"), 1u);
}

// A file damaged after the start fails the handshakes that read it, each with an error line,
// and the server serves again once it is mended; it never restarts.
TEST_F(MetricsServerTLS, DamagedFileFailsOnlyTheNextHandshakes) {
  auto server = ServeHTTPS("RequireAndVerifyClientCert");
  WaitUntilServing();
  const std::string cert = tests::ReadFileOrEmpty(dir_ / "tls.crt");
  Replace("tls.crt", "not a certificate\n");
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(Scrape(pki_.client).status, 0);
    EXPECT_EQ(logs_.Count(log::Level::kError, "Failed to reload TLS configuration",
                         "error=failed to load x509 key pair: "),
              static_cast<size_t>(i))
        << logs_.Lines().back().fields;
  }
  Replace("tls.crt", cert);
  EXPECT_EQ(Scrape(pki_.client).status, 200);
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Starting Prometheus metrics endpoint with TLS"), 1u);
  EXPECT_EQ(logs_.Count(log::Level::kError, "Prometheus https metrics endpoint failed, restarting..."), 0u);
}

// Unreadable files or a bad mode name at the start return at once with the error, serving
// nothing.
TEST_F(MetricsServerTLS, StartUpErrors) {
  struct Case {
    std::string name;
    TLSFiles files;
    std::string prefix;
  };
  TLSFiles missing = Files("NoClientCert");
  missing.certFile = (dir_ / "absent.crt").string();
  TLSFiles missingCa = Files("NoClientCert");
  missingCa.caFile = (dir_ / "absent-ca.crt").string();
  const Case cases[] = {
      {"missing certificate", missing, "Failed to load initial TLS configuration: failed to load x509 key pair: "},
      {"missing CA", missingCa,
       "Failed to load initial TLS configuration: failed to open CA file " + missingCa.caFile + ": "},
      {"bad mode", Files("RequireClientCert"),
       "Failed to convert ClientAuthType invalid client authentication type: RequireClientCert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = ServePrometheusMetricsHTTPS(Context::Background(), registry_.Collectable(), "127.0.0.1", port_,
                                              c.files, clock_);
    ASSERT_FALSE(served);
    EXPECT_TRUE(served.error().Message().starts_with(c.prefix)) << served.error().Message();
  }
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Starting Prometheus metrics endpoint with TLS"), 0u);
}

// A busy port is tried again every 200 ms by the clock, and served once free.
TEST_F(MetricsServerTLS, BusyPortRetriedEvery200ms) {
  const int holder = tests::HoldPort("127.0.0.1", port_);
  ASSERT_GE(holder, 0);
  auto server = ServeHTTPS("NoClientCert");
  tests::ExpectRetriedEvery(
      clock_, logs_, 200ms, "Prometheus https metrics endpoint failed, restarting...",
      fmt::format("error=\"listen tcp 127.0.0.1:{}: bind: Address already in use\"", port_));
  close(holder);
  clock_.Advance(200ms);
  WaitUntilServing();
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Starting Prometheus metrics endpoint with TLS"), 3u);
}

// Opens a TLS connection, asks for the metrics, reads the first bytes of the answer and
// resets the connection with the rest still on its way; a small receive buffer keeps the
// server in the middle of writing.
void LeaveMidAnswer(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  char buf[512];
  EXPECT_GT(SSL_read(ssl, buf, sizeof buf), 0);
  const linger reset{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// Clients that leave in the middle of a large answer leave the server up: starting it made
// sure SIGPIPE is ignored, which a write to such a peer would otherwise raise.
TEST_F(MetricsServerTLS, ClientLeavingMidAnswerLeavesTheServerUp) {
  auto family = registry_.RegisterGauge({.name = "tovak_test_filler", .help = "Makes the answer large."});
  ASSERT_TRUE(family) << family.error();
  for (int i = 0; i < 20000; ++i) {
    (*family)->Add({{"endpoint", fmt::format("workload-endpoint-with-a-long-name-{:06}", i)}}).Set(i);
  }
  struct sigaction saved{};
  struct sigaction byDefault{};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, &saved);
  auto server = ServeHTTPS("NoClientCert");
  WaitUntilServing();
  struct sigaction now{};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  for (int i = 0; i < 3; ++i) {
    LeaveMidAnswer(port_);
  }
  const tests::CurlReply reply = Scrape();
  EXPECT_EQ(reply.status, 200) << reply.err;
  EXPECT_EQ(reply.body.size(), registry_.Scrape().size());
  EXPECT_EQ(logs_.Count(log::Level::kInfo, "Starting Prometheus metrics endpoint with TLS"), 1u);
  server.reset();
  sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
}  // namespace nerova::metricsserver

// Building the backend from its configuration: the checks in their order, what reaches the
// connection, TLS and passwords against real servers, SRV discovery through dnsmasq.
#include "lib/backend/etcdv3/client.h"

#include "lib/backend/etcdv3/etcdv3_testing.h"
#include "tests/support/dns_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::backend::etcdv3 {
namespace {

namespace etcd = platform::etcd;
namespace log = platform::log;
using testing::Handle;

// A resolver with one answer for every name.
class FixedResolver final : public etcd::Resolver {
 public:
  explicit FixedResolver(Result<std::vector<etcd::SrvRecord>> answer) : answer_(std::move(answer)) {}
  Result<std::vector<etcd::SrvRecord>> LookupSrv(const Context&, std::string_view name) override {
    looked_.push_back(std::string(name));
    return answer_;
  }
  Result<std::vector<std::string>> LookupIP(const Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  std::vector<std::string> looked_;

 private:
  Result<std::vector<etcd::SrvRecord>> answer_;
};

// What a construction handed to the connection, which refuses it.
struct Captured {
  std::optional<etcd::ConnectOptions> options;
  Error refusal = Error::New("connection refused by the test");

  EtcdV3Options Options(etcd::Resolver* resolver = nullptr, const platform::os::Env* env = nullptr) {
    return {.resolver = resolver, .env = env, .connect = [this](const etcd::ConnectOptions& given) -> Result<etcd::ClientPtr> {
              options = given;
              return refusal;
            }};
  }
};

// Every failure of the construction, in the order of the checks, each with its message; a
// refused connection comes back as it was.
TEST(NewEtcdV3Client, RefusesBadConfigurationsInOrder) {
  tests::TempDir dir;
  const std::string missing = (dir.Path() / "missing.pem").string();
  platform::os::FakeEnv badCiphers({{"TLS_CIPHER_SUITES", "TLS_NOT_A_SUITE"}});
  FixedResolver failing(Error::New("SERVFAIL"));
  FixedResolver empty(std::vector<etcd::SrvRecord>{});
  struct Row {
    std::string_view name;
    apiconfig::EtcdConfig config;
    etcd::Resolver* resolver;
    const platform::os::Env* env;
    std::string message;
  };
  const Row rows[] = {
      {"endpoints and discovery",
       {.etcdEndpoints = "http://127.0.0.1:1", .etcdDiscoverySrv = "nerova.test"},
       &failing,
       nullptr,
       R"(multiple discovery or bootstrap options specified, use either "etcdEndpoints" or "etcdDiscoverySrv")"},
      {"neither", {}, nullptr, nullptr, "no etcd endpoints specified"},
      {"discovery fails",
       {.etcdDiscoverySrv = "nerova.test"},
       &failing,
       nullptr,
       "failed to discover etcd endpoints through SRV discovery: "},
      {"discovery finds nothing", {.etcdDiscoverySrv = "nerova.test"}, &empty, nullptr, "no etcd endpoints specified"},
      {"only an inline CA",
       {.etcdEndpoints = "http://127.0.0.1:1", .etcdCACert = "x"},
       nullptr,
       nullptr,
       "could not initialize etcdv3 client: Certificate and Key must both be present inline."},
      {"inline and file",
       {.etcdEndpoints = "http://127.0.0.1:1", .etcdCACertFile = missing, .etcdCert = "x"},
       nullptr,
       nullptr,
       "Cannot mix inline certificate-key and certificate / key files"},
      {"unreadable CA file",
       {.etcdEndpoints = "http://127.0.0.1:1", .etcdCACertFile = missing},
       nullptr,
       nullptr,
       "could not initialize etcdv3 client: "},
      {"certificate file without key file",
       {.etcdEndpoints = "http://127.0.0.1:1", .etcdCertFile = missing},
       nullptr,
       nullptr,
       "could not initialize etcdv3 client: "},
      {"bad cipher list",
       {.etcdEndpoints = "http://127.0.0.1:1"},
       nullptr,
       &badCiphers,
       "failed to create TLS Config: failed to create TLS Config: unsupported cipher: TLS_NOT_A_SUITE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Captured captured;
    auto made = NewEtcdV3Client(row.config, captured.Options(row.resolver, row.env));
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(made.error().Message().starts_with(row.message)) << made.error();
    EXPECT_FALSE(captured.options) << "no connection was tried";
  }
  EXPECT_EQ(failing.looked_, (std::vector<std::string>{"_etcd-client-ssl._tcp.nerova.test", "_etcd-client._tcp.nerova.test"}))
      << "only the discovery row looked anything up";

  Captured captured;
  auto refused = NewEtcdV3Client({.etcdEndpoints = "http://127.0.0.1:1"}, captured.Options());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().SameAs(captured.refusal)) << "the connection's own error";
}

// What reaches the connection: endpoints split as given, fixed timeouts, the minimum TLS
// version, and credentials only as a pair; neither the password nor a key shows in any line
// or error.
TEST(NewEtcdV3Client, HandsTheConnectionWhatTheConfigurationSays) {
  tests::LogCapture logs;
  Captured captured;
  ASSERT_FALSE(NewEtcdV3Client({.etcdEndpoints = "http://a:1,,https://b:2", .etcdUsername = "nerova"},
                               captured.Options())
                   .ok());
  ASSERT_TRUE(captured.options);
  EXPECT_EQ(captured.options->endpoints, (std::vector<std::string>{"http://a:1", "", "https://b:2"}));
  EXPECT_EQ(captured.options->dialTimeout, std::chrono::seconds(10));
  EXPECT_EQ(captured.options->keepAliveTime, std::chrono::seconds(30));
  EXPECT_EQ(captured.options->keepAliveTimeout, std::chrono::seconds(10));
  EXPECT_TRUE(captured.options->username.empty()) << "a user name without a password means none";
  ASSERT_TRUE(captured.options->tls);
  EXPECT_EQ(captured.options->tls->minVersion, etcd::TlsVersion::k12);
  EXPECT_TRUE(logs.LinesAt(log::Level::kWarning).empty());

  const std::string password = "pa55-w0rd-never-shown";
  Captured keyOnly;
  auto refusedKey = NewEtcdV3Client(
      {.etcdEndpoints = "https://a:1", .etcdKey = SecretString("-----BEGIN PRIVATE KEY-----secret-key-text")},
      keyOnly.Options());
  ASSERT_FALSE(refusedKey.ok()) << "an inline key without its certificate";
  EXPECT_EQ(refusedKey.error().Message().find("secret-key-text"), std::string::npos);
  platform::os::FakeEnv tls13({{"TLS_MIN_VERSION", "1.3"}});
  captured.options.reset();
  auto made = NewEtcdV3Client(
      {.etcdEndpoints = "https://a:1,http://b:2", .etcdUsername = "nerova", .etcdPassword = SecretString(password)},
      captured.Options(nullptr, &tls13));
  ASSERT_FALSE(made.ok());
  ASSERT_TRUE(captured.options);
  EXPECT_EQ(captured.options->username, "nerova");
  EXPECT_EQ(captured.options->password.Reveal(), password);
  EXPECT_EQ(captured.options->tls->minVersion, etcd::TlsVersion::k13);
  for (const tests::LogCapture::Line& line : logs.Lines()) {
    EXPECT_EQ((line.message + line.fields).find(password), std::string::npos) << line.message;
    EXPECT_EQ((line.message + line.fields).find("secret-key-text"), std::string::npos) << line.message;
  }
  EXPECT_EQ(made.error().Message().find(password), std::string::npos);
}

// Against a server that wants client certificates: inline texts and files both connect; a CA
// text trusts only its first certificate; no client certificate, no connection. Under TLS 1.3
// the client may finish its handshake before the server checks the certificate, so a refusal
// shows either at construction or at the first call.
TEST(NewEtcdV3Client, ConnectsWithClientCertificates) {
  NEROVA_REQUIRE_ETCD();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto server, tests::EtcdServer::Start({.tls = true, .clientCertAuth = true}));
  const tests::TestPki& pki = *server->Pki();
  tests::TempDir dir;
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::TestPki foreign, tests::MakeTestPki(dir.Path()));
  const Context ctx = Context::Background();

  struct Row {
    std::string_view name;
    apiconfig::EtcdConfig config;
    bool connects;
  };
  const Row rows[] = {
      {"inline",
       {.etcdEndpoints = server->Endpoint(), .etcdKey = SecretString(pki.clientKey), .etcdCert = pki.clientCert,
        .etcdCACert = pki.caCert},
       true},
      {"files",
       {.etcdEndpoints = server->Endpoint(), .etcdKeyFile = pki.clientKeyFile.string(),
        .etcdCertFile = pki.clientCertFile.string(), .etcdCACertFile = pki.caCertFile.string()},
       true},
      {"the server's CA first",
       {.etcdEndpoints = server->Endpoint(), .etcdKey = SecretString(pki.clientKey), .etcdCert = pki.clientCert,
        .etcdCACert = pki.caCert + foreign.caCert},
       true},
      {"a foreign CA first",
       {.etcdEndpoints = server->Endpoint(), .etcdKey = SecretString(pki.clientKey), .etcdCert = pki.clientCert,
        .etcdCACert = foreign.caCert + pki.caCert},
       false},
      {"no client certificate", {.etcdEndpoints = server->Endpoint(), .etcdCACertFile = pki.caCertFile.string()}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    apiconfig::EtcdConfig config = row.config;
    auto made = NewEtcdV3Client(config);
    if (!row.connects) {
      if (made.ok()) {
        EXPECT_FALSE((*made)->Get(ctx, Handle("inline", 1).key, "").ok()) << "served without a trusted handshake";
      }
      continue;
    }
    ASSERT_OK(made);
    model::KVPair kv = Handle(row.name == "files" ? "files" : "inline", 1);
    ASSERT_OK((*made)->Apply(ctx, kv));
    EXPECT_OK((*made)->Get(ctx, kv.key, ""));
  }
}

// Against a server with authentication: the right password works (with a warning, since it
// goes over plain http), a wrong one fails without showing it, and a user name alone
// connects without credentials, which the server refuses.
TEST(NewEtcdV3Client, AuthenticatesWithAPassword) {
  NEROVA_REQUIRE_ETCD();
  tests::LogCapture logs;
  const std::string password = "r00t-pass-for-test";
  NEROVA_ASSERT_OK_AND_ASSIGN(auto server, tests::EtcdServer::Start({.rootPassword = password}));
  const Context ctx = Context::Background();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto backend, NewEtcdV3Client({.etcdEndpoints = server->Endpoint(),
                                                             .etcdUsername = "root",
                                                             .etcdPassword = SecretString(password)}));
  model::KVPair kv = Handle("authed", 1);
  ASSERT_OK(backend->Create(ctx, kv));
  EXPECT_OK(backend->Get(ctx, kv.key, ""));

  const std::string wrong = "wrong-pass-for-test";
  auto refused = NewEtcdV3Client(
      {.etcdEndpoints = server->Endpoint(), .etcdUsername = "root", .etcdPassword = SecretString(wrong)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().find(wrong), std::string::npos) << refused.error();

  EXPECT_FALSE(logs.LinesAt(log::Level::kWarning).empty()) << "credentials over plain http";
  for (const tests::LogCapture::Line& line : logs.Lines()) {
    for (const std::string& secret : {password, wrong}) {
      EXPECT_EQ((line.message + line.fields).find(secret), std::string::npos) << line.message;
    }
  }

  NEROVA_ASSERT_OK_AND_ASSIGN(auto anonymous,
                              NewEtcdV3Client({.etcdEndpoints = server->Endpoint(), .etcdUsername = "root"}));
  EXPECT_FALSE(anonymous->Get(ctx, kv.key, "").ok()) << "no credentials were sent";
}

// Endpoints found through the SRV records of a domain.
TEST(NewEtcdV3Client, DiscoversEndpointsThroughSrvRecords) {
  NEROVA_REQUIRE_ETCD();
  NEROVA_REQUIRE_DNSMASQ();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto server, tests::EtcdServer::Start());
  NEROVA_ASSERT_OK_AND_ASSIGN(
      auto dns, tests::DnsServer::Start({.srv = {{.name = "_etcd-client._tcp.nerova.test",
                                                  .target = "127.0.0.1",
                                                  .port = server->ClientPort()}}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(etcd::ResolverPtr resolver, etcd::NewCaresResolver({.servers = {dns->Address()}}));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto backend,
                              NewEtcdV3Client({.etcdDiscoverySrv = "nerova.test"}, {.resolver = resolver.get()}));
  const Context ctx = Context::Background();
  model::KVPair kv = Handle("discovered", 1);
  ASSERT_OK(backend->Apply(ctx, kv));
  EXPECT_OK(backend->Get(ctx, kv.key, ""));
}

}  // namespace
}  // namespace nerova::backend::etcdv3

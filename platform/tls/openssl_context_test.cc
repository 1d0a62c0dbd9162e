// A Config applied to OpenSSL contexts, checked over loopback handshakes.

#include "platform/tls/openssl_context.h"

#include "platform/tls/testing.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::tls {
namespace {

using testing::ConnectOnce;
using testing::HandshakeResult;
using testing::LoopbackTlsServer;

// Turns Configs into real OpenSSL contexts and judges them by what loopback handshakes do with
// them. The PKI files of the base suite become certificates and pools, these go into Configs, and
// Handshake carries a server and a client Config through NewSslContext, a listener and one
// connection. Its result pair holds the server's side first, then the client's. Settings that are
// refused before a handshake can start are checked by their error text instead.
class OpenSSLContext : public testing::TestPkiSuite {
 protected:
  static Certificate Pair(const testing::CertFiles& files) {
    auto pair = LoadX509KeyPair(files.cert.string(), files.key.string());
    EXPECT_TRUE(pair) << pair.error();
    return *pair;
  }
  static CertPool Pool(const testing::CertFiles& files) {
    CertPool pool;
    EXPECT_TRUE(pool.AppendCertsFromPEM(tests::ReadFileOrEmpty(files.cert)));
    return pool;
  }
  static Config ServerConfig() {
    Config config;
    config.certificates.push_back(Pair(pki_->server));
    return config;
  }

  // One handshake between a server and a client built from the two configs.
  static std::pair<HandshakeResult, HandshakeResult> Handshake(const Config& server, const Config& client,
                                                               const std::string& host = "localhost") {
    auto serverCtx = NewSslContext(server, Role::kServer);
    auto clientCtx = NewSslContext(client, Role::kClient);
    // ASSERT macros return void and cannot be used in a function with a result, so failures are
    // recorded with EXPECT and the early return is written out.
    EXPECT_TRUE(serverCtx) << serverCtx.error();
    EXPECT_TRUE(clientCtx) << clientCtx.error();
    if (!serverCtx || !clientCtx) {
      return {};
    }
    // The listener is given a raw pointer. serverCtx is declared before it and so is destroyed
    // after it, which keeps the context alive as long as the listener.
    auto listener = LoopbackTlsServer::Start(serverCtx->get());
    EXPECT_TRUE(listener) << listener.error();
    if (!listener) {
      return {};
    }
    // The client connects before Wait is called, so the server has a peer by the time its result
    // is collected.
    HandshakeResult clientSide = ConnectOnce(clientCtx->get(), (*listener)->Port(), host);
    return {(*listener)->Wait(), clientSide};
  }
};

// Code points map to OpenSSL's names, and TLS 1.3 suites are told apart.
TEST_F(OpenSSLContext, LooksUpSuitesByCodePoint) {
  struct Case {
    uint16_t id;
    std::string_view openssl;
    bool tls13;
  };
  constexpr Case kCases[] = {
      {0x1302, "TLS_AES_256_GCM_SHA384", true},         {0x1303, "TLS_CHACHA20_POLY1305_SHA256", true},
      {0x1301, "TLS_AES_128_GCM_SHA256", true},         {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", false},
      {0xC030, "ECDHE-RSA-AES256-GCM-SHA384", false},   {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", false},
      {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", false}, {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", false},
      {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", false}, {0xC00A, "ECDHE-ECDSA-AES256-SHA", false},
      {0xC014, "ECDHE-RSA-AES256-SHA", false},          {0xC013, "ECDHE-RSA-AES128-SHA", false},
      {0x009D, "AES256-GCM-SHA384", false},             {0x009C, "AES128-GCM-SHA256", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.openssl);
    auto info = LookupCipherSuite(c.id);
    ASSERT_TRUE(info) << info.error();
    // The name compared is OpenSSL's own, which for TLS 1.3 suites equals the IANA name and for
    // older ones does not: 0xC02F is ECDHE-RSA-AES128-GCM-SHA256 here.
    EXPECT_EQ(info->opensslName, c.openssl);
    EXPECT_EQ(info->tls13, c.tls13);
  }
  auto unknown = LookupCipherSuite(0xFFFF);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unsupported cipher suite 0xFFFF");
}

// Settings OpenSSL cannot honour are refused with a reason.
TEST_F(OpenSSLContext, RefusesImpossibleSettings) {
  struct Case {
    std::string name;
    Config config;
    std::string message;
  };
  // These cases fail in ApplyCipherSuites or ApplyVersions, which run before certificates are
  // installed, so the Configs need none. For example, 0x1301 alone leaves the TLS 1.2 list empty,
  // which would raise the minimum to 0x0304; the maximum of 0x0303 lies below that, so the range
  // is refused.
  const Case cases[] = {
      {"unknown suite", Config{.cipherSuites = {0xC02F, 0xFFFF}}, "unsupported cipher suite 0xFFFF"},
      {"min above max", Config{.minVersion = kVersionTLS13, .maxVersion = kVersionTLS12},
       "TLS minimum version 0x0304 is above the maximum 0x0303"},
      {"1.3 suites only, max 1.2", Config{.maxVersion = kVersionTLS12, .cipherSuites = {0x1301}},
       "the cipher suites hold only TLS 1.3 suites, but TLS 1.3 is above the maximum version"},
      {"no 1.3 suite, min 1.3", Config{.minVersion = kVersionTLS13, .cipherSuites = {0xC02F}},
       "the cipher suites hold no TLS 1.3 suite, but TLS 1.3 is the minimum version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = NewSslContext(c.config, Role::kServer);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().Message(), c.message);
  }
}

// A client checks the server's chain against its root pool and the host name it asks for.
TEST_F(OpenSSLContext, ClientVerifiesTheServer) {
  struct Case {
    std::string name;
    testing::CertFiles roots;
    std::string host;
    bool ok;
  };
  // The failing cases each change one thing from the first, either the roots or the host name, so
  // a failure has a single cause.
  const Case cases[] = {
      {"trusted", pki_->ca, "localhost", true},
      {"foreign roots", pki_->foreignCa, "localhost", false},
      {"other host", pki_->ca, "other.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config client{.rootCAs = Pool(c.roots)};
    auto [server, clientSide] = Handshake(ServerConfig(), client, c.host);
    EXPECT_EQ(clientSide.ok, c.ok) << clientSide.error;
    if (!c.ok) {
      // OpenSSL reports a host name mismatch as a verification failure too, so one text fits both
      // failing cases.
      EXPECT_NE(clientSide.error.find("certificate verify failed"), std::string::npos) << clientSide.error;
    }
  }
}

// Suite lists apply literally per version: no 1.3 suite means no TLS 1.3, no 1.2 suite no TLS 1.2.
TEST_F(OpenSSLContext, SuiteListsBoundTheVersions) {
  const Config client{.rootCAs = Pool(pki_->ca)};
  Config only12 = ServerConfig();
  // 0xC02B is a TLS 1.2 suite, so the TLS 1.3 list stays empty and the server's maximum drops to
  // TLS 1.2, although the client sets no limit. The suite authenticates with ECDSA and therefore
  // needs a server certificate with an EC key.
  only12.cipherSuites = {0xC02B};
  auto [server12, clientSide12] = Handshake(only12, client);
  ASSERT_TRUE(server12.ok) << server12.error;
  EXPECT_EQ(server12.version, TLS1_2_VERSION);
  // The handshake result carries the IANA name, unlike the OpenSSL names that LookupCipherSuite is
  // checked against.
  EXPECT_EQ(server12.cipher, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");

  Config only13 = ServerConfig();
  only13.cipherSuites = {0x1303};
  auto [server13, clientSide13] = Handshake(only13, client);
  ASSERT_TRUE(server13.ok) << server13.error;
  EXPECT_EQ(server13.version, TLS1_3_VERSION);
  EXPECT_EQ(server13.cipher, "TLS_CHACHA20_POLY1305_SHA256");

  // The client now stops at 0x0303 while the suite list has raised the server's minimum to 0x0304,
  // so the two share no version.
  Config client12 = client;
  client12.maxVersion = kVersionTLS12;
  auto [refused, refusedClient] = Handshake(only13, client12);
  EXPECT_FALSE(refused.ok);
}

// A client that resumes its TLS 1.2 session is accepted again by a server that verifies
// client certificates.
TEST_F(OpenSSLContext, VerifyingServerResumesSessions) {
  Config server = ServerConfig();
  server.clientAuth = ClientAuthType::kRequireAndVerifyClientCert;
  server.clientCAs = Pool(pki_->ca);
  // One context serves both rounds. The session cache and ticket keys belong to the SSL_CTX, so a
  // fresh context in the second round could not resume the first one's session.
  auto ctx = NewSslContext(server, Role::kServer);
  ASSERT_TRUE(ctx) << ctx.error();
  const std::string session = (dir_->Path() / "resumed.session").string();
  const std::vector<std::string> clientArgs = {"-tls1_2", "-cert", pki_->client.cert.string(), "-key",
                                               pki_->client.key.string()};
  // The order matters: the first round writes the session file that the second one reads.
  for (const std::string_view sessionFlag : {"-sess_out", "-sess_in"}) {
    SCOPED_TRACE(sessionFlag);
    NEROVA_ASSERT_OK_AND_ASSIGN(auto listener, LoopbackTlsServer::Start(ctx->get()));
    std::vector<std::string> args = clientArgs;
    args.insert(args.end(), {std::string(sessionFlag), session});
    auto client = testing::RunOpenSSLClient(listener->Port(), args);
    ASSERT_TRUE(client) << client.error();
    HandshakeResult seen = listener->Wait();
    EXPECT_TRUE(seen.ok) << seen.error;
    // A resumed TLS 1.2 handshake sends no certificates, so in the second round the peer
    // certificate comes from the stored session.
    EXPECT_TRUE(seen.peerCertificate);
    if (sessionFlag == "-sess_in") {
      // The client has its certificate at hand in both rounds, so a full handshake would pass the
      // checks above as well. This line is what proves the resumption.
      EXPECT_NE(client->out.find("Reused, TLSv1.2"), std::string::npos) << client->out;
    }
  }
}

// Certificate callbacks run in each handshake; a failing one fails it with its own reason.
TEST_F(OpenSSLContext, CertificateCallbacksServeEachHandshake) {
  int calls = 0;
  const Certificate serverPair = Pair(pki_->server);
  const Certificate clientPair = Pair(pki_->client);
  // The server Config lists no certificates, which leaves the callback as the source of the one it
  // presents.
  Config server{.clientAuth = ClientAuthType::kRequireAndVerifyClientCert, .clientCAs = Pool(pki_->ca)};
  server.getCertificate = [&]() -> Result<Certificate> {
    ++calls;
    // The lambdas capture locals by reference. That holds because the contexts that copy them are
    // destroyed when Handshake returns, before these locals are.
    return serverPair;
  };
  Config client{.rootCAs = Pool(pki_->ca)};
  client.getClientCertificate = [&]() -> Result<Certificate> { return clientPair; };

  for (int i = 0; i < 2; ++i) {
    auto [serverSide, clientSide] = Handshake(server, client);
    EXPECT_TRUE(serverSide.ok) << serverSide.error;
    // The server requires a client certificate and the client Config lists none, so its presence
    // shows that getClientCertificate ran.
    EXPECT_TRUE(serverSide.peerCertificate);
  }
  EXPECT_EQ(calls, 2);

  // The trampoline queues this message behind the prefix "certificate callback: " and returns 0,
  // which makes OpenSSL abort the handshake.
  server.getCertificate = []() -> Result<Certificate> { return Error::New("cannot parse the inline key"); };
  auto [failed, failedClient] = Handshake(server, client);
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("certificate callback: cannot parse the inline key"), std::string::npos)
      << failed.error;
}

}  // namespace
}  // namespace nerova::platform::tls

// TLS settings from the environment, checked against OpenSSL peers over loopback and against
// the suite names of Go's crypto/tls.

#include "crypto/pkg/tls/tls.h"

#include "platform/log/faulty_writer.h"
#include "platform/tls/openssl_context.h"
#include "platform/tls/testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::crypto::pkg::tls {
namespace {

namespace ptls = platform::tls;
using platform::os::FakeEnv;
using ptls::testing::HandshakeResult;
using ptls::testing::LoopbackTlsServer;

// Checks the suite, version and client-auth parsers and the two configuration builders. The first
// tests compare returned values, error texts and captured log lines. The TLSPeer tests then turn a
// configuration into an OpenSSL context, run a handshake over loopback and judge what the server
// saw. Settings come in through FakeEnv, so the variables of the real process do not affect the
// results. kDefaultIds is the list expected wherever the suite text is empty or unset, and since
// vectors are compared whole, its order counts as much as its members.
const std::vector<uint16_t> kDefaultIds = {0x1302, 0x1303, 0x1301, 0xC02C, 0xC030, 0xCCA8,
                                           0xCCA9, 0xC02F, 0xC02B, 0xC00A, 0xC014, 0xC013};

// Also acts as a marker in the NewTLSConfig cases: a row that expects this text must log the
// parser's own error too.
constexpr std::string_view kBadVersionWarning = "Invalid TLS_MIN_VERSION, defaulting to TLS 1.2";

// Suite lists parse by exact name, in order, and fail on the first piece that is not one.
TEST(ParseTLSCiphers, ParsesNamesInOrder) {
  // An empty error marks a row that must parse; in the other rows ids is not looked at.
  struct Case {
    std::string_view text;
    std::vector<uint16_t> ids;
    std::string_view error;
  };
  // Spaces and tabs around a piece are dropped, so the second row gives 0x009C, 0x1301 in the
  // order written. A leading comma, a trailing comma and a lone blank each leave an empty piece,
  // so the message ends right after "cipher: ". In the last row the second piece fails first, is
  // reported trimmed, and "x" is not mentioned.
  const Case cases[] = {
      {"", kDefaultIds, ""},
      {" TLS_RSA_WITH_AES_128_GCM_SHA256 ,\tTLS_AES_128_GCM_SHA256 ", {0x009C, 0x1301}, ""},
      {"TLS_AES_256_GCM_SHA384,TLS_AES_256_GCM_SHA384", {0x1302, 0x1302}, ""},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", {0x009D}, ""},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,", {}, "unsupported cipher: "},
      {",TLS_AES_128_GCM_SHA256", {}, "unsupported cipher: "},
      {" ", {}, "unsupported cipher: "},
      {"tls_aes_128_gcm_sha256", {}, "unsupported cipher: tls_aes_128_gcm_sha256"},
      {"TLS_AES_128_GCM_SHA256, TLS_RSA_WITH_RC4_128_SHA ,x", {}, "unsupported cipher: TLS_RSA_WITH_RC4_128_SHA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ids = ParseTLSCiphers(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(*ids, c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().Message(), c.error);
    }
  }
}

// Our names for the fourteen suites are Go's, and OpenSSL knows each code point by that name.
TEST(SupportedCipherMap, NamesAgreeWithGoAndOpenSSL) {
  NEROVA_REQUIRE_GO();
  const auto table = SupportedCipherMap();
  ASSERT_EQ(table.size(), 14u);
  std::string input;
  std::string expected;
  // A std::map iterates in name order, and both strings grow in the same pass, so line n of the
  // input belongs to line n of the expected output. The id 0x009C is sent as "0x009c", padded to
  // four digits.
  for (const auto& [name, id] : table) {
    input += fmt::format("0x{:04x}\n", id);
    expected += name + "\n";
    auto info = ptls::LookupCipherSuite(id);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->standardName, name);
  }
  auto goNames = tests::RunGoReferenceFile("crypto/pkg/tls/testdata/cipher_names.go", input);
  ASSERT_TRUE(goNames) << goNames.error();
  // The whole output is compared at once, so a missing, extra or reordered line fails as surely as
  // a wrong name.
  EXPECT_EQ(*goNames, expected);
}

// Versions and client-auth modes parse from their exact texts only.
TEST(ParseSettings, VersionsAndClientAuthModes) {
  EXPECT_EQ(*ParseTLSVersion(""), ptls::kVersionTLS12);
  EXPECT_EQ(*ParseTLSVersion("1.2"), ptls::kVersionTLS12);
  EXPECT_EQ(*ParseTLSVersion("1.3"), ptls::kVersionTLS13);
  // Unlike suite names, versions are not trimmed: a blank on either side of "1.3" is an error, and
  // the message repeats the text with its blank.
  for (std::string_view bad : {"1.1", " 1.3", "1.3 ", "TLS1.3", "1.4"}) {
    SCOPED_TRACE(bad);
    auto v = ParseTLSVersion(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), fmt::format("unsupported TLS version: {} (supported versions: 1.2, 1.3)", bad));
  }

  const std::pair<std::string_view, ptls::ClientAuthType> modes[] = {
      {"", ptls::ClientAuthType::kNoClientCert},
      {"NoClientCert", ptls::ClientAuthType::kNoClientCert},
      {"RequireAnyClientCert", ptls::ClientAuthType::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ptls::ClientAuthType::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ptls::ClientAuthType::kRequireAndVerifyClientCert},
  };
  for (const auto& [text, mode] : modes) {
    // A fresh capture for each row keeps the warning of one mode from being counted against the
    // next.
    platform::log::LogCapture capture;
    auto got = StringToTLSClientAuthType(text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, mode) << text;
    // Compares two booleans, so the warning must appear for kRequireAnyClientCert and must be
    // absent for the other modes.
    EXPECT_EQ(capture.Lines().find("without verifying") != std::string::npos,
              mode == ptls::ClientAuthType::kRequireAnyClientCert)
        << capture.Lines();
  }
  // RequestClientCert is a mode of Go's crypto/tls that has no counterpart here; the second text
  // differs from an accepted one only in letter case.
  for (std::string_view bad : {"RequestClientCert", "requireandverifyclientcert"}) {
    auto got = StringToTLSClientAuthType(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), fmt::format("invalid client authentication type: {}", bad));
  }
}

// The environment sets the range and the suites; a bad version only warns.
TEST(NewTLSConfig, ReadsTheEnvironment) {
  // An empty warning means that nothing at all may be logged; otherwise the text must occur
  // somewhere in the captured lines.
  struct Case {
    std::string name;
    FakeEnv env;
    ptls::Version minVersion;
    std::vector<uint16_t> suites;
    std::string_view warning;
  };
  // The three malformed versions end at TLS 1.2 with a warning instead of an error. In the last
  // row a 1.3 minimum meets a list holding only 0xC02F: the call still succeeds and keeps the list
  // as given, and the log is the only sign of the mismatch.
  const Case cases[] = {
      {"unset", FakeEnv{}, ptls::kVersionTLS12, kDefaultIds, ""},
      {"empty", FakeEnv{{"TLS_MIN_VERSION", ""}, {"TLS_CIPHER_SUITES", ""}}, ptls::kVersionTLS12, kDefaultIds, ""},
      {"1.3", FakeEnv{{"TLS_MIN_VERSION", "1.3"}}, ptls::kVersionTLS13, kDefaultIds, ""},
      {"1.1", FakeEnv{{"TLS_MIN_VERSION", "1.1"}}, ptls::kVersionTLS12, kDefaultIds, kBadVersionWarning},
      {"blank 1.3", FakeEnv{{"TLS_MIN_VERSION", " 1.3"}}, ptls::kVersionTLS12, kDefaultIds, kBadVersionWarning},
      {"prefixed", FakeEnv{{"TLS_MIN_VERSION", "TLSv1.3"}}, ptls::kVersionTLS12, kDefaultIds, kBadVersionWarning},
      {"suites", FakeEnv{{"TLS_CIPHER_SUITES", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, TLS_AES_128_GCM_SHA256"}},
       ptls::kVersionTLS12, {0xC013, 0x1301}, ""},
      {"1.3 without 1.3 suites",
       FakeEnv{{"TLS_MIN_VERSION", "1.3"}, {"TLS_CIPHER_SUITES", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}},
       ptls::kVersionTLS13, {0xC02F}, "names no TLS 1.3 suite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before NewTLSConfig runs, because the warnings are logged during that call.
    platform::log::LogCapture capture;
    auto config = NewTLSConfig(c.env);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->minVersion, c.minVersion);
    EXPECT_EQ(config->maxVersion, ptls::kVersionTLS13);
    EXPECT_EQ(config->cipherSuites, c.suites);
    EXPECT_EQ(config->clientAuth, ptls::ClientAuthType::kNoClientCert);
    EXPECT_TRUE(config->certificates.empty());
    if (c.warning.empty()) {
      EXPECT_EQ(capture.Lines(), "");
    } else {
      EXPECT_NE(capture.Lines().find(c.warning), std::string::npos) << capture.Lines();
    }
    // A bad version has to leave both the fallback notice and the parser's reason in the log; this
    // looks for the reason.
    if (c.warning == kBadVersionWarning) {
      EXPECT_NE(capture.Lines().find("unsupported TLS version:"), std::string::npos) << capture.Lines();
    }
  }

  // The trailing comma makes an empty last piece. A bad suite list fails the call even though the
  // version is valid, whereas a bad version alone would not.
  auto bad = NewTLSConfig(FakeEnv{{"TLS_CIPHER_SUITES", "TLS_AES_128_GCM_SHA256,"}, {"TLS_MIN_VERSION", "1.3"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to create TLS Config: unsupported cipher: ");
}

// Adds helpers to the PKI fixture that build a server configuration and run one OpenSSL client
// against it. The certificates come from pki_ of the base class, which the static helpers can
// reach only because it is static too.
class TLSPeer : public ptls::testing::TestPkiSuite {
 protected:
  // The server's view of one handshake with "openssl s_client" and clientArgs.
  static HandshakeResult ServeOpenSSLClient(const ptls::Config& config, const std::vector<std::string>& clientArgs) {
    auto ctx = ptls::NewSslContext(config, ptls::Role::kServer);
    EXPECT_TRUE(ctx) << ctx.error();
    // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded by
    // EXPECT_TRUE and this return keeps the failed result from being dereferenced below.
    if (!ctx) {
      return {};
    }
    // Started on a raw pointer into ctx; ctx is declared first and therefore destroyed after the
    // server.
    auto server = LoopbackTlsServer::Start(ctx->get());
    EXPECT_TRUE(server) << server.error();
    if (!server) {
      return {};
    }
    // The client runs between Start, which provides the port, and Wait, which collects the
    // outcome. This check also applies in tests where the handshake is refused, so a refusal has
    // to be read from the returned ok and not from client.
    auto client = ptls::testing::RunOpenSSLClient((*server)->Port(), clientArgs);
    EXPECT_TRUE(client) << client.error();
    return (*server)->Wait();
  }

  // Options that make s_client present this certificate; an empty argument list stands for a
  // client without one.
  static std::vector<std::string> ClientCertArgs(const ptls::testing::CertFiles& files) {
    return {"-cert", files.cert.string(), "-key", files.key.string()};
  }

  // Uses the server's key pair and the test CA as client CA. On failure it records the error and
  // returns an empty configuration, so callers go on running in a test that has already failed.
  static ptls::Config MutualConfig(const FakeEnv& env = FakeEnv{}) {
    auto config = NewMutualTLSConfig(pki_->server.cert.string(), pki_->server.key.string(),
                                     pki_->ca.cert.string(), env);
    EXPECT_TRUE(config) << config.error();
    return config ? *config : ptls::Config{};
  }
};

// A server built from TLS_MIN_VERSION refuses TLS 1.2 only when the value is exactly "1.3".
TEST_F(TLSPeer, NegotiatedVersionFollowsTLSMinVersion) {
  // nullopt leaves the variable unset, which differs from setting it to some text.
  struct Case {
    std::optional<std::string> minVersion;
    bool accepts12;
  };
  const Case cases[] = {{std::nullopt, true}, {"1.2", true}, {"1.3", false},
                        {"1.1", true},        {" 1.3", true}, {"bogus", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minVersion.value_or("<unset>"));
    FakeEnv env;
    if (c.minVersion) {
      ASSERT_TRUE(env.Set("TLS_MIN_VERSION", *c.minVersion));
    }
    platform::log::LogCapture capture;
    auto config = NewTLSConfig(env);
    ASSERT_TRUE(config) << config.error();
    // NewTLSConfig returns no certificates, and a server needs a key pair before it can complete
    // these handshakes.
    config->certificates.push_back(*ptls::LoadX509KeyPair(pki_->server.cert.string(), pki_->server.key.string()));

    // A client without a version limit must reach TLS 1.3 in each row, since the minimum varies
    // but the maximum does not.
    HandshakeResult any = ServeOpenSSLClient(*config, {});
    ASSERT_TRUE(any.ok) << any.error;
    EXPECT_EQ(any.version, TLS1_3_VERSION);

    // Limits the client to TLS 1.2, which leaves no common version when the server's minimum is
    // 1.3.
    HandshakeResult only12 = ServeOpenSSLClient(*config, {"-tls1_2"});
    EXPECT_EQ(only12.ok, c.accepts12) << only12.error;
    if (only12.ok) {
      EXPECT_EQ(only12.version, TLS1_2_VERSION);
      // This is 0xC02C, the first TLS 1.2 suite in kDefaultIds; it requires an ECDSA key on the
      // server.
      EXPECT_EQ(only12.cipher, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
    }
  }
}

// A client built from TLS_CIPHER_SUITES offers exactly those suites, in order (OpenSSL puts the
// TLS 1.3 suites first and adds the renegotiation signal 0x00FF).
TEST_F(TLSPeer, OfferedSuitesFollowTLSCipherSuites) {
  struct Case {
    std::string suites;
    std::vector<uint16_t> offered;
  };
  // The default list already begins with its TLS 1.3 suites, so only the signal has to be
  // appended.
  std::vector<uint16_t> defaultOffer = kDefaultIds;
  defaultOffer.push_back(0x00FF);
  // The third row shows the reordering: 0xCCA9, 0x1301, 0x1303 is configured, and 0x1301, 0x1303,
  // 0xCCA9 is offered. Within each group the configured order stays.
  const Case cases[] = {
      {"", defaultOffer},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_RSA_WITH_AES_256_GCM_SHA384",
       {0xC013, 0xC02B, 0x009D, 0x00FF}},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, TLS_AES_128_GCM_SHA256,TLS_CHACHA20_POLY1305_SHA256",
       {0x1301, 0x1303, 0xCCA9, 0x00FF}},
  };
  // One server context serves all rows, so the client's suite list is the only thing that changes
  // between them.
  auto serverCtx = ptls::NewSslContext(
      ptls::Config{.certificates = {*ptls::LoadX509KeyPair(pki_->server.cert.string(), pki_->server.key.string())}},
      ptls::Role::kServer);
  ASSERT_TRUE(serverCtx) << serverCtx.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suites);
    auto config = NewTLSConfig(FakeEnv{{"TLS_CIPHER_SUITES", c.suites}});
    ASSERT_TRUE(config) << config.error();
    // The client gets the test CA as its root so that it can verify the server's certificate.
    ptls::CertPool roots;
    roots.AppendCertsFromPEM(tests::ReadFileOrEmpty(pki_->ca.cert));
    config->rootCAs = roots;
    auto clientCtx = ptls::NewSslContext(*config, ptls::Role::kClient);
    ASSERT_TRUE(clientCtx) << clientCtx.error();
    NEROVA_ASSERT_OK_AND_ASSIGN(auto server, LoopbackTlsServer::Start(serverCtx->get()));
    HandshakeResult client = ptls::testing::ConnectOnce(clientCtx->get(), server->Port(), "localhost");
    // The offer is read on the server's side, from what actually arrived, and only after the
    // client has finished its attempt.
    HandshakeResult seen = server->Wait();
    EXPECT_EQ(seen.offeredCipherSuites, c.offered);
    EXPECT_TRUE(client.ok) << client.error;
  }
}

// The mutual configuration accepts only clients whose certificate comes from its CA.
TEST_F(TLSPeer, MutualTLSAcceptsOnlyVerifiedClients) {
  const ptls::Config config = MutualConfig();
  EXPECT_EQ(config.clientAuth, ptls::ClientAuthType::kRequireAndVerifyClientCert);
  ASSERT_EQ(config.certificates.size(), 1u);
  ASSERT_TRUE(config.clientCAs.has_value());
  EXPECT_EQ(config.clientCAs->Size(), 1u);

  EXPECT_FALSE(ServeOpenSSLClient(config, {}).ok);
  HandshakeResult good = ServeOpenSSLClient(config, ClientCertArgs(pki_->client));
  EXPECT_TRUE(good.ok) << good.error;
  EXPECT_TRUE(good.peerCertificate);
  // This client does present a certificate, so the error text is checked as well, to tell a failed
  // verification from a missing certificate.
  HandshakeResult foreign = ServeOpenSSLClient(config, ClientCertArgs(pki_->foreignClient));
  EXPECT_FALSE(foreign.ok);
  EXPECT_NE(foreign.error.find("certificate verify failed"), std::string::npos) << foreign.error;
}

// Each client-auth mode, set by its name on the mutual configuration, against each kind of client.
TEST_F(TLSPeer, ClientAuthModesAgainstClients) {
  // The flags give the expected handshake result for a client with no certificate, with one from
  // the test CA, and with one the CA did not issue.
  struct Case {
    std::string_view mode;
    bool none, good, foreign;
  };
  constexpr Case kCases[] = {
      {"NoClientCert", true, true, true},
      {"RequireAnyClientCert", false, true, true},
      {"VerifyClientCertIfGiven", true, true, false},
      {"RequireAndVerifyClientCert", false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    ptls::Config config = MutualConfig();
    auto mode = StringToTLSClientAuthType(c.mode);
    ASSERT_TRUE(mode) << mode.error();
    // Only the mode is replaced; the client CAs set by MutualConfig stay, so the verifying modes
    // have a pool to check against.
    config.clientAuth = *mode;
    EXPECT_EQ(ServeOpenSSLClient(config, {}).ok, c.none);
    HandshakeResult good = ServeOpenSSLClient(config, ClientCertArgs(pki_->client));
    EXPECT_EQ(good.ok, c.good) << good.error;
    // With NoClientCert the server does not ask for a certificate, so none is seen even though the
    // client was given one.
    EXPECT_EQ(good.peerCertificate, good.ok && c.mode != "NoClientCert");
    EXPECT_EQ(ServeOpenSSLClient(config, ClientCertArgs(pki_->foreignClient)).ok, c.foreign);
  }
}

// Failures of the mutual configuration, in the order its steps run; a CA file without
// certificates is no error but leaves no client able to verify.
TEST_F(TLSPeer, MutualTLSFailuresAndEmptyPool) {
  const std::string cert = pki_->server.cert.string();
  const std::string key = pki_->server.key.string();
  // Passed as the CA file in the first three calls, so the first two also prove that suites and
  // key pair are checked before the CA file is opened.
  const std::string missing = (dir_->Path() / "missing.pem").string();

  // The prefix appears twice because NewTLSConfig adds it and NewMutualTLSConfig wraps that error
  // with the same words.
  auto badSuites = NewMutualTLSConfig(cert, key, missing, FakeEnv{{"TLS_CIPHER_SUITES", "nope"}});
  ASSERT_FALSE(badSuites);
  EXPECT_EQ(badSuites.error().Message(),
            "failed to create TLS Config: failed to create TLS Config: unsupported cipher: nope");

  // Pairs the server's certificate with the client's key; both files are readable, so only the
  // match between them can fail.
  auto badPair = NewMutualTLSConfig(cert, pki_->client.key.string(), missing, FakeEnv{});
  ASSERT_FALSE(badPair);
  EXPECT_EQ(badPair.error().Message(),
            "failed to load x509 key pair: the private key does not match the certificate's public key");

  auto noCa = NewMutualTLSConfig(cert, key, missing, FakeEnv{});
  ASSERT_FALSE(noCa);
  EXPECT_EQ(noCa.error().Message(),
            fmt::format("failed to open CA file {}: open {}: no such file or directory", missing, missing));

  // The file can be read but holds no certificate. The pool is then present with size 0, which is
  // not the same as no pool: verification stays on and even the client from the test CA is
  // refused.
  const std::string empty = dir_->Write("no-certs.pem", "no PEM block here\n").string();
  auto emptyPool = NewMutualTLSConfig(cert, key, empty, FakeEnv{});
  ASSERT_TRUE(emptyPool) << emptyPool.error();
  ASSERT_TRUE(emptyPool->clientCAs.has_value());
  EXPECT_EQ(emptyPool->clientCAs->Size(), 0u);
  EXPECT_FALSE(ServeOpenSSLClient(*emptyPool, ClientCertArgs(pki_->client)).ok);
}

}  // namespace
}  // namespace nerova::crypto::pkg::tls

#pragma once
// platform/tls/testing.h: test-only helpers for TLS: certificates made with the openssl
// command, and one-connection loopback peers on OpenSSL.
//
//   tests::TempDir dir;
//   auto pki = MakeTestPki(dir.path());                    // CA, server, clients, foreign CA
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto server, LoopbackTlsServer::Start(ctx.get()));  // one connection
//   auto client = RunOpenSSLClient(server->Port(), {"-tls1_2"});
//   HandshakeResult got = server->Wait();

#include "lib/std/errors/errors.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nerova::platform::tls::testing {

/// A certificate file with its key file.
struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

/// A small PKI of P-256 certificates: a CA, a server certificate for "localhost" and
/// 127.0.0.1, a client certificate from the same CA, and a second, foreign CA with a client
/// certificate of its own.
struct TestPki {
  CertFiles ca;
  CertFiles server;
  CertFiles client;
  CertFiles foreignCa;
  CertFiles foreignClient;
};

/// Makes the PKI in dir with the openssl command.
Result<TestPki> MakeTestPki(const std::filesystem::path& dir);

/// A suite fixture with one TestPki in a temporary folder, made before the suite's first test
/// and removed after its last.
class TestPkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static tests::TempDir* dir_;
  static TestPki* pki_;
};

/// What one end saw of one handshake.
struct HandshakeResult {
  bool ok = false;
  /// The negotiated protocol version (0x0303, 0x0304) when ok.
  int version = 0;
  /// The IANA name of the negotiated suite when ok.
  std::string cipher;
  /// Whether the peer presented a certificate.
  bool peerCertificate = false;
  /// OpenSSL's errors when the handshake failed.
  std::string error;
  /// Servers: the cipher suites the client offered, in its order.
  std::vector<uint16_t> offeredCipherSuites;
};

/// A server on 127.0.0.1 (a free port) that accepts one connection with ctx, completes or
/// fails its handshake, and closes it. It gives up after 20 seconds without a client.
class LoopbackTlsServer {
 public:
  /// A server listening, or why it cannot listen. ctx must outlive the server; a client-hello
  /// callback is added to it to record the client's offered suites.
  static Result<std::unique_ptr<LoopbackTlsServer>> Start(SSL_CTX* ctx);
  ~LoopbackTlsServer();
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  uint16_t Port() const { return port_; }
  /// Waits for the connection to end and gives the server's view of it.
  HandshakeResult Wait();

 private:
  explicit LoopbackTlsServer(SSL_CTX* ctx) : ctx_(ctx) {}
  void Serve();

  SSL_CTX* ctx_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  HandshakeResult result_;
  std::thread thread_;
};

/// Connects to 127.0.0.1:port with ctx, handshakes and closes; the client's view. host, when
/// not empty, is sent as the server name and checked against the server's certificate.
HandshakeResult ConnectOnce(SSL_CTX* ctx, uint16_t port, const std::string& host = "");

/// Runs "openssl s_client -connect 127.0.0.1:<port>" with args added and no input.
Result<tests::ProcessResult> RunOpenSSLClient(uint16_t port, const std::vector<std::string>& args);

}  // namespace nerova::platform::tls::testing

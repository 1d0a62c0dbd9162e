// platform/tls/testing.cc: test PKI and loopback TLS peers.

#include "platform/tls/testing.h"

#include "platform/tls/openssl_context.h"
#include "tests/support/process.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace nerova::platform::tls::testing {
namespace {

// Makes short-lived certificates with the openssl command and runs single TLS handshakes over
// loopback, with Describe turning either end's outcome into a HandshakeResult.
// LoopbackTlsServer::Start opens the port and hands the handshake to a thread running Serve;
// result_ belongs to that thread until Wait or the destructor joins it. The client-hello callback
// writes into the same result_ during the handshake. ConnectOnce plays the client in the calling
// thread, and RunOpenSSLClient does so in a separate process.
Result<void> Run(const std::vector<std::string>& argv) {
  NEROVA_TRY(const tests::ProcessResult result, tests::RunProcess(argv, {.timeout = std::chrono::seconds(60)}));
  if (result.exitCode != 0) {
    return Error::New(fmt::format("{} failed ({}): {}", fmt::join(argv, " "), result.exitCode, result.err));
  }
  return Ok();
}

// The certificate signs itself, and -nodes leaves the key without a passphrase so that later
// commands can read it unattended. out is set before the command runs, so after a failure it may
// name files that do not exist.
Result<void> MakeCa(const std::filesystem::path& dir, const std::string& name, CertFiles& out) {
  out = {dir / (name + ".crt"), dir / (name + ".key")};
  return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", out.key.string(), "-out", out.cert.string(), "-days", "2", "-subj", "/CN=" + name,
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// Works in two steps: the first command makes a key and a signing request, the second signs that
// request with the CA's files, so the CA must have been made before.
Result<void> MakeLeaf(const std::filesystem::path& dir, const std::string& name, const CertFiles& ca,
                      const std::string& extensions, int serial, CertFiles& out) {
  out = {dir / (name + ".crt"), dir / (name + ".key")};
  const std::filesystem::path csr = dir / (name + ".csr");
  const std::filesystem::path ext = dir / (name + ".ext");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(ext) << extensions;
  NEROVA_CHECK(Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", out.key.string(), "-out", csr.string(), "-subj", "/CN=" + name}));
  return Run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.cert.string(), "-CAkey", ca.key.string(),
              "-set_serial", std::to_string(serial), "-days", "2", "-extfile", ext.string(), "-out",
              out.cert.string()});
}

// rc must be what SSL_accept or SSL_connect just returned for this ssl, on the same thread,
// because the error details depend on both. Only 1 counts as success; otherwise version, cipher
// and peerCertificate keep their defaults.
HandshakeResult Describe(SSL* ssl, int rc) {
  HandshakeResult result;
  result.ok = rc == 1;
  if (!result.ok) {
    result.error = TakeOpenSSLErrors();
    // A handshake can fail with nothing to report here, for instance when a read times out, so the
    // SSL error code stands in for the text.
    if (result.error.empty()) {
      result.error = fmt::format("handshake failed (SSL error {})", SSL_get_error(ssl, rc));
    }
    return result;
  }
  result.version = SSL_version(ssl);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  // Both lookups can give null, which must not reach std::string, so null becomes an empty name.
  const char* name = cipher == nullptr ? nullptr : SSL_CIPHER_standard_name(cipher);
  result.cipher = name == nullptr ? "" : name;
  // The get1 call hands over a reference of its own, so it is released below; X509_free accepts
  // null.
  X509* peer = SSL_get1_peer_certificate(ssl);
  result.peerCertificate = peer != nullptr;
  X509_free(peer);
  return result;
}

// OpenSSL calls this inside SSL_accept, on the server's thread, with the vector Start registered.
// Clearing it first makes a repeated call replace the list instead of extending it.
int RecordClientHello(SSL* ssl, int* /*alert*/, void* arg) {
  auto* offered = static_cast<std::vector<uint16_t>*>(arg);
  const unsigned char* ciphers = nullptr;
  const size_t size = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  offered->clear();
  // Each suite is two bytes, high byte first: 0x13 then 0x01 gives 0x1301. Testing i + 1 keeps an
  // odd last byte from being read as half a pair.
  for (size_t i = 0; i + 1 < size; i += 2) {
    offered->push_back(static_cast<uint16_t>(ciphers[i] << 8 | ciphers[i + 1]));
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

Result<TestPki> MakeTestPki(const std::filesystem::path& dir) {
  TestPki pki;
  NEROVA_CHECK(MakeCa(dir, "test-ca", pki.ca));
  NEROVA_CHECK(MakeCa(dir, "foreign-ca", pki.foreignCa));
  NEROVA_CHECK(MakeLeaf(dir, "localhost", pki.ca,
                        "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n", 1, pki.server));
  NEROVA_CHECK(MakeLeaf(dir, "client", pki.ca, "extendedKeyUsage=clientAuth\n", 2, pki.client));
  NEROVA_CHECK(
      MakeLeaf(dir, "foreign-client", pki.foreignCa, "extendedKeyUsage=clientAuth\n", 3, pki.foreignClient));
  return pki;
}

// The context keeps a pointer into this server's result_, so one context should serve one live
// server at a time: a second Start would redirect the recording. When listening fails, dropping
// the unique_ptr closes the socket.
Result<std::unique_ptr<LoopbackTlsServer>> LoopbackTlsServer::Start(SSL_CTX* ctx) {
  // A peer that gives up mid-handshake must fail the write, not end the test binary.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<LoopbackTlsServer> server(new LoopbackTlsServer(ctx));
  server->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const int fd = server->listenFd_;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error::New(fmt::format("cannot listen on the loopback interface: {}", std::strerror(errno)));
  }
  server->port_ = ntohs(addr.sin_port);
  SSL_CTX_set_client_hello_cb(ctx, RecordClientHello, &server->result_.offeredCipherSuites);
  // Listening has already begun, so a client may connect as soon as Start returns, even before the
  // thread reaches accept. The raw pointer stays valid because the destructor joins the thread
  // first.
  server->thread_ = std::thread([raw = server.get()] { raw->Serve(); });
  return server;
}

// The join comes first because Serve still uses the socket and the context; with no client it can
// wait out the 20 seconds. The callback is removed last, since its argument points into this
// object.
LoopbackTlsServer::~LoopbackTlsServer() {
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
  }
  SSL_CTX_set_client_hello_cb(ctx_, nullptr, nullptr);
}

void LoopbackTlsServer::Serve() {
  pollfd pfd{listenFd_, POLLIN, 0};
  if (::poll(&pfd, 1, 20000) != 1) {
    result_.error = "no client connected";
    return;
  }
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    result_.error = "accept failed";
    return;
  }
  // This bounds each single read, not the handshake as a whole, so a silent peer cannot hold the
  // thread forever.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  const int rc = SSL_accept(ssl);
  HandshakeResult result = Describe(ssl, rc);
  // The callback filled result_ during SSL_accept, while result came fresh from Describe with an
  // empty list. The list must move across before result_ is overwritten below.
  result.offeredCipherSuites = std::move(result_.offeredCipherSuites);
  if (result.ok) {
    // OpenSSL does not allow a shutdown after a fatal handshake error, hence the check.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  result_ = std::move(result);
}

// The join makes the thread's writes to result_ visible here. A second call finds nothing to join
// and returns the same result.
HandshakeResult LoopbackTlsServer::Wait() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return result_;
}

// Under TLS 1.3 the client can finish before the server has checked the client's certificate, so
// ok here does not prove the server accepted it; the server's Wait tells.
HandshakeResult ConnectOnce(SSL_CTX* ctx, uint16_t port, const std::string& host) {
  HandshakeResult failed;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    failed.error = "cannot connect";
    return failed;
  }
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!host.empty()) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // The name is checked as part of certificate verification, so the verify mode of ctx decides
    // whether a mismatch ends the handshake.
    SSL_set1_host(ssl, host.c_str());
  }
  HandshakeResult result = Describe(ssl, SSL_connect(ssl));
  if (result.ok) {
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return result;
}

// A nonzero exit code is left in the result for the test to judge, unlike in Run, which turns it
// into an error.
Result<tests::ProcessResult> RunOpenSSLClient(uint16_t port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return tests::RunProcess(argv, {.timeout = std::chrono::seconds(30)});
}

tests::TempDir* TestPkiSuite::dir_ = nullptr;
TestPki* TestPkiSuite::pki_ = nullptr;

// If the PKI cannot be made, the assertion returns early with pki_ still null and dir_ set;
// TearDownTestSuite copes with that, as deleting null does nothing.
void TestPkiSuite::SetUpTestSuite() {
  dir_ = new tests::TempDir();
  auto pki = MakeTestPki(dir_->Path());
  ASSERT_TRUE(pki) << pki.error();
  pki_ = new TestPki(*pki);
}

void TestPkiSuite::TearDownTestSuite() {
  delete pki_;
  pki_ = nullptr;
  delete dir_;
  dir_ = nullptr;
}

}  // namespace nerova::platform::tls::testing

// Client connections against loopback listeners: dial failures and time limits, per-call
// deadlines, shutdown from another thread, and TLS with the client's verification options.

#include "platform/tcp/conn.h"

#include "lib/std/errors/errno_error.h"
#include "platform/tls/openssl_context.h"
#include "platform/tls/testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace nerova::platform::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener whose accepted connections the test drives by hand.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    for (int fd : accepted_) {
      close(fd);
    }
    close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accept() {
    const int fd = accept(fd_, nullptr, nullptr);
    accepted_.push_back(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in;
    std::string host;
    std::string port;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:80", "127.0.0.1", "80", true},
                                         {"[fd00::1]:5473", "fd00::1", "5473", true},
                                         {"vunda.kube-system:5473", "vunda.kube-system", "5473", true},
                                         {":80", "", "80", true},
                                         {"host", "", "", false},
                                         {"fd00::1:80", "", "", false},
                                         {"[fd00::1]", "", "", false},
                                         {"[fd00::1", "", "", false}}) {
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
    }
  }
}

// The messages Go's net.SplitHostPort gives for the same texts.
TEST(SplitHostPort, RefusesWhatGoRefuses) {
  for (auto [in, message] : std::vector<std::pair<std::string, std::string>>{
           {"[fd00::1]:80:90", "address [fd00::1]:80:90: too many colons in address"},
           {"[fd00::1]::80", "address [fd00::1]::80: too many colons in address"},
           {"[fd00::1]x:80", "address [fd00::1]x:80: missing port in address"},
           {"[a]]:80", "address [a]]:80: missing port in address"},
           {"a[b:80", "address a[b:80: unexpected '[' in address"},
           {"[[a]:80", "address [[a]:80: unexpected '[' in address"},
           {"a]b:80", "address a]b:80: unexpected ']' in address"}}) {
    auto got = SplitHostPort(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Message(), message);
  }
}

TEST(TcpConn, RefusedDialNamesTheErrno) {
  std::string addr;
  {
    Listener gone;
    addr = gone.Addr();
  }
  auto conn = Dial(addr, 2s);
  ASSERT_FALSE(conn.ok());
  const auto* sys = errors::As<stdx::errors::ErrnoError>(conn.error());
  ASSERT_NE(sys, nullptr) << conn.error();
  EXPECT_EQ(sys->Errno(), ECONNREFUSED);
}

TEST(TcpConn, ReadsWritesAndSeesThePeerClose) {
  Listener listener;
  auto conn = Dial(listener.Addr(), 2s);
  ASSERT_TRUE(conn.ok()) << conn.error();
  const int peer = listener.Accept();
  ASSERT_TRUE((*conn)->Write("hello").ok());
  char buf[16];
  ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 5);
  ASSERT_EQ(send(peer, "back", 4, 0), 4);
  auto n = (*conn)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(std::string(buf, *n), "back");
  shutdown(peer, SHUT_WR);
  n = (*conn)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE((*conn)->SetReadBufferSize(1 << 16).ok());
  EXPECT_FALSE((*conn)->IsTls());
}

TEST(TcpConn, ReadDeadlineIsPerCallAndRearmed) {
  Listener listener;
  auto conn = Dial(listener.Addr(), 2s);
  ASSERT_TRUE(conn.ok()) << conn.error();
  const int peer = listener.Accept();
  char buf[8];
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    (*conn)->SetReadDeadline(start + 150ms);
    auto n = (*conn)->Read(buf);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(IsTimeout(n.error())) << n.error();
    EXPECT_GE(Clock::now() - start, 150ms);
  }
  // A later deadline lets data through again.
  (*conn)->SetReadDeadline(Clock::now() + 5s);
  ASSERT_EQ(send(peer, "x", 1, 0), 1);
  auto n = (*conn)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);
}

TEST(TcpConn, WriteDeadlineWhenThePeerStopsReading) {
  Listener listener;
  auto conn = Dial(listener.Addr(), 2s);
  ASSERT_TRUE(conn.ok()) << conn.error();
  listener.Accept();  // never reads
  (*conn)->SetWriteDeadline(Clock::now() + 300ms);
  const std::string chunk(1 << 20, 'x');
  Result<void> wrote = Ok();
  for (int i = 0; i < 256 && wrote.ok(); ++i) {
    wrote = (*conn)->Write(chunk);
  }
  ASSERT_FALSE(wrote.ok());
  EXPECT_TRUE(IsTimeout(wrote.error())) << wrote.error();
}

TEST(TcpConn, ShutdownFromAnotherThreadWakesABlockedRead) {
  Listener listener;
  auto conn = Dial(listener.Addr(), 2s);
  ASSERT_TRUE(conn.ok()) << conn.error();
  listener.Accept();
  std::atomic<bool> returned{false};
  Result<size_t> got = size_t{0};
  std::thread reader([&] {
    char buf[8];
    got = (*conn)->Read(buf);  // no deadline
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE((*conn)->Shutdown().ok());
  EXPECT_TRUE((*conn)->Shutdown().ok());
  reader.join();
  // Either the wake-up or the shut-down state ends the read; it never blocks.
  if (got.ok()) {
    EXPECT_EQ(*got, 0u);
  }
  char buf[8];
  EXPECT_FALSE((*conn)->Read(buf).ok());
  EXPECT_FALSE((*conn)->Write("x").ok());
}

class TcpTls : public tls::testing::TestPkiSuite {
 protected:
  static tls::Certificate Pair(const tls::testing::CertFiles& files) {
    return tls::LoadX509KeyPair(files.cert.string(), files.key.string()).value();
  }
  static tls::CertPool Pool(const tls::testing::CertFiles& ca) {
    tls::CertPool pool;
    pool.AddCert(Pair(ca).Chain().front());
    return pool;
  }
  tls::SslContextPtr ServerContext() {
    tls::Config config;
    config.certificates.push_back(Pair(pki_->server));
    return tls::NewSslContext(config, tls::Role::kServer).value();
  }
};

TEST_F(TcpTls, HandshakeVerifiesChainAndServerName) {
  struct Case {
    std::string name;
    std::string host;
    std::string serverName;
    const tls::testing::CertFiles* ca;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"host name", "localhost", "", &pki_->ca, true},
      {"IP literal", "127.0.0.1", "", &pki_->ca, true},
      {"configured server name", "127.0.0.1", "localhost", &pki_->ca, true},
      {"wrong server name", "localhost", "other.example", &pki_->ca, false},
      {"foreign roots", "localhost", "", &pki_->foreignCa, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = ServerContext();
    auto server = tls::testing::LoopbackTlsServer::Start(ctx.get());
    ASSERT_TRUE(server.ok()) << server.error();
    tls::Config config{.rootCAs = Pool(*c.ca)};
    config.serverName = c.serverName;
    auto conn = Dial(c.host + ":" + std::to_string((*server)->Port()), 5s, &config);
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? std::string("connected") : conn.error().Message());
    if (conn.ok()) {
      EXPECT_TRUE((*conn)->IsTls());
      const TlsState state = (*conn)->Tls();
      EXPECT_TRUE(state.handshakeComplete);
      ASSERT_FALSE(state.peerCertificates.empty());
      EXPECT_EQ(state.peerCertificates[0].subject, "CN=localhost");
    }
    conn = Result<ConnPtr>(Error::New("closed"));
    (*server)->Wait();
  }
}

TEST_F(TcpTls, PeerCheckReplacesOrFollowsTheLayersOwnVerification) {
  struct Case {
    std::string name;
    bool skipVerify;
    const tls::testing::CertFiles* ca;
    bool refuse;
    bool ok;
    size_t verifiedChains;
  };
  const std::vector<Case> cases = {
      {"own verification off", true, &pki_->foreignCa, false, true, 0},
      {"own verification on", false, &pki_->ca, false, true, 1},
      {"own verification fails first", false, &pki_->foreignCa, false, false, 0},
      {"check refuses", true, &pki_->ca, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = ServerContext();
    auto server = tls::testing::LoopbackTlsServer::Start(ctx.get());
    ASSERT_TRUE(server.ok()) << server.error();
    tls::Config config{.rootCAs = Pool(*c.ca)};
    config.insecureSkipVerify = c.skipVerify;
    std::atomic<int> calls{0};
    size_t rawSeen = 0;
    size_t chainsSeen = 0;
    config.verifyPeerCertificate = [&](const std::vector<std::string>& raw,
                                       const std::vector<std::vector<std::shared_ptr<X509>>>& chains) -> Result<void> {
      ++calls;
      rawSeen = raw.size();
      chainsSeen = chains.size();
      if (c.refuse) {
        return Error::New("peer certificate does not have required CN");
      }
      return Ok();
    };
    auto conn = Dial("127.0.0.1:" + std::to_string((*server)->Port()), 5s, &config);
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? std::string("connected") : conn.error().Message());
    if (c.refuse) {
      ASSERT_FALSE(conn.ok());
      EXPECT_NE(conn.error().Message().find("peer certificate does not have required CN"), std::string::npos)
          << conn.error();
    }
    if (c.ok || c.refuse) {
      EXPECT_EQ(calls.load(), 1);
      EXPECT_EQ(rawSeen, 1u);
      EXPECT_EQ(chainsSeen, c.verifiedChains);
    } else {
      EXPECT_EQ(calls.load(), 0);
    }
    conn = Result<ConnPtr>(Error::New("closed"));
    (*server)->Wait();
  }
}

TEST_F(TcpTls, WritesAfterThePeerHasGoneFailWithoutSigpipe) {
  // A server that completes the handshake and then drops the socket without a TLS close.
  auto ctx = ServerContext();
  Listener listener;
  std::thread server([&] {
    const int fd = listener.Accept();
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    shutdown(fd, SHUT_RDWR);
    SSL_free(ssl);
  });
  tls::Config config{.rootCAs = Pool(pki_->ca)};
  auto conn = Dial(listener.Addr(), 5s, &config);
  server.join();
  ASSERT_TRUE(conn.ok()) << conn.error();
  (*conn)->SetWriteDeadline(Clock::now() + 5s);
  Result<void> wrote = Ok();
  const std::string chunk(64 << 10, 'x');
  for (int i = 0; i < 100 && wrote.ok(); ++i) {
    wrote = (*conn)->Write(chunk);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(wrote.ok());  // and the process is still here
}

TEST_F(TcpTls, HandshakeWithinTheDialTimeout) {
  Listener silent;  // accepts TCP, never answers the client hello
  tls::Config config{.rootCAs = Pool(pki_->ca)};
  const auto start = Clock::now();
  auto conn = Dial(silent.Addr(), 300ms, &config);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(IsTimeout(conn.error())) << conn.error();
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace nerova::platform::tcp

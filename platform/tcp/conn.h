#pragma once
// platform/tcp/conn.h: a client TCP connection, optionally under TLS, with a deadline per
// read and per write, which another thread may shut down to wake a blocked call.
//
//   NEROVA_TRY(ConnPtr conn, Dial("127.0.0.1:5473", 10s));                 // plain TCP
//   NEROVA_TRY(ConnPtr conn, Dial("vunda.example:5473", 10s, &tlsConfig));  // TLS handshake too
//   conn->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
//   NEROVA_TRY(size_t n, conn->Read(buffer));    // 0 when the peer has closed
//   NEROVA_CHECK(conn->Write(bytes));
//   conn->Shutdown();                             // from another thread: blocked calls fail
//
// A peer that has gone never raises SIGPIPE: writes fail with an error instead.
// The socket is non-blocking; each Read and Write waits with poll for the time left before
// its deadline, and a passed deadline fails the call with an error that IsTimeout reports.
// The socket and the TLS objects are freed only when the Conn is destroyed, after every call
// on it has returned: Shutdown only shuts the socket down, so the descriptor number cannot be
// reused under a concurrent call.

#include "lib/std/errors/errors.h"
#include "platform/tls/config.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::tcp {

using Deadline = std::chrono::steady_clock::time_point;

/// A read or write whose deadline passed, or a dial that ran out of time ("i/o timeout").
class TimeoutError : public stdx::errors::ErrorInfo {
 public:
  std::string Message() const override { return "i/o timeout"; }
};
/// Whether err is, or wraps, a TimeoutError.
bool IsTimeout(const Error& err);

/// What the TLS layer tells of a finished handshake, for debug lines.
struct TlsState {
  bool handshakeComplete = false;
  /// The negotiated version (0x0303, 0x0304).
  int version = 0;
  /// Per certificate the server presented, leaf first.
  struct PeerCertificate {
    std::string subject;
    std::vector<std::string> uris;
    std::string publicKey;
  };
  std::vector<PeerCertificate> peerCertificates;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// Reads at most out.size() bytes, waiting until the read deadline; 0 when the peer closed
  /// the connection cleanly.
  Result<size_t> Read(std::span<char> out);
  /// Writes all of data before the write deadline, or fails.
  Result<void> Write(std::string_view data);

  /// The deadline of every later Read (time_point::max() for none).
  void SetReadDeadline(Deadline deadline) { readDeadline_.store(deadline.time_since_epoch().count()); }
  /// The deadline of every later Write.
  void SetWriteDeadline(Deadline deadline) { writeDeadline_.store(deadline.time_since_epoch().count()); }

  /// Shuts the socket down in both directions; a blocked Read or Write returns with an error
  /// and later ones fail. Safe from any thread, any number of times.
  Result<void> Shutdown();

  /// Sets the socket's receive buffer size (SO_RCVBUF).
  Result<void> SetReadBufferSize(int bytes);

  /// Whether the connection runs under TLS, and what its handshake gave.
  bool IsTls() const { return ssl_ != nullptr; }
  TlsState Tls() const;

  /// "tcp 127.0.0.1:40000->127.0.0.1:5473".
  const std::string& Description() const { return description_; }

 private:
  friend Result<std::unique_ptr<Conn>> Dial(std::string_view addr, std::chrono::nanoseconds timeout,
                                            const tls::Config* tlsConfig);
  Conn(int fd, std::string description) : fd_(fd), description_(std::move(description)) {}

  // Waits until the socket is ready for events or the deadline passes.
  Result<void> Wait(short events, int64_t deadline, std::string_view op);
  Result<void> Handshake(const tls::Config& config, const std::string& host, Deadline deadline);
  Error OpError(std::string_view op, const Error& cause) const;

  int fd_;
  std::string description_;
  SSL* ssl_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int64_t> readDeadline_{Deadline::max().time_since_epoch().count()};
  std::atomic<int64_t> writeDeadline_{Deadline::max().time_since_epoch().count()};
  std::atomic<bool> shutDown_{false};
};
using ConnPtr = std::unique_ptr<Conn>;

/// Connects to addr ("host:port", an IPv6 host in square brackets) within timeout, trying each
/// address the host resolves to; with tlsConfig, completes the TLS handshake as a client within
/// the same time. The server name sent is tlsConfig->serverName or, when that is empty, the
/// host part of addr; none is sent for an IP literal.
Result<ConnPtr> Dial(std::string_view addr, std::chrono::nanoseconds timeout, const tls::Config* tlsConfig = nullptr);

/// Splits "host:port" / "[v6]:port" into host and port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace nerova::platform::tcp

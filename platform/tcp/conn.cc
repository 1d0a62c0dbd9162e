// platform/tcp/conn.cc: the dial, the deadline-bound reads and writes, and TLS over OpenSSL.

#include "platform/tcp/conn.h"

#include "lib/std/errors/errno_error.h"
#include "platform/tls/openssl_context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace nerova::platform::tcp {
namespace {

using Clock = std::chrono::steady_clock;

// Tick counts are the form in which deadlines reach PollTimeout and are loaded from readDeadline_
// and writeDeadline_. FromTicks reverses this without rounding, as both use Deadline's own
// duration.
int64_t Ticks(Deadline d) { return d.time_since_epoch().count(); }
Deadline FromTicks(int64_t t) { return Deadline(Deadline::duration(t)); }

std::string AddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return fmt::format("{}:{}", host, port);
}

std::string LocalAddress(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    // The text only goes into the connection's description, so a failure leaves a placeholder and
    // the dial goes on.
    return "?";
  }
  return AddressText(reinterpret_cast<const sockaddr*>(&local));
}

// Milliseconds left before deadline for poll, rounded up; 0 once it has passed.
int PollTimeout(int64_t deadline) {
  if (deadline == Ticks(Deadline::max())) {
    // poll takes -1 as no time limit.
    return -1;
  }
  const auto left = FromTicks(deadline) - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  // Rounding down would turn 0.3 ms into 0, which ConnectOne and Wait report as a timeout although
  // time remains; rounding up gives 1.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Error Timeout() { return Error::Make<TimeoutError>(); }

// OpenSSL writes to the socket with write(), which raises SIGPIPE once the peer has gone and
// would end the process. While one lives, the calling thread has SIGPIPE blocked; a SIGPIPE
// that a call raised is taken off the thread's pending set before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before the guard was not raised by the guarded call, so the destructor
    // leaves it alone.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        // The zero timeout keeps this from sleeping; only an interruption by another signal
        // repeats it.
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    // Restoring the saved mask, rather than unblocking SIGPIPE, keeps it blocked for a thread that
    // had it so before and lets guards nest.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A copy would restore the mask a second time, perhaps while the original still needs SIGPIPE
  // blocked.
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Connects fd to sa before deadline.
Result<void> ConnectOne(int fd, const sockaddr* sa, socklen_t len, int64_t deadline) {
  if (connect(fd, sa, len) == 0) {
    return Ok();
  }
  // On a non-blocking fd, EINPROGRESS means the attempt goes on in the background, and poll below
  // can bound the wait for it. On failure fd stays with the caller to close.
  if (errno != EINPROGRESS) {
    return Error::Make<stdx::errors::ErrnoError>("connect", errno);
  }
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    // Worked out anew on each pass, so interruptions by signals do not stretch the wait.
    const int timeout = PollTimeout(deadline);
    if (timeout == 0) {
      return Timeout();
    }
    const int n = poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error::Make<stdx::errors::ErrnoError>("poll", errno);
    }
    if (n == 0) {
      return Timeout();
    }
    // POLLOUT only says that the attempt is over. SO_ERROR holds its outcome: 0 for a connection,
    // or an error such as ECONNREFUSED.
    int soError = 0;
    socklen_t soLen = sizeof soError;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen);
    if (soError != 0) {
      return Error::Make<stdx::errors::ErrnoError>("connect", soError);
    }
    return Ok();
  }
}

std::string X509NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    return "";
  }
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO and has no terminator, so it is copied by length before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// Goes by the error's type, not its text, since Dial and OpError put their own words around what
// Timeout() makes.
bool IsTimeout(const Error& err) { return errors::As<TimeoutError>(err) != nullptr; }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  const auto fail = [&](std::string_view why) { return Error::New(fmt::format("address {}: {}", addr, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(kMissingPort);
  }
  std::string_view host;
  size_t hostStart = 0;  // where a '[' may no longer stand
  size_t hostEnd = 0;    // where a ']' may no longer stand
  // front() needs a non-empty addr, which the colon found above guarantees.
  if (addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return fail("missing ']' in address");
    }
    // In [::1]:80 the bracket closes at 4 and the last colon is at 5, so it passes. In [::1] the
    // last colon is at 2, inside the brackets, and the port is missing. [::1]:80:90 has its last
    // colon at 8 but another right after the bracket, so it has too many.
    if (close + 1 != colon) {
      // Nothing after the ']', or something other than the last colon right after it.
      return fail(close + 1 < addr.size() && addr[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = addr.substr(1, close - 1);
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = addr.substr(0, colon);
    // Refuses ::1:80, where an IPv6 host without brackets cannot be told from the port.
    if (host.find(':') != std::string_view::npos) {
      return fail(kTooManyColons);
    }
  }
  // The two offsets pass over the bracket pair already accepted. Without brackets both are 0 and
  // the whole address, port included, is searched.
  if (addr.substr(hostStart).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (addr.substr(hostEnd).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  // Either part may be empty, and the port is not checked for digits: ":80" gives an empty host
  // and "80".
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

// Tries the addresses in the order getaddrinfo lists them until one connects, then runs the TLS
// handshake on it if tlsConfig is set. The deadline is fixed before the lookup, so time spent
// there is lost to the attempts and the handshake. A failed handshake ends the dial without trying
// the remaining addresses.
Result<ConnPtr> Dial(std::string_view addr, std::chrono::nanoseconds timeout, const tls::Config* tlsConfig) {
  const Deadline deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  NEROVA_TRY(auto hostPort, SplitHostPort(addr));
  const auto& [host, port] = hostPort;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "http" makes the lookup fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address.
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return Error::New(fmt::format("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
  }
  std::optional<Error> last;
  ConnPtr conn;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // SOCK_NONBLOCK is what makes deadlines work: calls return instead of blocking, and the
    // waiting is done in poll. SOCK_CLOEXEC keeps the descriptor out of programs started with
    // exec.
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::Make<stdx::errors::ErrnoError>("socket", errno);
      continue;
    }
    Result<void> connected = ConnectOne(fd, ai->ai_addr, ai->ai_addrlen, Ticks(deadline));
    if (!connected) {
      // No Conn owns fd yet. ConnectOne has already put errno into its error, so close cannot
      // disturb it.
      close(fd);
      last = Error::Wrap(std::move(connected).error(), fmt::format("dial tcp {}", AddressText(ai->ai_addr)));
      if (Clock::now() >= deadline) {
        break;
      }
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // From here the Conn owns fd, and its destructor closes it, also when the handshake below
    // fails.
    conn.reset(new Conn(fd, fmt::format("tcp {}->{}", LocalAddress(fd), AddressText(ai->ai_addr))));
    break;
  }
  // The addresses used in the loop point into this list, so it is freed only after the last of
  // them.
  freeaddrinfo(found);
  if (!conn) {
    return last ? *last : Error::New(fmt::format("dial tcp {}: no address", addr));
  }
  if (tlsConfig != nullptr) {
    NEROVA_CHECK(conn->Handshake(*tlsConfig, host, deadline));
  }
  return conn;
}

Result<void> Conn::Handshake(const tls::Config& config, const std::string& host, Deadline deadline) {
  NEROVA_TRY(tls::SslContextPtr ctx, tls::NewSslContext(config, tls::Role::kClient));
  // Stored in the members at once, so the destructor releases whatever has been made when a later
  // step fails.
  ctx_ = ctx.release();
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    return Error::New("tls: making the connection: " + tls::TakeOpenSSLErrors());
  }
  SSL_set_connect_state(ssl_);
  NEROVA_CHECK(tls::ApplyClientConnection(config, host, ssl_));
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an entry left by an earlier call
    // could make a plain WANT_READ look like a failure.
    ERR_clear_error();
    const SigpipeGuard guard;
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      return Ok();
    }
    const int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      NEROVA_CHECK(Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, Ticks(deadline), "tls handshake"));
      continue;
    }
    std::string detail = tls::TakeOpenSSLErrors();
    if (detail.empty()) {
      detail = code == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : "connection closed by the peer";
    }
    return Error::New(fmt::format("tls handshake {}: {}", description_, detail));
  }
}

Conn::~Conn() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
  }
  // SSL_set_fd does not pass ownership of the descriptor to OpenSSL, so this close is needed with
  // TLS as well as without.
  close(fd_);
}

Error Conn::OpError(std::string_view op, const Error& cause) const {
  return Error::Wrap(cause, fmt::format("{} {}", op, description_));
}

// Ok only means that poll reported something on fd_, which may be a hang-up or an error; the
// caller repeats its own call to find out.
Result<void> Conn::Wait(short events, int64_t deadline, std::string_view op) {
  for (;;) {
    if (shutDown_.load()) {
      return OpError(op, Error::New("use of closed network connection"));
    }
    const int timeout = PollTimeout(deadline);
    if (timeout == 0) {
      return OpError(op, Timeout());
    }
    pollfd p{fd_, events, 0};
    const int n = poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return OpError(op, Error::Make<stdx::errors::ErrnoError>("poll", errno));
    }
    if (n == 0) {
      continue;  // the deadline check above reports it
    }
    return Ok();
  }
}

Result<size_t> Conn::Read(std::span<char> out) {
  // For a non-empty out, 0 means the end of the stream. An empty one gets its 0 before the socket
  // is touched.
  if (out.empty()) {
    return size_t{0};
  }
  for (;;) {
    if (shutDown_.load()) {
      return OpError("read", Error::New("use of closed network connection"));
    }
    if (ssl_ != nullptr) {
      ERR_clear_error();
      size_t got = 0;
      int r = 0;
      {
        const SigpipeGuard guard;  // a read may answer the peer (alerts, key updates)
        r = SSL_read_ex(ssl_, out.data(), out.size(), &got);
      }
      if (r == 1) {
        return got;
      }
      const int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        // TLS may have to send before it can read, so the direction comes from OpenSSL, while the
        // read deadline bounds the wait either way.
        NEROVA_CHECK(Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readDeadline_.load(), "read"));
        continue;
      }
      // The peer sent close_notify, the orderly end of a TLS stream.
      if (code == SSL_ERROR_ZERO_RETURN) {
        return size_t{0};
      }
      if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) {
        return size_t{0};  // the peer closed without a close_notify
      }
      std::string detail = tls::TakeOpenSSLErrors();
      if (detail.empty()) {
        detail = errno != 0 ? std::strerror(errno) : "unexpected end of stream";
      }
      return OpError("read", Error::New(detail));
    }
    // The socket is tried before any wait, so bytes that have already arrived are returned even
    // after the deadline.
    const ssize_t n = recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      NEROVA_CHECK(Wait(POLLIN, readDeadline_.load(), "read"));
      continue;
    }
    return OpError("read", Error::Make<stdx::errors::ErrnoError>("recv", errno));
  }
}

// Ok means that OpenSSL or the kernel took all of data, not that the peer received it. After an
// error a part may already have gone out, and the result does not say how much.
Result<void> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (shutDown_.load()) {
      return OpError("write", Error::New("use of closed network connection"));
    }
    if (ssl_ != nullptr) {
      ERR_clear_error();
      size_t wrote = 0;
      int r = 0;
      {
        const SigpipeGuard guard;
        r = SSL_write_ex(ssl_, data.data(), data.size(), &wrote);
      }
      if (r == 1) {
        data.remove_prefix(wrote);
        continue;
      }
      const int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        NEROVA_CHECK(Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, writeDeadline_.load(), "write"));
        // data is unchanged here, so the next pass repeats the call with the same pointer and
        // length, as OpenSSL requires by default for a retried write.
        continue;
      }
      std::string detail = tls::TakeOpenSSLErrors();
      if (detail.empty()) {
        detail = errno != 0 ? std::strerror(errno) : "connection closed";
      }
      return OpError("write", Error::New(detail));
    }
    // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into an EPIPE error, so this path needs no
    // SigpipeGuard.
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take less than offered: if 4,000 of 10,000 bytes go, the loop continues
      // with 6,000.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      NEROVA_CHECK(Wait(POLLOUT, writeDeadline_.load(), "write"));
      continue;
    }
    return OpError("write", Error::Make<stdx::errors::ErrnoError>("send", errno));
  }
  return Ok();
}

Result<void> Conn::Shutdown() {
  // Set before the socket is shut down, so a thread that the shutdown wakes from poll finds the
  // flag on its next pass and reports a closed connection.
  shutDown_.store(true);
  // ENOTCONN means there is no connection left to shut down and counts as success. The descriptor
  // stays open until the destructor, so its number cannot be reused under a thread still in Read
  // or Write.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return OpError("close", Error::Make<stdx::errors::ErrnoError>("shutdown", errno));
  }
  return Ok();
}

Result<void> Conn::SetReadBufferSize(int bytes) {
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return OpError("setsockopt", Error::Make<stdx::errors::ErrnoError>("setsockopt", errno));
  }
  return Ok();
}

TlsState Conn::Tls() const {
  TlsState state;
  if (ssl_ == nullptr) {
    // Without TLS the caller gets a default TlsState.
    return state;
  }
  state.handshakeComplete = SSL_is_init_finished(ssl_) == 1;
  state.version = SSL_version(ssl_);
  // The chain belongs to ssl_ and is not freed here; it is null when the peer's certificates are
  // not available.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    TlsState::PeerCertificate info;
    info.subject = X509NameText(X509_get_subject_name(cert));
    // Unlike the chain, the decoded names are a new object that GENERAL_NAMES_free releases; it
    // accepts null for a certificate without the extension.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int j = 0; names != nullptr && j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type == GEN_URI) {
        const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
        // Built from pointer and length, so the text does not depend on a terminator.
        info.uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                               static_cast<size_t>(ASN1_STRING_length(uri)));
      }
    }
    GENERAL_NAMES_free(names);
    if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
      // Gives text such as "rsaEncryption 2048 bits". The key is borrowed from cert and not freed.
      info.publicKey = fmt::format("{} {} bits", OBJ_nid2sn(EVP_PKEY_get_base_id(key)), EVP_PKEY_get_bits(key));
    }
    state.peerCertificates.push_back(std::move(info));
  }
  return state;
}

}  // namespace nerova::platform::tcp

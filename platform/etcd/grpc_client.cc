/*
 * Talks to an etcd cluster over one gRPC channel per endpoint, sending calls to whichever channel
 * is current. Connect validates the options, builds and dials the channels and logs in if there
 * are credentials. After that a request is converted, run through Unary, which adds deadline,
 * token and cancellation, and its answer converted back. An unavailable endpoint makes later calls
 * move to the next one, and a refused token leads to one new login. Channel list, current index
 * and token are shared between tasks under one mutex, which is released before a call goes out.
 */
#include "platform/etcd/grpc_client.h"

#include "lib/std/gofmt/duration.h"
#include "platform/etcd/endpoints.h"
#include "platform/etcd/grpc_internal.h"
#include "platform/etcd/proto/rpc.grpc.pb.h"
#include "platform/log/log.h"
#include "platform/tls/config.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace nerova::platform::etcd {
namespace {

namespace pb = ::etcdserverpb;
using internal::Channel;
using internal::ChannelPtr;
using internal::ContextError;
using internal::CallDeadline;
using internal::FromProto;
using internal::IsInvalidToken;
using internal::StatusToError;
using internal::ToProto;

// How often a call looks at the channels while waiting for a first one to become ready.
constexpr auto kDialPollInterval = std::chrono::milliseconds(20);

// ---- TLS material -------------------------------------------------------------------

// Checks the PEM texts before gRPC gets them: gRPC would only fail every handshake later,
// without saying why. Errors never quote the texts.
Result<void> CheckTlsMaterial(const TlsOptions& options) {
  // An empty CA text is allowed: gRPC then falls back to its default root certificates.
  if (!options.caPem.empty() && !tls::CertPool().AppendCertsFromPEM(options.caPem)) {
    return Error::New("etcd TLS: the CA text holds no PEM certificate that can be parsed");
  }
  if (options.certPem.empty() != options.keyPem.Empty()) {
    return Error::New("etcd TLS: give both a client certificate and its key, or neither");
  }
  // The pair check above has passed, so an empty certificate means the key is empty too and there
  // is no client identity to verify.
  if (options.certPem.empty()) {
    return Ok();
  }
  Result<std::vector<std::shared_ptr<X509>>> chain = tls::CertificateChainFromPem(options.certPem);
  if (!chain) {
    return Error::New("etcd TLS: the client certificate text holds no PEM certificate that can be parsed");
  }
  Result<std::shared_ptr<EVP_PKEY>> key = tls::PrivateKeyFromPem(options.keyPem.Reveal());
  if (!key) {
    return Error::New("etcd TLS: the client key text holds no unencrypted PEM private key that can be parsed");
  }
  // The client's own certificate comes first in the chain, with its issuers after it, so that one
  // is held against the key.
  if (!tls::KeyMatchesCertificate(chain->front().get(), key->get())) {
    return Error::New("etcd TLS: the client key does not belong to the client certificate");
  }
  return Ok();
}

// ---- The client ---------------------------------------------------------------------

class GrpcClient final : public Client, public internal::WatchHost {
 public:
  // The dial timeout becomes a fixed point in time here, so all calls share one waiting budget
  // that does not start afresh with each of them.
  GrpcClient(std::vector<ChannelPtr> channels, const ConnectOptions& options)
      : channels_(std::move(channels)),
        dialDeadline_(std::chrono::steady_clock::now() + options.dialTimeout),
        callTimeout_(options.callTimeout),
        username_(options.username),
        password_(options.password) {}

  // Client
  Result<RangeResponse> Range(const Context& ctx, const RangeRequest& request) override {
    const pb::RangeRequest message = ToProto(request);
    NEROVA_TRY(pb::RangeResponse response,
               (Unary<pb::RangeResponse>(ctx, "Range", [&](const Channel& ch, grpc::ClientContext* cc, auto* out) {
                 return ch.kv->Range(cc, message, out);
               })));
    return FromProto(response);
  }

  Result<PutResponse> Put(const Context& ctx, const PutRequest& request) override {
    const pb::PutRequest message = ToProto(request);
    NEROVA_TRY(pb::PutResponse response,
               (Unary<pb::PutResponse>(ctx, "Put", [&](const Channel& ch, grpc::ClientContext* cc, auto* out) {
                 return ch.kv->Put(cc, message, out);
               })));
    return FromProto(response);
  }

  Result<DeleteResponse> DeleteRange(const Context& ctx, const DeleteRequest& request) override {
    const pb::DeleteRangeRequest message = ToProto(request);
    NEROVA_TRY(pb::DeleteRangeResponse response,
               (Unary<pb::DeleteRangeResponse>(ctx, "DeleteRange",
                                               [&](const Channel& ch, grpc::ClientContext* cc, auto* out) {
                                                 return ch.kv->DeleteRange(cc, message, out);
                                               })));
    return FromProto(response);
  }

  Result<TxnResponse> Txn(const Context& ctx, const TxnRequest& request) override {
    pb::TxnRequest message;
    for (const Compare& compare : request.compares) {
      *message.add_compare() = ToProto(compare);
    }
    ToProto(request.success, message.mutable_success());
    ToProto(request.failure, message.mutable_failure());
    // A transaction whose compares do not hold still ends with an OK status, so it comes back as a
    // response with succeeded false and not as an error.
    NEROVA_TRY(pb::TxnResponse response,
               (Unary<pb::TxnResponse>(ctx, "Txn", [&](const Channel& ch, grpc::ClientContext* cc, auto* out) {
                 return ch.kv->Txn(cc, message, out);
               })));
    return FromProto(response);
  }

  Result<LeaseGrantResponse> LeaseGrant(const Context& ctx, int64_t ttlSeconds) override {
    pb::LeaseGrantRequest message;
    message.set_ttl(ttlSeconds);
    NEROVA_TRY(pb::LeaseGrantResponse response,
               (Unary<pb::LeaseGrantResponse>(ctx, "LeaseGrant",
                                              [&](const Channel& ch, grpc::ClientContext* cc, auto* out) {
                                                return ch.lease->LeaseGrant(cc, message, out);
                                              })));
    // The response has an error field of its own, apart from the status of the call, so an OK
    // status alone does not prove that a lease was granted.
    if (!response.error().empty()) {
      return Error::New("etcd LeaseGrant: " + response.error());
    }
    return LeaseGrantResponse{.id = response.id(), .ttl = response.ttl()};
  }

  Result<int64_t> LeaseKeepAliveOnce(const Context& ctx, int64_t id) override {
    pb::LeaseKeepAliveRequest message;
    message.set_id(id);
    NEROVA_TRY(pb::LeaseKeepAliveResponse response,
               (Unary<pb::LeaseKeepAliveResponse>(
                   ctx, "LeaseKeepAlive", [&](const Channel& ch, grpc::ClientContext* cc, auto* out) {
                     // Keep-alive is a two-way stream in etcd. Writing one request and closing the
                     // sending side makes it a single question and answer, which is the shape
                     // Unary expects.
                     auto stream = ch.lease->LeaseKeepAlive(cc);
                     stream->Write(message);
                     stream->WritesDone();
                     const bool answered = stream->Read(out);
                     pb::LeaseKeepAliveResponse extra;
                     // Reads until the stream ends, because Finish should not be called with
                     // messages still unread. Later answers are dropped; the first one, in out, is
                     // what counts.
                     while (stream->Read(&extra)) {
                     }
                     grpc::Status status = stream->Finish();
                     // Without this, an unanswered request would leave out at its default TTL of
                     // 0, and the check below would report a lease as gone that may still exist.
                     if (status.ok() && !answered) {
                       return grpc::Status(grpc::StatusCode::UNKNOWN, "the server sent no keep-alive answer");
                     }
                     return status;
                   })));
    // etcd reports an unknown or expired lease with an OK status and a TTL of 0, so the number has
    // to be tested as well as the status.
    if (response.ttl() <= 0) {
      return Error::Make<LeaseNotFoundError>(id);
    }
    return response.ttl();
  }

  Result<WatchStreamPtr> Watch(const Context& ctx, const WatchRequest& request) override {
    // The client passes itself on by reference as the host of the watch, which is why it must
    // outlive the stream.
    return internal::OpenWatch(*this, ctx, request);
  }

  Result<void> Close() override {
    std::vector<ChannelPtr> released;
    {
      std::lock_guard lock(mu_);
      // Swapping under the lock and letting released go out of scope after it keeps channel
      // teardown outside the mutex. Calls in flight hold their own shared pointer to their
      // channel, and a second Close merely swaps an empty list.
      released.swap(channels_);
    }
    return Ok();
  }

  /// Authenticates with the configured user and password and keeps the token for later
  /// calls. Does nothing without credentials.
  Result<void> Authenticate(const Context& ctx) override {
    if (!HasCredentials()) {
      return Ok();
    }
    ChannelPtr ch = Pick(ctx);
    if (!ch) {
      return Error::Make<ClientClosedError>();
    }
    pb::AuthenticateRequest message;
    message.set_name(username_);
    message.set_password(password_.Reveal());
    pb::AuthenticateResponse response;
    // Prepare is not used for this call: it would attach the stored token, which may be the very
    // one the server has just refused.
    grpc::ClientContext cc;
    if (auto deadline = CallDeadline(ctx, callTimeout_)) {
      cc.set_deadline(*deadline);
    }
    grpc::Status status;
    {
      auto stop = ctx.OnDone([&cc] { cc.TryCancel(); });
      status = ch->auth->Authenticate(&cc, message, &response);
    }
    const std::string op = fmt::format("Authenticate (user {:?})", username_);
    if (!status.ok()) {
      if (auto err = ContextError(ctx, status, op)) {
        return *err;
      }
      return Error::Wrap(StatusToError(status), fmt::format("etcd {}", op));
    }
    // Locked only now that the call is over, so other tasks can go on during the login. If two
    // tasks log in at once, the later token replaces the earlier.
    std::lock_guard lock(mu_);
    token_ = SecretString(response.token());
    return Ok();
  }

  // A user name without a password counts as no credentials: no login takes place and calls carry
  // no token.
  bool HasCredentials() const override { return !username_.empty() && !password_.Empty(); }

  /// The channel calls go to now; null once closed. Until a first endpoint has become ready,
  /// that is the first of the list that is ready, waited for while any is still connecting
  /// (within the dial timeout, and as long as ctx lasts); then calls stay on it.
  ChannelPtr Pick(const Context& ctx) const override {
    if (!settled_.load(std::memory_order_acquire)) {
      AwaitFirstReady(ctx);
    }
    std::lock_guard lock(mu_);
    // The returned shared pointer keeps the channel alive for its call even if Close empties the
    // list meanwhile. Testing for empty first also avoids a modulo by zero.
    return channels_.empty() ? nullptr : channels_[current_ % channels_.size()];
  }

  /// Sends later calls to the next endpoint when ch is still the current one.
  void MoveOn(const Channel* ch) override {
    std::lock_guard lock(mu_);
    // Several calls can fail on one channel at the same time, and the comparison lets them advance
    // the index once. With three endpoints and index 0, the first failure moves it to 1; the
    // second finds another channel current and leaves it. From 2 it wraps to 0.
    if (!channels_.empty() && channels_[current_ % channels_.size()].get() == ch) {
      current_ = (current_ + 1) % channels_.size();
    }
  }

  /// Sets the deadline and the token of a call.
  void Prepare(grpc::ClientContext& cc, const Context& ctx, bool unary) const override {
    // The call timeout applies to unary calls alone, since it would cut off a stream that is meant
    // to stay open.
    if (auto deadline = CallDeadline(ctx, unary ? callTimeout_ : std::chrono::milliseconds(0))) {
      cc.set_deadline(*deadline);
    }
    // Another task may be replacing the token after a new login, so it is read under the lock.
    std::lock_guard lock(mu_);
    if (!token_.Empty()) {
      cc.AddMetadata("token", token_.Reveal());
    }
  }

 private:
  // Makes the first ready endpoint the current one. While none is ready, looks again every
  // kDialPollInterval until the dial timeout or the end of ctx; once an endpoint was ready, or
  // the dial timeout passed, it never waits again.
  void AwaitFirstReady(const Context& ctx) const {
    const auto ctxDeadline = ctx.Deadline();
    for (;;) {
      std::vector<ChannelPtr> channels;
      {
        std::lock_guard lock(mu_);
        // Each pass takes a fresh copy, so the channels are queried without the mutex and a Close
        // in the meantime shows up as an empty list.
        channels = channels_;
      }
      for (size_t i = 0; i < channels.size(); ++i) {
        // Passing true also asks an idle channel to connect. If several are ready, the earliest in
        // the list wins.
        if (channels[i]->channel->GetState(true) == GRPC_CHANNEL_READY) {
          std::lock_guard lock(mu_);
          // Another task may have settled first, and MoveOn may have advanced the index since;
          // writing it again would undo that.
          if (!settled_.load(std::memory_order_relaxed)) {
            current_ = i;
            settled_.store(true, std::memory_order_release);
          }
          return;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= dialDeadline_) {
        // Gives up waiting for good but leaves current_ as it is, so calls go to that endpoint,
        // ready or not, and report its failure themselves.
        settled_.store(true, std::memory_order_release);
        return;
      }
      // Returns without settling: the end of one caller's context says nothing about the
      // endpoints, so the next call may still wait for them.
      if (channels.empty() || ctx.Err() || (ctxDeadline && now >= *ctxDeadline)) {
        return;
      }
      // Sleeps until the nearest of three limits. With 5 s of dial time left and a context ending
      // in 8 ms, the wait is 8 ms, not the 20 ms of the poll interval.
      auto until = std::min<std::chrono::steady_clock::time_point>(dialDeadline_, now + kDialPollInterval);
      if (ctxDeadline) {
        until = std::min(until, *ctxDeadline);
      }
      auto& first = channels.front()->channel;
      // Only the first channel can end this wait early; readiness of the others is noticed on the
      // next pass, so the poll interval bounds that delay. The remaining time is measured on the
      // steady clock and then added to the system clock, the kind of time point gRPC takes as a
      // deadline.
      first->WaitForStateChange(first->GetState(false),
                                std::chrono::system_clock::now() + (until - std::chrono::steady_clock::now()));
    }
  }

  // Runs call (Status(const Channel&, ClientContext*, Response*)) on the current channel
  // under ctx: a cancel of ctx cancels the call, and an invalid-token refusal
  // authenticates again and repeats the call once.
  template <class Response, class Call>
  Result<Response> Unary(const Context& ctx, std::string_view op, const Call& call) {
    // Runs at most twice: the single continue below requires attempt 0, and every other path
    // returns.
    for (int attempt = 0;; ++attempt) {
      if (auto err = ctx.Err()) {
        return Error::Wrap(*err, fmt::format("etcd {}", op));
      }
      ChannelPtr ch = Pick(ctx);
      if (!ch) {
        return Error::Make<ClientClosedError>();
      }
      Response response;
      // A gRPC client context serves one call only, so each attempt builds its own; Prepare then
      // also picks up a token renewed in between.
      grpc::ClientContext cc;
      Prepare(cc, ctx, true);
      grpc::Status status;
      {
        // The handle is confined to the duration of the call because its callback refers to cc, a
        // local of this attempt.
        auto stop = ctx.OnDone([&cc] { cc.TryCancel(); });
        status = call(*ch, &cc, &response);
      }
      if (status.ok()) {
        return response;
      }
      // Asked before the status is interpreted, so that a call ended by ctx is reported with the
      // context's error and not as a plain cancelled status from the transport.
      if (auto err = ContextError(ctx, status, op)) {
        return *err;
      }
      if (attempt == 0 && IsInvalidToken(status) && HasCredentials()) {
        log::Debug("etcd token refused as invalid; authenticating again");
        // If the new login fails, its error is what the caller gets, in place of the token
        // refusal.
        NEROVA_CHECK(Authenticate(ctx));
        continue;
      }
      // The failed call itself is not repeated, as a write may have taken effect before the
      // connection broke; the move benefits later calls.
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        MoveOn(ch.get());
      }
      return Error::Wrap(StatusToError(status), fmt::format("etcd {}", op));
    }
  }

  // Not recursive: Pick, MoveOn, Prepare, Authenticate and Close lock it themselves, so none of
  // them may be called while it is held.
  mutable std::mutex mu_;
  std::vector<ChannelPtr> channels_;  // guarded by mu_; empty once closed
  mutable size_t current_ = 0;        // guarded by mu_
  // Set once a first endpoint was found ready, or the dial timeout passed.
  mutable std::atomic<bool> settled_{false};
  const std::chrono::steady_clock::time_point dialDeadline_;
  SecretString token_;                // guarded by mu_
  const std::chrono::milliseconds callTimeout_;
  // Constant after construction, like the password, so HasCredentials reads both without the
  // mutex.
  const std::string username_;
  const SecretString password_;  // sent to the server only
};

}  // namespace

namespace {

// A PEM text as its length, as the Kubernetes client configuration prints its certificates.
std::string PemLength(const std::string& pem) {
  // An unset text prints as empty, which keeps it apart from a count of bytes.
  return pem.empty() ? std::string() : fmt::format("{} bytes", pem.size());
}

}  // namespace

void FormatGo(stdx::gofmt::Printer& p, const TlsOptions& tls) {
  const std::string_view minVersion = tls.minVersion == TlsVersion::k13 ? "1.3" : "1.2";
  // The key is handed over unrevealed, so the printer gets its wrapper type and not the plain
  // text.
  p.Struct(stdx::gofmt::Field("CAPem", PemLength(tls.caPem)), stdx::gofmt::Field("CertPem", PemLength(tls.certPem)),
           stdx::gofmt::Field("KeyPem", tls.keyPem), stdx::gofmt::Field("MinVersion", minVersion));
}

void FormatGo(stdx::gofmt::Printer& p, const ConnectOptions& o) {
  p.Struct(stdx::gofmt::Field("Endpoints", o.endpoints), stdx::gofmt::Field("DialTimeout", o.dialTimeout),
           stdx::gofmt::Field("KeepAliveTime", o.keepAliveTime),
           stdx::gofmt::Field("KeepAliveTimeout", o.keepAliveTimeout),
           stdx::gofmt::Field("CallTimeout", o.callTimeout), stdx::gofmt::Field("TLS", o.tls),
           stdx::gofmt::Field("Username", o.username), stdx::gofmt::Field("Password", o.password));
}

Result<ClientPtr> Connect(const ConnectOptions& options) {
  NEROVA_TRY(std::vector<Endpoint> endpoints, ParseEndpoints(options.endpoints));
  // ParseEndpoints has refused empty and mixed lists, so the first entry exists and speaks for
  // all.
  const bool secure = endpoints.front().secure;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (secure) {
    const TlsOptions tls = options.tls.value_or(TlsOptions{});
    NEROVA_CHECK(CheckTlsMaterial(tls));
    if (tls.minVersion == TlsVersion::k13) {
      log::Warn("Minimum TLS version 1.3 requested for etcd, but the gRPC transport cannot be limited to it; "
                "TLS 1.2 stays allowed");
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tls.caPem;
    ssl.pem_private_key = tls.keyPem.Reveal();
    ssl.pem_cert_chain = tls.certPem;
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
    // The same condition as HasCredentials, so the warning appears when a login over this channel
    // is about to follow.
    if (!options.username.empty() && !options.password.Empty()) {
      log::Warn("etcd credentials are sent over plain http; use https endpoints to protect the password");
    }
  }

  grpc::ChannelArguments args;
  // Minus one lifts gRPC's default limit of 4 MB on a received message, which reading a large
  // prefix could exceed.
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepAliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepAliveTimeout.count()));
  // Turns off gRPC's own retries, leaving it to Unary and the caller whether a call is repeated.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);

  std::vector<ChannelPtr> channels;
  for (const Endpoint& ep : endpoints) {
    auto ch = std::make_shared<Channel>();
    ch->endpoint = ep;
    // Creating a channel does not connect it; that begins with GetState(true) below. The four
    // stubs share this one channel.
    ch->channel = grpc::CreateCustomChannel(ep.hostPort, credentials, args);
    ch->kv = pb::KV::NewStub(ch->channel);
    ch->watch = pb::Watch::NewStub(ch->channel);
    ch->lease = pb::Lease::NewStub(ch->channel);
    ch->auth = pb::Auth::NewStub(ch->channel);
    channels.push_back(std::move(ch));
  }

  // Dial every endpoint now; calls wait for the first to become ready (Pick).
  for (const ChannelPtr& ch : channels) {
    ch->channel->GetState(true);
  }
  auto client = std::make_unique<GrpcClient>(std::move(channels), options);
  // With credentials, Connect waits for an endpoint and fails if the login does. Without them this
  // returns at once, and an unreachable cluster shows up in the first call instead.
  NEROVA_CHECK(client->Authenticate(Context::Background()));
  return ClientPtr(std::move(client));
}

}  // namespace nerova::platform::etcd

#include "platform/etcd/grpc_client.h"

#include "lib/std/gofmt/duration.h"
#include "platform/etcd/endpoints.h"
#include "platform/etcd/proto/rpc.grpc.pb.h"
#include "platform/log/log.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace nerova::platform::etcd {
namespace {

namespace pb = ::etcdserverpb;

using SystemTime = std::chrono::system_clock::time_point;

// The server's answer to a call whose token it no longer knows (expired or from before a
// restart).
constexpr std::string_view kInvalidTokenMessage = "etcdserver: invalid auth token";
// How often Connect looks at the channels while waiting for one to become ready.
constexpr auto kDialPollInterval = std::chrono::milliseconds(20);

// ---- TLS material -------------------------------------------------------------------

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioDeleter> MemoryBio(const std::string& text) {
  return std::unique_ptr<BIO, BioDeleter>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses passphrase-protected keys instead of prompting on the terminal.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

std::unique_ptr<X509, X509Deleter> FirstCertificate(const std::string& pem) {
  auto bio = MemoryBio(pem);
  return std::unique_ptr<X509, X509Deleter>(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
}

// Checks the PEM texts before gRPC gets them: gRPC would only fail every handshake later,
// without saying why. Errors never quote the texts.
Result<void> CheckTlsMaterial(const TlsOptions& tls) {
  ERR_clear_error();
  if (!tls.caPem.empty() && !FirstCertificate(tls.caPem)) {
    ERR_clear_error();
    return Error::New("etcd TLS: the CA text holds no PEM certificate that can be parsed");
  }
  if (tls.certPem.empty() != tls.keyPem.Empty()) {
    return Error::New("etcd TLS: give both a client certificate and its key, or neither");
  }
  if (tls.certPem.empty()) {
    return Ok();
  }
  auto cert = FirstCertificate(tls.certPem);
  if (!cert) {
    ERR_clear_error();
    return Error::New("etcd TLS: the client certificate text holds no PEM certificate that can be parsed");
  }
  auto keyBio = MemoryBio(tls.keyPem.Reveal());
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return Error::New("etcd TLS: the client key text holds no unencrypted PEM private key that can be parsed");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("etcd TLS: the client key does not belong to the client certificate");
  }
  return Ok();
}

// ---- Conversions --------------------------------------------------------------------

KeyValue FromProto(const mvccpb::KeyValue& kv) {
  return KeyValue{.key = kv.key(),
                  .value = kv.value(),
                  .createRevision = kv.create_revision(),
                  .modRevision = kv.mod_revision(),
                  .version = kv.version(),
                  .lease = kv.lease()};
}

std::vector<KeyValue> FromProto(const google::protobuf::RepeatedPtrField<mvccpb::KeyValue>& kvs) {
  std::vector<KeyValue> out;
  out.reserve(kvs.size());
  for (const auto& kv : kvs) {
    out.push_back(FromProto(kv));
  }
  return out;
}

// Sets key and range_end for one key or a prefix. An empty prefix means every key, which
// the server spells as key "\0" with range_end "\0".
template <class Message>
void SetRange(Message& message, const std::string& key, bool prefix) {
  if (!prefix) {
    message.set_key(key);
    return;
  }
  if (key.empty()) {
    message.set_key(std::string(1, '\0'));
    message.set_range_end(std::string(1, '\0'));
    return;
  }
  message.set_key(key);
  message.set_range_end(PrefixRangeEnd(key));
}

pb::RangeRequest ToProto(const RangeRequest& request) {
  pb::RangeRequest out;
  SetRange(out, request.key, request.prefix);
  out.set_revision(request.revision);
  out.set_limit(request.limit);
  return out;
}

pb::PutRequest ToProto(const PutRequest& request) {
  pb::PutRequest out;
  out.set_key(request.key);
  out.set_value(request.value);
  out.set_lease(request.lease);
  out.set_prev_kv(request.prevKv);
  return out;
}

pb::DeleteRangeRequest ToProto(const DeleteRequest& request) {
  pb::DeleteRangeRequest out;
  SetRange(out, request.key, request.prefix);
  out.set_prev_kv(request.prevKv);
  return out;
}

RangeResponse FromProto(const pb::RangeResponse& response) {
  return RangeResponse{.revision = response.header().revision(),
                       .kvs = FromProto(response.kvs()),
                       .more = response.more(),
                       .count = response.count()};
}

PutResponse FromProto(const pb::PutResponse& response) {
  PutResponse out{.revision = response.header().revision(), .prevKv = std::nullopt};
  if (response.has_prev_kv()) {
    out.prevKv = FromProto(response.prev_kv());
  }
  return out;
}

DeleteResponse FromProto(const pb::DeleteRangeResponse& response) {
  return DeleteResponse{
      .revision = response.header().revision(), .deleted = response.deleted(), .prevKvs = FromProto(response.prev_kvs())};
}

pb::Compare ToProto(const Compare& compare) {
  pb::Compare out;
  out.set_key(compare.key);
  switch (compare.relation) {
    case Compare::Relation::kEqual:
      out.set_result(pb::Compare::EQUAL);
      break;
    case Compare::Relation::kNotEqual:
      out.set_result(pb::Compare::NOT_EQUAL);
      break;
    case Compare::Relation::kGreater:
      out.set_result(pb::Compare::GREATER);
      break;
    case Compare::Relation::kLess:
      out.set_result(pb::Compare::LESS);
      break;
  }
  switch (compare.target) {
    case Compare::Target::kVersion:
      out.set_target(pb::Compare::VERSION);
      out.set_version(compare.value);
      break;
    case Compare::Target::kModRevision:
      out.set_target(pb::Compare::MOD);
      out.set_mod_revision(compare.value);
      break;
  }
  return out;
}

void ToProto(const std::vector<Op>& ops, google::protobuf::RepeatedPtrField<pb::RequestOp>* out) {
  for (const Op& op : ops) {
    pb::RequestOp* request = out->Add();
    if (const auto* range = std::get_if<RangeRequest>(&op)) {
      *request->mutable_request_range() = ToProto(*range);
    } else if (const auto* put = std::get_if<PutRequest>(&op)) {
      *request->mutable_request_put() = ToProto(*put);
    } else {
      *request->mutable_request_delete_range() = ToProto(std::get<DeleteRequest>(op));
    }
  }
}

Result<TxnResponse> FromProto(const pb::TxnResponse& response) {
  TxnResponse out{.succeeded = response.succeeded(), .revision = response.header().revision(), .responses = {}};
  for (const pb::ResponseOp& op : response.responses()) {
    switch (op.response_case()) {
      case pb::ResponseOp::kResponseRange:
        out.responses.emplace_back(FromProto(op.response_range()));
        break;
      case pb::ResponseOp::kResponsePut:
        out.responses.emplace_back(FromProto(op.response_put()));
        break;
      case pb::ResponseOp::kResponseDeleteRange:
        out.responses.emplace_back(FromProto(op.response_delete_range()));
        break;
      case pb::ResponseOp::RESPONSE_NOT_SET:
        return Error::New("etcd Txn: the server answered an operation with an unknown result");
    }
  }
  return out;
}

Event FromProto(const mvccpb::Event& event) {
  Event out{.type = event.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut,
            .kv = FromProto(event.kv()),
            .prevKv = std::nullopt};
  if (event.has_prev_kv()) {
    out.prevKv = FromProto(event.prev_kv());
  }
  return out;
}

// ---- Status and deadlines -----------------------------------------------------------

bool IsInvalidToken(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAUTHENTICATED && status.error_message() == kInvalidTokenMessage;
}

Error StatusToError(const grpc::Status& status) {
  return Error::Make<StatusError>(static_cast<StatusCode>(status.error_code()), status.error_message());
}

// The error of a call that failed while or because ctx ended: the context's own error,
// wrapped, so errors::Is finds it. A deadline that gRPC enforced a moment before the
// context's timer fired counts as the context's too.
std::optional<Error> ContextError(const Context& ctx, const grpc::Status& status, std::string_view op) {
  if (auto err = ctx.Err()) {
    return Error::Wrap(*err, fmt::format("etcd {}", op));
  }
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (auto deadline = ctx.Deadline(); deadline && *deadline <= std::chrono::steady_clock::now()) {
      return Error::Wrap(stdx::context::DeadlineExceeded(), fmt::format("etcd {}", op));
    }
  }
  return std::nullopt;
}

// d in the system clock's unit: at least 0, at most its largest duration.
template <class Rep, class Period>
std::chrono::system_clock::duration ToSystemDuration(std::chrono::duration<Rep, Period> d) {
  using SystemDuration = std::chrono::system_clock::duration;
  if (d <= d.zero()) {
    return SystemDuration::zero();
  }
  if (d >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(SystemDuration::max())) {
    return SystemDuration::max();
  }
  return std::chrono::duration_cast<SystemDuration>(d);
}

// The earlier of ctx's deadline and now + bound (bound 0: none), on the system clock that
// gRPC takes; none when neither applies. Both are compared as remaining times before
// anything is added to now: a deadline practically never reached (the kit saturates huge
// timeouts at the clock's end) yields the bound, or none, and no sum can overflow.
std::optional<SystemTime> CallDeadline(const Context& ctx, std::chrono::milliseconds bound) {
  std::optional<std::chrono::system_clock::duration> remaining;
  if (auto ctxDeadline = ctx.Deadline()) {
    remaining = ToSystemDuration(*ctxDeadline - std::chrono::steady_clock::now());
  }
  if (bound.count() > 0) {
    const auto limit = ToSystemDuration(bound);
    remaining = remaining ? std::min(*remaining, limit) : limit;
  }
  const auto systemNow = std::chrono::system_clock::now();
  if (!remaining || *remaining >= SystemTime::max() - systemNow) {
    return std::nullopt;
  }
  return systemNow + *remaining;
}

// ---- The client ---------------------------------------------------------------------

// One endpoint's channel and stubs; shared with the calls and watches that use it.
struct Channel {
  Endpoint endpoint;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::KV::Stub> kv;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Auth::Stub> auth;
};
using ChannelPtr = std::shared_ptr<const Channel>;

class GrpcClient final : public Client {
 public:
  GrpcClient(std::vector<ChannelPtr> channels, size_t current, const ConnectOptions& options)
      : channels_(std::move(channels)),
        current_(current),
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
                     auto stream = ch.lease->LeaseKeepAlive(cc);
                     stream->Write(message);
                     stream->WritesDone();
                     const bool answered = stream->Read(out);
                     pb::LeaseKeepAliveResponse extra;
                     while (stream->Read(&extra)) {
                     }
                     grpc::Status status = stream->Finish();
                     if (status.ok() && !answered) {
                       return grpc::Status(grpc::StatusCode::UNKNOWN, "the server sent no keep-alive answer");
                     }
                     return status;
                   })));
    if (response.ttl() <= 0) {
      return Error::Make<LeaseNotFoundError>(id);
    }
    return response.ttl();
  }

  Result<WatchStreamPtr> Watch(const Context& ctx, const WatchRequest& request) override;

  Result<void> Close() override {
    std::vector<ChannelPtr> released;
    {
      std::lock_guard lock(mu_);
      released.swap(channels_);
    }
    return Ok();
  }

  /// Authenticates with the configured user and password and keeps the token for later
  /// calls. Does nothing without credentials.
  Result<void> Authenticate(const Context& ctx) {
    if (!HasCredentials()) {
      return Ok();
    }
    ChannelPtr ch = Pick();
    if (!ch) {
      return Error::Make<ClientClosedError>();
    }
    pb::AuthenticateRequest message;
    message.set_name(username_);
    message.set_password(password_.Reveal());
    pb::AuthenticateResponse response;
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
    std::lock_guard lock(mu_);
    token_ = SecretString(response.token());
    return Ok();
  }

  bool HasCredentials() const { return !username_.empty() && !password_.Empty(); }

  /// The channel calls go to now; null once closed.
  ChannelPtr Pick() const {
    std::lock_guard lock(mu_);
    return channels_.empty() ? nullptr : channels_[current_ % channels_.size()];
  }

  /// Sends later calls to the next endpoint when ch is still the current one.
  void MoveOn(const Channel* ch) {
    std::lock_guard lock(mu_);
    if (!channels_.empty() && channels_[current_ % channels_.size()].get() == ch) {
      current_ = (current_ + 1) % channels_.size();
    }
  }

  /// Sets the deadline and the token of a call.
  void Prepare(grpc::ClientContext& cc, const Context& ctx, bool unary) const {
    if (auto deadline = CallDeadline(ctx, unary ? callTimeout_ : std::chrono::milliseconds(0))) {
      cc.set_deadline(*deadline);
    }
    std::lock_guard lock(mu_);
    if (!token_.Empty()) {
      cc.AddMetadata("token", token_.Reveal());
    }
  }

 private:
  // Runs call (Status(const Channel&, ClientContext*, Response*)) on the current channel
  // under ctx: a cancel of ctx cancels the call, and an invalid-token refusal
  // authenticates again and repeats the call once.
  template <class Response, class Call>
  Result<Response> Unary(const Context& ctx, std::string_view op, const Call& call) {
    for (int attempt = 0;; ++attempt) {
      if (auto err = ctx.Err()) {
        return Error::Wrap(*err, fmt::format("etcd {}", op));
      }
      ChannelPtr ch = Pick();
      if (!ch) {
        return Error::Make<ClientClosedError>();
      }
      Response response;
      grpc::ClientContext cc;
      Prepare(cc, ctx, true);
      grpc::Status status;
      {
        auto stop = ctx.OnDone([&cc] { cc.TryCancel(); });
        status = call(*ch, &cc, &response);
      }
      if (status.ok()) {
        return response;
      }
      if (auto err = ContextError(ctx, status, op)) {
        return *err;
      }
      if (attempt == 0 && IsInvalidToken(status) && HasCredentials()) {
        log::Debug("etcd token refused as invalid; authenticating again");
        NEROVA_CHECK(Authenticate(ctx));
        continue;
      }
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        MoveOn(ch.get());
      }
      return Error::Wrap(StatusToError(status), fmt::format("etcd {}", op));
    }
  }

  mutable std::mutex mu_;
  std::vector<ChannelPtr> channels_;  // guarded by mu_; empty once closed
  size_t current_ = 0;                // guarded by mu_
  SecretString token_;                // guarded by mu_
  const std::chrono::milliseconds callTimeout_;
  const std::string username_;
  const SecretString password_;  // sent to the server only
};

// One watch on its own bidirectional stream.
class GrpcWatchStream final : public WatchStream {
 public:
  GrpcWatchStream(GrpcClient& client, const Context& ctx, const WatchRequest& request) : client_(client), ctx_(ctx) {
    pb::WatchCreateRequest* create = create_.mutable_create_request();
    SetRange(*create, request.key, request.prefix);
    create->set_start_revision(request.startRevision);
    create->set_prev_kv(request.prevKv);
  }
  GrpcWatchStream(const GrpcWatchStream&) = delete;
  GrpcWatchStream& operator=(const GrpcWatchStream&) = delete;
  ~GrpcWatchStream() override { Shutdown(); }

  /// Opens the stream, sends the create request and waits for the server's answer to it,
  /// so that every change made after Open returns is reported; false when the client is
  /// closed. The wait ends with the Context.
  bool Open() {
    channel_ = client_.Pick();
    if (!channel_) {
      return false;
    }
    cc_ = std::make_unique<grpc::ClientContext>();
    client_.Prepare(*cc_, ctx_, false);
    // Armed before the stream exists: opening it waits for the channel, which may be
    // dialling an endpoint that does not answer, and a cancel must end that wait too
    // (gRPC applies a cancel that came first as soon as the call is made).
    stop_ = ctx_.OnDone([cc = cc_.get()] { cc->TryCancel(); });
    stream_ = channel_->watch->Watch(cc_.get());
    // A failed write shows up as the end of the stream at the next read.
    stream_->Write(create_);
    // Until the server has registered the watch, a write may be applied without it being
    // reported. Its first answer is that confirmation, or a refusal or the end of the
    // stream, which Next reports.
    pb::WatchResponse first;
    if (!stream_->Read(&first)) {
      ended_ = true;
    } else if (!first.created() || first.canceled() || first.events_size() > 0) {
      pending_ = std::move(first);
    }
    return true;
  }

  // WatchStream
  std::optional<WatchResponse> Next() override {
    while (!done_) {
      pb::WatchResponse message;
      if (!Read(message)) {
        const grpc::Status status = Finish();
        if (ctx_.Done()) {
          done_ = true;
          return std::nullopt;
        }
        if (IsInvalidToken(status) && CanReauthenticate()) {
          if (auto failed = Reopen()) {
            return failed;
          }
          continue;
        }
        if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
          client_.MoveOn(channel_.get());
        }
        return End(status.ok() ? Error::New("etcd Watch: the server closed the stream")
                               : Error::Wrap(StatusToError(status), "etcd Watch"));
      }
      if (message.canceled()) {
        Shutdown();
        // The server checks the token when the watch is created and cancels it when the
        // token is no longer valid.
        if (message.cancel_reason().find(kInvalidTokenMessage) != std::string::npos && CanReauthenticate()) {
          if (auto failed = Reopen()) {
            return failed;
          }
          continue;
        }
        WatchResponse response = *End(message.compact_revision() > 0
                                          ? Error::Make<CompactedError>(message.compact_revision())
                                          : Error::Make<WatchCanceledError>(message.cancel_reason()));
        response.revision = message.header().revision();
        return response;
      }
      if (message.events_size() == 0) {
        continue;  // a progress note
      }
      delivered_ = true;
      WatchResponse response{.revision = message.header().revision(), .events = {}, .error = std::nullopt};
      response.events.reserve(message.events_size());
      for (const mvccpb::Event& event : message.events()) {
        response.events.push_back(FromProto(event));
      }
      return response;
    }
    return std::nullopt;
  }

 private:
  // A refused token is replaced once, and only before any event was handed out: a new
  // stream starts again from the requested revision.
  bool CanReauthenticate() const { return !delivered_ && !reauthenticated_ && client_.HasCredentials(); }

  // Authenticates again and opens a new stream; the final response when that fails.
  std::optional<WatchResponse> Reopen() {
    reauthenticated_ = true;
    log::Debug("etcd token refused as invalid for a watch; authenticating again");
    if (auto authenticated = client_.Authenticate(ctx_); !authenticated) {
      return End(Error::Wrap(std::move(authenticated).error(), "etcd Watch"));
    }
    if (!Open()) {
      return End(Error::Make<ClientClosedError>());
    }
    return std::nullopt;
  }

  // The next message of the stream: the one Open kept first; false once the stream ended.
  bool Read(pb::WatchResponse& message) {
    if (pending_) {
      message = std::move(*pending_);
      pending_.reset();
      return true;
    }
    if (ended_) {
      return false;
    }
    return stream_->Read(&message);
  }

  std::optional<WatchResponse> End(Error err) {
    done_ = true;
    return WatchResponse{.revision = 0, .events = {}, .error = std::move(err)};
  }

  // Collects the status of a stream whose reads have ended.
  grpc::Status Finish() {
    stop_ = {};
    grpc::Status status = stream_->Finish();
    stream_.reset();
    cc_.reset();
    pending_.reset();
    ended_ = false;
    return status;
  }

  // Ends a stream that may still be running.
  void Shutdown() {
    if (!stream_) {
      return;
    }
    stop_ = {};
    cc_->TryCancel();
    pb::WatchResponse ignored;
    while (!ended_ && stream_->Read(&ignored)) {
    }
    Finish();
  }

  GrpcClient& client_;
  const Context ctx_;
  pb::WatchRequest create_;
  ChannelPtr channel_;
  std::unique_ptr<grpc::ClientContext> cc_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>> stream_;
  stdx::context::Registration stop_;  // cancels cc_ when ctx_ ends; released before cc_
  std::optional<pb::WatchResponse> pending_;  // the first answer, when it was more than a confirmation
  bool ended_ = false;                        // the stream's reads ended while opening it
  bool done_ = false;
  bool delivered_ = false;  // events were handed out
  bool reauthenticated_ = false;
};

Result<WatchStreamPtr> GrpcClient::Watch(const Context& ctx, const WatchRequest& request) {
  auto stream = std::make_unique<GrpcWatchStream>(*this, ctx, request);
  if (!stream->Open()) {
    return Error::Make<ClientClosedError>();
  }
  return WatchStreamPtr(std::move(stream));
}

std::string EndpointList(const std::vector<Endpoint>& endpoints) {
  std::string out;
  for (const Endpoint& ep : endpoints) {
    out += (out.empty() ? "" : ", ") + ep.Url();
  }
  return out;
}

}  // namespace

namespace {

// A PEM text as its length, as the Kubernetes client configuration prints its certificates.
std::string PemLength(const std::string& pem) {
  return pem.empty() ? std::string() : fmt::format("{} bytes", pem.size());
}

}  // namespace

void FormatGo(stdx::gofmt::Printer& p, const TlsOptions& tls) {
  const std::string_view minVersion = tls.minVersion == TlsVersion::k13 ? "1.3" : "1.2";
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
    if (!options.username.empty() && !options.password.Empty()) {
      log::Warn("etcd credentials are sent over plain http; use https endpoints to protect the password");
    }
  }

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepAliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepAliveTimeout.count()));
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);

  std::vector<ChannelPtr> channels;
  for (const Endpoint& ep : endpoints) {
    auto ch = std::make_shared<Channel>();
    ch->endpoint = ep;
    ch->channel = grpc::CreateCustomChannel(ep.hostPort, credentials, args);
    ch->kv = pb::KV::NewStub(ch->channel);
    ch->watch = pb::Watch::NewStub(ch->channel);
    ch->lease = pb::Lease::NewStub(ch->channel);
    ch->auth = pb::Auth::NewStub(ch->channel);
    channels.push_back(std::move(ch));
  }

  const auto deadline = std::chrono::steady_clock::now() + options.dialTimeout;
  std::optional<size_t> ready;
  while (!ready) {
    for (size_t i = 0; i < channels.size() && !ready; ++i) {
      if (channels[i]->channel->GetState(true) == GRPC_CHANNEL_READY) {
        ready = i;
      }
    }
    if (ready) {
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Error::New(fmt::format("etcd: no endpoint became ready within {} ({})",
                                    stdx::gofmt::FormatDuration(options.dialTimeout), EndpointList(endpoints)));
    }
    const auto wait = std::min<std::chrono::steady_clock::duration>(kDialPollInterval, deadline - now);
    auto& first = channels.front()->channel;
    first->WaitForStateChange(first->GetState(false), std::chrono::system_clock::now() + wait);
  }

  auto client = std::make_unique<GrpcClient>(std::move(channels), *ready, options);
  NEROVA_CHECK(client->Authenticate(Context::Background()));
  return ClientPtr(std::move(client));
}

}  // namespace nerova::platform::etcd

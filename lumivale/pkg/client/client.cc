/*
 * Streams flows to a gRPC collector and sends recent ones again after a broken call. NewFlowClient
 * picks the credentials and fills a shared State; Connect then starts two detached threads over
 * it, a cache sweeper and the sender loop in RunSender. Push and PushWait only put flows on
 * State's queue, while the sender alone works with the stream, one update and one receipt at a
 * time. When a round trip fails, the sender drops the Stream and Reconnect builds another,
 * replaying the cache before the queue is read again. Connect has to fill in the context and task
 * count before the threads start.
 */
#include "lumivale/pkg/client/client.h"

#include "crypto/pkg/tls/tls.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/time/clock.h"
#include "lumivale/pkg/internal/flowcache/flowcache.h"
#include "lumivale/proto/flow_collector.h"
#include "lumivale/proto/messages.h"
#include "platform/log/log.h"
#include "platform/os/file.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nerova::lumivale::client {

namespace log = platform::log;
using namespace std::chrono_literals;

// Held by shared_ptr from the client and from both detached threads, so it lives until the last of
// them lets go, whichever order they end in.
struct FlowClient::State {
  std::string target;
  // Used in log lines only; the channel is dialled with target as the caller wrote it.
  std::string canonicalTarget;
  std::shared_ptr<grpc::Channel> conn;
  proto::FlowCollectorClientPtr stub;
  stdx::chans::Channel<types::FlowPtr> inChan = stdx::chans::Channel<types::FlowPtr>::Make(kQueueCapacity);
  flowcache::ExpiringFlowCache cache{300s};
  // Atomic rather than guarded by mu, so the push methods and the sender can read it without
  // taking the lock.
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;       // guarded by mu
  int tasks = 0;                // guarded by mu
  Context ctx = Context::Background();  // set by Connect, before the tasks start
  stdx::context::CancelFunc cancel;  // guarded by mu

  void TaskDone() {
    std::lock_guard lock(mu);
    --tasks;
    cv.notify_all();
  }
};

namespace {

// The waits between connection attempts: 1 s, doubled after each, at most 10 s.
class Backoff {
 public:
  void Wait() {
    // Logged before the sleep is armed; the back-off test matches this line with the armed timer
    // to know when it may advance its fake clock.
    log::WithField("duration", current_).Info("Waiting before next connection attempt");
    stdx::time::Sleep(current_);
    // Doubling comes after the sleep, so the first wait is the initial 1 s; after the 8 s wait,
    // min(16 s, 10 s) gives 10 s, and it stays there.
    current_ = std::min(current_ * 2, kMax);
  }
  void Reset() { current_ = kInitial; }

 private:
  static constexpr stdx::time::Duration kInitial = 1s;
  static constexpr stdx::time::Duration kMax = 10s;
  stdx::time::Duration current_ = kInitial;
};

// The code is printed as its number, so an unavailable server reads "code = 14", whereas WaitReady
// spells the name "Unavailable" in its own text.
Error StatusError(const grpc::Status& status) {
  return Error::New(fmt::format("rpc error: code = {} desc = {}", static_cast<int>(status.error_code()),
                                status.error_message()));
}

// One Connect stream and the call context it lives in; the call is cancelled when the
// client's context ends.
class Stream {
 public:
  Stream(FlowClient::State& s) : cctx_(std::make_unique<grpc::ClientContext>()) {
    stream_ = s.stub->Connect(*cctx_);
    grpc::ClientContext* cctx = cctx_.get();
    // The callback holds a raw pointer, which stays valid because the context sits on the heap and
    // the registration is destroyed before it. Cancelling the call is what frees a sender blocked
    // in Send or Recv when the client's context ends.
    reg_ = s.ctx.OnDone([cctx] { cctx->TryCancel(); });
  }
  ~Stream() { (void)Abandon(); }

  // Sends update and waits for its receipt.
  Result<void> RoundTrip(const pb::FlowUpdate& update, const char* sendFailure, const char* recvFailure) {
    // A false Send or Recv says only that the stream is over; the reason comes from the final
    // status, so both failures go through Abandon. After either one this Stream is spent and the
    // caller has to build another.
    if (!stream_->Send(update)) {
      Error err = Abandon();
      log::WithField("error", err).Warn(sendFailure);
      return err;
    }
    pb::FlowReceipt receipt;
    if (!stream_->Recv(receipt)) {
      Error err = Abandon();
      log::WithField("error", err).Warn(recvFailure);
      return err;
    }
    return Ok();
  }

  // Ends the call (once) and gives why it ended.
  Error Abandon() {
    // The status is fetched once and kept, so the destructor can call Abandon again after a failed
    // RoundTrip without finishing the call twice.
    if (!finished_) {
      finished_ = true;
      // Cancelling first keeps the drain below from waiting on a server that is still holding the
      // stream open. The drain itself is there because a synchronous gRPC stream should be read to
      // its end before Finish.
      cctx_->TryCancel();
      pb::FlowReceipt drain;
      while (stream_->Recv(drain)) {
      }
      status_ = stream_->Finish();
    }
    return StatusError(status_);
  }

 private:
  // Declared before stream_, so it is destroyed after it; a gRPC stream must not outlive its call
  // context.
  std::unique_ptr<grpc::ClientContext> cctx_;
  proto::ConnectClientStreamPtr stream_;
  bool finished_ = false;
  grpc::Status status_;
  stdx::context::Registration reg_;  // last: deregistered before the call context goes
};

// Waits, in steps that notice the end of ctx, for the channel to leave its idle and
// connecting states; an error unless it is ready.
Result<void> WaitReady(FlowClient::State& s) {
  // Passing true asks an idle channel to start connecting; without it a lazily created channel
  // would stay idle and the loop would never see it become ready.
  grpc_connectivity_state state = s.conn->GetState(true);
  while (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
    if (s.ctx.Done()) {
      return *s.ctx.Err();
    }
    // The 100 ms deadline limits how long an ended context goes unnoticed. The wait returns sooner
    // if the state moves, and the loop then reads the state afresh either way.
    s.conn->WaitForStateChange(state, std::chrono::system_clock::now() + 100ms);
    state = s.conn->GetState(true);
  }
  if (state != GRPC_CHANNEL_READY) {
    return Error::New("rpc error: code = Unavailable desc = connection to " + s.target + " is not available");
  }
  return Ok();
}

// A stream with every cached flow sent again; an error only when the context ended.
Result<std::unique_ptr<Stream>> Reconnect(FlowClient::State& s) {
  Backoff backoff;
  for (;;) {
    if (s.ctx.Done()) {
      log::WithField("error", *s.ctx.Err()).Warn("Parent context canceled");
      return *s.ctx.Err();
    }
    if (auto ready = WaitReady(s); !ready) {
      // The failure may just be the context ending during the wait; going back to the top handles
      // that in one place, without a misleading connection warning or a back-off sleep.
      if (s.ctx.Done()) {
        continue;
      }
      log::WithFields({{"error", ready.error()}, {"target", s.canonicalTarget}}).Warn("Failed to connect to flow server");
      backoff.Wait();
      continue;
    }
    auto stream = std::make_unique<Stream>(s);
    log::WithField("target", s.canonicalTarget).Info("Connected to flow server");
    // The reset happens before the replay, so a server that accepts the connection but breaks
    // during the replay is tried again after 1 s each time, not after growing waits.
    backoff.Reset();

    std::unique_ptr<pb::FlowUpdate> update = std::make_unique<pb::FlowUpdate>();
    // The message takes ownership of the released flow; the same message is then refilled for each
    // cached flow instead of building a new one.
    update->set_allocated_flow(proto::NewFlow().release());
    auto replayed = s.cache.Iter([&](const types::FlowPtr& flow) -> Result<void> {
      types::FlowIntoProto(*flow, update->mutable_flow());
      return stream->RoundTrip(*update, "Failed to send flow", "Failed to receive receipt");
    });
    if (replayed) {
      return stream;
    }
    // Ends the failed call before sleeping, so it isn't held open through the wait. The next pass
    // replays from the cache again, including flows this stream had already delivered.
    stream.reset();
    backoff.Wait();
  }
}

std::string FlowText(const types::Flow& flow) {
  if (flow.Key == nullptr) {
    return fmt::format("{{start:{} end:{}}}", flow.StartTime, flow.EndTime);
  }
  return fmt::format("{{source:{} destination:{} meta:{} start:{} end:{}}}", flow.Key->Source()->String(),
                     flow.Key->Destination()->String(), flow.Key->Meta()->String(), flow.StartTime, flow.EndTime);
}

void RunSender(const std::shared_ptr<FlowClient::State>& s, stdx::chans::Channel<std::monostate> connected) {
  auto stream = Reconnect(*s);
  // Closed before the result is checked, so a caller waiting on the channel is released even when
  // the context ended before a connection was made.
  connected.Close();
  if (!stream) {
    log::WithField("error", stream.error()).Warn("Unable to connect to flow server, will not retry (fatal error).");
    return;
  }
  std::unique_ptr<Stream> current = std::move(*stream);
  pb::FlowUpdate update;
  update.set_allocated_flow(proto::NewFlow().release());
  for (;;) {
    // The wait on the queue ends with the context too, so a dropped client leaves.
    while (std::optional<types::FlowPtr> flow = s->inChan.Recv(s->ctx)) {
      // Checked first so that the flow's text is formatted only when debug logging is on.
      if (log::DebugOn()) {
        log::WithField("flow", FlowText(**flow)).Debug("Sending flow");
      }
      // Cached before it is sent, because a flow that fails is not put back on the queue. With A,
      // B and C queued and B's round trip failing, Reconnect replays A and B from the cache, and
      // the loop then goes on with C. Sending first would lose B.
      s->cache.Add(*flow, "");
      types::FlowIntoProto(**flow, update.mutable_flow());
      if (!current->RoundTrip(update, "Failed to send flow", "Failed to receive receipt")) {
        break;
      }
    }
    // The inner loop ends either because the queue gave nothing more or because a round trip
    // failed. An ended context or a closed client means leaving; otherwise the stream broke and
    // needs replacing.
    if (s->ctx.Done() || s->closed.load()) {
      return;
    }
    // The broken call has ended already, so there is no sending side left to close.
    current.reset();
    auto next = Reconnect(*s);
    if (!next) {
      log::WithField("error", next.error()).Warn("Failed to reconnect to flow server, will not retry (fatal error).");
      return;
    }
    current = std::move(*next);
  }
}

bool PlainTextIsLocal(std::string_view target) {
  if (target.starts_with("unix:") || target.starts_with("unix-abstract:")) {
    return true;
  }
  if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
  }
  std::string_view host = target;
  if (host.starts_with("[")) {
    // For "[::1]:7443" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Without a closing bracket, all that follows the opening one is taken.
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    // A port is cut off only when there is exactly one colon: "localhost:7443" becomes
    // "localhost", while a bare "::1" keeps its colons and still matches below.
    host = host.substr(0, colon);
  }
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string CanonicalTarget(std::string_view target) {
  if (target.find("://") != std::string_view::npos) {
    return std::string(target);
  }
  if (target.starts_with("unix:")) {
    return "unix:///" + std::string(target.substr(5));
  }
  return "dns:///" + std::string(target);
}

// The PEM texts behind a checked configuration.
struct LoadedTls {
  platform::tls::Config config;
  std::string certPem;
  std::string keyPem;
  std::string caPem;
  bool emptyPool = false;

  // Overwrites the private key's text on every way out, including LoadTls's early error returns.
  // The struct is passed around by unique_ptr, so handing it on moves a pointer and makes no
  // further copy of the key.
  ~LoadedTls() { OPENSSL_cleanse(keyPem.data(), keyPem.size()); }
};

Result<std::unique_ptr<LoadedTls>> LoadTls(std::string_view certFile, std::string_view keyFile,
                                           std::string_view caFile) {
  auto loaded = std::make_unique<LoadedTls>();
  log::WithFields({{"cert", certFile}, {"key", keyFile}}).Debug("Loading client cert and key");
  auto certPem = platform::os::ReadFile(certFile);
  // The key is read only if the certificate was; otherwise the certificate's error is carried
  // over, so one check below reports either failure as a keypair error.
  auto keyPem = certPem ? platform::os::ReadFile(keyFile) : Result<std::string>(certPem.error());
  if (!keyPem) {
    return Error::WithCause("failed to load keypair: " + keyPem.error().Message(), keyPem.error());
  }
  loaded->certPem = std::move(*certPem);
  loaded->keyPem = std::move(*keyPem);
  auto pair = platform::tls::X509KeyPair(loaded->certPem, loaded->keyPem);
  if (!pair) {
    return Error::WithCause("failed to load keypair: " + pair.error().Message(), pair.error());
  }
  log::WithField("ca", caFile).Debug("Loading CA cert");
  auto caPem = platform::os::ReadFile(caFile);
  if (!caPem) {
    return Error::WithCause("failed to load CA: " + caPem.error().Message(), caPem.error());
  }
  loaded->caPem = std::move(*caPem);
  platform::tls::CertPool pool;
  // A CA file without a usable certificate is recorded here and not treated as an error;
  // ClientCredentials uses the flag when it chooses the root text.
  loaded->emptyPool = !pool.AppendCertsFromPEM(loaded->caPem);
  auto base = crypto::pkg::tls::NewTLSConfig();
  if (!base) {
    return Error::WithCause("failed to create TLS Config: " + base.error().Message(), base.error());
  }
  loaded->config = std::move(*base);
  loaded->config.certificates = {std::move(*pair)};
  loaded->config.rootCAs = std::move(pool);
  return loaded;
}

}  // namespace

Result<platform::tls::Config> TLSConfig(std::string_view certFile, std::string_view keyFile,
                                        std::string_view caFile) {
  NEROVA_TRY(std::unique_ptr<LoadedTls> loaded, LoadTls(certFile, keyFile, caFile));
  return loaded->config;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> ClientCredentials(std::string_view certFile,
                                                                    std::string_view keyFile,
                                                                    std::string_view caFile) {
  NEROVA_TRY(std::unique_ptr<LoadedTls> loaded, LoadTls(certFile, keyFile, caFile));
  if (loaded->config.minVersion == platform::tls::kVersionTLS13) {
    log::Warn("Minimum TLS version 1.3 requested for the flow client, but the gRPC transport cannot be limited to "
              "it; TLS 1.2 stays allowed");
  }
  grpc::SslCredentialsOptions ssl;
  // gRPC falls back to the system's roots for an empty text; a CA file without a usable
  // certificate must trust nothing, so it is handed over as it is and fails every handshake.
  ssl.pem_root_certs = loaded->emptyPool && loaded->caPem.empty() ? std::string("\n") : loaded->caPem;
  ssl.pem_cert_chain = loaded->certPem;
  ssl.pem_private_key = loaded->keyPem;
  auto creds = grpc::SslCredentials(ssl);
  // The options hold their own copy of the key, which LoadedTls's destructor doesn't reach, so it
  // is wiped here once the credentials have been built.
  OPENSSL_cleanse(ssl.pem_private_key.data(), ssl.pem_private_key.size());
  return creds;
}

Result<FlowClientPtr> NewFlowClient(std::string_view address, std::string_view certFile, std::string_view keyFile,
                                    std::string_view caFile) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  // Naming any one file selects TLS, so an incomplete set fails while loading instead of quietly
  // falling back to plain text. A CA alone, for example, gives "failed to load keypair".
  if (!certFile.empty() || !keyFile.empty() || !caFile.empty()) {
    NEROVA_TRY(creds, ClientCredentials(certFile, keyFile, caFile));
  } else {
    creds = grpc::InsecureChannelCredentials();
    if (!PlainTextIsLocal(address)) {
      log::WithField("target", std::string(address))
          .Warn("Flow client sends flows in plain text; configure certificate files to protect them");
    }
  }
  grpc::ChannelArguments args;
  // Below the stream level the channel retries a lost connection within a second, so that a
  // wait of the client's own back-off finds a restarted server; each attempt may take up to
  // 5 s (the minimum is also the attempt's deadline).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  auto state = std::make_shared<FlowClient::State>();
  state->target = std::string(address);
  state->canonicalTarget = CanonicalTarget(address);
  state->conn = grpc::CreateCustomChannel(state->target, creds, args);
  state->stub = proto::NewFlowCollectorClient(state->conn);
  return std::make_unique<FlowClient>(std::move(state));
}

FlowClient::FlowClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

FlowClient::~FlowClient() {
  std::lock_guard lock(state_->mu);
  state_->cancel();
}

stdx::chans::Channel<std::monostate> FlowClient::Connect(const Context& ctx) {
  log::Info("Starting flow client");
  // No value is ever sent on this channel; closing it is the signal, so a receive on it returns
  // once RunSender has closed it.
  auto connected = stdx::chans::Channel<std::monostate>::Make(0);
  {
    std::lock_guard lock(state_->mu);
    // A child context lets Close end the tasks without touching the caller's context, while the
    // end of the caller's context still reaches them.
    stdx::context::CancelableContext child = stdx::context::WithCancel(ctx);
    state_->ctx = child.ctx;
    state_->cancel = child.cancel;
    state_->connected = true;
    // Set before either thread starts, so a task that finishes at once counts down from 2 and
    // WaitStopped cannot see zero while one is still to run.
    state_->tasks = 2;
  }
  std::thread([s = state_] {
    s->cache.Run(s->ctx, 30s);
    s->TaskDone();
  }).detach();
  std::thread([s = state_, connected] {
    RunSender(s, connected);
    log::Info("Stopping flow client");
    // RunSender has returned, so its streams are destroyed before the stub and channel they used.
    // TaskDone comes last, so when WaitStopped returns, State has already let go of both.
    s->stub.reset();
    s->conn.reset();
    s->TaskDone();
  }).detach();
  return connected;
}

void FlowClient::Push(types::FlowPtr flow) {
  log::Debug("Pushing flow to client");
  if (state_->closed.load()) {
    log::Warn("Flow client closed, dropping flow");
    return;
  }
  if (!state_->inChan.TrySend(std::move(flow))) {
    // TrySend fails for a full queue and for a closed one. Close sets the flag before closing the
    // queue, so reading it again here tells the two apart and logs the right reason.
    if (state_->closed.load()) {
      log::Warn("Flow client closed, dropping flow");
      return;
    }
    log::Warn("Flow client buffer full, dropping flow");
  }
}

void FlowClient::PushWait(types::FlowPtr flow) {
  if (state_->closed.load()) {
    log::Warn("Flow client closed, dropping flow");
    return;
  }
  // Passes a copy of the pointer, because the blocking Send below still needs the flow if the
  // queue is full.
  if (state_->inChan.TrySend(flow)) {
    return;
  }
  log::Warn("Flow client buffer full, waiting");
  // Send returns false when the queue is closed during the wait, which is how Close releases a
  // blocked caller.
  if (!state_->inChan.Send(std::move(flow))) {
    log::Warn("Flow client closed, dropping flow");
  }
}

void FlowClient::Close() {
  // The flag goes first: new pushes are turned away, and a sender woken by the cancel or the
  // closed queue finds it set and leaves instead of reconnecting.
  state_->closed.store(true);
  {
    // Connect writes cancel under the same lock.
    std::lock_guard lock(state_->mu);
    state_->cancel();
  }
  state_->inChan.Close();
}

void FlowClient::WaitStopped() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->tasks == 0; });
}

bool FlowClient::Stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks == 0;
}

// Returned by reference without the lock, since target is not changed after NewFlowClient sets it;
// the reference is good only as long as State lives.
const std::string& FlowClient::Target() const { return state_->target; }

}  // namespace nerova::lumivale::client

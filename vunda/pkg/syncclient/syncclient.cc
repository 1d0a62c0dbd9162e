// vunda/pkg/syncclient/syncclient.cc: connections, the receive loop and the supervisor.

#include "vunda/pkg/syncclient/syncclient.h"

#include "crypto/pkg/tls/tls.h"
#include "lib/readlogger/readlogger.h"
#include "lib/std/json/document.h"
#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/os/file.h"
#include "platform/snappy/framed_reader.h"
#include "platform/tls/config.h"
#include "vunda/pkg/tlsutils/verifier.h"

#include <fmt/format.h>

#include <random>

namespace nerova::vunda::syncclient {
namespace {

namespace api = backend::api;
namespace gob = platform::gob;
namespace log = platform::log;
namespace tcp = platform::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Passed to tcp::Dial as the bound on one dial. The dial is not given the context, so a cancelled
// client may still wait this long before Connect notices.
constexpr std::chrono::seconds kDialTimeout(10);
// Pause after a failed attempt, the last one included: six failures with a live context take at
// least 600 ms.
constexpr std::chrono::milliseconds kRetryPause(100);

// Random high half, low half zero, set once per process.
std::atomic<uint64_t>& ConnIDCounter() {
  // The 32-bit random value becomes the high half, so IDs from different processes are unlikely to
  // meet. With a random value of 5 the counter starts at 5 * 2^32 = 21474836480 and the first ID
  // handed out is 21474836481.
  static std::atomic<uint64_t> counter{uint64_t{std::random_device{}()} << 32};
  return counter;
}

// The connection as the decoder's and encoder's byte streams.
class ConnReader final : public gob::Reader {
 public:
  // Holds a reference only, so the connection must outlive the reader; Loop meets this by keeping
  // both readers and writer on its stack while the Connection still exists.
  explicit ConnReader(tcp::Conn& conn) : conn_(conn) {}
  Result<size_t> Read(std::span<char> out) override { return conn_.Read(out); }

 private:
  tcp::Conn& conn_;
};

class ConnWriter final : public gob::Writer {
 public:
  explicit ConnWriter(tcp::Conn& conn) : conn_(conn) {}
  Result<void> Write(std::string_view data) override { return conn_.Write(data); }

 private:
  tcp::Conn& conn_;
};

// A gob reader as the Snappy reader's source, and the Snappy reader as a gob reader.
class SnappySource final : public platform::snappy::Source {
 public:
  explicit SnappySource(gob::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> out) override { return r_.Read(out); }

 private:
  gob::Reader& r_;
};

class SnappyGobReader final : public gob::Reader {
 public:
  // Member order matters: framed_ is built over source_, so source_ has to be declared first. The
  // raw reader is borrowed and must outlive this object.
  explicit SnappyGobReader(gob::Reader& raw) : source_(raw), framed_(source_) {}
  Result<size_t> Read(std::span<char> out) override { return framed_.Read(out); }

 private:
  SnappySource source_;
  platform::snappy::FramedReader framed_;
};

std::string Duration(Clock::duration d) {
  return stdx::gofmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

// fetch_add returns the value before the addition, so the added 1 gives the caller the new counter
// value. The step is atomic, so clients on different threads get different IDs.
uint64_t AllocateConnID() { return ConnIDCounter().fetch_add(1) + 1; }

Result<void> Options::Validate() const {
  // The TLS settings count as one group. With only serverCN set, RequiringTLS is true and the
  // empty keyFile makes the result an error; with the three files and only serverURISAN set, the
  // last clause is false and the options pass. Whether the files exist is not looked at here;
  // Connect finds out when it loads them.
  if (RequiringTLS() &&
      (keyFile.empty() || certFile.empty() || caFile.empty() || (serverCN.empty() && serverURISAN.empty()))) {
    return Error::New(
        "if any Tovak-Vunda TLS options are specified, they _all_ must be - except that either ServerCN or "
        "ServerURISAN may be left unset");
  }
  return Ok();
}

bool Options::RequiringTLS() const {
  // One filled field is enough, so a partial configuration leads to an error in Validate and not
  // to a silent plain TCP connection.
  const bool requiring =
      !keyFile.empty() || !certFile.empty() || !caFile.empty() || !serverCN.empty() || !serverURISAN.empty();
  // Logged on every call, which means once in Validate and once more for each connection attempt.
  log::WithField("requiringTLS", requiring).Info("");
  return requiring;
}

std::chrono::nanoseconds Options::ReadTimeout() const {
  // The stored field stays as given and the default is applied on reading, so Loop must take its
  // deadlines from this method and not from the field.
  return readTimeout <= std::chrono::nanoseconds::zero() ? kDefaultReadTimeout : readTimeout;
}

std::chrono::nanoseconds Options::WriteTimeout() const {
  return writeTimeout <= std::chrono::nanoseconds::zero() ? kDefaultWriteTimeout : writeTimeout;
}

// Everything that belongs to one connection. Members are destroyed in reverse order, so both
// threads are joined before the context and the socket they use go away. Destroying it from one of
// its own tasks would make that thread join itself; FinishConnection is therefore called only by
// the supervisor and the destructor.
struct SyncerClient::Connection {
  tcp::ConnPtr conn;
  stdx::context::CancelableContext ctx;
  std::jthread receive;
  std::jthread closer;
};

std::unique_ptr<SyncerClient> SyncerClient::New(discovery::Discoverer discoverer, std::string myVersion,
                                                std::string myHostname, std::string myInfo,
                                                api::SyncerCallbacks& callbacks, std::optional<Options> options) {
  if (options) {
    if (Result<void> valid = options->Validate(); !valid) {
      log::WithFields({{"options", fmt::format("{{SyncerType:{} KeyFile:{} CertFile:{} CAFile:{} ServerCN:{} "
                                               "ServerURISAN:{}}}",
                                               options->syncerType, options->keyFile, options->certFile,
                                               options->caFile, options->serverCN, options->serverURISAN)},
                       {"error", valid.error()}})
          .Fatal("Invalid options");
    }
  }
  // The message types have to be registered before an encoder or decoder meets them, so this
  // happens before a client exists that could start a connection.
  syncproto::RegisterMessages();
  return std::unique_ptr<SyncerClient>(new SyncerClient(std::move(discoverer), std::move(myVersion),
                                                        std::move(myHostname), std::move(myInfo), callbacks,
                                                        options.value_or(Options{})));
}

// The initialisers run in the order of the members in the class, and two of them rely on it:
// logCxt_ reads options.syncerType before options is moved into options_, and the tracker is built
// over the discoverer_ member, not over the moved-from parameter.
SyncerClient::SyncerClient(discovery::Discoverer discoverer, std::string myVersion, std::string myHostname,
                           std::string myInfo, api::SyncerCallbacks& callbacks, Options options)
    : logCxt_(log::WithField("type", options.syncerType)),
      discoverer_(std::move(discoverer)),
      connAttemptTracker_(discoverer_),
      myHostname_(std::move(myHostname)),
      myVersion_(std::move(myVersion)),
      myInfo_(std::move(myInfo)),
      options_(std::move(options)),
      callbacks_(callbacks) {
  RefreshConnID();
}

// Cancelling comes first because the supervisor, and through it the connection's tasks, end only
// when the context or the connection does. The supervisor is joined before the tasks are waited
// for, since until then it could still open another connection. After a failed Start there is no
// supervisor and no connection, and the remaining steps return at once.
SyncerClient::~SyncerClient() {
  {
    std::lock_guard lock(mu_);
    if (life_) {
      life_->cancel();
    }
  }
  if (supervisor_.joinable()) {
    supervisor_.join();
  }
  connectionTasks_.Wait();
  FinishConnection();
}

// Called from the constructor and then by the supervisor between connections, when no receive or
// closing task runs. That is what lets those tasks use connID_ and logCxt_ without a lock.
void SyncerClient::RefreshConnID() {
  connID_ = AllocateConnID();
  logCxt_ = log::WithField("type", options_.syncerType).WithField("myID", connID_);
}

size_t SyncerClient::CalculateConnectionAttemptLimit() const {
  // At least six attempts, otherwise two for each cached address: 0 to 3 addresses give 6, and 5
  // addresses give 10.
  return 2 * std::max<size_t>(3, discoverer_.CachedVundaAddrs().size());
}

void SyncerClient::FinishConnection() {
  // Both tasks have ended: joining returns at once, and only now are the socket and the TLS
  // objects freed.
  current_.reset();
}

// The supervisor is started only after the first connection stands. When that fails, the error
// goes back to the caller with finished_ still at zero, so waiting on Finished() does not block
// and Start can be called again.
Result<void> SyncerClient::Start(const Context& ctx) {
  logCxt_.Info("Starting Vunda client...");
  Context life = Context::Background();
  {
    // The lock covers life_, which the destructor also reads; the copy in life lets the slow
    // connection attempts run without holding it.
    std::lock_guard lock(mu_);
    life_ = stdx::context::WithCancel(ctx);
    life = life_->ctx;
  }
  NEROVA_CHECK(StartOneConnection(life));
  // Counted before the thread exists, so a caller that waits on Finished() after Start cannot slip
  // through before the supervisor has begun.
  finished_.Add(1);
  supervisor_ = std::jthread([this, life] { Supervise(life); });
  return Ok();
}

// Tries addresses from the tracker until one connects or the limit is used up. The limit is taken
// once, so a change in the number of cached addresses during the loop does not move it. An error
// from the tracker ends the attempts at once, while a failed connection only moves on to the next
// address.
Result<void> SyncerClient::StartOneConnection(const Context& ctx) {
  const size_t limit = CalculateConnectionAttemptLimit();
  const auto start = Clock::now();
  for (size_t attempt = 0; attempt < limit; ++attempt) {
    Result<discovery::Vunda> next = connAttemptTracker_.NextAddr();
    if (!next) {
      return Error::WithCause("failed to load next Vunda address to try: " + next.error().Message(), next.error());
    }
    logCxt_.Infof("Connecting to vunda endpoint %s.", next->String());
    Result<tcp::ConnPtr> conn = Connect(ctx, *next);
    if (conn) {
      logCxt_.Infof("Successfully connected to Vunda at %s after %v.", next->String(), Duration(Clock::now() - start));
      // The connection's context is a child of ctx: ending the client ends the connection, but a
      // connection that cancels its own context leaves the client running so that it can
      // reconnect. The previous connection must have been finished before this point.
      current_.reset(new Connection{std::move(conn).value(), stdx::context::WithCancel(ctx), {}, {}});
      // Both tasks are counted before either starts. Otherwise the supervisor could find the group
      // at zero and free the connection under them.
      connectionTasks_.Add(2);
      Connection& connection = *current_;
      connection.receive = std::jthread([this, &connection] { Loop(connection); });
      connection.closer = std::jthread([this, &connection] {
        // Loop looks at the context only between messages, so a read that is waiting for the
        // server has to be broken off from here, by shutting the connection down. The same path
        // runs when Loop ends by itself, because its exit cancels this context.
        connection.ctx.ctx.Wait();
        logCxt_.Info("Vunda client Context asked us to exit, closing connection...");
        if (Result<void> closed = connection.conn->Shutdown(); !closed) {
          logCxt_.WithField("error", closed.error()).Warn("Ignoring error from Close during shut-down of client.");
        }
        // Last use of the connection and of logCxt_ in this task: after it the supervisor may free
        // the one and replace the other.
        connectionTasks_.Done();
      });
      return Ok();
    }
    logCxt_.WithField("error", conn.error())
        .Warnf("Failed to connect to vunda endpoint %s.  Will try another if available...", next->String());
    ctx.WaitFor(kRetryPause);
  }
  return Error::New(fmt::format("failed to connect to Vunda after {} tries", limit));
}

// One attempt at one server. The key, certificate and CA files are read again on each call, so a
// reconnection picks up files that were replaced on disk. A connection is returned only if the
// context was still live after the dial.
Result<tcp::ConnPtr> SyncerClient::Connect(const Context& ctx, const discovery::Vunda& server) {
  logCxt_.Info("Starting Vunda client");
  const log::Entry logCxt = logCxt_.WithField("address", server.String());
  std::optional<platform::tls::Config> tlsConfig;
  if (options_.RequiringTLS()) {
    Result<platform::tls::Certificate> pair = platform::tls::LoadX509KeyPair(options_.certFile, options_.keyFile);
    if (!pair) {
      logCxt.WithField("error", pair.error()).Error("Failed to load certificate and key");
      return std::move(pair).error();
    }
    Result<platform::tls::Config> config = crypto::pkg::tls::NewTLSConfig();
    if (!config) {
      return std::move(config).error();
    }
    config->certificates = {std::move(pair).value()};
    // The floor stays at 1.2 whatever the shared settings ask, so that servers offering only
    // TLS 1.2 can be reached.
    config->minVersion = platform::tls::kVersionTLS12;
    logCxt.WithField("minVersion", "1.2").Info("Effective minimum TLS version of the Vunda connection");
    config->insecureSkipVerify = true;
    Result<std::string> caData = platform::os::ReadFile(options_.caFile);
    if (!caData) {
      logCxt.WithField("error", caData.error()).Error("Failed to read CA data");
      return std::move(caData).error();
    }
    platform::tls::CertPool pool;
    if (!pool.AppendCertsFromPEM(*caData)) {
      logCxt.Error("Failed to add CA data to pool");
      return Error::New("failed to add CA data to pool");
    }
    // The verifier takes over the CA pool and both configured names, so these settings, not the
    // dialled address, are what it has to judge the server certificate by. An unset name is passed
    // as an empty string.
    config->verifyPeerCertificate =
        tlsutils::CertificateVerifier(logCxt, std::move(pool), options_.serverCN, options_.serverURISAN);
    tlsConfig = std::move(config).value();
  } else {
    logCxt.Warn("Connecting to Vunda over plain TCP: no TLS settings are configured.");
  }
  // Placeholder that does not reach the caller: if the context has already ended, the dial is
  // skipped and the second check below returns the context's error instead.
  Result<tcp::ConnPtr> conn = Error::New("not dialled");
  if (!ctx.Done()) {
    logCxt.Info("Connecting to Vunda.");
    conn = tcp::Dial(server.addr, kDialTimeout, tlsConfig ? &*tlsConfig : nullptr);
    if (!conn) {
      return conn;
    }
  }
  // Checked again because the context may have ended during the dial. The new connection is shut
  // down here, since no closing task exists for it yet.
  if (ctx.Done()) {
    if (conn) {
      if (Result<void> closed = (*conn)->Shutdown(); !closed) {
        logCxt.WithField("error", closed.error()).Warn("Ignoring error from Close during shut-down of client.");
      }
    }
    return *ctx.Err();
  }
  if (options_.readBufferSize != 0) {
    // A refused buffer size costs throughput at most, so it is logged and the connection is kept.
    if (Result<void> set = (*conn)->SetReadBufferSize(options_.readBufferSize); !set) {
      logCxt.WithField("error", set.error()).Warn("Failed to set read buffer size, ignoring");
    } else {
      logCxt.WithField("size", options_.readBufferSize).Warn("Set read buffer size");
    }
  }
  logCxt.Info("Connected to Vunda.");
  // Written before StartOneConnection launches the receive task, which reads it for its first log
  // line.
  connInfo_ = server;
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    logCxt.WithField("ok", (*conn)->IsTls()).Debug("TLS conn?");
    if ((*conn)->IsTls()) {
      const tcp::TlsState state = (*conn)->Tls();
      for (const auto& cert : state.peerCertificates) {
        logCxt.Debugf("%#v", cert.publicKey);
        logCxt.Debugf("%#v", cert.subject);
        logCxt.Debugf("%#v", cert.uris);
      }
      logCxt.WithField("handshake", state.handshakeComplete).Debug("TLS negotiation");
    }
  }
  return conn;
}

// The whole conversation of one connection: hello, check of the server's hello, then one message
// at a time until an error, a protocol violation or the end of the context. It reports failure to
// nobody directly; returning is the signal, and the supervisor decides what follows.
void SyncerClient::Loop(Connection& connection) {
  // Runs on every return path. It is declared before the reader, decoder and encoder, so it is
  // destroyed after them, and nothing here touches the connection once Done has been counted.
  struct Exit {
    Connection& connection;
    stdx::sync::WaitGroup& tasks;
    ~Exit() {
      connection.ctx.cancel();  // the closing task closes the connection
      tasks.Done();
    }
  } exit{connection, connectionTasks_};

  const Context& ctx = connection.ctx.ctx;
  tcp::Conn& conn = *connection.conn;
  // A copy for this connection, so the server's connection ID added later does not carry over into
  // the client's shared log context.
  log::Entry logCxt = logCxt_;
  logCxt.WithField("connection", connInfo_.String()).Info("Started Vunda client main loop");
  // Sent before the hello, so a connection that fails in the handshake has reported it too.
  callbacks_.OnStatusUpdated(api::SyncStatus::kResync);

  ConnReader raw(conn);
  std::optional<readlogger::ReadLogger> logged;
  // connR stays at the uncompressed end of the chain: the connection, or the read logger over it.
  // Each decoder restart builds anew on it, so Snappy readers do not stack, and the logger sees
  // the bytes as they came over the wire.
  gob::Reader* connR = &raw;
  if (options_.debugLogReads) {
    logged.emplace(raw);
    connR = &*logged;
  }
  ConnWriter writer(conn);
  gob::Encoder encoder(writer);
  // Declared before decoder so that it is destroyed after it, because the decoder may be reading
  // through it.
  std::unique_ptr<SnappyGobReader> snappy;
  auto decoder = std::make_unique<gob::Decoder>(*connR);

  const auto logConnectionFailure = [&](const Error& err, std::string_view description) {
    // Closing the connection on shutdown makes a pending read or write fail, so errors after
    // cancellation are expected and only warned about.
    if (ctx.Done()) {
      logCxt.WithField("error", err).Warn("Connection failed while being shut down by context.");
    } else {
      logCxt.WithField("error", err).Errorf("Failed to %s", description);
    }
  };
  const auto send = [&](std::string_view description, syncproto::Envelope envelope) -> bool {
    // Set anew for each envelope; a deadline left from an earlier message would make this write
    // fail as soon as it had passed.
    conn.SetWriteDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.WriteTimeout()));
    if (Result<void> sent = syncproto::WriteEnvelope(encoder, envelope); !sent) {
      logConnectionFailure(sent.error(), description);
      return false;
    }
    return true;
  };
  const auto read = [&](syncproto::Envelope& envelope) -> bool {
    // The deadline covers the wait for a message as well as its transfer. A server with nothing to
    // send must therefore still send something, such as a ping, within the timeout, which is 30 s
    // by default.
    conn.SetReadDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.ReadTimeout()));
    if (Result<void> got = syncproto::ReadEnvelope(*decoder, envelope); !got) {
      logConnectionFailure(got.error(), "read from server");
      return false;
    }
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      logCxt.WithField("envelope", envelope.String()).Debug("New message from Vunda.");
    }
    return true;
  };

  const std::string syncerType =
      options_.syncerType.empty() ? std::string(syncproto::kSyncerTypeTovak) : options_.syncerType;
  syncproto::MsgClientHello hello;
  hello.hostname = myHostname_;
  hello.info = myInfo_;
  hello.version = myVersion_;
  hello.syncerType = syncerType;
  hello.supportsDecoderRestart = !options_.disableDecoderRestart;
  // Compression is offered only together with restarts, because the switch to Snappy comes in a
  // MsgDecoderRestart.
  if (!options_.disableDecoderRestart) {
    hello.supportedCompressionAlgorithms = {std::string(syncproto::kCompressionSnappy)};
  }
  hello.supportsModernPolicyKeys = true;
  hello.clientConnId = connID_;
  if (!send("send hello to server", syncproto::Envelope{hello})) {
    return;
  }

  syncproto::Envelope first;
  if (!read(first)) {
    return;
  }
  // Points into first, which must stay alive and unchanged while serverHello is used.
  const auto* serverHello = first.message.Get<syncproto::MsgServerHello>();
  if (serverHello == nullptr) {
    logCxt.WithField("msg", first.String()).Error("Unexpected first message from server.");
    return;
  }
  if (serverHello->serverConnId != 0) {
    logCxt = logCxt.WithField("serverConnID", serverHello->serverConnId);
  }
  logCxt.WithField("serverMsg", first.String()).Info("ServerHello message received");
  if (!serverHello->supportsNodeResourceUpdates) {
    logCxt.Warn("Server responded without support for node resource updates, disconnecting.");
    return;
  }
  std::string serverType = serverHello->syncerType;
  // A client asking for bgp that gets an empty type here ends up comparing tovak with bgp and
  // disconnects, rather than taking the wrong stream for its own.
  if (serverType.empty()) {
    logCxt.Info(
        "Server responded without SyncerType, assuming an old Vunda version that only supports SyncerTypeTovak.");
    serverType = syncproto::kSyncerTypeTovak;
  }
  if (serverType != syncerType) {
    logCxt.Errorf("We require SyncerType %s but Vunda server doesn't support it.", syncerType);
    return;
  }

  while (!ctx.Done()) {
    syncproto::Envelope envelope;
    if (!read(envelope)) {
      return;
    }
    const gob::Any& message = envelope.message;
    if (const auto* status = message.Get<syncproto::MsgSyncStatus>()) {
      const auto newStatus = static_cast<api::SyncStatus>(status->syncStatus);
      logCxt.WithField("newStatus", api::ToString(newStatus)).Info("Status update from Vunda.");
      callbacks_.OnStatusUpdated(newStatus);
    } else if (const auto* kvs = message.Get<syncproto::MsgKVs>()) {
      // The message has been read and decoded from the wire by now; what is skipped is the
      // conversion of its values and the callback.
      if (options_.debugDiscardKVUpdates) {
        continue;
      }
      // The message had its bound on the wire; its values have one on what they decode to.
      stdx::json::SharedDecodeBudget budget(options_.maxBatchDecodedBytes != 0 ? options_.maxBatchDecodedBytes
                                                                                : syncproto::kBatchDecodedBytes);
      std::vector<api::Update> updates;
      updates.reserve(kvs->kvs.size());
      const bool debug = log::IsLevelEnabled(log::Level::kDebug);
      for (const syncproto::SerializedUpdate& su : kvs->kvs) {
        Result<api::Update> update = su.ToUpdate();
        // One bad update costs only itself: the rest of the batch is still delivered, in the order
        // received.
        if (!update) {
          logCxt.WithField("error", update.error()).Error("Failed to deserialize update, skipping.");
          continue;
        }
        if (debug) {
          logCxt.WithField("serialized", su.String())
              .WithField("deserialized", fmt::format("{} {}", update->key.String(), api::ToString(update->updateType)))
              .Debug("Decoded update from Vunda");
        }
        updates.push_back(std::move(update).value());
      }
      // Runs on the receive task, so while the callback works no message is read and no ping is
      // answered. A consumer that may be slow needs a buffer in between. The vector can be empty
      // if no update could be converted.
      callbacks_.OnUpdates(std::move(updates));
    } else if (const auto* ping = message.Get<syncproto::MsgPing>()) {
      logCxt.Debug("Ping received from Vunda");
      if (!send("write pong to server", syncproto::Envelope{syncproto::MsgPong{.pingTimestamp = ping->timestamp, .pongTimestamp = {}}})) {
        return;
      }
      logCxt.Debug("Pong sent to Vunda");
    } else if (const auto* restart = message.Get<syncproto::MsgDecoderRestart>()) {
      if (options_.disableDecoderRestart) {
        logCxt.Error("Server sent MsgDecoderRestart but we signalled no support.");
        return;
      }
      logCxt.WithField("msg", envelope.String()).Info("Server asked us to restart our decoder");
      if (restart->compressionAlgorithm.empty()) {
        logCxt.Info("Server selected no compression.");
        // The old decoder may still refer to the Snappy reader, so it is replaced before that
        // reader is freed.
        decoder = std::make_unique<gob::Decoder>(*connR);
        snappy.reset();
      } else if (restart->compressionAlgorithm == syncproto::kCompressionSnappy) {
        logCxt.Info("Server selected snappy compression.");
        // The new reader is held apart until the new decoder has replaced the old one; only then
        // does the assignment to snappy free the previous reader, which the old decoder may have
        // been using.
        auto framed = std::make_unique<SnappyGobReader>(*connR);
        decoder = std::make_unique<gob::Decoder>(*framed);
        snappy = std::move(framed);
      }
      // Acknowledged only after the new decoder is in place, so what the server sends in answer
      // already meets it. The encoder is left alone: a restart concerns the receiving direction.
      if (!send("send ACK to server", syncproto::Envelope{syncproto::MsgACK{}})) {
        logCxt.Error("Failed to restart decoder");
        return;
      }
    } else if (const auto* extra = message.Get<syncproto::MsgServerHello>()) {
      logCxt.WithField("serverVersion", extra->version).Error("Unexpected extra server hello message received");
      return;
    }
  }
}

// Waits for a connection to end, frees it and, for restart-aware callbacks, opens the next. It
// works on the shared members only between Wait and StartOneConnection, when no connection task is
// running.
void SyncerClient::Supervise(Context ctx) {
  auto* restartAware = dynamic_cast<api::RestartAwareCallbacks*>(&callbacks_);
  while (!ctx.Done()) {
    connectionTasks_.Wait();
    FinishConnection();
    // The connection may have ended because the client did; without this check a cancelled client
    // would announce a restart to its callbacks.
    if (ctx.Done()) {
      break;
    }
    if (restartAware == nullptr) {
      logCxt_.Info("Vunda client callback is not restart-aware. Exiting...");
      break;
    }
    logCxt_.Info("Vunda connection failed but client callback is restart-aware.  Restarting connection...");
    // The new ID is taken before the connection starts, because Loop puts it into its hello. The
    // callbacks are told before as well, so they hear of the restart ahead of anything the new
    // connection delivers, and never from two tasks at once.
    RefreshConnID();
    restartAware->OnVundaConnectionRestarted();
    callbacks_.OnStatusUpdated(api::SyncStatus::kWaitForReady);
    if (Result<void> started = StartOneConnection(ctx); !started) {
      logCxt_.WithField("error", started.error()).Error("Failed to restart Vunda client. Exiting...");
      break;
    }
  }
  // Needed when the context had ended before the loop was entered, in which case the first
  // connection has not been waited for yet. After the other exits the tasks are gone and this
  // returns at once.
  connectionTasks_.Wait();
  FinishConnection();
  logCxt_.Info("Vunda client shutting down.");
  // The last step, so whoever waits on Finished() knows that the connection has been freed and
  // that no further callback comes from it.
  finished_.Done();
}

}  // namespace nerova::vunda::syncclient

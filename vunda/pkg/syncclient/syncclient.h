#pragma once
// vunda/pkg/syncclient/syncclient.h: the fan-out cache client, which takes the place of a local
// syncer: it picks a server, holds the protocol conversation over TCP or TLS and hands statuses
// and converted updates to syncer callbacks.
//
//   auto client = SyncerClient::New(std::move(discoverer), version, hostname, info, buffer,
//                                   Options{.syncerType = "bgp"});
//   NEROVA_CHECK(client->Start(ctx));   // the first connection, within the attempt limit
//   client->Finished().Wait();          // the client has ended for good
//
// Tasks: one supervisor per client; per connection one receive task, which alone reads, writes
// and calls the callbacks, and one closing task, which shuts the connection down when the
// connection's context ends. With restart-aware callbacks the supervisor reconnects after a
// connection ends, telling the callbacks first (OnVundaConnectionRestarted, then status
// wait-for-ready); other callbacks end the client with their first connection.

#include "lib/backend/api/syncer.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/sync/wait_group.h"
#include "platform/log/log.h"
#include "platform/tcp/conn.h"
#include "vunda/pkg/discovery/discovery.h"
#include "vunda/pkg/syncproto/syncproto.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nerova::vunda::syncclient {

inline constexpr std::chrono::seconds kDefaultReadTimeout(30);
inline constexpr std::chrono::seconds kDefaultWriteTimeout(10);

struct Options {
  /// Limit for receiving one message; 30 s when zero or negative.
  std::chrono::nanoseconds readTimeout{0};
  /// Receive buffer size set on the socket; 0 leaves the system's.
  int readBufferSize = 0;
  /// Limit for writing one message; 10 s when zero or negative.
  std::chrono::nanoseconds writeTimeout{0};
  /// The memory the decoded values of one message may hold together; a value past it is
  /// dropped as one that does not parse. syncproto::kBatchDecodedBytes when zero.
  size_t maxBatchDecodedBytes = 0;
  std::string keyFile{};
  std::string certFile{};
  std::string caFile{};
  /// Common name required of the server certificate.
  std::string serverCN{};
  /// URI subject alternative name required of the server certificate.
  std::string serverURISAN{};
  /// The stream to ask for; empty means "tovak".
  syncproto::SyncerType syncerType{};
  /// Offer neither decoder restarts nor compression.
  bool disableDecoderRestart = false;
  /// Read the connection through the read logger.
  bool debugLogReads = false;
  /// Drop every received batch unconverted.
  bool debugDiscardKVUpdates = false;

  /// With any TLS setting, all of the key, certificate and CA files, and a CN or URI SAN.
  Result<void> Validate() const;
  /// True when any of the TLS settings is set.
  bool RequiringTLS() const;
  std::chrono::nanoseconds ReadTimeout() const;
  std::chrono::nanoseconds WriteTimeout() const;
};

/// The next connection ID of this process: a counter set at start to a random 64-bit number
/// shifted left by 32, plus one for each ID taken.
uint64_t AllocateConnID();

class SyncerClient {
 public:
  /// A client over the discoverer. Invalid options are logged at fatal level ("Invalid
  /// options"), ending the process; no options means every default. callbacks must outlive the
  /// client.
  static std::unique_ptr<SyncerClient> New(discovery::Discoverer discoverer, std::string myVersion,
                                           std::string myHostname, std::string myInfo,
                                           backend::api::SyncerCallbacks& callbacks,
                                           std::optional<Options> options = std::nullopt);
  /// Cancels the client's context and waits for its tasks.
  ~SyncerClient();
  SyncerClient(const SyncerClient&) = delete;
  SyncerClient& operator=(const SyncerClient&) = delete;

  /// Makes the first connection (an error when every attempt failed) and starts the
  /// supervisor. May be called again after an error; the tracker keeps what it tried.
  Result<void> Start(const Context& ctx);
  /// Completes when the client has ended for good.
  stdx::sync::WaitGroup& Finished() { return finished_; }

 private:
  struct Connection;

  SyncerClient(discovery::Discoverer discoverer, std::string myVersion, std::string myHostname, std::string myInfo,
               backend::api::SyncerCallbacks& callbacks, Options options);

  Result<void> StartOneConnection(const Context& ctx);
  Result<platform::tcp::ConnPtr> Connect(const Context& ctx, const discovery::Vunda& server);
  void Loop(Connection& connection);
  void Supervise(Context ctx);
  void RefreshConnID();
  size_t CalculateConnectionAttemptLimit() const;
  void FinishConnection();

  platform::log::Entry logCxt_;
  discovery::Discoverer discoverer_;
  discovery::ConnectionAttemptTracker connAttemptTracker_;
  discovery::Vunda connInfo_;
  std::string myHostname_;
  std::string myVersion_;
  std::string myInfo_;
  Options options_;
  uint64_t connID_ = 0;
  backend::api::SyncerCallbacks& callbacks_;
  stdx::sync::WaitGroup finished_;

  // The client's own context, ended by the destructor, under the one Start is given.
  std::mutex mu_;
  std::optional<stdx::context::CancelableContext> life_;
  // The current connection: its tasks (counted in connectionTasks_) and, once both have ended,
  // its socket, freed by the supervisor.
  std::unique_ptr<Connection> current_;
  stdx::sync::WaitGroup connectionTasks_;
  std::jthread supervisor_;
};

}  // namespace nerova::vunda::syncclient

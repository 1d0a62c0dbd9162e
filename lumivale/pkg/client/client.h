#pragma once
// lumivale/pkg/client/client.h: flows streamed to a flow collector, with a replay of the last
// five minutes after every break.
//
//   NEROVA_TRY(FlowClientPtr client, NewFlowClient("unix:///var/run/nerova/flows/flows.sock", "", "", ""));
//   client->Connect(ctx).Recv();   // closed once the first connection attempt has ended
//   client->Push(flow);            // never waits: a full queue drops the flow
//   client->Close();
//
// Callers hand flows to a queue of 5000; one sender task takes them one at a time, keeps each
// in a replay cache for 300 s, sends it in a FlowUpdate and waits for its receipt. After any
// break the sender connects again, waiting 1, 2, 4, 8, 10, 10 ... s between failed attempts
// (back to 1 s after a connection), and first sends every cached flow again; receivers drop
// the repeats. A sweeper task clears expired cache entries every 30 s. Waits go through the
// process-wide clock (lib/std/time); a back-off wait is never cut short.
//
// The tasks end when the context given to Connect ends or Close runs: the sender's wait on the
// queue ends with the context too, so a client whose context is cancelled leaves at once (or
// after its current back-off wait) and closes its connection. The tasks hold what they use,
// so the client object may go first; WaitStopped waits for them. Pushes after Close drop the
// flow with a warning.
//
// With certificate files the transport is TLS: the key pair and CA are loaded and checked here
// (so a bad file fails NewFlowClient), and the server's certificate is checked against the CA
// and the host of the address. gRPC's channel credentials take neither a cipher list nor a
// TLS 1.3 floor: TLS_CIPHER_SUITES is not applied and a 1.3 minimum is warned about. Without
// any file the transport is plain text, with a warning unless the address is a unix socket or
// loopback.
//
// Push, PushWait and Close are safe from any task; Connect is called once, before them.

#include "lib/std/chans/channel.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lumivale/pkg/types/flow.h"
#include "platform/tls/config.h"

#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace nerova::lumivale::client {

/// The queue's capacity and the replay cache's lifetime.
inline constexpr size_t kQueueCapacity = 5000;

class FlowClient {
 public:
  struct State;
  explicit FlowClient(std::shared_ptr<State> state);
  FlowClient(const FlowClient&) = delete;
  FlowClient& operator=(const FlowClient&) = delete;
  /// Ends the client's context when it was connected and not closed; the tasks leave on their
  /// own.
  ~FlowClient();

  /// Starts the sender and the sweeper under a child of ctx; the returned channel is closed
  /// once the first connection attempt has ended (connected, or given up with the context).
  stdx::chans::Channel<std::monostate> Connect(const Context& ctx);
  /// Queues flow, or drops it with "Flow client buffer full, dropping flow" when 5000 wait.
  void Push(types::FlowPtr flow);
  /// Queues flow, waiting while the queue is full ("Flow client buffer full, waiting").
  void PushWait(types::FlowPtr flow);
  /// Ends the context and closes the queue.
  void Close();
  /// Blocks until both tasks have left (at once when Connect never ran).
  void WaitStopped();
  /// Whether both tasks have left.
  bool Stopped() const;

  /// The address given to NewFlowClient.
  const std::string& Target() const;

 private:
  std::shared_ptr<State> state_;
};
using FlowClientPtr = std::unique_ptr<FlowClient>;

/// A client of address (a gRPC target: "unix:///path", "host:port"), connected lazily. TLS
/// when any file is named, failing with TLSConfig's errors.
Result<FlowClientPtr> NewFlowClient(std::string_view address, std::string_view certFile, std::string_view keyFile,
                                    std::string_view caFile);

/// gRPC TLS transport credentials from TLSConfig's checked files.
Result<std::shared_ptr<grpc::ChannelCredentials>> ClientCredentials(std::string_view certFile,
                                                                    std::string_view keyFile,
                                                                    std::string_view caFile);

/// The TLS settings of the client: NewTLSConfig's (wrapped as "failed to create TLS Config:
/// %w"), the key pair of certFile and keyFile ("failed to load keypair: %s"), every certificate
/// of caFile as the roots ("failed to load CA: %s"; none usable gives an empty pool).
Result<platform::tls::Config> TLSConfig(std::string_view certFile, std::string_view keyFile,
                                        std::string_view caFile);

}  // namespace nerova::lumivale::client

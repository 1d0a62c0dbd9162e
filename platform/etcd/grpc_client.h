#pragma once
// platform/etcd/grpc_client.h: the Client of client.h over gRPC, for real etcd clusters.
//
//   auto client = Connect({.endpoints = {"https://10.0.0.1:2379"},
//                          .tls = TlsOptions{.caPem = ca, .certPem = cert, .keyPem = SecretString(key)},
//                          .username = "nerova", .password = SecretString(password)});
//   if (!client) return Error::Wrap(std::move(client).error(), "connecting to etcd");
//
// One gRPC channel per endpoint, all dialled at Connect, which does not wait for them: until
// an endpoint has become ready, each call first waits (within the dial timeout after Connect,
// and within its own Context) for the first of the list that does, so a cluster that is down
// or does not answer shows in the calls' errors. Calls then go to that endpoint and move on to the next one after an
// Unavailable failure (the failed call itself is not repeated).
// With a user name and password the client authenticates at Connect and sends the token
// with every call; a call refused for an invalid token authenticates again and is repeated
// once. The password, keys and tokens never appear in an error text or a log line; the
// options print them as "<redacted>".

#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/secret/secret_string.h"
#include "platform/etcd/client.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nerova::platform::etcd {

enum class TlsVersion { k12, k13 };

/// TLS material as PEM texts.
struct TlsOptions {
  std::string caPem{};    // roots that the server's certificate must chain to; empty: the system's
  std::string certPem{};  // client certificate (chain); give both certPem and keyPem, or neither
  SecretString keyPem{};
  /// The lowest protocol version to accept. The gRPC library in use offers no setting for
  /// it: the transport always allows TLS 1.2 and 1.3, and a request for 1.3 is logged as a
  /// warning at Connect.
  TlsVersion minVersion = TlsVersion::k12;
};

struct ConnectOptions {
  /// "http://host:port" or "https://host:port" entries (see endpoints.h); empty ones are
  /// skipped with a warning.
  std::vector<std::string> endpoints{};
  /// How long after Connect calls wait for a first endpoint to become ready.
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds keepAliveTime{std::chrono::seconds(30)};
  std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(10)};
  /// Upper bound of every unary call on top of its Context's deadline; 0: none. Watches
  /// are bounded by their Context only.
  std::chrono::milliseconds callTimeout{std::chrono::seconds(30)};
  /// Used for https endpoints (system roots and no client certificate when absent);
  /// ignored for http ones.
  std::optional<TlsOptions> tls{};
  /// Authentication happens only when both are non-empty.
  std::string username{};
  SecretString password{};
};

/// The options as Go prints a struct, the key and the password as "<redacted>".
void FormatGo(stdx::gofmt::Printer& p, const TlsOptions& tls);
void FormatGo(stdx::gofmt::Printer& p, const ConnectOptions& options);

/// A client of the cluster, its endpoints being dialled; with credentials, authentication
/// (the first call) succeeded. Bad endpoint lists and PEM texts are reported before anything
/// is dialled.
Result<ClientPtr> Connect(const ConnectOptions& options);

}  // namespace nerova::platform::etcd

#pragma once
// platform/k8s/rest/config.h: how a Kubernetes client reaches its API server.
//
//   RestConfig config;
//   config.host = "https://10.96.0.1:443";
//   config.bearerToken = SecretString(token);
//   config.tlsClientConfig.caFile = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
//   Sprintf("%v", config)   // the token and the key data print as "<redacted>"

#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/secret/secret_string.h"

#include <string>

namespace nerova::platform::k8s::rest {

/// TLS settings of the connection. File and data forms may both be set; the data wins.
struct TLSClientConfig {
  bool insecure = false;   // skip the server certificate check (never set by the loaders on their own)
  std::string serverName;  // the name checked in the server certificate, when not the host's
  std::string certFile;    // client certificate, PEM
  std::string keyFile;     // client key, PEM
  std::string caFile;      // trusted root certificates, PEM
  std::string certData;    // client certificate, PEM
  SecretString keyData;    // client key, PEM
  std::string caData;      // trusted root certificates, PEM

  bool operator==(const TLSClientConfig&) const = default;
};

/// A Kubernetes client's connection settings.
struct RestConfig {
  std::string host;             // the server's URL, "https://host:port"
  SecretString bearerToken;     // sent as "Authorization: Bearer ..."
  std::string bearerTokenFile;  // where bearerToken was read, so a client can re-read it when it rotates
  TLSClientConfig tlsClientConfig;
  /// Requests a second towards the server once a burst is spent, and the burst; 0 leaves each
  /// to the client built from the settings.
  float qps = 0;
  int burst = 0;
  /// The media types a client asks answers in ("Accept"), and the one it names for request
  /// bodies; empty: JSON.
  std::string acceptContentTypes;
  std::string contentType;

  bool operator==(const RestConfig&) const = default;

  /// Every field with its name; secrets as "<redacted>", PEM data as its length in bytes.
  std::string String() const;
};

/// Prints String(), whatever the verb.
void FormatGo(stdx::gofmt::Printer& p, const RestConfig& config);
std::string GoTypeName(std::type_identity<RestConfig>);
std::ostream& operator<<(std::ostream& out, const RestConfig& config);

/// Fills each empty data field of config's TLS settings from the file its file field names
/// (client certificate, client key, CA); a data field already set, or an empty file name, is
/// left alone. A file that cannot be read fails the call (a PathError), its content never
/// quoted; config may then be partly filled.
Result<void> LoadTLSFiles(RestConfig& config);

/// "https://" followed by host:port, the host in square brackets when it holds a ":".
std::string HttpsServerAddress(std::string_view host, std::string_view port);

}  // namespace nerova::platform::k8s::rest

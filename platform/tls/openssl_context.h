#pragma once
// platform/tls/openssl_context.h: applies a Config to an OpenSSL SSL_CTX.
//
//   NEROVA_TRY(SslContextPtr ctx, NewSslContext(config, Role::kServer));
//   SSL* ssl = SSL_new(ctx.get());   // each connection as OpenSSL does it
//
// What a Config turns into:
//   - versions: SSL_CTX_set_min_proto_version / SSL_CTX_set_max_proto_version;
//   - cipher suites: the TLS 1.3 ones, in order, to SSL_CTX_set_ciphersuites and the others,
//     colon-joined in order, to SSL_CTX_set_cipher_list. The list applies literally: one
//     without a TLS 1.3 suite lowers the maximum version to TLS 1.2, one without a TLS 1.2
//     suite raises the minimum to TLS 1.3 (OpenSSL would otherwise refuse every handshake
//     whose highest version has no suite), and a list that leaves the allowed range without
//     suites is an error;
//   - certificates: installed on the context (the first of each key type wins), or asked
//     for in every handshake through the callback of the context's role;
//   - servers: the client-auth mode (SSL_VERIFY_NONE; PEER|FAIL_IF_NO_PEER_CERT accepting any
//     chain; PEER; PEER|FAIL_IF_NO_PEER_CERT) checked against the client CAs;
//   - clients: the server's chain is verified against the root pool (or the system's roots)
//     unless insecureSkipVerify is set; verifyPeerCertificate then runs inside the handshake,
//     and its error fails it. The server name is sent and checked per connection
//     (ApplyClientConnection).
// Every other setting stays at OpenSSL's default.

#include "lib/std/errors/errors.h"
#include "platform/tls/config.h"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace nerova::platform::tls {

/// Which end of a connection the context serves.
enum class Role : uint8_t { kClient, kServer };

struct SslContextDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextDeleter>;

/// Applies config to ctx for role, before ctx is used for connections (OpenSSL contexts must
/// not change while handshakes run on them). On failure ctx may be partly changed and should
/// not be used. The callbacks are copied into ctx and live as long as it does.
/// Errors name the setting that OpenSSL refused (an unknown cipher code point, a version
/// range with min above max, a certificate OpenSSL will not take).
Result<void> ApplyConfig(const Config& config, SSL_CTX* ctx, Role role);

/// Sets up one client connection made on a context of config: sends config.serverName, or
/// host when that is empty, as the server name (none for an IP literal, which is never a server
/// name), and while verification is on checks the server's certificate against that name.
Result<void> ApplyClientConnection(const Config& config, std::string_view host, SSL* ssl);

/// A new context for role (TLS_client_method or TLS_server_method) with config applied.
Result<SslContextPtr> NewSslContext(const Config& config, Role role);

/// A cipher suite as OpenSSL knows it.
struct CipherSuiteInfo {
  uint16_t id = 0;
  /// OpenSSL's name ("ECDHE-RSA-AES128-GCM-SHA256"; TLS 1.3 suites keep their IANA name).
  std::string opensslName;
  /// The IANA registry's name ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256").
  std::string standardName;
  /// Whether the suite belongs to TLS 1.3 (and so goes to SSL_CTX_set_ciphersuites).
  bool tls13 = false;
};

/// The suite with code point id, or an error naming it when OpenSSL does not offer it.
Result<CipherSuiteInfo> LookupCipherSuite(uint16_t id);

/// Empties the calling thread's OpenSSL error queue and gives its entries as one text
/// ("error:0A000086:SSL routines::certificate verify failed; ..."), or "" when it was empty.
std::string TakeOpenSSLErrors();

}  // namespace nerova::platform::tls

#pragma once
// crypto/pkg/tls/tls.h: the TLS settings that the system's own TLS clients and servers start
// from, governed process-wide by two environment variables:
//   TLS_CIPHER_SUITES  comma-separated IANA suite names; empty or unset gives the default list
//   TLS_MIN_VERSION    "1.2" (also when empty or unset) or "1.3"; anything else falls back to
//                      1.2 with a warning
//
//   NEROVA_TRY(platform::tls::Config config, NewTLSConfig());
//   config.rootCAs = pool;  // callers add their own certificates, roots and server name
//
//   NEROVA_TRY(auto server, NewMutualTLSConfig(certFile, keyFile, caFile));
//   NEROVA_TRY(server.clientAuth, StringToTLSClientAuthType(setting));
//
// Every call reads the environment and the files afresh and returns a new configuration that
// the caller owns.

#include "lib/std/errors/errors.h"
#include "platform/os/env.h"
#include "platform/tls/config.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::crypto::pkg::tls {

/// The suites named in text, by code point, in the order given. Empty text gives the default
/// list: the three TLS 1.3 suites, then nine ECDHE suites (GCM, ChaCha20, then CBC). Pieces
/// are separated by commas and trimmed; a name given twice appears twice. The first piece
/// that is not a supported name, the empty piece after a trailing comma included, fails with
/// "unsupported cipher: <piece>". Names are compared exactly.
Result<std::vector<uint16_t>> ParseTLSCiphers(std::string_view text);

/// "" and "1.2" give TLS 1.2, "1.3" gives TLS 1.3; anything else (no trimming) fails with
/// "unsupported TLS version: <text> (supported versions: 1.2, 1.3)".
Result<platform::tls::Version> ParseTLSVersion(std::string_view text);

/// A client configuration: minimum from TLS_MIN_VERSION, maximum TLS 1.3, suites from
/// TLS_CIPHER_SUITES. A bad suite list fails with "failed to create TLS Config: <reason>"; a
/// bad version only logs the warning "Invalid TLS_MIN_VERSION, defaulting to TLS 1.2".
Result<platform::tls::Config> NewTLSConfig(const platform::os::Env& env = platform::os::ProcessEnv());

/// A server configuration that requires and verifies client certificates: NewTLSConfig's
/// settings, the one key pair from certFile and keyFile (PEM), and every certificate of caFile
/// as the client CAs (a file with none gives an empty pool, so no client can verify).
/// Failures: "failed to create TLS Config: " around NewTLSConfig's error, "failed to load x509
/// key pair: <reason>", "failed to open CA file <path>: <reason>".
Result<platform::tls::Config> NewMutualTLSConfig(std::string_view certFile, std::string_view keyFile,
                                                 std::string_view caFile,
                                                 const platform::os::Env& env = platform::os::ProcessEnv());

/// "" or "NoClientCert", "RequireAnyClientCert" (logged as a warning: such certificates are
/// not verified), "VerifyClientCertIfGiven", "RequireAndVerifyClientCert"; anything else fails
/// with "invalid client authentication type: <text>".
Result<platform::tls::ClientAuthType> StringToTLSClientAuthType(std::string_view text);

/// Every supported suite name with its code point: the default list and the two suites that
/// are accepted only on request (TLS_RSA_WITH_AES_256_GCM_SHA384, TLS_RSA_WITH_AES_128_GCM_SHA256).
/// A new map on each call.
std::map<std::string, uint16_t> SupportedCipherMap();

}  // namespace nerova::crypto::pkg::tls

#pragma once
// platform/tls/config.h: the settings a TLS client or server starts from, as a plain value.
//
//   Version          protocol versions by wire number (kVersionTLS12, kVersionTLS13)
//   ClientAuthType   how a server asks for and checks client certificates
//   Certificate      a certificate chain with its private key (X509KeyPair, LoadX509KeyPair)
//   CertPool         a set of trusted certificates (AppendCertsFromPEM)
//   Config           versions, cipher suites by IANA code point, certificates, pools, callbacks
//
//   NEROVA_TRY(Certificate pair, LoadX509KeyPair("/etc/x/tls.crt", "/etc/x/tls.key"));
//   Config config{.minVersion = kVersionTLS12, .maxVersion = kVersionTLS13};
//   config.certificates.push_back(std::move(pair));
//   NEROVA_TRY(SslContextPtr ctx, NewSslContext(config, Role::kServer));  // openssl_context.h
//
// Certificates and pools hold parsed OpenSSL objects that are never changed after parsing, so
// copies share them safely; a copied Config or CertPool can be changed without touching the
// original. Key material never appears in an error text.

#include "lib/std/errors/errors.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::tls {

/// A protocol version by its wire number.
using Version = uint16_t;
inline constexpr Version kVersionTLS12 = 0x0303;
inline constexpr Version kVersionTLS13 = 0x0304;

/// How a server treats client certificates.
enum class ClientAuthType : uint8_t {
  /// No client certificate is requested.
  kNoClientCert,
  /// A client certificate is required but not verified: any certificate is accepted.
  kRequireAnyClientCert,
  /// A client certificate is optional; one that is sent must verify against the client CAs.
  kVerifyClientCertIfGiven,
  /// A client certificate is required and must verify against the client CAs.
  kRequireAndVerifyClientCert,
};

/// A certificate chain (leaf first) and the private key of the leaf.
class Certificate {
 public:
  Certificate(std::vector<std::shared_ptr<X509>> chain, std::shared_ptr<EVP_PKEY> key)
      : chain_(std::move(chain)), key_(std::move(key)) {}

  /// Leaf first, then the intermediates as they were given; never empty.
  const std::vector<std::shared_ptr<X509>>& Chain() const { return chain_; }
  X509* Leaf() const { return chain_.front().get(); }
  EVP_PKEY* PrivateKey() const { return key_.get(); }

 private:
  std::vector<std::shared_ptr<X509>> chain_;
  std::shared_ptr<EVP_PKEY> key_;
};

/// The certificates of every CERTIFICATE block of certPem, in order (leaf first); at least one.
/// The error says what was missing or wrong, never what the text holds.
Result<std::vector<std::shared_ptr<X509>>> CertificateChainFromPem(std::string_view certPem);
/// The unencrypted private key (PKCS #8, PKCS #1 or SEC 1) of the first private key block of
/// keyPem. The error says what was missing or wrong, never what the text holds.
Result<std::shared_ptr<EVP_PKEY>> PrivateKeyFromPem(std::string_view keyPem);
/// Whether key is the private key of cert's public key.
bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key);

/// A key pair from PEM texts: every CERTIFICATE block of certPem forms the chain, and keyPem
/// holds one unencrypted private key (PKCS #8, PKCS #1 or SEC 1) matching the first
/// certificate. The error says what was missing or wrong, never what the texts hold.
Result<Certificate> X509KeyPair(std::string_view certPem, std::string_view keyPem);
/// The same from two files; a file that cannot be read gives its read error.
Result<Certificate> LoadX509KeyPair(std::string_view certFile, std::string_view keyFile);

/// A set of trusted certificates.
class CertPool {
 public:
  /// Adds every CERTIFICATE block of pem that parses as an X.509 certificate; other blocks and
  /// text between blocks are skipped. True when at least one certificate was added.
  bool AppendCertsFromPEM(std::string_view pem);
  /// Adds one parsed certificate.
  void AddCert(std::shared_ptr<X509> cert) { certs_.push_back(std::move(cert)); }

  size_t Size() const { return certs_.size(); }
  const std::vector<std::shared_ptr<X509>>& Certs() const { return certs_; }

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

/// Gives the certificate to present in one handshake; an error fails that handshake. It may
/// be called from several connections' threads at once.
using CertificateCallback = std::function<Result<Certificate>()>;

/// Checks the server's certificates during a client's handshake: the certificates it presented
/// (DER, leaf first) and the chains the TLS layer verified (none when its own verification is
/// off). An error fails the handshake. It may be called from several connections' threads at
/// once.
using VerifyPeerCertificateCallback = std::function<Result<void>(
    const std::vector<std::string>& rawCerts, const std::vector<std::vector<std::shared_ptr<X509>>>& verifiedChains)>;

/// The settings of a TLS client or server. A member left at its zero value means the TLS
/// library's default; every setting not named here stays at the library's default too.
struct Config {
  /// Lowest and highest protocol version to negotiate; 0 leaves the library's bound.
  Version minVersion = 0;
  Version maxVersion = 0;
  /// Cipher suites by IANA code point, in order of preference; empty keeps the library's list.
  /// The list applies literally: without a TLS 1.3 suite TLS 1.3 cannot be negotiated, and
  /// without a TLS 1.2 suite TLS 1.2 cannot.
  std::vector<uint16_t> cipherSuites{};
  /// Servers: how client certificates are requested and checked.
  ClientAuthType clientAuth = ClientAuthType::kNoClientCert;
  /// The certificates presented to the peer; a server needs one (or getCertificate).
  std::vector<Certificate> certificates{};
  /// Servers: the CAs that client certificates must chain to; absent means the system's
  /// roots, present and empty means no client certificate can verify.
  std::optional<CertPool> clientCAs{};
  /// Clients: the CAs that the server's certificate must chain to; absent means the system's
  /// roots.
  std::optional<CertPool> rootCAs{};
  /// Servers: when set, asked for the certificate in every handshake instead of certificates.
  CertificateCallback getCertificate{};
  /// Clients: when set, asked for the certificate in every handshake in which the server
  /// requests one, instead of certificates.
  CertificateCallback getClientCertificate{};
  /// Clients: the server name to send and, while verification is on, to check the server's
  /// certificate against; applied per connection (ApplyClientConnection).
  std::string serverName{};
  /// Clients: turns off the TLS layer's own check of the server's chain and name; only
  /// verifyPeerCertificate, when set, judges the server then.
  bool insecureSkipVerify = false;
  /// Clients: an extra check of the server's certificates, after the TLS layer's own.
  VerifyPeerCertificateCallback verifyPeerCertificate{};
};

}  // namespace nerova::platform::tls

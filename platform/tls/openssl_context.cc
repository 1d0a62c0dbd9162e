// platform/tls/openssl_context.cc: a Config applied to an SSL_CTX.

#include "platform/tls/openssl_context.h"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <string_view>
#include <vector>

namespace nerova::platform::tls {
namespace {

// The certificate callbacks of one context, kept in the context's extra data and freed with it.
struct CallbackState {
  CertificateCallback serverCertificate;
  CertificateCallback clientCertificate;
  VerifyPeerCertificateCallback verifyPeer;
  bool insecureSkipVerify = false;
};

void FreeCallbackState(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                       void* /*argp*/) {
  delete static_cast<CallbackState*>(ptr);
}

int CallbackStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCallbackState);
  return index;
}

// Installs the certificate the role's callback gives for this handshake. The callbacks are
// looked up on the connection's context at each call, so that re-applying a Config to a
// context never leaves a connection pointing at freed callbacks.
int CertificateCallbackTrampoline(SSL* ssl, void* /*arg*/) {
  const auto* state =
      static_cast<const CallbackState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CallbackStateIndex()));
  if (state == nullptr) {
    return 1;
  }
  const CertificateCallback& callback = SSL_is_server(ssl) ? state->serverCertificate : state->clientCertificate;
  if (!callback) {
    return 1;
  }
  Result<Certificate> cert = callback();
  if (!cert) {
    ERR_raise_data(ERR_LIB_USER, ERR_R_INTERNAL_ERROR, "certificate callback: %s", cert.error().Message().c_str());
    return 0;
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) {
    return 0;
  }
  for (size_t i = 1; i < cert->Chain().size(); ++i) {
    sk_X509_push(chain, cert->Chain()[i].get());
  }
  // SSL_use_cert_and_key takes its own references; the stack only borrows ours.
  const int ok = SSL_use_cert_and_key(ssl, cert->Leaf(), cert->PrivateKey(), chain, 1);
  sk_X509_free(chain);
  return ok == 1 ? 1 : 0;
}

// A client's check of the server's chain: OpenSSL's own verification unless it is turned off,
// then the configured callback over the presented certificates.
int VerifyPeerTrampoline(X509_STORE_CTX* storeCtx, void* /*arg*/) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* state =
      ssl == nullptr ? nullptr
                     : static_cast<const CallbackState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CallbackStateIndex()));
  std::vector<std::vector<std::shared_ptr<X509>>> verified;
  if (state == nullptr || !state->insecureSkipVerify) {
    if (X509_verify_cert(storeCtx) <= 0) {
      return 0;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(storeCtx);
    std::vector<std::shared_ptr<X509>> certs;
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      X509_up_ref(cert);
      certs.emplace_back(cert, X509_free);
    }
    sk_X509_pop_free(chain, X509_free);
    verified.push_back(std::move(certs));
  }
  if (state == nullptr || !state->verifyPeer) {
    return 1;
  }
  std::vector<std::string> raw;
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(storeCtx);
  X509* leaf = X509_STORE_CTX_get0_cert(storeCtx);
  const auto addDer = [&raw](X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len > 0) {
      raw.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    }
    OPENSSL_free(der);
  };
  if (leaf != nullptr) {
    addDer(leaf);
  }
  for (int i = 0; presented != nullptr && i < sk_X509_num(presented); ++i) {
    X509* cert = sk_X509_value(presented, i);
    if (cert != leaf) {
      addDer(cert);
    }
  }
  Result<void> checked = state->verifyPeer(raw, verified);
  if (!checked) {
    X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
    ERR_raise_data(ERR_LIB_USER, ERR_R_INTERNAL_ERROR, "%s", checked.error().Message().c_str());
    return 0;
  }
  return 1;
}

bool IsIPLiteral(std::string_view host) {
  const std::string text(host);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Accepts whatever chain the client sent (the client still proves it holds the key).
int AcceptAnyChain(int /*preverifyOk*/, X509_STORE_CTX* /*ctx*/) { return 1; }

std::map<uint16_t, CipherSuiteInfo> BuildCipherTable() {
  std::map<uint16_t, CipherSuiteInfo> table;
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    ERR_clear_error();
    return table;
  }
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
  SSL_CTX_set_ciphersuites(ctx,
                           "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
                           "TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256");
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    CipherSuiteInfo info;
    info.id = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
    info.opensslName = SSL_CIPHER_get_name(cipher);
    const char* standard = SSL_CIPHER_standard_name(cipher);
    info.standardName = standard == nullptr ? "" : standard;
    info.tls13 = std::string_view(SSL_CIPHER_get_version(cipher)) == "TLSv1.3";
    table.emplace(info.id, std::move(info));
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return table;
}

const std::map<uint16_t, CipherSuiteInfo>& CipherTable() {
  static const std::map<uint16_t, CipherSuiteInfo> table = BuildCipherTable();
  return table;
}

Error OpenSSLFailure(std::string_view what) {
  std::string detail = TakeOpenSSLErrors();
  if (detail.empty()) {
    return Error::New(std::string(what));
  }
  return Error::New(fmt::format("{}: {}", what, detail));
}

std::string VersionText(Version v) { return fmt::format("0x{:04x}", v); }

// Sets the version bounds. A suite list that leaves one of the two versions without suites
// narrows the range to the other (OpenSSL refuses to handshake when the highest enabled
// version has no suite).
Result<void> ApplyVersions(const Config& config, SSL_CTX* ctx, bool noTls12Suite, bool noTls13Suite) {
  Version minVersion = config.minVersion;
  Version maxVersion = config.maxVersion;
  if (minVersion != 0 && maxVersion != 0 && minVersion > maxVersion) {
    return Error::New(fmt::format("TLS minimum version {} is above the maximum {}", VersionText(minVersion),
                                  VersionText(maxVersion)));
  }
  if (noTls12Suite) {
    if (maxVersion != 0 && maxVersion < kVersionTLS13) {
      return Error::New("the cipher suites hold only TLS 1.3 suites, but TLS 1.3 is above the maximum version");
    }
    minVersion = kVersionTLS13;
  }
  if (noTls13Suite) {
    if (minVersion >= kVersionTLS13) {
      return Error::New("the cipher suites hold no TLS 1.3 suite, but TLS 1.3 is the minimum version");
    }
    maxVersion = kVersionTLS12;
  }
  if (minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, minVersion) != 1) {
    return OpenSSLFailure("unsupported TLS minimum version " + VersionText(minVersion));
  }
  if (maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, maxVersion) != 1) {
    return OpenSSLFailure("unsupported TLS maximum version " + VersionText(maxVersion));
  }
  return Ok();
}

// Sets the suites; the flags tell whether the list left TLS 1.2 or TLS 1.3 without any.
Result<void> ApplyCipherSuites(const Config& config, SSL_CTX* ctx, bool& noTls12Suite, bool& noTls13Suite) {
  noTls12Suite = false;
  noTls13Suite = false;
  if (config.cipherSuites.empty()) {
    return Ok();
  }
  std::string tls13;
  std::string tls12;
  for (uint16_t id : config.cipherSuites) {
    NEROVA_TRY(const CipherSuiteInfo info, LookupCipherSuite(id));
    std::string& list = info.tls13 ? tls13 : tls12;
    if (!list.empty()) {
      list += ':';
    }
    list += info.opensslName;
  }
  noTls13Suite = tls13.empty();
  if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return OpenSSLFailure("OpenSSL refused the TLS 1.3 cipher suites " + tls13);
  }
  if (tls12.empty()) {
    noTls12Suite = true;
    return Ok();
  }
  if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    return OpenSSLFailure("OpenSSL refused the cipher suites " + tls12);
  }
  return Ok();
}

Result<void> InstallCertificate(SSL_CTX* ctx, const Certificate& cert) {
  if (SSL_CTX_use_certificate(ctx, cert.Leaf()) != 1) {
    return OpenSSLFailure("OpenSSL refused the certificate");
  }
  if (SSL_CTX_clear_chain_certs(ctx) != 1) {
    return OpenSSLFailure("clearing the certificate chain");
  }
  for (size_t i = 1; i < cert.Chain().size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, cert.Chain()[i].get()) != 1) {
      return OpenSSLFailure("OpenSSL refused an intermediate certificate");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, cert.PrivateKey()) != 1) {
    return OpenSSLFailure("OpenSSL refused the private key");
  }
  return Ok();
}

// The trust store for verifying the peer: pool's certificates, or the system's roots.
Result<void> ApplyTrust(SSL_CTX* ctx, const std::optional<CertPool>& pool) {
  if (!pool) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return OpenSSLFailure("loading the system's trusted roots");
    }
    return Ok();
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    return OpenSSLFailure("making a certificate store");
  }
  for (const std::shared_ptr<X509>& cert : pool->Certs()) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      // The same certificate twice is no fault.
      ERR_clear_error();
    }
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store now
  return Ok();
}

}  // namespace

void SslContextDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Result<CipherSuiteInfo> LookupCipherSuite(uint16_t id) {
  const auto& table = CipherTable();
  auto found = table.find(id);
  if (found == table.end()) {
    return Error::New(fmt::format("unsupported cipher suite 0x{:04X}", id));
  }
  return found->second;
}

std::string TakeOpenSSLErrors() {
  std::string out;
  for (;;) {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (code == 0) {
      break;
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) {
      out += "; ";
    }
    out += buf;
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      out += " (";
      out += data;
      out += ')';
    }
  }
  return out;
}

Result<void> ApplyConfig(const Config& config, SSL_CTX* ctx, Role role) {
  ERR_clear_error();
  bool noTls12Suite = false;
  bool noTls13Suite = false;
  NEROVA_CHECK(ApplyCipherSuites(config, ctx, noTls12Suite, noTls13Suite));
  NEROVA_CHECK(ApplyVersions(config, ctx, noTls12Suite, noTls13Suite));

  // Installed last to first, so that the first certificate of each key type is the one kept.
  for (auto it = config.certificates.rbegin(); it != config.certificates.rend(); ++it) {
    NEROVA_CHECK(InstallCertificate(ctx, *it));
  }

  const CertificateCallback& callback = role == Role::kServer ? config.getCertificate : config.getClientCertificate;
  const int index = CallbackStateIndex();
  if (index >= 0) {
    delete static_cast<CallbackState*>(SSL_CTX_get_ex_data(ctx, index));
    SSL_CTX_set_ex_data(ctx, index, nullptr);
  }
  const bool customVerify = role == Role::kClient && (config.verifyPeerCertificate || config.insecureSkipVerify);
  if (callback || customVerify) {
    auto* state = new CallbackState{config.getCertificate, config.getClientCertificate,
                                    config.verifyPeerCertificate, config.insecureSkipVerify};
    if (index < 0 || SSL_CTX_set_ex_data(ctx, index, state) != 1) {
      delete state;
      return OpenSSLFailure("attaching the certificate callbacks to the context");
    }
    SSL_CTX_set_cert_cb(ctx, callback ? CertificateCallbackTrampoline : nullptr, nullptr);
  } else {
    SSL_CTX_set_cert_cb(ctx, nullptr, nullptr);
  }

  if (role == Role::kClient) {
    if (!config.insecureSkipVerify) {
      NEROVA_CHECK(ApplyTrust(ctx, config.rootCAs));
    }
    SSL_CTX_set_cert_verify_callback(ctx, customVerify ? VerifyPeerTrampoline : nullptr, nullptr);
    // With a verify callback the mode must stay PEER: OpenSSL ignores a failed check otherwise.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return Ok();
  }
  // OpenSSL refuses to resume a session on a verifying server without a session ID context
  // ("session id context uninitialized"), which would fail every client that resumes. The
  // mode is part of the context so that a session is resumed only under the mode that made it.
  const std::string sessionContext = fmt::format("tls-server/{}", static_cast<int>(config.clientAuth));
  if (SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                     static_cast<unsigned int>(sessionContext.size())) != 1) {
    return OpenSSLFailure("setting the session ID context");
  }
  switch (config.clientAuth) {
    case ClientAuthType::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      return Ok();
    case ClientAuthType::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyChain);
      return Ok();
    case ClientAuthType::kVerifyClientCertIfGiven:
      NEROVA_CHECK(ApplyTrust(ctx, config.clientCAs));
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      return Ok();
    case ClientAuthType::kRequireAndVerifyClientCert:
      NEROVA_CHECK(ApplyTrust(ctx, config.clientCAs));
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      return Ok();
  }
  return Error::New("unknown client authentication mode");
}

Result<void> ApplyClientConnection(const Config& config, std::string_view host, SSL* ssl) {
  const std::string name(config.serverName.empty() ? host : std::string_view(config.serverName));
  if (name.empty()) {
    return Ok();
  }
  if (!IsIPLiteral(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return OpenSSLFailure("setting the server name");
  }
  if (!config.insecureSkipVerify && SSL_set1_host(ssl, name.c_str()) != 1) {
    return OpenSSLFailure("setting the expected host name");
  }
  return Ok();
}

Result<SslContextPtr> NewSslContext(const Config& config, Role role) {
  SslContextPtr ctx(SSL_CTX_new(role == Role::kServer ? TLS_server_method() : TLS_client_method()));
  if (ctx == nullptr) {
    return OpenSSLFailure("making a TLS context");
  }
  NEROVA_CHECK(ApplyConfig(config, ctx.get(), role));
  return ctx;
}

}  // namespace nerova::platform::tls

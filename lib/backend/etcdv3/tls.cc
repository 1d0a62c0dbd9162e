// lib/backend/etcdv3/tls.cc: the connection's TLS material, from inline texts or files.
#include "lib/backend/etcdv3/tls_internal.h"

#include "platform/os/file.h"
#include "platform/tls/config.h"
#include "platform/tls/pem.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace nerova::backend::etcdv3 {
namespace internal {
namespace {

// Lets BioPtr release the BIO on each way out of NewCertPool, the failing ones included.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace

// The parsed pair is thrown away, as the check is all that is wanted; the texts are passed on as
// given. The CA text is left for the caller to fill in.
Result<platform::etcd::TlsOptions> BaseCertConfig(const TlsInlineCertKey& inline_) {
  NEROVA_CHECK(platform::tls::X509KeyPair(inline_.cert, inline_.key.Reveal()));
  return platform::etcd::TlsOptions{.certPem = inline_.cert, .keyPem = inline_.key};
}

// Parses the first block and encodes that certificate afresh, so the result holds one certificate
// whatever else the text contains. With two certificates the second is dropped; with a key first
// and a certificate after it, the call fails.
Result<std::optional<std::string>> NewCertPool(std::string_view caPem) {
  if (caPem.empty()) {
    return std::optional<std::string>();
  }
  // Only the first block counts, whatever its type; the blocks after it are ignored.
  Result<std::vector<platform::tls::PemBlock>> blocks =
      platform::tls::DecodePem(caPem, {.damaged = platform::tls::DamagedPem::kFail, .maxBlocks = 1});
  // A damaged first block and a text without a block give the same error.
  if (!blocks || blocks->empty()) {
    return Error::New("Cannot decode PEM block containing certificate");
  }
  Result<std::shared_ptr<X509>> cert = platform::tls::ParseCertificate(blocks->front().Der());
  if (!cert) {
    return Error::New("x509: the first PEM block of the CA certificate text is not an X.509 certificate");
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr || PEM_write_bio_X509(out.get(), cert->get()) != 1) {
    // OpenSSL keeps its errors in a queue per thread; entries left there could be mistaken for the
    // failure of a later call.
    ERR_clear_error();
    return Error::New("x509: cannot encode the CA certificate");
  }
  char* bytes = nullptr;
  // The bytes still belong to the BIO and have no terminating zero, so they are copied by length
  // before out is freed on return.
  const long size = BIO_get_mem_data(out.get(), &bytes);
  return std::optional<std::string>(std::string(bytes, static_cast<size_t>(size)));
}

Result<platform::etcd::TlsOptions> ClientConfigFiles(std::string_view certFile, std::string_view keyFile,
                                                     std::string_view caFile) {
  platform::etcd::TlsOptions tls;
  // True when exactly one name is given; two empty names pass and mean no client certificate. Past
  // this point, testing certFile alone is enough.
  if (certFile.empty() != keyFile.empty()) {
    return Error::New(fmt::format("the client certificate file and key file must both be given (certificate: {:?}, key: {:?})",
                                  certFile, keyFile));
  }
  if (!certFile.empty()) {
    NEROVA_TRY(tls.certPem, platform::os::ReadFile(certFile));
    NEROVA_TRY(std::string key, platform::os::ReadFile(keyFile));
    tls.keyPem = SecretString(std::move(key));
    if (auto pair = platform::tls::X509KeyPair(tls.certPem, tls.keyPem.Reveal()); !pair) {
      return Error::Wrap(std::move(pair).error(), fmt::format("client certificate {} and key {}", certFile, keyFile));
    }
  }
  if (!caFile.empty()) {
    NEROVA_TRY(tls.caPem, platform::os::ReadFile(caFile));
    // The pool serves as a check and is then dropped. What is handed on is the whole file text, so
    // its later certificates count too, unlike in NewCertPool.
    platform::tls::CertPool pool;
    if (!pool.AppendCertsFromPEM(tls.caPem)) {
      return Error::New(fmt::format("no certificate found in CA file {}", caFile));
    }
  }
  return tls;
}

}  // namespace internal

Result<platform::etcd::TlsOptions> ClientConfigInlineCertKey(const TlsInlineCertKey& inline_) {
  if (inline_.cert.empty() || inline_.key.Empty()) {
    return Error::New("Certificate and Key must both be present inline.");
  }
  NEROVA_TRY(platform::etcd::TlsOptions tls, internal::BaseCertConfig(inline_));
  NEROVA_TRY(std::optional<std::string> roots, internal::NewCertPool(inline_.caCert));
  // Without a CA text, caPem keeps its default.
  if (roots) {
    tls.caPem = std::move(*roots);
  }
  return tls;
}

}  // namespace nerova::backend::etcdv3

// platform/tls/config.cc: PEM key pairs and certificate pools.

#include "platform/tls/config.h"

#include "platform/os/file.h"
#include "platform/tls/pem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace nerova::platform::tls {
Result<std::vector<std::shared_ptr<X509>>> CertificateChainFromPem(std::string_view certPem) {
  std::vector<std::shared_ptr<X509>> chain;
  bool sawKeyInCertInput = false;
  NEROVA_TRY(const std::vector<PemBlock> certBlocks, DecodePem(certPem));
  for (const PemBlock& block : certBlocks) {
    if (block.Type() == "CERTIFICATE") {
      Result<std::shared_ptr<X509>> cert = ParseCertificate(block.Der());
      if (!cert) {
        return Error::New("failed to parse certificate " + std::to_string(chain.size() + 1) +
                          " of the certificate input");
      }
      chain.push_back(std::move(*cert));
    } else if (block.Type().ends_with("PRIVATE KEY")) {
      sawKeyInCertInput = true;
    }
  }
  if (chain.empty()) {
    if (sawKeyInCertInput) {
      return Error::New(
          "found no certificate PEM block in the certificate input, but a private key: the inputs may be switched");
    }
    return Error::New("found no certificate PEM block in the certificate input");
  }
  return chain;
}

Result<std::shared_ptr<EVP_PKEY>> PrivateKeyFromPem(std::string_view keyPem) {
  const PemBlock* keyBlock = nullptr;
  NEROVA_TRY(const std::vector<PemBlock> keyBlocks, DecodePem(keyPem));
  for (const PemBlock& block : keyBlocks) {
    if (block.Type().ends_with("PRIVATE KEY")) {
      keyBlock = &block;
      break;
    }
  }
  if (keyBlock == nullptr) {
    return Error::New("found no private key PEM block in the key input");
  }
  if (keyBlock->Encrypted() || keyBlock->Type() == "ENCRYPTED PRIVATE KEY") {
    return Error::New("the private key is encrypted, which is not supported");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->Der().data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->Der().size()));
  ERR_clear_error();
  if (key == nullptr) {
    return Error::New("failed to parse the private key");
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key) {
  const int matches = X509_check_private_key(cert, key);
  ERR_clear_error();
  return matches == 1;
}

Result<Certificate> X509KeyPair(std::string_view certPem, std::string_view keyPem) {
  NEROVA_TRY(std::vector<std::shared_ptr<X509>> chain, CertificateChainFromPem(certPem));
  NEROVA_TRY(std::shared_ptr<EVP_PKEY> key, PrivateKeyFromPem(keyPem));
  if (!KeyMatchesCertificate(chain.front().get(), key.get())) {
    return Error::New("the private key does not match the certificate's public key");
  }
  return Certificate(std::move(chain), std::move(key));
}

Result<Certificate> LoadX509KeyPair(std::string_view certFile, std::string_view keyFile) {
  NEROVA_TRY(const std::string certPem, os::ReadFile(certFile));
  NEROVA_TRY(std::string keyPem, os::ReadFile(keyFile));
  Result<Certificate> pair = X509KeyPair(certPem, keyPem);
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  return pair;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool added = false;
  Result<std::vector<PemBlock>> blocks = DecodePem(pem);  // damaged blocks are skipped
  if (!blocks) {
    return false;
  }
  for (const PemBlock& block : *blocks) {
    if (block.Type() != "CERTIFICATE" || block.Encrypted()) {
      continue;
    }
    if (Result<std::shared_ptr<X509>> cert = ParseCertificate(block.Der())) {
      certs_.push_back(std::move(*cert));
      added = true;
    }
  }
  return added;
}

}  // namespace nerova::platform::tls

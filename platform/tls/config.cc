// platform/tls/config.cc: PEM key pairs and certificate pools.

#include "platform/tls/config.h"

#include "platform/os/file.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

namespace nerova::platform::tls {
namespace {

// One PEM block: its type ("CERTIFICATE"), whether its headers mark it encrypted, and its
// DER bytes (wiped when freed, since they may be a private key).
struct PemBlock {
  std::string type;
  bool encrypted = false;
  std::string der;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  PemBlock(PemBlock&&) = default;
  PemBlock& operator=(PemBlock&&) = default;
  ~PemBlock() { OPENSSL_cleanse(der.data(), der.size()); }
};

// Every well-formed PEM block of text, in order. A malformed block (bad base64, no end line
// of its own) is skipped and the scan goes on, so one damaged entry of a bundle does not hide
// the blocks that follow it. Each block is read from its begin line to the first end line
// after it, and those spans never overlap, so the scan stays linear in the text.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  std::vector<PemBlock> blocks;
  if (text.size() > INT_MAX) {
    return blocks;
  }
  size_t end = 0;
  for (size_t at = text.find(kBegin); at != std::string_view::npos;) {
    if (end <= at) {
      end = text.find(kEnd, at + kBegin.size());
      if (end == std::string_view::npos) {
        break;
      }
    }
    // Another begin line before the end line: this block has no end of its own.
    if (const size_t next = text.find(kBegin, at + kBegin.size()); next < end) {
      at = next;
      continue;
    }
    const size_t lineEnd = text.find('\n', end);
    const size_t stop = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    const std::string_view span = text.substr(at, stop - at);
    at = text.find(kBegin, stop);

    BIO* bio = BIO_new_mem_buf(span.data(), static_cast<int>(span.size()));
    if (bio == nullptr) {
      break;
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const bool read = PEM_read_bio(bio, &name, &header, &data, &length) == 1;
    BIO_free(bio);
    if (!read) {
      continue;
    }
    PemBlock block;
    block.type = name;
    block.encrypted = std::string_view(header).find("ENCRYPTED") != std::string_view::npos;
    block.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(length));
    blocks.push_back(std::move(block));
  }
  // Malformed blocks leave their reasons in the thread's error queue.
  ERR_clear_error();
  return blocks;
}

std::shared_ptr<X509> ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (cert == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return std::shared_ptr<X509>(cert, X509_free);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Result<Certificate> X509KeyPair(std::string_view certPem, std::string_view keyPem) {
  std::vector<std::shared_ptr<X509>> chain;
  bool sawKeyInCertInput = false;
  for (const PemBlock& block : PemBlocks(certPem)) {
    if (block.type == "CERTIFICATE") {
      std::shared_ptr<X509> cert = ParseCertificate(block.der);
      if (cert == nullptr) {
        return Error::New("failed to parse certificate " + std::to_string(chain.size() + 1) +
                          " of the certificate input");
      }
      chain.push_back(std::move(cert));
    } else if (EndsWith(block.type, "PRIVATE KEY")) {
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

  const PemBlock* keyBlock = nullptr;
  std::vector<PemBlock> keyBlocks = PemBlocks(keyPem);
  for (const PemBlock& block : keyBlocks) {
    if (EndsWith(block.type, "PRIVATE KEY")) {
      keyBlock = &block;
      break;
    }
  }
  if (keyBlock == nullptr) {
    return Error::New("found no private key PEM block in the key input");
  }
  if (keyBlock->encrypted || keyBlock->type == "ENCRYPTED PRIVATE KEY") {
    return Error::New("the private key is encrypted, which is not supported");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size()));
  ERR_clear_error();
  if (key == nullptr) {
    return Error::New("failed to parse the private key");
  }
  std::shared_ptr<EVP_PKEY> keyPtr(key, EVP_PKEY_free);
  const int matches = X509_check_private_key(chain.front().get(), key);
  ERR_clear_error();
  if (matches != 1) {
    return Error::New("the private key does not match the certificate's public key");
  }
  return Certificate(std::move(chain), std::move(keyPtr));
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
  for (const PemBlock& block : PemBlocks(pem)) {
    if (block.type != "CERTIFICATE" || block.encrypted) {
      continue;
    }
    if (std::shared_ptr<X509> cert = ParseCertificate(block.der)) {
      certs_.push_back(std::move(cert));
      added = true;
    }
  }
  return added;
}

}  // namespace nerova::platform::tls

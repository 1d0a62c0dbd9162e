#include "platform/k8s/rest/cert_pool.h"

#include "lib/std/gofmt/format.h"
#include "platform/os/file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>

namespace nerova::platform::k8s::rest {

struct CertPool::Certificates {
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> items;
};

namespace {

using stdx::gofmt::Sprintf;

// The reason of the most recent OpenSSL error, and the queue emptied.
std::string TakeOpenSslError() {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

size_t CertPool::Size() const { return certs_ ? certs_->items.size() : 0; }

std::vector<std::string> CertPool::Subjects() const {
  std::vector<std::string> out;
  if (!certs_) {
    return out;
  }
  for (const auto& cert : certs_->items) {
    char buffer[512];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), buffer, sizeof buffer);
    out.emplace_back(buffer);
  }
  return out;
}

Result<CertPool> CertPoolFromPem(std::string_view pem, std::string_view source) {
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Error::New(Sprintf("%s: too large for a certificate file", source));
  }
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) {
    return Error::New(Sprintf("%s: %s", source, TakeOpenSslError()));
  }
  auto certs = std::make_shared<CertPool::Certificates>();
  for (int block = 1;; ++block) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further block
        break;
      }
      return Error::New(Sprintf("%s: damaged PEM data in block %d: %s", source, block, TakeOpenSslError()));
    }
    const std::string type = name;
    const unsigned char* cursor = data;
    X509* cert = type == "CERTIFICATE" ? d2i_X509(nullptr, &cursor, length) : nullptr;
    const bool whole = cert != nullptr && cursor == data + length;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (type != "CERTIFICATE") {
      continue;
    }
    if (!whole) {
      X509_free(cert);
      return Error::New(Sprintf("%s: block %d is not a valid certificate: %s", source, block, TakeOpenSslError()));
    }
    certs->items.emplace_back(cert, &X509_free);
  }
  if (certs->items.empty()) {
    return Error::New(Sprintf("%s: no certificates found", source));
  }
  CertPool pool;
  pool.certs_ = std::move(certs);
  return pool;
}

Result<CertPool> NewCertPool(std::string_view path) {
  NEROVA_TRY(const std::string pem, os::ReadFile(path));
  return CertPoolFromPem(pem, path);
}

}  // namespace nerova::platform::k8s::rest

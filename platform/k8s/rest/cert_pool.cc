#include "platform/k8s/rest/cert_pool.h"

#include "lib/std/gofmt/format.h"
#include "platform/os/file.h"
#include "platform/tls/pem.h"

#include <openssl/x509.h>

#include <limits>

namespace nerova::platform::k8s::rest {

struct CertPool::Certificates {
  std::vector<std::shared_ptr<X509>> items;
};

using stdx::gofmt::Sprintf;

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
  Result<std::vector<tls::PemBlock>> blocks = tls::DecodePem(pem, {.damaged = tls::DamagedPem::kFail});
  if (!blocks) {
    return Error::Wrap(std::move(blocks).error(), source);
  }
  auto certs = std::make_shared<CertPool::Certificates>();
  for (const tls::PemBlock& block : *blocks) {
    if (block.Type() != "CERTIFICATE") {
      continue;
    }
    auto cert = tls::ParseCertificate(block.Der());
    if (!cert) {
      return Error::New(
          Sprintf("%s: block %d is not a valid certificate: %s", source, block.Index(), cert.error().Message()));
    }
    certs->items.push_back(std::move(*cert));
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

#pragma once
// platform/k8s/rest/cert_pool.h: sets of trusted root certificates read from PEM.
//
//   auto pool = NewCertPool(caFile);   // at least one certificate, or an error
//   if (!pool) return pool.error();

#include "lib/std/errors/errors.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::rest {

/// Parsed certificates; cheap to copy (the certificates are shared).
class CertPool {
 public:
  /// How many certificates the pool holds (never 0 for a pool returned by the loaders).
  size_t Size() const;
  /// Each certificate's subject in OpenSSL's one-line form, in file order.
  std::vector<std::string> Subjects() const;

  struct Certificates;  // defined where OpenSSL is included

 private:
  friend Result<CertPool> CertPoolFromPem(std::string_view pem, std::string_view source);
  std::shared_ptr<const Certificates> certs_;
};

/// The certificates of the PEM text pem; source names it in errors. Blocks of other types
/// are skipped; a CERTIFICATE block that does not parse, damaged PEM and text without any
/// certificate are errors.
Result<CertPool> CertPoolFromPem(std::string_view pem, std::string_view source);

/// CertPoolFromPem of the file at path; a file that cannot be read is an error too.
Result<CertPool> NewCertPool(std::string_view path);

}  // namespace nerova::platform::k8s::rest

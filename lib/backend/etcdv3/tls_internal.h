#pragma once
// lib/backend/etcdv3/tls_internal.h: the steps of the connection's TLS material.
//
// Included only by lib/backend/etcdv3/*.cc and the folder's tests.
//
//   BaseCertConfig     an inline certificate and key, checked as a key pair
//   NewCertPool        the one trusted certificate of an inline CA text
//   ClientConfigFiles  the material of certificate, key and CA files

#include "lib/backend/etcdv3/client.h"
#include "lib/std/errors/errors.h"
#include "platform/etcd/grpc_client.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::etcdv3::internal {

/// The client certificate and key of inline, once they parse as a key pair (the parser's
/// error otherwise, which never quotes them).
Result<platform::etcd::TlsOptions> BaseCertConfig(const TlsInlineCertKey& inline_);

/// The PEM text of the certificate in the first PEM block of caPem (later blocks are
/// ignored); nothing for an empty caPem. "Cannot decode PEM block containing certificate"
/// when there is no block; an error when the block is not an X.509 certificate.
Result<std::optional<std::string>> NewCertPool(std::string_view caPem);

/// The material of the three files, each possibly empty: certificate and key (both or
/// neither) must form a key pair, and every certificate of the CA file is trusted (a CA file
/// with none is an error). Errors name the file, never its content.
Result<platform::etcd::TlsOptions> ClientConfigFiles(std::string_view certFile, std::string_view keyFile,
                                                     std::string_view caFile);

}  // namespace nerova::backend::etcdv3::internal

#pragma once
// vunda/pkg/tlsutils/verifier.h: the fan-out cache client's check of the server's certificate.
//
//   config.insecureSkipVerify = true;   // the check below replaces the TLS layer's own
//   config.verifyPeerCertificate = CertificateVerifier(logCxt, pool, "vunda", "");
//
// The check verifies the presented chain against roots (for server authentication, at the
// current time, without a host name), then requires the leaf's subject common name to equal
// requiredCN or one of its URI subject alternative names to equal requiredURISAN; with both
// set either suffices, with neither any certificate that verifies passes.

#include "platform/log/log.h"
#include "platform/tls/config.h"

#include <string>

namespace nerova::vunda::tlsutils {

platform::tls::VerifyPeerCertificateCallback CertificateVerifier(platform::log::Entry logCxt,
                                                                 platform::tls::CertPool roots,
                                                                 std::string requiredCN, std::string requiredURISAN);

}  // namespace nerova::vunda::tlsutils

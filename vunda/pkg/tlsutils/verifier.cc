// vunda/pkg/tlsutils/verifier.cc: chain verification and the name checks on OpenSSL.

#include "vunda/pkg/tlsutils/verifier.h"

#include "platform/tls/openssl_context.h"

#include <fmt/format.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <vector>

namespace nerova::vunda::tlsutils {
namespace {

namespace tls = platform::tls;
using X509Ptr = std::shared_ptr<X509>;

// d2i_X509 moves the pointer it is given past the bytes it reads, so it works on the local p and
// der stays untouched. The result owns the certificate, with X509_free as its deleter.
Result<X509Ptr> ParseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    // The reason comes from OpenSSL's own error text, with a fixed phrase for the case where there
    // is none, so the message does not end at the colon.
    std::string detail = tls::TakeOpenSSLErrors();
    return Error::New("Failed to parse certificate: " + (detail.empty() ? std::string("malformed certificate") : detail));
  }
  return X509Ptr(cert, X509_free);
}

// The chain's verification error in the words Go's crypto/x509 uses for the common cases.
Error VerifyError(int code, X509* leaf) {
  switch (code) {
    // These five codes share one meaning: no path to a root in the store was found. The issuer is
    // absent, the chain ends in a self-signed certificate outside the store, or the leaf itself is
    // self-signed.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Error::New("x509: certificate signed by unknown authority");
    // Both date errors share Go's wording. The OpenSSL text after the colon tells them apart, for
    // example "certificate has expired".
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Error::New(fmt::format("x509: certificate has expired or is not yet valid: {}",
                                    X509_verify_cert_error_string(code)));
    case X509_V_ERR_INVALID_PURPOSE:
      return Error::New("x509: certificate specifies an incompatible key usage");
    default:
      (void)leaf;
      return Error::New(fmt::format("x509: {}", X509_verify_cert_error_string(code)));
  }
}

// Verifies the presented chain (leaf first) against roots; the leaf of the verified chain.
Result<X509Ptr> VerifyChain(const std::vector<std::string>& rawCerts, const tls::CertPool& roots) {
  // Holds the references to the parsed certificates for the whole function. One malformed
  // certificate anywhere in the list fails the check, even if no path would have needed it.
  std::vector<X509Ptr> certs;
  for (const std::string& der : rawCerts) {
    NEROVA_TRY(X509Ptr cert, ParseDer(der));
    certs.push_back(std::move(cert));
  }
  // Without this test, certs[0] below would read past the end of an empty vector.
  if (certs.empty()) {
    return Error::New("tls: the server presented no certificate");
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The deleter frees just the stack, because certs owns the certificates in it; freeing them here
  // too would release them twice. ctx is declared after store and intermediates, so it is
  // destroyed before the objects it points to.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !intermediates || !ctx) {
    return Error::New("x509: out of memory");
  }
  // The store takes its own reference to each root. These are its sole trust anchors, so with an
  // empty pool no chain verifies.
  for (const X509Ptr& root : roots.Certs()) {
    X509_STORE_add_cert(store.get(), root.get());
  }
  // Starts at 1 because certs[0] is the certificate under test. The others are untrusted
  // candidates for building a path, so a root sent by the server gains no trust by being sent.
  for (size_t i = 1; i < certs.size(); ++i) {
    sk_X509_push(intermediates.get(), certs[i].get());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), intermediates.get()) != 1) {
    return Error::New("x509: " + tls::TakeOpenSSLErrors());
  }
  // Must come after the init and before the verification. It makes a leaf limited to client
  // authentication fail with X509_V_ERR_INVALID_PURPOSE, even when its signatures and dates are
  // good.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    // The text is dropped, since the returned error is built from the context's code.
    tls::TakeOpenSSLErrors();
    return VerifyError(code, certs[0].get());
  }
  return certs[0];
}

// The subject's common name; with several, the last one, as Go's crypto/x509 reads it.
std::optional<std::string> CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  std::optional<std::string> cn;
  // Each search resumes after the index it is given, -1 meaning from the start, and a negative
  // result ends the loop. For CN=first, CN=vunda-server, cn is set to "first" and then
  // overwritten.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    // A name that cannot be converted to UTF-8 gives a negative length and leaves the value found
    // before it. utf8 is then still null, which OPENSSL_free accepts.
    if (len >= 0) {
      cn = std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    }
    OPENSSL_free(utf8);
  }
  return cn;
}

// Copies the URI entries of the subject alternative names and passes over other kinds, such as DNS
// names. No entries, or no such extension, gives an empty vector.
std::vector<std::string> URISANs(X509* cert) {
  std::vector<std::string> uris;
  // Null when the extension is absent or cannot be decoded, hence the test in the loop condition.
  // Otherwise it is a new object that must be freed below, after the strings are copied.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_URI) {
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  GENERAL_NAMES_free(names);
  return uris;
}

}  // namespace

// The returned callback owns its copies of the roots and the required names, so it can outlive
// this call. The log line must come first, as the captures then move from the parameters.
tls::VerifyPeerCertificateCallback CertificateVerifier(platform::log::Entry logCxt, tls::CertPool roots,
                                                       std::string requiredCN, std::string requiredURISAN) {
  logCxt.WithFields({{"roots", fmt::format("{} certificates", roots.Size())},
                     {"requiredCN", requiredCN},
                     {"requiredURISAN", requiredURISAN}})
      .Info("Make certificate verifier");
  return [logCxt, roots = std::move(roots), requiredCN = std::move(requiredCN),
          requiredURISAN = std::move(requiredURISAN)](
             const std::vector<std::string>& rawCerts,
             const std::vector<std::vector<std::shared_ptr<X509>>>& verifiedChains) -> Result<void> {
    X509Ptr leaf;
    // A chain the TLS layer has already verified supplies the leaf directly: rawCerts and roots
    // are not consulted, and just the names are checked.
    if (!verifiedChains.empty() && !verifiedChains[0].empty()) {
      leaf = verifiedChains[0][0];
    } else {
      logCxt.Debug("Verify certificate chain signing");
      NEROVA_TRY(leaf, VerifyChain(rawCerts, roots));
    }
    bool cnMatches = false;
    if (!requiredCN.empty()) {
      const std::optional<std::string> cn = CommonName(leaf.get());
      // A certificate without a common name gives an empty optional, which counts as no match.
      cnMatches = cn && *cn == requiredCN;
    }
    bool uriMatches = false;
    if (!requiredURISAN.empty()) {
      // Goes on after a match, so the debug log shows all the URIs of the certificate.
      for (const std::string& uri : URISANs(leaf.get())) {
        logCxt.WithField("uri", uri).Debug("Checking URI");
        if (uri == requiredURISAN) {
          uriMatches = true;
        }
      }
    }
    // Must precede the single-name tests: a leaf that matches by URI alone would otherwise be
    // refused for its CN.
    if (!requiredCN.empty() && !requiredURISAN.empty()) {
      if (cnMatches || uriMatches) {
        return Ok();
      }
      return Error::New("peer certificate does not have required CN or URI SAN");
    }
    if (!requiredCN.empty() && !cnMatches) {
      return Error::New("peer certificate does not have required CN");
    }
    if (!requiredURISAN.empty() && !uriMatches) {
      return Error::New("peer certificate does not have required URI SAN");
    }
    return Ok();
  };
}

}  // namespace nerova::vunda::tlsutils

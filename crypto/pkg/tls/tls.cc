// crypto/pkg/tls/tls.cc: TLS settings from TLS_CIPHER_SUITES and TLS_MIN_VERSION.

#include "crypto/pkg/tls/tls.h"

#include "lib/std/ascii/ascii.h"
#include "platform/log/log.h"
#include "platform/os/file.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nerova::crypto::pkg::tls {
namespace {

namespace log = platform::log;
namespace ptls = platform::tls;

// The name views point at string literals, which live as long as the program, so a Suite can be
// copied freely.
struct Suite {
  std::string_view name;
  uint16_t id;
};

// The default list, in order of preference.
constexpr Suite kDefaultSuites[] = {
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
};

// Accepted when asked for by name, never used by default.
constexpr Suite kExtraSuites[] = {
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
};

// TLS 1.3 suites have 0x13 as their high byte: 0x1302 shifted by 8 gives 0x13, while 0xC02C gives
// 0xC0.
bool IsTLS13Suite(uint16_t id) { return (id >> 8) == 0x13; }

}  // namespace

// Joins both tables, 12 default suites and 2 extra ones, in a map built anew for each call. The
// map is sorted by name, so the order of preference is lost; code that needs it has to read
// kDefaultSuites.
std::map<std::string, uint16_t> SupportedCipherMap() {
  std::map<std::string, uint16_t> table;
  for (const Suite& suite : kDefaultSuites) {
    table.emplace(suite.name, suite.id);
  }
  for (const Suite& suite : kExtraSuites) {
    table.emplace(suite.name, suite.id);
  }
  return table;
}

// Looks up each comma-separated name and returns the ids in the order given, duplicates included.
// Names must match in case, and one unknown name fails the whole list.
Result<std::vector<uint16_t>> ParseTLSCiphers(std::string_view text) {
  std::vector<uint16_t> ids;
  // Just a truly empty text selects the defaults, taken from the array to keep their order. A text
  // of blanks goes on to the loop, is stripped to an empty name and fails.
  if (text.empty()) {
    for (const Suite& suite : kDefaultSuites) {
      ids.push_back(suite.id);
    }
    return ids;
  }
  const std::map<std::string, uint16_t> supported = SupportedCipherMap();
  // Each pass cuts one name off the front. "TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384" gives
  // 0x1301, then, with the blank stripped, 0x1302; no comma is left after that, so the list is
  // returned.
  for (;;) {
    const size_t comma = text.find(',');
    // Without a comma the length is npos, and substr then takes all the remaining text.
    const std::string_view piece = stdx::ascii::StripWhitespace(text.substr(0, comma));
    auto found = supported.find(std::string(piece));
    if (found == supported.end()) {
      return Error::New(fmt::format("unsupported cipher: {}", piece));
    }
    ids.push_back(found->second);
    if (comma == std::string_view::npos) {
      return ids;
    }
    // After a trailing comma the text is empty, and the next pass looks up an empty name and
    // fails. A list such as "A," is therefore an error even when A is supported.
    text.remove_prefix(comma + 1);
  }
}

// The comparison is exact and nothing is trimmed, so "1.2 " and "TLS1.2" are errors. Empty text
// means 1.2.
Result<ptls::Version> ParseTLSVersion(std::string_view text) {
  if (text.empty() || text == "1.2") {
    return ptls::kVersionTLS12;
  }
  if (text == "1.3") {
    return ptls::kVersionTLS13;
  }
  return Error::New(fmt::format("unsupported TLS version: {} (supported versions: 1.2, 1.3)", text));
}

// The two settings fail differently: a bad cipher list stops the caller with an error, while a bad
// version is logged and replaced by TLS 1.2.
Result<ptls::Config> NewTLSConfig(const platform::os::Env& env) {
  auto suites = ParseTLSCiphers(env.Get("TLS_CIPHER_SUITES"));
  if (!suites) {
    return Error::Wrap(std::move(suites).error(), "failed to create TLS Config");
  }
  // Set before parsing, so a version that fails to parse leaves this value in place.
  ptls::Version minVersion = ptls::kVersionTLS12;
  if (auto parsed = ParseTLSVersion(env.Get("TLS_MIN_VERSION")); parsed) {
    minVersion = *parsed;
  } else {
    log::WithField("error", parsed.error()).Warn("Invalid TLS_MIN_VERSION, defaulting to TLS 1.2");
  }
  // This warns but still returns the configuration. A list with just
  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 (0xC02F) and version 1.3 triggers it; an empty list
  // can't, as the defaults include three TLS 1.3 suites.
  if (minVersion == ptls::kVersionTLS13 && std::none_of(suites->begin(), suites->end(), IsTLS13Suite)) {
    // TLS 1.3 suites are governed by the same list, so such a configuration cannot handshake.
    log::Warn("TLS_MIN_VERSION is 1.3 but TLS_CIPHER_SUITES names no TLS 1.3 suite: no handshake can succeed");
  }
  ptls::Config config;
  config.minVersion = minVersion;
  // The upper bound is fixed, so a minimum of 1.3 leaves exactly one version.
  config.maxVersion = ptls::kVersionTLS13;
  config.cipherSuites = std::move(*suites);
  return config;
}

// Starts from the environment's settings and adds what a server needs to check its clients. The
// steps run in order, settings, key pair, CA file, and the first failure returns its error, so a
// caller never receives a partly filled configuration.
Result<ptls::Config> NewMutualTLSConfig(std::string_view certFile, std::string_view keyFile, std::string_view caFile,
                                        const platform::os::Env& env) {
  auto base = NewTLSConfig(env);
  if (!base) {
    return Error::Wrap(std::move(base).error(), "failed to create TLS Config");
  }
  ptls::Config config = std::move(*base);
  // Fixed here and not read from the environment; the certificates to check clients against come
  // from caFile below.
  config.clientAuth = ptls::ClientAuthType::kRequireAndVerifyClientCert;
  auto pair = ptls::LoadX509KeyPair(certFile, keyFile);
  if (!pair) {
    // The cause is carried as message text in a new error, unlike the wrapped one above.
    return Error::New(fmt::format("failed to load x509 key pair: {}", pair.error().Message()));
  }
  config.certificates = {std::move(*pair)};
  auto caText = platform::os::ReadFile(caFile);
  if (!caText) {
    return Error::New(fmt::format("failed to open CA file {}: {}", caFile, caText.error().Message()));
  }
  ptls::CertPool pool;
  pool.AppendCertsFromPEM(*caText);  // a file without certificates leaves the pool empty
  config.clientCAs = std::move(pool);
  return config;
}

// Names are matched exactly, including case. Empty text means that no client certificate is asked
// for, but an unknown name is an error, so a misspelt setting can't silently turn client checks
// off.
Result<ptls::ClientAuthType> StringToTLSClientAuthType(std::string_view text) {
  if (text.empty() || text == "NoClientCert") {
    return ptls::ClientAuthType::kNoClientCert;
  }
  if (text == "RequireAnyClientCert") {
    log::Warn("Client authentication type RequireAnyClientCert accepts client certificates without verifying them");
    return ptls::ClientAuthType::kRequireAnyClientCert;
  }
  if (text == "VerifyClientCertIfGiven") {
    return ptls::ClientAuthType::kVerifyClientCertIfGiven;
  }
  if (text == "RequireAndVerifyClientCert") {
    return ptls::ClientAuthType::kRequireAndVerifyClientCert;
  }
  return Error::New(fmt::format("invalid client authentication type: {}", text));
}

}  // namespace nerova::crypto::pkg::tls

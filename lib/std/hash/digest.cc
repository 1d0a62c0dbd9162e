#include "lib/std/hash/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace nerova::stdx::hash {
namespace {

enum Algorithm : int { kSha1, kSha224, kSha256, kSha3_256, kMd5 };
constexpr const char* kNames[] = {"SHA1", "SHA224", "SHA256", "SHA3-256", "MD5"};

// OpenSSL failing on an in-memory digest means the library itself is unusable (no default
// provider, no memory): nothing a caller could handle, so the process ends.
[[noreturn]] void OpenSslFailed(const char* algorithm) {
  char reason[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  std::fprintf(stderr, "fatal: OpenSSL cannot compute %s: %s\n", algorithm, reason);
  std::fflush(stderr);
  std::abort();
}

// The algorithm's implementation, looked up once and kept for the life of the process (an
// implicit look-up on every call is much slower).
template <Algorithm kAlgorithm>
const EVP_MD* Method() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, kNames[kAlgorithm], nullptr);
    if (fetched == nullptr) {
      OpenSslFailed(kNames[kAlgorithm]);
    }
    return fetched;
  }();
  return md;
}

template <Algorithm kAlgorithm, class Digest>
Digest Compute(const void* data, size_t size) {
  static const uint8_t kNothing = 0;
  Digest out{};
  unsigned int written = 0;
  if (EVP_Digest(size == 0 ? &kNothing : data, size, out.data(), &written, Method<kAlgorithm>(), nullptr) != 1 ||
      written != out.size()) {
    OpenSslFailed(kNames[kAlgorithm]);
  }
  return out;
}

}  // namespace

Sha1Digest Sha1(std::string_view data) { return Compute<kSha1, Sha1Digest>(data.data(), data.size()); }
Sha1Digest Sha1(std::span<const uint8_t> data) { return Compute<kSha1, Sha1Digest>(data.data(), data.size()); }

Sha224Digest Sha224(std::string_view data) { return Compute<kSha224, Sha224Digest>(data.data(), data.size()); }
Sha224Digest Sha224(std::span<const uint8_t> data) { return Compute<kSha224, Sha224Digest>(data.data(), data.size()); }

Sha256Digest Sha256(std::string_view data) { return Compute<kSha256, Sha256Digest>(data.data(), data.size()); }
Sha256Digest Sha256(std::span<const uint8_t> data) { return Compute<kSha256, Sha256Digest>(data.data(), data.size()); }

Sha3_256Digest Sha3_256(std::string_view data) { return Compute<kSha3_256, Sha3_256Digest>(data.data(), data.size()); }
Sha3_256Digest Sha3_256(std::span<const uint8_t> data) {
  return Compute<kSha3_256, Sha3_256Digest>(data.data(), data.size());
}

Md5Digest Md5(std::string_view data) { return Compute<kMd5, Md5Digest>(data.data(), data.size()); }
Md5Digest Md5(std::span<const uint8_t> data) { return Compute<kMd5, Md5Digest>(data.data(), data.size()); }

}  // namespace nerova::stdx::hash

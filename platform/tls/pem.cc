// platform/tls/pem.cc: PEM blocks read with OpenSSL, one span at a time.

#include "platform/tls/pem.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

namespace nerova::platform::tls {
namespace {

// The reason of the most recent OpenSSL error, and the queue emptied.
std::string TakeOpenSslError(std::string_view fallback) {
  // The reason is looked up before the queue is cleared. It is null when the queue is empty or the
  // code has no known text, and then the fallback is used.
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// The block of span, which runs from a begin line to the end of its end line.
Result<PemBlock> ReadSpan(std::string_view span, size_t index) {
  // The BIO reads span in place without copying it. The cast to int cannot overflow because
  // DecodePem turns away text longer than INT_MAX.
  BIO* bio = BIO_new_mem_buf(span.data(), static_cast<int>(span.size()));
  if (bio == nullptr) {
    return Error::New(TakeOpenSslError("out of memory"));
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool read = PEM_read_bio(bio, &name, &header, &data, &length) == 1;
  BIO_free(bio);
  if (!read) {
    return Error::New(TakeOpenSslError("unreadable block"));
  }
  // A traditional encrypted key is marked by a "Proc-Type: 4,ENCRYPTED" header. PEM_read_bio does
  // not decrypt it, so the bytes of such a block are still ciphertext.
  PemBlock block(index, name, std::string_view(header).find("ENCRYPTED") != std::string_view::npos,
                 std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The buffer may hold a private key, so it is wiped as it is freed.
  OPENSSL_clear_free(data, static_cast<size_t>(length));
  return block;
}

}  // namespace

PemBlock::~PemBlock() { OPENSSL_cleanse(der_.data(), der_.size()); }

Result<std::vector<PemBlock>> DecodePem(std::string_view text, const PemOptions& options) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  std::vector<PemBlock> blocks;
  if (text.size() > INT_MAX) {
    return blocks;
  }
  const auto damaged = [&](size_t index, std::string_view reason) -> Result<void> {
    if (options.damaged == DamagedPem::kFail) {
      return Error::New(fmt::format("damaged PEM data in block {}: {}", index, reason));
    }
    return Ok();
  };
  size_t index = 0;
  size_t end = 0;
  for (size_t at = text.find(kBegin); at != std::string_view::npos;) {
    // index counts damaged blocks as well, so they use up the limit; zero means no limit.
    if (options.maxBlocks != 0 && index == options.maxBlocks) {
      break;
    }
    ++index;
    // The end line found earlier is kept while it still lies ahead, so a run of begin lines
    // without ends does not search the text again for each. With begin lines at 0 and 40 and an
    // end line at 90, block 1 is damaged and block 2 reuses 90.
    if (end <= at) {
      end = text.find(kEnd, at + kBegin.size());
      if (end == std::string_view::npos) {
        NEROVA_CHECK(damaged(index, "no end line"));
        // No end line follows this point, so later begin lines could not be completed either.
        break;
      }
    }
    // Another begin line before the end line: this block has no end of its own.
    if (const size_t next = text.find(kBegin, at + kBegin.size()); next < end) {
      NEROVA_CHECK(damaged(index, "no end line"));
      at = next;
      continue;
    }
    const size_t lineEnd = text.find('\n', end);
    const size_t stop = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    Result<PemBlock> block = ReadSpan(text.substr(at, stop - at), index);
    // Moving on before the error check lets a skipped block continue with the next one instead of
    // repeating itself.
    at = text.find(kBegin, stop);
    if (!block) {
      NEROVA_CHECK(damaged(index, block.error().Message()));
      continue;
    }
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

Result<std::shared_ptr<X509>> ParseCertificate(std::string_view der) {
  if (der.size() > LONG_MAX) {
    return Error::New("too large for a certificate");
  }
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    return Error::New(TakeOpenSslError("not an X.509 certificate"));
  }
  ERR_clear_error();
  // d2i_X509 moves p past what it parsed, so any other position than the end means trailing bytes.
  // No shared_ptr owns the certificate yet, hence the explicit free.
  if (p != start + der.size()) {
    X509_free(cert);
    return Error::New("data after the certificate");
  }
  return std::shared_ptr<X509>(cert, X509_free);
}

}  // namespace nerova::platform::tls

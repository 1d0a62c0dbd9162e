#pragma once
// platform/tls/pem.h: PEM blocks and the certificates they hold.
//
//   NEROVA_TRY(std::vector<PemBlock> blocks, DecodePem(text, {.damaged = DamagedPem::kFail}));
//   for (const PemBlock& block : blocks) {
//     if (block.Type() == "CERTIFICATE") { NEROVA_TRY(auto cert, ParseCertificate(block.Der())); ... }
//   }
//
// Readers differ on a damaged block (bad base64, a begin line without an end line of its
// own): a bundle of trusted roots skips it and keeps the certificates after it, while a
// configuration file that must be whole refuses it. DecodePem takes that rule as an option.

#include "lib/std/errors/errors.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::tls {

/// One PEM block: its type ("CERTIFICATE"), whether its headers mark it encrypted, and its
/// DER bytes, wiped when the block is freed since they may be a private key.
class PemBlock {
 public:
  PemBlock(size_t index, std::string type, bool encrypted, std::string der)
      : index_(index), type_(std::move(type)), encrypted_(encrypted), der_(std::move(der)) {}
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  PemBlock(PemBlock&&) = default;
  PemBlock& operator=(PemBlock&&) = default;
  ~PemBlock();

  /// Where the block stands in its text, from 1, counting every block begun there (damaged
  /// ones too), so that messages can point at it.
  size_t Index() const { return index_; }
  const std::string& Type() const { return type_; }
  /// True when a header line of the block marks it encrypted ("Proc-Type: 4,ENCRYPTED").
  bool Encrypted() const { return encrypted_; }
  std::string_view Der() const { return der_; }

 private:
  size_t index_;
  std::string type_;
  bool encrypted_;
  std::string der_;
};

/// What DecodePem does with a block it cannot read.
enum class DamagedPem : uint8_t {
  /// Leave it out and read on, so one damaged entry of a bundle does not hide the rest.
  kSkip,
  /// Stop with an error naming the block.
  kFail,
};

struct PemOptions {
  DamagedPem damaged = DamagedPem::kSkip;
  /// Read no further than this many blocks, damaged ones included; 0 reads them all.
  size_t maxBlocks = 0;
};

/// The PEM blocks of text in order; text between blocks is ignored. Under DamagedPem::kFail
/// a damaged block is the error "damaged PEM data in block N: <reason>". Each block is read
/// from its begin line to the first end line after it and those spans never overlap, so the
/// time stays linear in the text. A text over 2 GiB holds no blocks.
Result<std::vector<PemBlock>> DecodePem(std::string_view text, const PemOptions& options = {});

/// The certificate whose DER encoding is der: exactly one X.509 certificate, with nothing
/// after it; the error gives the parser's reason.
Result<std::shared_ptr<X509>> ParseCertificate(std::string_view der);

}  // namespace nerova::platform::tls

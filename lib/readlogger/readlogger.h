#pragma once
// lib/readlogger/readlogger.h: a reader that logs every read it passes on, for debugging a
// stream byte by byte.
//
//   ReadLogger logged(connectionReader);
//   gob::Decoder decoder(logged);
//
// Each Read logs "Reading..." (debug, field "len") before it and "...read completed." (info,
// fields "len", "n", "err", "time") after it, and returns what the wrapped reader returned.

#include "platform/gob/io.h"

namespace nerova::readlogger {

class ReadLogger final : public platform::gob::Reader {
 public:
  /// r must outlive the logger.
  explicit ReadLogger(platform::gob::Reader& r) : r_(r) {}

  // platform::gob::Reader
  Result<size_t> Read(std::span<char> out) override;

 private:
  platform::gob::Reader& r_;
};

}  // namespace nerova::readlogger

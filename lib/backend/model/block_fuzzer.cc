// Fuzz entry point of a stored block as a peer or the datastore hands it over: any bytes either
// fail to read or give a block whose operations stay inside it (no read past the attribute
// list, no crash) and that writes back to bytes reading as the same block.

#include "lib/backend/model/block.h"
#include "lib/net/ip.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace model = nerova::backend::model;
namespace json = nerova::stdx::json;

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    nerova::platform::log::StandardLogger().SetLevel(nerova::platform::log::Level::kPanic);
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  nerova::Result<model::AllocationBlock> block = json::Decode<model::AllocationBlock>(input);
  if (!block) {
    return 0;
  }
  (void)block->NonAffineAllocations();
  (void)block->NumAddresses();
  const nerova::net::IP first = block->OrdinalToIP(0);
  if (!first.IsEmpty()) {
    nerova::Result<int64_t> ordinal = block->IPToOrdinal(first);
    Check(!ordinal || *ordinal == 0);
  }
  block->SetSequenceNumberForOrdinal(1);
  Check(block->GetSequenceNumberForOrdinal(1) == block->sequenceNumber);
  block->ClearSequenceNumberForOrdinal(1);

  nerova::Result<std::string> text = json::Encode(*block);
  Check(static_cast<bool>(text));
  nerova::Result<model::AllocationBlock> again = json::Decode<model::AllocationBlock>(*text);
  Check(static_cast<bool>(again) && *again == *block);
  std::unique_ptr<model::AllocationBlock> clone = model::Clone(&*block);
  Check(clone != nullptr && *clone == *block);
  return 0;
}

// Fuzz entry point of a stored block as a peer or the datastore hands it over: any bytes either
// fail to read or give a block whose operations stay inside it (no read past the attribute
// list, no crash) and whose stored bytes read back into a block that writes the same bytes.

#include "lib/backend/model/block.h"
#include "lib/net/ip.h"
#include "lib/std/json/json.h"
#include "tests/support/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace model = nerova::backend::model;
namespace json = nerova::stdx::json;

using nerova::tests::FuzzCheck;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nerova::tests::QuietLogsForFuzzing();
  const std::string_view input = nerova::tests::FuzzText(data, size);
  nerova::Result<model::AllocationBlock> block = json::Decode<model::AllocationBlock>(input);
  if (!block) {
    return 0;
  }
  (void)block->NonAffineAllocations();
  (void)block->NumAddresses();
  const nerova::net::IP first = block->OrdinalToIP(0);
  if (!first.IsEmpty()) {
    nerova::Result<int64_t> ordinal = block->IPToOrdinal(first);
    FuzzCheck(!ordinal || *ordinal == 0);
  }
  block->SetSequenceNumberForOrdinal(1);
  FuzzCheck(block->GetSequenceNumberForOrdinal(1) == block->sequenceNumber);
  block->ClearSequenceNumberForOrdinal(1);

  nerova::Result<std::string> text = json::Encode(*block);
  FuzzCheck(static_cast<bool>(text));
  // The stored form leaves empty owner maps out, as an omitted map reads back absent, so the
  // block read back may differ from the one written in exactly that; what must hold is that it
  // writes the very same bytes again.
  nerova::Result<model::AllocationBlock> again = json::Decode<model::AllocationBlock>(*text);
  FuzzCheck(static_cast<bool>(again));
  nerova::Result<std::string> textAgain = json::Encode(*again);
  FuzzCheck(static_cast<bool>(textAgain) && *textAgain == *text);
  std::unique_ptr<model::AllocationBlock> clone = model::Clone(&*block);
  FuzzCheck(clone != nullptr && *clone == *block);
  return 0;
}

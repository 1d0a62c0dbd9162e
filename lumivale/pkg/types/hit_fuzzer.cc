// Fuzz entry point of the policy-hit parser: any text parses or fails cleanly, printing any
// parsed hit never crashes, and every valid hit (one that passes Validate and carries the
// tier its kind prints: empty for a profile, set for every other kind) reads back from its
// own text unchanged.

#include "lumivale/pkg/types/policy_hit.h"

#include "tests/support/fuzz_input.h"

#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>

namespace {

using namespace nerova::lumivale;

bool Valid(const pb::PolicyHit& hit) {
  return types::Validate(hit) && (hit.kind() == pb::Profile ? hit.tier().empty() : !hit.tier().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nerova::tests::QuietLogsForFuzzing();
  auto hit = types::HitFromString(nerova::tests::FuzzText(data, size));
  if (!hit) {
    return 0;
  }
  auto text = types::ToString(*hit);
  if (!Valid(*hit)) {
    return 0;
  }
  nerova::tests::FuzzCheck(text.ok());
  auto again = types::HitFromString(*text);
  nerova::tests::FuzzCheck(again.ok() && google::protobuf::util::MessageDifferencer::Equals(*again, *hit));
  return 0;
}

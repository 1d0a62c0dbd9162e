// Fuzz target: a rule text and an object (the text before the first NUL byte, then JSON).
// Compiling never crashes; evaluation never crashes, and an evaluation that did not stop at its
// limit spent no more than the limit.

#include "platform/cel/cel.h"
#include "tests/support/fuzz_input.h"

namespace {

constexpr int64_t kLimit = 20'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nerova;
  tests::QuietLogsForFuzzing();
  const auto [rule, json] = tests::SplitAtNul(tests::FuzzText(data, size));
  Result<platform::cel::Program> program = platform::cel::Compile(rule, nullptr);
  if (!program) {
    return 0;
  }
  Result<platform::crd::Value> object = platform::crd::ParseJson(json);
  const platform::crd::Value self = object ? std::move(*object) : platform::crd::Value();
  for (const platform::crd::Value* previous : {static_cast<const platform::crd::Value*>(nullptr), &self}) {
    const platform::cel::Outcome out = program->Evaluate(self, previous, kLimit);
    tests::FuzzCheck(out.costExceeded || out.cost <= kLimit);
    tests::FuzzCheck(!out.passed || !out.error);
    tests::FuzzCheck(out.costExceeded == (out.error && *out.error == platform::cel::kCostLimitMessage));
  }
  return 0;
}

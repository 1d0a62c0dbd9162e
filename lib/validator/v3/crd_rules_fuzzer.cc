// Fuzz target: the definitions' rule expressions on random objects. The first byte picks one of
// the kinds with rules; the rest is the object as JSON and, after a NUL byte, the stored object
// of an update. Defaulting and every rule run without a crash, and the rules together spend no
// more than the object's budget, passing it at most by the last charge made.

#include "lib/validator/v3/crd_registry_internal.h"
#include "platform/cel/rules.h"
#include "platform/crd/schema.h"
#include "tests/support/fuzz_input.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

namespace cel = nerova::platform::cel;
namespace crd = nerova::platform::crd;

struct Kind {
  std::shared_ptr<const crd::Schema> schema;
  std::shared_ptr<const cel::RuleSet> rules;
};

const std::vector<Kind>& Kinds() {
  static const auto* const kKinds = [] {
    auto* kinds = new std::vector<Kind>();
    auto crds = nerova::validator::v3::internal::AllCRDs(nerova::validator::v3::internal::EmbeddedCRDSource());
    nerova::tests::FuzzCheck(static_cast<bool>(crds));
    for (const crd::CustomResourceDefinition& d : *crds) {
      auto schema = crd::ConvertSchema(*d.versions[0].openAPIV3Schema);
      nerova::tests::FuzzCheck(static_cast<bool>(schema));
      if (auto rules = cel::RuleSet::Build(*schema, {.resourceRoot = true})) {
        nerova::tests::FuzzCheck(rules->CompileErrors().empty());
        kinds->push_back({*schema, std::move(rules)});
      }
    }
    return kinds;
  }();
  return *kKinds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nerova::tests::QuietLogsForFuzzing();
  if (size == 0) {
    return 0;
  }
  const Kind& kind = Kinds()[data[0] % Kinds().size()];
  const auto [json, stored] = nerova::tests::SplitAtNul(nerova::tests::FuzzText(data + 1, size - 1));
  auto object = crd::ParseJson(json);
  if (!object) {
    return 0;
  }
  crd::ApplyDefaults(*kind.schema, *object);
  auto previous = crd::ParseJson(stored);
  int64_t spent = 0;
  (void)kind.rules->Validate(*object, previous ? &*previous : nullptr, cel::kPerObjectBudget, &spent);
  // One charge reads at most every character of the input once.
  nerova::tests::FuzzCheck(spent <= cel::kPerObjectBudget + static_cast<int64_t>(size));
  return 0;
}

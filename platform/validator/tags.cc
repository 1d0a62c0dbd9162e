// platform/validator/tags.cc: tag parsing and the process-wide numbering of rule names.

#include "platform/validator/tags_internal.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <mutex>

namespace nerova::platform::validator::internal {
namespace {

// Parses a field's tag string into a TagChain and gives each rule name one number for the whole
// process, so equal names in different tags share an id. ParseTagChain gets the ids from
// InternRule, which looks them up in this table under its mutex.
struct RuleNames {
  std::mutex mu;
  absl::flat_hash_map<std::string, RuleId> ids;
};

RuleNames& Names() {
  static RuleNames* names = [] {
    auto* n = new RuleNames();  // never destroyed: validators may run during exit
    n->ids.emplace("omitempty", kOmitEmptyRule);
    n->ids.emplace("required", kRequiredRule);
    return n;
  }();
  return *names;
}

}  // namespace

RuleId InternRule(std::string_view name) {
  RuleNames& names = Names();
  std::lock_guard lock(names.mu);
  // The size is read before the insertion, so with two names seeded the first new one gets 2, and
  // a known name keeps its id.
  const auto [it, added] = names.ids.try_emplace(std::string(name), static_cast<RuleId>(names.ids.size()));
  return it->second;
}

std::unique_ptr<TagChain> ParseTagChain(std::string_view tags) {
  auto chain = std::make_unique<TagChain>();
  if (tags == "-") {
    chain->skip = true;
    return chain;
  }
  size_t start = 0;
  // The last piece leaves start at size + 1, which ends the loop.
  while (start <= tags.size()) {
    const size_t comma = std::min(tags.find(',', start), tags.size());
    const std::string_view piece = tags.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) {
      continue;
    }
    if (piece == "dive") {
      // Everything after dive becomes a nested chain: "omitempty,dive,ip" gives the step omitempty
      // and an inner chain with ip. When dive comes last, start is past the end and substr would
      // throw, hence the test.
      chain->dive = ParseTagChain(start < tags.size() ? tags.substr(start) : std::string_view());
      break;
    }
    if (piece == "structonly") {
      chain->structOnly = true;
      continue;
    }
    if (piece == "nostructlevel") {
      chain->noStructLevel = true;
      continue;
    }
    TagStep step;
    // Only the first equals sign splits, so a parameter may contain more of them; without one, the
    // whole piece is the name.
    const size_t eq = piece.find('=');
    step.name = std::string(piece.substr(0, eq));
    if (eq != std::string_view::npos) {
      step.param = std::string(piece.substr(eq + 1));
    }
    step.tag = std::string(piece);
    step.id = InternRule(step.name);
    chain->steps.push_back(std::move(step));
  }
  return chain;
}

}  // namespace nerova::platform::validator::internal

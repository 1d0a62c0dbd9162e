// Fuzz entry point of workload-endpoint names as peers and stored objects hand them over. The
// input up to its first line feed is a name; the rest, parsed as a name too, gives the
// identifiers it is matched against. Checked: splitting gives exactly n parts or none, and
// parts that could be segments escape and join back into the name; identifiers parsed from a
// name that builds without error build a name that parses back into them and matches them; a
// match always has four parts; only an empty node makes matching fail.

#include "lib/names/names.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace names = nerova::names;

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// Whether a part could be a segment of a built name: not empty, no "-" at either end.
bool SegmentLike(const std::string& part) { return !part.empty() && part.front() != '-' && part.back() != '-'; }

// The parts escaped and joined as names are built.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) {
      out.push_back('-');
    }
    for (char c : part) {
      out.push_back(c);
      if (c == '-') {
        out.push_back('-');
      }
    }
  }
  return out;
}

void CheckSplit(std::string_view name) {
  for (size_t n = 1; n <= 5; ++n) {
    const std::vector<std::string> parts = names::ExtractDashSeparatedParms(name, n);
    if (parts.empty()) {
      continue;
    }
    Check(parts.size() == n && name.size() >= 2 * n - 1);
    bool segments = true;
    for (const std::string& part : parts) {
      segments = segments && SegmentLike(part);
    }
    Check(!segments || Join(parts) == name);
  }
}

void CheckMatch(const names::WorkloadEndpointIdentifiers& ids, std::string_view name) {
  nerova::Result<bool> matches = ids.NameMatches(name);
  Check(static_cast<bool>(matches) == !ids.node.empty());
  Check(!matches || !*matches || names::ExtractDashSeparatedParms(name, 4).size() == 4);
}

void CheckRebuild(const names::WorkloadEndpointIdentifiers& ids) {
  nerova::Result<std::string> built = ids.CalculateWorkloadEndpointName(false);
  if (!built) {
    return;
  }
  nerova::Result<names::WorkloadEndpointIdentifiers> again = names::ParseWorkloadEndpointName(*built);
  Check(static_cast<bool>(again) && *again == ids);
  nerova::Result<bool> matches = ids.NameMatches(*built);
  Check(static_cast<bool>(matches) && *matches);
  nerova::Result<std::string> prefix = ids.CalculateWorkloadEndpointName(true);
  Check(static_cast<bool>(prefix) && *prefix == *built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = input.find('\n');
  const std::string_view name = input.substr(0, lineEnd);
  const std::string_view other = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);

  CheckSplit(name);
  nerova::Result<names::WorkloadEndpointIdentifiers> parsed = names::ParseWorkloadEndpointName(name);
  if (parsed) {
    CheckRebuild(*parsed);
    CheckMatch(*parsed, name);
  }
  nerova::Result<names::WorkloadEndpointIdentifiers> against = names::ParseWorkloadEndpointName(other);
  if (against) {
    CheckMatch(*against, name);
    against->node.clear();
    CheckMatch(*against, name);
  }
  return 0;
}

// lib/names/names.cc: building, matching and splitting workload-endpoint names, CIDR resource
// names and the host's name.

#include "lib/names/names.h"

#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/quote.h"
#include "platform/log/log.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nerova::names {
namespace {

namespace log = platform::log;

constexpr std::string_view kReasonUnassigned = "field should be assigned";
constexpr std::string_view kReasonLeadingDash = "field must not begin with a '-'";
constexpr std::string_view kReasonTrailingDash = "field must not end with a '-'";

// Every name has this many segments.
constexpr size_t kSegmentCount = 4;

// One segment of a name: the field name used in error texts and the identifier it holds.
struct Segment {
  std::string_view field;
  const std::string* value;
};
using Segments = std::array<Segment, kSegmentCount>;

// The third segment is the one the orchestrator chooses.
Segments SegmentsOf(const WorkloadEndpointIdentifiers& ids) {
  Segment third{"workload", &ids.workload};
  if (ids.orchestrator == kOrchestratorKubernetes) {
    third = {"pod", &ids.pod};
  } else if (ids.orchestrator == kOrchestratorCNI) {
    third = {"containerID", &ids.containerID};
  } else if (ids.orchestrator == kOrchestratorLibnetwork) {
    third = {"orchestrator", &ids.orchestrator};
  }
  return {{{"node", &ids.node}, {"orchestrator", &ids.orchestrator}, third, {"endpoint", &ids.endpoint}}};
}

// An ErrorValidation with one field.
Error FieldError(std::string_view field, errors::AnyValue value, std::string_view reason) {
  return Error::Make<errors::ErrorValidation>(
      std::vector<errors::ErroredField>{{std::string(field), std::move(value), std::string(reason)}});
}

Error NodeUnassigned() { return FieldError("node", errors::AnyValue(), kReasonUnassigned); }

// Calls visit with each part of name, still escaped, until visit returns false. Returns
// whether every part was visited. A "-" at the first byte never separates; "--" is an escaped
// dash that stays in its part; any other "-" ends the part, a trailing one leaving an empty
// last part.
template <class Visit>
bool ForEachEscapedPart(std::string_view name, Visit&& visit) {
  size_t start = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] != '-') {
      continue;
    }
    if (i + 1 < name.size() && name[i + 1] == '-') {
      ++i;
      continue;
    }
    if (!visit(name.substr(start, i - start))) {
      return false;
    }
    start = i + 1;
  }
  return visit(name.substr(start));
}

// Writes escaped into out with each "--" (taken left to right) as one "-".
void AssignUnescaped(std::string& out, std::string_view escaped) {
  out.clear();
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    out.push_back(escaped[i]);
    if (escaped[i] == '-' && i + 1 < escaped.size() && escaped[i + 1] == '-') {
      ++i;
    }
  }
}

// Whether escaped, unescaped as AssignUnescaped does, equals value; without building it.
bool UnescapedEquals(std::string_view escaped, std::string_view value) {
  size_t j = 0;
  for (size_t i = 0; i < escaped.size(); ++i, ++j) {
    if (j == value.size() || escaped[i] != value[j]) {
      return false;
    }
    if (escaped[i] == '-' && i + 1 < escaped.size() && escaped[i + 1] == '-') {
      ++i;
    }
  }
  return j == value.size();
}

void AppendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    out.push_back(c);
    if (c == '-') {
      out.push_back('-');
    }
  }
}

// Replaces the first count occurrences of from in text by to.
void ReplaceFirst(std::string& text, char from, char to, int count) {
  for (char& c : text) {
    if (count == 0) {
      return;
    }
    if (c == from) {
      c = to;
      --count;
    }
  }
}

}  // namespace

Result<std::string> WorkloadEndpointIdentifiers::CalculateWorkloadEndpointName(bool allowPrefix) const {
  if (node.empty()) {
    return NodeUnassigned();
  }
  const Segments segments = SegmentsOf(*this);
  // The whole name's length, so that the result is allocated once.
  size_t length = kSegmentCount - 1;
  for (const Segment& segment : segments) {
    length +=
        segment.value->size() + static_cast<size_t>(std::count(segment.value->begin(), segment.value->end(), '-'));
  }
  std::string name;
  name.reserve(length);
  for (const Segment& segment : segments) {
    const std::string& value = *segment.value;
    if (value.empty()) {
      if (!allowPrefix) {
        return FieldError(segment.field, std::string(), kReasonUnassigned);
      }
      // The node is never empty here, so the prefix is at least "<node>-".
      name.push_back('-');
      return name;
    }
    if (value.front() == '-') {
      return FieldError(segment.field, value, kReasonLeadingDash);
    }
    if (value.back() == '-') {
      return FieldError(segment.field, value, kReasonTrailingDash);
    }
    if (!name.empty()) {
      name.push_back('-');
    }
    AppendEscaped(name, value);
  }
  return name;
}

Result<bool> WorkloadEndpointIdentifiers::NameMatches(std::string_view name) const {
  if (node.empty()) {
    return NodeUnassigned();
  }
  if (name.size() < 2 * kSegmentCount - 1) {
    return false;
  }
  const Segments segments = SegmentsOf(*this);
  size_t index = 0;
  const bool fits = ForEachEscapedPart(name, [&](std::string_view part) {
    if (index == kSegmentCount) {
      return false;  // a fifth part
    }
    const std::string& value = *segments[index++].value;
    return value.empty() || UnescapedEquals(part, value);
  });
  return fits && index == kSegmentCount;
}

Result<WorkloadEndpointIdentifiers> ParseWorkloadEndpointName(std::string_view name) {
  if (name.empty()) {
    return Error::New("Cannot parse empty string");
  }
  WorkloadEndpointIdentifiers ids;
  std::string* third = &ids.workload;
  size_t index = 0;
  const bool fits = ForEachEscapedPart(name, [&](std::string_view part) {
    switch (index++) {
      case 0:
        AssignUnescaped(ids.node, part);
        return true;
      case 1:
        AssignUnescaped(ids.orchestrator, part);
        if (ids.orchestrator == kOrchestratorKubernetes) {
          third = &ids.pod;
        } else if (ids.orchestrator == kOrchestratorCNI) {
          third = &ids.containerID;
        } else if (ids.orchestrator == kOrchestratorLibnetwork) {
          third = &ids.orchestrator;
        }
        return true;
      case 2:
        AssignUnescaped(*third, part);
        return true;
      case 3:
        AssignUnescaped(ids.endpoint, part);
        return true;
      default:
        return false;
    }
  });
  if (!fits) {
    return Error::New("Error parsing " + stdx::gofmt::Excerpt(name) + ", verify that WorkloadEndpoint name is correct");
  }
  return ids;
}

std::vector<std::string> ExtractDashSeparatedParms(std::string_view name, size_t n) {
  // size >= 2n - 1, written so that a huge n cannot wrap around and pass.
  if (n == 0 || (name.size() + 1) / 2 < n) {
    return {};
  }
  std::vector<std::string> parts;
  parts.reserve(n);
  const bool fits = ForEachEscapedPart(name, [&](std::string_view part) {
    if (parts.size() == n) {
      return false;
    }
    AssignUnescaped(parts.emplace_back(), part);
    return true;
  });
  if (!fits || parts.size() != n) {
    return {};
  }
  return parts;
}

Result<backend::model::WorkloadEndpointKey> ConvertWorkloadEndpointV3KeyToV1Key(
    const backend::model::ResourceKey& key) {
  std::vector<std::string> parts = ExtractDashSeparatedParms(key.name, kSegmentCount);
  if (parts.size() != kSegmentCount || key.namespaceName.empty()) {
    return Error::New("not enough information provided to create v1 Workload Endpoint Key");
  }
  return backend::model::WorkloadEndpointKey{
      .hostname = std::move(parts[0]),
      .orchestratorID = std::move(parts[1]),
      .workloadID = key.namespaceName + "/" + parts[2],
      .endpointID = std::move(parts[3]),
  };
}

std::string CIDRToName(const net::IPNet& cidr) {
  std::string name = cidr.String();
  ReplaceFirst(name, '.', '-', 3);
  ReplaceFirst(name, ':', '-', 7);
  ReplaceFirst(name, '/', '-', 1);
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::WithFields({{"Name", name}, {"IPNet", cidr}}).Debug("Converted IPNet to resource name");
  }
  return name;
}

Result<std::string> Hostname(const platform::os::HostNameSource& source) {
  auto reported = source.HostName();
  if (!reported) {
    return std::move(reported).error();
  }
  std::string name(stdx::gofmt::TrimSpace(*reported));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

}  // namespace nerova::names

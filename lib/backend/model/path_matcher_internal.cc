// lib/backend/model/path_matcher_internal.cc: internal::MatchPathRow of path.h, the matcher of
// the fixed path expressions the list options use. Each expression is a table of steps, run
// left to right without a regular-expression engine.

#include "lib/backend/model/path.h"

#include "lib/std/gofmt/quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nerova::backend::model {
namespace {

// ---- The fixed path expressions, matched step by step ----
//
// Every expression begins "^/?nerova" and is a sequence of literals, single characters ("."),
// one-segment groups ("[^/]+"), a final rest-of-path group ("(.+)$") and the affinity-type
// alternation. A segment group is always followed by a literal beginning with "/" or by the end,
// so taking it up to the next "/" is the only way it can match: no step ever backtracks.

enum class Op : uint8_t {
  kLiteral,   // the text itself
  kAnyChar,   // "."
  kSegment,   // "([^/]+)"
  kRest,      // "(.+)", always last and anchored at the end
  kAffinity,  // "(@|host|virtual)"
};

struct Step {
  Op op;
  std::string_view text = {};
};

struct Row {
  std::span<const Step> steps;
  bool anchoredAtEnd;
};

constexpr Step kGlobalBGPConfigSteps[] = {{Op::kLiteral, "nerova/bgp/v1/global/"}, {Op::kRest}};
constexpr Step kNodeBGPConfigSteps[] = {
    {Op::kLiteral, "nerova/bgp/v1/host/"}, {Op::kSegment}, {Op::kLiteral, "/"}, {Op::kRest}};
constexpr Step kBlockSteps[] = {
    {Op::kLiteral, "nerova/ipam/v2/assignment/ipv"}, {Op::kAnyChar}, {Op::kLiteral, "/block/"}, {Op::kSegment}};
constexpr Step kBlockAffinitySteps[] = {{Op::kLiteral, "nerova/ipam/v2/"},
                                        {Op::kAffinity},
                                        {Op::kLiteral, "/"},
                                        {Op::kSegment},
                                        {Op::kLiteral, "/ipv"},
                                        {Op::kAnyChar},
                                        {Op::kLiteral, "/block/"},
                                        {Op::kSegment}};
constexpr Step kHostEndpointStatusSteps[] = {
    {Op::kLiteral, "nerova/tovak/v1/host/"}, {Op::kSegment}, {Op::kLiteral, "/endpoint/"}, {Op::kSegment}};
constexpr Step kIPAMHandleSteps[] = {{Op::kLiteral, "nerova/ipam/v2/handle/"}, {Op::kSegment}};
constexpr Step kIPPoolSteps[] = {
    {Op::kLiteral, "nerova/v1/ipam/v"}, {Op::kAnyChar}, {Op::kLiteral, "/pool/"}, {Op::kSegment}};
constexpr Step kActiveStatusReportSteps[] = {{Op::kLiteral, "nerova/tovak/v2/"},
                                             {Op::kSegment},
                                             {Op::kLiteral, "/host/"},
                                             {Op::kSegment},
                                             {Op::kLiteral, "/status"}};
constexpr Step kLastStatusReportSteps[] = {{Op::kLiteral, "nerova/tovak/v2/"},
                                           {Op::kSegment},
                                           {Op::kLiteral, "/host/"},
                                           {Op::kSegment},
                                           {Op::kLiteral, "/last_reported_status"}};
constexpr Step kWorkloadEndpointStatusSteps[] = {
    {Op::kLiteral, "nerova/tovak/v2/"}, {Op::kSegment}, {Op::kLiteral, "/host/"}, {Op::kSegment},
    {Op::kLiteral, "/workload/"},       {Op::kSegment}, {Op::kLiteral, "/"},      {Op::kSegment},
    {Op::kLiteral, "/endpoint/"},       {Op::kSegment}};

Row RowOf(internal::PathRow row) {
  using internal::PathRow;
  switch (row) {
    case PathRow::kGlobalBGPConfig:
      return {kGlobalBGPConfigSteps, true};
    case PathRow::kNodeBGPConfig:
      return {kNodeBGPConfigSteps, true};
    case PathRow::kBlock:
      return {kBlockSteps, true};
    case PathRow::kBlockAffinity:
      return {kBlockAffinitySteps, true};
    case PathRow::kHostEndpointStatus:
      return {kHostEndpointStatusSteps, true};
    case PathRow::kIPAMHandle:
      return {kIPAMHandleSteps, true};
    case PathRow::kIPPool:
      return {kIPPoolSteps, true};
    case PathRow::kActiveStatusReport:
      return {kActiveStatusReportSteps, true};
    case PathRow::kLastStatusReport:
      // This expression has no end anchor: anything may follow the last word.
      return {kLastStatusReportSteps, false};
    case PathRow::kWorkloadEndpointStatus:
      return {kWorkloadEndpointStatusSteps, true};
  }
  return {{}, true};
}

// The bytes one "." takes at text[pos]: a well-formed UTF-8 sequence as one character, any other
// byte on its own, never "\n" (0 when nothing matches).
size_t CharLength(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] == '\n') {
    return 0;
  }
  return stdx::gofmt::DecodeRune(text.substr(pos)).size;
}

bool Run(const Row& row, std::string_view path, internal::PathGroups& groups) {
  groups.count = 0;
  size_t pos = path.starts_with('/') ? 1 : 0;  // "^/?": the next step always begins with "n"
  for (const Step& step : row.steps) {
    const std::string_view rest = path.substr(pos);
    switch (step.op) {
      case Op::kLiteral:
        if (!rest.starts_with(step.text)) {
          return false;
        }
        pos += step.text.size();
        break;
      case Op::kAnyChar: {
        const size_t length = CharLength(path, pos);
        if (length == 0) {
          return false;
        }
        pos += length;
        break;
      }
      case Op::kSegment: {
        const size_t length = std::min(rest.find('/'), rest.size());
        if (length == 0) {
          return false;
        }
        groups.group[groups.count++] = rest.substr(0, length);
        pos += length;
        break;
      }
      case Op::kRest:
        if (rest.empty() || rest.find('\n') != std::string_view::npos) {
          return false;
        }
        groups.group[groups.count++] = rest;
        pos = path.size();
        break;
      case Op::kAffinity: {
        std::string_view matched;
        for (std::string_view word : {"@", "host", "virtual"}) {
          if (rest.starts_with(word)) {
            matched = word;
            break;
          }
        }
        if (matched.empty()) {
          return false;
        }
        groups.group[groups.count++] = rest.substr(0, matched.size());
        pos += matched.size();
        break;
      }
    }
  }
  return !row.anchoredAtEnd || pos == path.size();
}

}  // namespace

namespace internal {

bool MatchPathRow(PathRow row, std::string_view path, PathGroups& groups) { return Run(RowOf(row), path, groups); }

}  // namespace internal
}  // namespace nerova::backend::model

/*
 * Maps a keyword to a newly built parameter object. NewParamForKeyword looks first in a table of
 * patterns, whose entries all become a RegexpParam, and then in a table of factory functions for
 * the other types. Compiled patterns live in function-local statics, so they are built once, on
 * first need, and then assigned to each parameter that uses them. Keywords lists the names of both
 * tables in an order fixed at compile time.
 */
#include "tovak/config/keywords.h"

#include "tovak/config/list_params.h"
#include "tovak/config/scalar_params.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace nerova::tovak::config {
namespace {

using stdx::regexp::MustCompile;

// The pattern and message of a keyword that builds a RegexpParam.
struct RegexpKeyword {
  std::string_view keyword;
  std::string_view pattern;
  std::string_view msg;
};

// Each pattern is anchored at both ends, so the whole value has to fit. For log-rate, "" and
// "100/second" match, but "0/second" and "10000/hour" do not, as the number has one to four digits
// and no leading zero. For authority, "host:443" matches, while a second colon before the port
// does not.
constexpr std::array<RegexpKeyword, 8> kRegexpKeywords = {{
    {"string", "^.*$", "invalid string"},
    {"hostname", "^[a-zA-Z0-9_.-]+$", "invalid hostname"},
    {"log-rate", "^([1-9]\\d{0,3}/(?:second|minute|hour|day))?$", "invalid log rate limit"},
    {"authority", "^[^:/]+:\\d+$", "invalid URL authority"},
    {"iface-list", "^[a-zA-Z0-9_-]{1,15}(,[a-zA-Z0-9_-]{1,15})*$", "invalid Linux interface name"},
    {"log-prefix", "^[a-zA-Z0-9%: /_-]*$", "invalid log prefix"},
    {"iface-param", "^[a-zA-Z0-9:._+-]{1,15}$", "invalid Linux interface parameter"},
    {"host-address", "^[a-zA-Z0-9:._+-]{1,64}$", "invalid host address"},
}};

// Each keyword's pattern, compiled on first use and shared by all its parameters.
const Regexp& RegexpKeywordPattern(size_t index) {
  // The first call compiles the whole table, whichever index it asks for; the language makes this
  // initialization run once even with several threads. Positions match kRegexpKeywords, so one
  // index serves both, and it is not checked here.
  static const std::array<Regexp, kRegexpKeywords.size()> patterns = [] {
    std::array<Regexp, kRegexpKeywords.size()> compiled;
    for (size_t i = 0; i < kRegexpKeywords.size(); ++i) {
      compiled[i] = MustCompile(kRegexpKeywords[i].pattern);
    }
    return compiled;
  }();
  return patterns[index];
}

// The name patterns differ in the punctuation they admit: "eth0.100" fits ifaceFilter and
// interfaceName but not ifaceName, and "eth0:1" fits ifaceFilter alone. ifaceRegexpElement wants
// at least one character between the slashes and no white space, so "//" does not match.
struct SharedPatterns {
  Regexp ifaceRegexpElement = MustCompile("^/[^\\s]+/$");
  Regexp ifaceName = MustCompile("^[a-zA-Z0-9_-]{1,15}$");
  Regexp ifaceFilter = MustCompile("^[a-zA-Z0-9:._+-]{1,15}$");
  Regexp interfaceName = MustCompile("^[a-zA-Z0-9_.-]{1,15}$");
};

const SharedPatterns& Shared() {
  static const SharedPatterns patterns;
  return patterns;
}

template <class T>
ParamPtr Make() {
  return std::make_unique<T>();
}

ParamPtr IfaceListRegexp() {
  auto p = std::make_unique<RegexpPatternListParam>();
  p->regexpElemRegexp = Shared().ifaceRegexpElement;
  p->nonRegexpElemRegexp = Shared().ifaceName;
  p->delimiter = ",";
  p->msg = "list contains invalid Linux interface name or regex pattern";
  p->schema = "Comma-delimited list of Linux interface names/regex patterns. Regex patterns must start/end with `/`.";
  return p;
}

ParamPtr StringSlice(const Regexp& validation) {
  auto p = std::make_unique<StringSliceParam>();
  p->validationRegex = validation;
  return p;
}

// A plain function pointer lets the table be constexpr. Lambdas without captures convert to it,
// and their call to Shared() runs only when a parameter is made, not when the table is set up.
struct Keyword {
  std::string_view keyword;
  ParamPtr (*make)();
};

// The size must equal the number of entries. A larger one would still compile and leave an empty
// keyword with a null make, which a look-up of "" would then call.
constexpr std::array<Keyword, 29> kOtherKeywords = {{
    {"bool", Make<BoolParam>},
    {"*bool", Make<BoolPtrParam>},
    {"int", Make<IntParam>},
    {"int32", Make<Int32Param>},
    {"float", Make<FloatParam>},
    {"seconds", Make<SecondsParam>},
    {"millis", Make<MillisParam>},
    {"regexp", Make<RegexpPatternParam>},
    {"file", Make<FileParam>},
    {"ipv4", Make<Ipv4Param>},
    {"ipv6", Make<Ipv6Param>},
    {"mark-bitmask", Make<MarkBitmaskParam>},
    {"oneof", Make<OneofListParam>},
    {"region", Make<RegionParam>},
    {"dscp", Make<DSCPParam>},
    {"port-list", Make<PortListParam>},
    {"portrange", Make<PortRangeParam>},
    {"portrange-list", Make<PortRangeListParam>},
    {"endpoint-list", Make<EndpointListParam>},
    {"cidr-list", Make<CIDRListParam>},
    {"server-list", Make<ServerListParam>},
    {"route-table-range", Make<RouteTableRangeParam>},
    {"route-table-ranges", Make<RouteTableRangesParam>},
    {"keyvaluelist", Make<KeyValueListParam>},
    {"keydurationlist", Make<KeyDurationListParam>},
    {"iface-list-regexp", IfaceListRegexp},
    {"string-slice", Make<StringSliceParam>},
    {"iface-filter-slice", [] { return StringSlice(Shared().ifaceFilter); }},
    {"interface-name-slice", [] { return StringSlice(Shared().interfaceName); }},
}};

constexpr std::array<std::string_view, kRegexpKeywords.size() + kOtherKeywords.size()> kAllKeywords = [] {
  std::array<std::string_view, kRegexpKeywords.size() + kOtherKeywords.size()> all{};
  size_t n = 0;
  // The table's order: the first eight, then the text keywords, then the rest.
  for (size_t i = 0; i < 7; ++i) {
    all[n++] = kOtherKeywords[i].keyword;
  }
  for (const RegexpKeyword& k : kRegexpKeywords) {
    all[n++] = k.keyword;
  }
  // Resumes where the first loop stopped, at "regexp". Both bounds have to change together, or a
  // keyword would be listed twice or left out.
  for (size_t i = 7; i < kOtherKeywords.size(); ++i) {
    all[n++] = kOtherKeywords[i].keyword;
  }
  return all;
}();

}  // namespace

// Matching is exact and case-sensitive, and an unknown keyword gives an error that quotes it. Each
// call returns a new object owned by the caller, so changing one parameter's fields leaves the
// others alone.
Result<ParamPtr> NewParamForKeyword(std::string_view keyword) {
  for (size_t i = 0; i < kRegexpKeywords.size(); ++i) {
    if (kRegexpKeywords[i].keyword == keyword) {
      auto p = std::make_unique<RegexpParam>();
      p->regexp = RegexpKeywordPattern(i);
      p->msg = std::string(kRegexpKeywords[i].msg);
      return ParamPtr(std::move(p));
    }
  }
  for (const Keyword& k : kOtherKeywords) {
    if (k.keyword == keyword) {
      return k.make();
    }
  }
  return Error::New("unknown parameter type keyword \"" + std::string(keyword) + "\"");
}

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const std::string_view> Keywords() { return kAllKeywords; }

}  // namespace nerova::tovak::config

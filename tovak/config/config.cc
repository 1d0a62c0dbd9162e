/*
 * Expands the field list macro into a constant table of names, tags and typed accessors, and
 * builds from it the process-wide table of parameters that the record is configured through. For a
 * tagged field, the tag is split by the grammar, the keyword picks a parameter, the arguments
 * configure it, and that same parameter then parses the default text. New needs that table in
 * place before it applies defaults to a record. The derived settings further down compute their
 * answers from the record's current fields at each call and cache nothing.
 */
#include "tovak/config/config.h"

#include "lib/apiconfig/load.h"
#include "lib/consistenthash/primes.h"
#include "lib/logrusr/sensitive.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/log/log.h"
#include "tovak/config/config_internal.h"
#include "tovak/config/keywords.h"
#include "tovak/config/scalar_params.h"

#include <absl/strings/match.h>
#include <absl/strings/str_split.h>
#include <absl/strings/strip.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <type_traits>

namespace nerova::tovak::config {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using internal::FieldInfo;

// The value types of the fields in words.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return "*bool";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Regexp>) {
    return "*regexp.Regexp";
  } else if constexpr (std::is_same_v<T, std::vector<Regexp>>) {
    return "[]*regexp.Regexp";
  } else if constexpr (std::is_same_v<T, net::IP>) {
    return "net.IP";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, api::numorstring::DSCP>) {
    return "numorstring.DSCP";
  } else if constexpr (std::is_same_v<T, std::vector<api::ProtoPort>>) {
    return "[]v3.ProtoPort";
  } else if constexpr (std::is_same_v<T, api::numorstring::Port>) {
    return "numorstring.Port";
  } else if constexpr (std::is_same_v<T, std::vector<api::numorstring::Port>>) {
    return "[]numorstring.Port";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "[]string";
  } else if constexpr (std::is_same_v<T, idalloc::IndexRange>) {
    return "idalloc.IndexRange";
  } else if constexpr (std::is_same_v<T, std::vector<idalloc::IndexRange>>) {
    return "[]idalloc.IndexRange";
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return "map[string]string";
  } else {
    // The condition depends on T, so it is checked only when this branch is instantiated. A field
    // type missing from the chain above therefore stops the build instead of being named a
    // duration map.
    static_assert(std::is_same_v<T, DurationMap>, "a field type without a name");
    return "map[string]time.Duration";
  }
}

// A null pattern equals only another null one. The pointer test settles copies that share one
// compiled pattern; separately compiled patterns are equal when their source texts are.
bool SamePattern(const Regexp& a, const Regexp& b) {
  if (a == nullptr || b == nullptr) {
    return a == nullptr && b == nullptr;
  }
  return a == b || stdx::regexp::Source(a) == stdx::regexp::Source(b);
}

// SafeParamsEqual for two values of one type.
template <class T>
bool SafeEqual(const T& a, const T& b) {
  // Patterns need their own branch because a plain == on them would compare pointers, so the same
  // expression compiled twice would count as a change.
  if constexpr (std::is_same_v<T, Regexp>) {
    return SamePattern(a, b);
  } else if constexpr (std::is_same_v<T, std::vector<Regexp>>) {
    // The four-iterator form of std::equal also compares lengths, so a list never equals its own
    // longer extension.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), SamePattern);
  } else if constexpr (std::is_same_v<T, net::IP>) {
    // Two empty addresses are settled here, without relying on what Equal answers for them.
    return (a.IsEmpty() && b.IsEmpty()) || a.Equal(b);
  } else {
    return a == b;
  }
}

// Stores value into field when it has the field's type; no value stores the zero value.
template <class T>
bool Store(T& field, const ParamValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    field = T{};
    return true;
  }
  // The match is by exact type with no conversion: an int64_t offered to a uint32_t field returns
  // false and leaves the field as it was.
  if (const T* typed = std::get_if<T>(&value)) {
    field = *typed;
    return true;
  }
  return false;
}

// The lambdas capture nothing, so they work in a constant table. in_place_type names the variant
// alternative outright, which keeps overload resolution from picking another one for the field's
// value.
#define NEROVA_TOVAK_CONFIG_FIELD_INFO(fieldName, type, fieldTag)                                               \
  FieldInfo{.name = #fieldName,                                                                                 \
            .tag = fieldTag,                                                                                    \
            .typeName = TypeName<type>(),                                                                       \
            .get = [](const Config& c) { return ParamValue(std::in_place_type<type>, c.fieldName); },           \
            .set = [](Config& c, const ParamValue& v) { return Store(c.fieldName, v); },                        \
            .equal = [](const Config& a, const Config& b) { return SafeEqual(a.fieldName, b.fieldName); }},
// Gives the name alone. ParamTable skips an entry whose tag is empty, and SetField refuses one
// whose set is null.
#define NEROVA_TOVAK_CONFIG_OTHER_INFO(fieldName) FieldInfo{.name = #fieldName},

// Static storage matters here: FindField and the entries of ParamTable keep pointers into this
// array for as long as the process runs.
constexpr FieldInfo kFields[] = {
    NEROVA_TOVAK_CONFIG_FIELDS(NEROVA_TOVAK_CONFIG_FIELD_INFO, NEROVA_TOVAK_CONFIG_OTHER_INFO)};

#undef NEROVA_TOVAK_CONFIG_FIELD_INFO
#undef NEROVA_TOVAK_CONFIG_OTHER_INFO

// Indexed by the number of the Source, so the order must follow the enum: 4 is kConfigFile and
// reads "config file".
constexpr std::array<std::string_view, 7> kSourceNames = {
    "<default>",   "datastore (global)",   "datastore (per-node-selector)", "datastore (per-host)",
    "config file", "environment variable", "internal override"};

// Indexed by the number of the Provider, and searched by ProviderFromString, which turns the
// position found back into the enum. A new provider needs the same place in both lists.
constexpr std::array<std::string_view, 6> kProviderNames = {"", "EKS", "GKE", "AKS", "OpenShift", "DockerEnterprise"};

// A bound of an "int" range: empty is the given limit.
int64_t IntBound(absl::string_view text, int64_t limit, std::string_view fieldName) {
  const std::string trimmed(absl::StripAsciiWhitespace(text));
  if (trimmed.empty()) {
    return limit;
  }
  auto n = gofmt::ParseInt(trimmed, 10, 64);
  if (!n) {
    log::Panicf("Failed to parse value %q for %v", trimmed, fieldName);
  }
  // Reached only with a parsed number, since a failed parse ends in the Panic above.
  return *n;
}

// The ranges of "int(...)": comma-separated "min:max", either bound optional.
std::vector<MinMax> IntRanges(const std::string& args, std::string_view fieldName) {
  if (args.empty()) {
    return {MinMax{}};
  }
  std::vector<MinMax> ranges;
  for (absl::string_view range : absl::StrSplit(args, ',')) {
    // At most one split, and a missing second half is empty. So "0:10,100:" gives 0 to 10 and 100
    // to kMaxInt64, ":5" gives kMinInt64 to 5, and a lone "5" is a minimum with no upper limit.
    const std::pair<absl::string_view, absl::string_view> bounds = absl::StrSplit(range, absl::MaxSplits(':', 1));
    ranges.push_back(MinMax{.min = IntBound(bounds.first, kMinInt64, fieldName),
                            .max = IntBound(bounds.second, kMaxInt64, fieldName)});
  }
  return ranges;
}

// Sets the keyword's arguments on its parameter.
void ConfigureFromArguments(Param& param, const std::string& args, std::string_view fieldName) {
  // The parameter's dynamic type picks how the arguments are read. A type that matches no branch
  // ignores its arguments without complaint.
  if (auto* p = dynamic_cast<IntParam*>(&param)) {
    p->ranges = IntRanges(args, fieldName);
  } else if (auto* p = dynamic_cast<SecondsParam*>(&param)) {
    // Without arguments the parameter keeps the bounds it was made with. Otherwise both numbers
    // are required, unlike in "int": "1:" leaves an empty maximum, which does not parse and is a
    // Panic.
    if (args.empty()) {
      return;
    }
    const std::pair<std::string, std::string> bounds = absl::StrSplit(args, absl::MaxSplits(':', 1));
    auto min = gofmt::ParseInt(bounds.first, 10, 64);
    if (!min) {
      log::Panicf("Failed to parse min value for %v", fieldName);
    }
    auto max = gofmt::ParseInt(bounds.second, 10, 64);
    if (!max) {
      log::Panicf("Failed to parse max value for %v", fieldName);
    }
    p->min = *min;
    p->max = *max;
  } else if (auto* p = dynamic_cast<FileParam*>(&param)) {
    p->mustExist = absl::StrContains(args, "must-exist");
    p->executable = absl::StrContains(args, "executable");
  } else if (auto* p = dynamic_cast<OneofListParam*>(&param)) {
    // The lower-case key allows a lookup in any letter case, while the value keeps the spelling of
    // the tag as the canonical one.
    for (const absl::string_view option : absl::StrSplit(args, ',')) {
      p->lowerCaseOptionsToCanonical[gofmt::ToLower(std::string_view(option.data(), option.size()))] =
          std::string(option);
    }
  } else if (auto* p = dynamic_cast<RegexpPatternParam*>(&param)) {
    // Splitting an empty text yields one empty item rather than none, so without this test a bare
    // "regexp" would get a single empty flag.
    if (!args.empty()) {
      p->flags = absl::StrSplit(args, ',');
    }
  }
}

const re2::RE2& TagGrammar() {
  // Captures keyword, arguments, default and flags: "int(0:65535);80;local" gives "int",
  // "0:65535", "80" and "local". The first semicolon is required even when the default is empty;
  // the parentheses and the flags part are optional. A default cannot contain a semicolon, nor the
  // arguments a closing parenthesis.
  static const re2::RE2 grammar(R"(^([^;(]+)(?:\(([^)]*)\))?;([^;]*)(?:;([^;]*))?$)");
  return grammar;
}

// Looks a field up by its exact spelling. Unlike ParamTable, the map also holds the fields without
// a tag, so callers must check the accessors before using them. It is built once, on the first
// call.
const FieldInfo* FindField(std::string_view name) {
  static const absl::flat_hash_map<std::string_view, const FieldInfo*> byName = [] {
    absl::flat_hash_map<std::string_view, const FieldInfo*> fields;
    for (const FieldInfo& f : kFields) {
      fields.emplace(f.name, &f);
    }
    return fields;
  }();
  const auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

}  // namespace

namespace internal {

std::span<const FieldInfo> Fields() { return kFields; }

ParamTable::ParamTable(std::span<const FieldInfo> fields) {
  // A default-constructed record, read through each field's getter, supplies the zero values. New
  // cannot be used here, as it needs this table first.
  const Config zero;
  for (const FieldInfo& field : fields) {
    if (field.tag.empty()) {
      continue;
    }
    FieldParam made = ParamForField(field.name, field.tag);
    // Refers into the parameter that made.param owns, so the metadata is filled in before the
    // entry takes that pointer over.
    Metadata& m = made.param->GetMetadata();
    m.name = std::string(field.name);
    m.type = std::string(field.typeName);
    m.zeroValue = field.get(zero);
    // Flags are found as substrings of the flags text, so a new flag word must not contain an
    // existing one.
    m.nonZero = absl::StrContains(made.flags, "non-zero");
    m.dieOnParseFailure = absl::StrContains(made.flags, "die-on-fail");
    m.local = absl::StrContains(made.flags, "local");
    if (made.defaultText.empty()) {
      m.defaultValue = m.zeroValue;
    } else {
      m.defaultString = made.defaultText;
      if (absl::StrContains(made.flags, "skip-default-validation")) {
        // Stored as a string whatever the field's type is, because the parameter never sees the
        // text.
        m.defaultValue = made.defaultText;
      } else {
        // ParamForField has already set ranges and options, so a default outside its own limits
        // fails here, while the table is built.
        auto parsed = made.param->Parse(made.defaultText);
        if (!parsed) {
          log::Panicf("Invalid default value: %v", parsed.error());
        }
        m.defaultValue = std::move(*parsed);
      }
    }
    // Stores the index the entry is about to get, so this must come before the push_back. An index
    // stays right when entries_ grows and moves its elements, where a pointer would not.
    byLowerName_.emplace(gofmt::ToLower(field.name), entries_.size());
    entries_.push_back(ParamEntry{.param = std::move(made.param), .field = &field});
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    byName_.emplace(entries_[i].field->name, i);
  }
}

// The caller must pass a name already in lower case; nothing is folded here. The pointer returned
// is into the table and lives as long as it does.
const ParamEntry* ParamTable::FindLower(std::string_view lowerName) const {
  const auto it = byLowerName_.find(absl::string_view(lowerName.data(), lowerName.size()));
  return it == byLowerName_.end() ? nullptr : &entries_[it->second];
}

const ParamEntry* ParamTable::FindExact(std::string_view name) const {
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &entries_[it->second];
}

const ParamTable& Params() {
  // Built once; a Panic while building leaves the flag unset, so the next call panics again.
  static std::once_flag once;
  // Never deleted, so references and entry pointers taken from the table remain valid during
  // static destruction too.
  static const ParamTable* table = nullptr;
  std::call_once(once, [] { table = new ParamTable(Fields()); });
  return *table;
}

// The name alone decides on redaction; the text is not inspected.
std::string LoggedValue(std::string_view name, std::string_view text) {
  return logrusr::IsSensitiveParam(name) ? std::string("<redacted>") : std::string(text);
}

}  // namespace internal

std::string ToString(Source source) {
  const auto n = static_cast<size_t>(source);
  if (n < kSourceNames.size()) {
    return std::string(kSourceNames[n]);
  }
  return gofmt::Sprintf("<unknown(%v)>", n);
}

bool IsLocal(Source source) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a source is added. Numbers outside the enum reach the last return.
  switch (source) {
    case Source::kDefault:
    case Source::kConfigFile:
    case Source::kEnvironmentVariable:
    case Source::kInternalOverride:
      return true;
    case Source::kDatastoreGlobal:
    case Source::kDatastorePerNodeSelector:
    case Source::kDatastorePerHost:
      return false;
  }
  return false;
}

void FormatGo(stdx::gofmt::Printer& p, Source source) { p.String(ToString(source)); }

std::string ToString(Provider provider) {
  const auto n = static_cast<size_t>(provider);
  if (n < kProviderNames.size()) {
    return std::string(kProviderNames[n]);
  }
  return gofmt::Sprintf("<unknown-provider(%v)>", n);
}

void FormatGo(stdx::gofmt::Printer& p, Provider provider) { p.String(ToString(provider)); }

Result<Provider> ProviderFromString(std::string_view text) {
  // Both sides are lowered, so "openshift" matches position 4 and becomes kOpenShift. Empty text
  // matches position 0 and succeeds with kNone rather than giving an error.
  const std::string lower = gofmt::ToLower(text);
  for (size_t i = 0; i < kProviderNames.size(); ++i) {
    if (lower == gofmt::ToLower(kProviderNames[i])) {
      return static_cast<Provider>(i);
    }
  }
  if (lower == "ecs") {
    return Provider::kEKS;
  }
  return Error::New(gofmt::Sprintf("unknown provider %s", text));
}

FieldParam ParamForField(std::string_view fieldName, std::string_view tag) {
  std::string keyword;
  std::string args;
  std::string defaultText;
  std::string flags;
  // An optional group that takes no part in the match leaves its string empty, so absent arguments
  // or flags look the same as empty ones.
  if (!re2::RE2::FullMatch(tag, TagGrammar(), &keyword, &args, &defaultText, &flags)) {
    log::Panicf("Failed to parse metadata for config param %v", fieldName);
  }
  // The level is tested first so that the vector of captures is not built when debug logging is
  // off.
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    const std::vector<std::string> captures = {std::string(tag), keyword, args, defaultText, flags};
    log::Debugf("%v: metadata captures: %#v", fieldName, captures);
  }
  auto param = NewParamForKeyword(keyword);
  if (!param) {
    log::Panicf("Unknown type of parameter: %v", keyword);
  }
  ConfigureFromArguments(**param, args, fieldName);
  return FieldParam{.param = std::move(*param), .defaultText = std::move(defaultText), .flags = std::move(flags)};
}

bool SafeParamsEqual(const ParamValue& a, const ParamValue& b) {
  const bool aAbsent = std::holds_alternative<std::monostate>(a);
  const bool bAbsent = std::holds_alternative<std::monostate>(b);
  // An absent value differs from a present zero value: no value against an empty string is
  // unequal.
  if (aAbsent || bAbsent) {
    return aAbsent && bAbsent;
  }
  // Guards the std::get in the visitor, which would throw if b held another type than a.
  if (a.index() != b.index()) {
    return false;
  }
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return SafeEqual(x, std::get<T>(b));
      },
      a.AsVariant());
}

uint16_t NextPrimeUint16(int64_t i) {
  const auto primes = consistenthash::Primes16();
  // Past the last prime lower_bound would return end, which must not be dereferenced.
  if (i > primes.back()) {
    log::WithField("i", i).Panic("Integer has no next prime uint16");
  }
  // Needs the primes in ascending order. The comparison takes i as int64_t, so it is not narrowed:
  // 500 gives 503, and a negative i gives the first prime.
  return *std::lower_bound(primes.begin(), primes.end(), i, [](uint16_t p, int64_t v) { return p < v; });
}

Config New(const HostNameSources& host) {
  // Called for its effect: a bad tag or default panics here, before a record exists.
  const internal::ParamTable& params = internal::Params();
  (void)params;
  Config config;
  // Must precede ApplyDefaults, which reads the host name through it.
  config.host_ = host;
  config.loadClientConfigFromEnvironment_ = [] { return apiconfig::LoadClientConfigFromEnvironment(); };
  config.ApplyDefaults();
  return config;
}

// Returns false for an unknown name, a field without a setter, or a value of another type. Only
// the field is written; the stored source maps and raw values stay as they are and nothing is
// resolved again.
bool Config::SetField(std::string_view name, const ParamValue& value) {
  const FieldInfo* field = FindField(name);
  return field != nullptr && field->set != nullptr && field->set(*this, value);
}

// Derived settings.

const std::string& Config::FilterAllowAction() const {
  // Returns a reference into this record, valid only while the record lives, and it shows later
  // changes to the field.
  return NFTablesEnabled ? NftablesFilterAllowAction : IptablesFilterAllowAction;
}

const std::string& Config::MangleAllowAction() const {
  return NFTablesEnabled ? NftablesMangleAllowAction : IptablesMangleAllowAction;
}

const std::string& Config::FilterDenyAction() const {
  return NFTablesEnabled ? NftablesFilterDenyAction : IptablesFilterDenyAction;
}

uint32_t Config::MarkMask() const { return NFTablesEnabled ? NftablesMarkMask : IptablesMarkMask; }

Duration Config::TableRefreshInterval() const {
  return NFTablesEnabled ? NftablesRefreshInterval : IptablesRefreshInterval;
}

bool Config::FlowLogsLocalReporterEnabled() const { return FlowLogsLocalReporter == "Enabled"; }

bool Config::FlowLogsEnabled() const { return !FlowLogsLumivaleServer.empty() || FlowLogsLocalReporterEnabled(); }

bool Config::ProgramIPIPClusterRoutes() const {
  return ProgramClusterRoutes == "Enabled" || ProgramClusterRoutes == "EnabledIPIPOnly";
}

bool Config::ProgramNoEncapClusterRoutes() const {
  return ProgramClusterRoutes == "Enabled" || ProgramClusterRoutes == "EnabledNoEncapOnly";
}

bool Config::IsLeader() const { return Variant == "Nerova"; }

// An empty InterfacePrefix gives one empty item, not an empty list.
std::vector<std::string> Config::InterfacePrefixes() const { return absl::StrSplit(InterfacePrefix, ','); }

bool Config::OpenstackActive() const {
  // The checks run in order and the first evidence returns, so at most one reason is logged. This
  // one is a substring test in any letter case.
  if (absl::StrContains(gofmt::ToLower(ClusterType), "openstack")) {
    log::Debug("Cluster type contains OpenStack");
    return true;
  }
  // An empty address is no evidence, just like the default one; port 0 below is treated likewise.
  if (!MetadataAddr.empty() && MetadataAddr != "127.0.0.1") {
    log::Debug("OpenStack metadata IP set to non-default, assuming OpenStack active");
    return true;
  }
  if (MetadataPort != 0 && MetadataPort != 8775) {
    log::Debug("OpenStack metadata port set to non-default, assuming OpenStack active");
    return true;
  }
  for (absl::string_view prefix : absl::StrSplit(InterfacePrefix, ',')) {
    // The whole item must match, so "cali,tap" counts while "tap1" or " tap" does not.
    if (prefix == "tap") {
      log::Debug("Interface prefix list contains 'tap', assuming OpenStack");
      return true;
    }
  }
  log::Debug("No evidence this is an OpenStack deployment; disabling OpenStack special-cases");
  return false;
}

Provider Config::KubernetesProvider() const {
  // "k8s,gke" skips the first item, which names no provider, and returns kGKE. An empty
  // ClusterType splits into one empty item, which matches kNone and returns from inside the loop.
  for (absl::string_view item : absl::StrSplit(ClusterType, ',')) {
    auto provider = ProviderFromString(std::string_view(item.data(), item.size()));
    if (provider) {
      log::WithFields({{"clusterType", ClusterType}, {"provider", ToString(*provider)}})
          .Debug("detected a known kubernetes provider");
      return *provider;
    }
  }
  log::WithField("clusterType", ClusterType).Debug("failed to detect a known kubernetes provider, defaulting to none");
  return Provider::kNone;
}

// A Maglev table needs a prime size so that each backend's probe sequence visits all the slots.
// 100 endpoints give 500 and so 503. The largest accepted setting is 13104, giving 65520 and then
// 65521; 13105 is a Panic.
int64_t Config::BPFLUTSizeMaglev() const { return NextPrimeUint16(5 * BPFMaglevMaxEndpointsPerService); }

// With 100 endpoints and 100 services this is 503 x 100 = 50300 entries. The product is taken in
// int64_t, so it is not held to the 16 bits of the table size.
int64_t Config::BPFMapSizeMaglev() const { return BPFLUTSizeMaglev() * BPFMaglevMaxServices; }

std::vector<idalloc::IndexRange> Config::RouteTableIndices() const {
  // Set means different from the zero range, so a RouteTableRange given explicitly as zero counts
  // as not set.
  const bool rangeSet = RouteTableRange != idalloc::IndexRange{};
  if (!RouteTableRanges.empty()) {
    if (rangeSet) {
      log::Warn(
          "Both `RouteTableRanges` and deprecated `RouteTableRange` options are set. `RouteTableRanges` value will be "
          "given precedence.");
    }
    return RouteTableRanges;
  }
  if (!rangeSet) {
    return {idalloc::IndexRange{.min = 1, .max = 250}};
  }
  log::Warn(
      "Proceeding with `RouteTableRange` config option. This field has been deprecated in favor of "
      "`RouteTableRanges`.");
  return {RouteTableRange};
}

bool Config::IsIstioAmbientModeEnabled() const { return IstioAmbientMode == "Enabled"; }

}  // namespace nerova::tovak::config

/*
 * Turns datastore paths back into model keys. KeyFromDefaultPath splits the path once and walks a
 * decision tree, one function per branch; a leaf either builds its key from the segments or passes
 * the whole path to the matcher of default list options, which filter nothing. The matchers cut
 * the path into groups, compare them with the fields the options set, and also serve callers
 * directly. Segments and groups are views into the caller's path, and text is copied when a key is
 * built. A path that gives no key yields nullopt, sometimes with a log line.
 */
#include "lib/backend/model/path.h"

#include "api/constants/constants.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/net/prefix.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/inet/inet.h"
#include "platform/log/log.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nerova::backend::model {
namespace {

namespace log = platform::log;
using stdx::gofmt::ExcerptOf;

// ---- Path CIDR groups ----

// The text of a CIDR group with its first "-" turned into "/", as messages show it.
std::string WithSlash(std::string_view group) {
  std::string text(group);
  const size_t dash = text.find('-');
  if (dash != std::string::npos) {
    text[dash] = '/';
  }
  return text;
}

// Builds the error for each failure of ParsePathCIDR. The group is quoted in slash form, so a
// reader sees an ordinary CIDR and not the path spelling.
Error CIDRError(std::string_view group, std::string_view reason) {
  return Error::New("invalid CIDR \"" + stdx::gofmt::Excerpt(WithSlash(group)) + "\": " + std::string(reason));
}

// ---- Decision tree over the segments ----

// UnescapeName, skipping its pass over the common segment that holds no escape.
std::string Unescape(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) {
    return std::string(segment);
  }
  return UnescapeName(segment);
}

// The segments of a path after its one optional leading "/", split at every "/". Only the
// first few are kept; count counts them all.
struct Segments {
  // The highest index the tree reads is 8, the endpoint of a nine-segment workload path. A rule
  // that reads past index 9 needs a larger value here, or it would see empty text.
  static constexpr size_t kKept = 10;
  std::array<std::string_view, kKept> s{};
  // Runs past kKept for long paths, so the exact count tests still turn them down although their
  // tail was not stored.
  size_t count = 0;

  // An index beyond the path or beyond the kept segments reads as an empty view, so comparing a
  // segment with a word needs no bounds check of its own.
  std::string_view operator[](size_t i) const { return i < kKept ? s[i] : std::string_view(); }
};

// "/nerova/v1/Ready" and "nerova/v1/Ready" both give three segments, so a branch that insists on
// the leading slash must look at the path again. Empty segments count: an empty path has one, and
// a trailing slash adds one.
Segments Split(std::string_view path) {
  Segments out;
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  while (true) {
    const size_t slash = path.find('/');
    if (out.count < Segments::kKept) {
      // For the last segment slash is npos, and substr then takes all that is left.
      out.s[out.count] = path.substr(0, slash);
    }
    ++out.count;
    if (slash == std::string_view::npos) {
      return out;
    }
    path.remove_prefix(slash + 1);
  }
}

// Segment first and every later segment joined with "/": the path from that segment on ("" when
// there is no such segment).
std::string From(const Segments& segments, size_t first, std::string_view path) {
  // path has to be the view that was given to Split, and first has to be below kKept, because the
  // offset is the distance between two pointers into the same text. This guard keeps out segments
  // that were not filled and point nowhere.
  if (segments.count <= first) {
    return std::string();
  }
  const std::string_view start = segments[first];
  // Cutting from the original path keeps later slashes and segments past kKept. In
  // "/nerova/v1/config/a/b%c" segment 3 starts at offset 18, which gives "a/b%c".
  return std::string(path.substr(static_cast<size_t>(start.data() - path.data())));
}

// The answer is the same nullopt as elsewhere; the debug line is the difference. It marks an
// unfamiliar word in the path, while most wrong segment counts are dropped silently.
std::optional<Key> Unknown(std::string_view path) {
  log::Debugf("Path is unknown: %v", ExcerptOf{path});
  return std::nullopt;
}

// Segment 3 is the host and segment 4 the kind of record. Each kind then fixes its own segment
// count, apart from config.
std::optional<Key> FromV1Host(std::string_view path, const Segments& s) {
  const size_t n = s.count;
  if (n < 5) {
    return std::nullopt;
  }
  const std::string_view kind = s[4];
  // The setting's name is the whole rest of the path, slashes included and not unescaped. With
  // nothing after "config" the key has an empty name.
  if (kind == "config") {
    return Key(HostConfigKey{.hostname = Unescape(s[3]), .name = From(s, 5, path)});
  }
  if (kind == "endpoint") {
    if (n != 6) {
      return std::nullopt;
    }
    return Key(HostEndpointKey{.hostname = Unescape(s[3]), .endpointID = Unescape(s[5])});
  }
  if (kind == "metadata") {
    if (n != 5) {
      return std::nullopt;
    }
    // The host name is taken as it stands in the path here, without the unescaping the other kinds
    // apply.
    return Key(HostMetadataKey{.hostname = std::string(s[3])});
  }
  if (kind == "workload") {
    // Nine segments, with orchestrator and workload at 5 and 6, the fixed word at 7 and the
    // endpoint at 8. Each identifier is unescaped on its own after the split, so an escaped slash
    // cannot shift the positions.
    if (n != 9 || s[7] != "endpoint") {
      return std::nullopt;
    }
    return Key(WorkloadEndpointKey{.hostname = Unescape(s[3]),
                                   .orchestratorID = Unescape(s[5]),
                                   .workloadID = Unescape(s[6]),
                                   .endpointID = Unescape(s[8])});
  }
  if (kind == "wireguard") {
    if (n != 5) {
      return std::nullopt;
    }
    return Key(WireguardKey{.nodeName = Unescape(s[3])});
  }
  return Unknown(path);
}

// Three layouts share this directory: legacy policies and tiers under "tier", profiles under
// "profile", and otherwise kind, namespace and name. The two words are tested first, so neither
// can be read as a policy kind.
std::optional<Key> FromV1Policy(std::string_view path, const Segments& s) {
  const size_t n = s.count;
  if (n < 5) {
    return std::nullopt;
  }
  if (s[3] == "tier") {
    if (n < 6) {
      return std::nullopt;
    }
    if (s[5] == "policy") {
      if (n != 7) {
        return std::nullopt;
      }
      // Both parts are unescaped beforehand, so the legacy name parser works on plain names.
      return Key(ParseLegacyPolicyName(Unescape(s[4]), Unescape(s[6])));
    }
    if (s[5] == "metadata") {
      if (n != 6) {
        return std::nullopt;
      }
      return Key(TierKey{.name = Unescape(s[4])});
    }
    return Unknown(path);
  }
  if (s[3] == "profile") {
    // A profile name alone is no key: the word at segment 5 decides between rules and labels.
    if (n == 5) {
      return std::nullopt;
    }
    // Segments after the rules or labels word are ignored.
    if (s[5] == "rules") {
      return Key(ProfileRulesKey{.profileKey = ProfileKey{.name = Unescape(s[4])}});
    }
    if (s[5] == "labels") {
      return Key(ProfileLabelsKey{.profileKey = ProfileKey{.name = Unescape(s[4])}});
    }
    return Unknown(path);
  }
  // An empty namespace still takes up a segment: "Kind//name" splits into three parts and keeps
  // the count at 6.
  if (n != 6) {
    return std::nullopt;
  }
  return Key(PolicyKey{.name = Unescape(s[5]), .namespaceName = Unescape(s[4]), .kind = Unescape(s[3])});
}

std::optional<Key> FromV1(std::string_view path, const Segments& s) {
  const size_t n = s.count;
  // Readable without a check, because KeyFromDefaultPath has already turned down paths of fewer
  // than three segments.
  const std::string_view kind = s[2];
  if (kind == "host") {
    return FromV1Host(path, s);
  }
  if (kind == "ipam") {
    // Default options hold no valid CIDR, so the matcher checks the path's form and filters
    // nothing out.
    return IPPoolListOptions{}.KeyFromDefaultPath(path);
  }
  if (kind == "Ready") {
    // Split drops the leading slash, so "nerova/v1/Ready" would pass the count test alone; the
    // second test refuses it.
    if (n == 3 && path.starts_with('/')) {
      return Key(ReadyFlagKey{});
    }
    return std::nullopt;
  }
  if (kind == "config") {
    // The name is not unescaped because the key writes it into the path unescaped. A name such as
    // "a/b%c" therefore reads back unchanged.
    return Key(GlobalConfigKey{.name = From(s, 3, path)});
  }
  if (kind == "netset") {
    if (n != 4) {
      return std::nullopt;
    }
    return Key(NetworkSetKey{.name = Unescape(s[3])});
  }
  if (kind == "policy") {
    return FromV1Policy(path, s);
  }
  return Unknown(path);
}

std::optional<Key> FromBGP(std::string_view path, const Segments& s) {
  // The version is tested ahead of the count, so even a short path with another version is logged
  // as unknown. FromIPAM does it the other way round and drops short paths silently.
  if (s[2] != "v1") {
    return Unknown(path);
  }
  if (s.count < 5) {
    return std::nullopt;
  }
  if (s[3] == "host") {
    // A node setting has one more segment than a global one, the node's name, hence six and not
    // five.
    if (s.count < 6) {
      return std::nullopt;
    }
    return NodeBGPConfigListOptions{}.KeyFromDefaultPath(path);
  }
  if (s[3] == "global") {
    return GlobalBGPConfigListOptions{}.KeyFromDefaultPath(path);
  }
  return Unknown(path);
}

std::optional<Key> FromIPAM(std::string_view path, const Segments& s) {
  if (s.count < 5) {
    return std::nullopt;
  }
  if (s[2] != "v2") {
    return Unknown(path);
  }
  if (s[3] == "host") {
    return BlockAffinityListOptions{}.KeyFromDefaultPath(path);
  }
  if (s[3] == "handle") {
    // The handle is a single segment, copied without unescaping, just as IPAMHandleListOptions
    // does it.
    if (s.count != 5) {
      return std::nullopt;
    }
    return Key(IPAMHandleKey{.handleID = std::string(s[4])});
  }
  if (s[3] == "assignment") {
    return BlockListOptions{}.KeyFromDefaultPath(path);
  }
  return Unknown(path);
}

std::optional<Key> FromTovak(std::string_view path, const Segments& s) {
  const size_t n = s.count;
  if (n < 4) {
    return std::nullopt;
  }
  // The two versions differ in layout: v1 has "host" at segment 3, while v2 puts a region there
  // and moves "host" to 4.
  if (s[2] == "v1") {
    if (s[3] != "host") {
      return Unknown(path);
    }
    if (n != 7 || s[5] != "endpoint") {
      return std::nullopt;
    }
    // The host is copied as written and the endpoint unescaped, in line with
    // HostEndpointStatusListOptions.
    return Key(HostEndpointStatusKey{.hostname = std::string(s[4]), .endpointID = Unescape(s[6])});
  }
  if (s[2] == "v2") {
    if (n < 7 || s[4] != "host") {
      return std::nullopt;
    }
    // Segment 6 only selects the matcher; whether the rest of the path fits is for that matcher to
    // decide.
    if (s[6] == "status") {
      return ActiveStatusReportListOptions{}.KeyFromDefaultPath(path);
    }
    if (s[6] == "workload") {
      return WorkloadEndpointStatusListOptions{}.KeyFromDefaultPath(path);
    }
    if (s[6] == "last_reported_status") {
      return LastStatusReportListOptions{}.KeyFromDefaultPath(path);
    }
    return Unknown(path);
  }
  return Unknown(path);
}

std::optional<Key> FromResources(std::string_view path, const Segments& s) {
  const size_t n = s.count;
  if (s[2] != "v3") {
    return Unknown(path);
  }
  // Too few segments, another API group or no leading slash end silently, whereas the test after
  // this one logs paths that are too long.
  if (n < 6 || s[3] != api::constants::kGroup || !path.starts_with('/')) {
    return std::nullopt;
  }
  if (n != 6 && n != 7) {
    return Unknown(path);
  }
  // The plural is unescaped only when it holds a "%", which spares the usual path a string. That
  // string ends with this statement, so only info is used from here on.
  const ResourceInfo* info = s[4].find('%') == std::string_view::npos ? ResourceInfoForPlural(s[4])
                                                                      : ResourceInfoForPlural(UnescapeName(s[4]));
  if (info == nullptr) {
    log::Warnf("(BUG) unknown resource type: %v", ExcerptOf{path});
    return std::nullopt;
  }
  // The segment count and the resource's scope have to agree: six segments for a global resource,
  // seven with a namespace. A mismatch is refused with a warning, as either reading would give a
  // wrong key.
  const bool namespaced = IsNamespaced(info->Kind());
  if (n == 6) {
    if (namespaced) {
      log::Warnf("(BUG) Path is a global resource, but resource is namespaced: %v", ExcerptOf{path});
      return std::nullopt;
    }
    log::Debugf("Path is a global resource: %v", ExcerptOf{path});
    // The path holds the plural, so the kind comes from the resource table. The namespace stays
    // empty for a global resource.
    return Key(ResourceKey{.name = Unescape(s[5]), .kind = std::string(info->Kind())});
  }
  if (!namespaced) {
    log::Warnf("(BUG) Path is a namespaced resource, but resource is global: %v", ExcerptOf{path});
    return std::nullopt;
  }
  log::Debugf("Path is a namespaced resource: %v", ExcerptOf{path});
  return Key(ResourceKey{.name = Unescape(s[6]), .namespaceName = Unescape(s[5]), .kind = std::string(info->Kind())});
}

}  // namespace

Result<net::Prefix> ParsePathCIDR(std::string_view group) {
  const size_t dash = group.find('-');
  if (dash == std::string_view::npos) {
    return CIDRError(group, "no \"-\" before the prefix length");
  }
  const std::optional<stdx::inet::Address> address = stdx::inet::ParseAddress(group.substr(0, dash));
  if (!address) {
    return CIDRError(group, "bad address");
  }
  // An address written with ":" is IPv6, an IPv4-mapped one included.
  const bool v6 = !address->writtenAsIPv4;
  const std::optional<int> bits =
      stdx::inet::ParsePrefixLength(group.substr(dash + 1), v6 ? 128 : 32, stdx::inet::LeadingZeros::kRefused);
  if (!bits) {
    return CIDRError(group, "bad prefix length");
  }
  const std::array<uint8_t, 16>& b = address->bytes;
  // The parsed address fills 16 bytes in both families, with an IPv4 address in the last four.
  const net::Addr addr = v6 ? net::Addr::V6(b) : net::Addr::V4({b[12], b[13], b[14], b[15]});
  // Masking makes keys read from paths compare equal whatever host bits the path held, and the
  // pool matcher compares against this form.
  return net::Prefix(addr, *bits).Masked();
}

std::optional<Key> KeyFromDefaultPath(std::string_view path) {
  const Segments s = Split(path);
  // Every branch reads segment 2, so shorter paths end here.
  if (s.count <= 2) {
    return std::nullopt;
  }
  if (s[0] != "nerova") {
    return std::nullopt;
  }
  const std::string_view branch = s[1];
  if (branch == "v1") {
    return FromV1(path, s);
  }
  if (branch == "bgp") {
    return FromBGP(path, s);
  }
  if (branch == "ipam") {
    return FromIPAM(path, s);
  }
  if (branch == "tovak") {
    return FromTovak(path, s);
  }
  if (branch == "resources") {
    return FromResources(path, s);
  }
  return Unknown(path);
}

// Builds the options' root and reads it back with their own matcher; a key comes out only when the
// root is already a complete path. For an affinity with host "h1" and version 4 the root ends in
// "ipv4/block" with no CIDR, so the answer is false.
bool ListOptionsIsFullyQualified(const ListInterface& options) {
  return options.KeyFromDefaultPath(options.DefaultPathRoot()).has_value();
}

// ---- The list options' matchers ----

std::optional<Key> GlobalBGPConfigListOptions::KeyFromDefaultPath(std::string_view path) const {
  internal::PathGroups g;
  if (!internal::MatchPathRow(internal::PathRow::kGlobalBGPConfig, path, g)) {
    log::Debug("Didn't match regex");
    return std::nullopt;
  }
  const std::string_view pathName = g.group[0];
  // An unset field matches everything, here and in the other matchers, so default options accept
  // each path of the right form.
  if (!name.empty() && name != pathName) {
    log::Debugf("Didn't match name %s != %s", ExcerptOf{name}, ExcerptOf{pathName});
    return std::nullopt;
  }
  return Key(GlobalBGPConfigKey{.name = std::string(pathName)});
}

std::optional<Key> NodeBGPConfigListOptions::KeyFromDefaultPath(std::string_view path) const {
  internal::PathGroups g;
  if (!internal::MatchPathRow(internal::PathRow::kNodeBGPConfig, path, g)) {
    log::Debug("Didn't match regex");
    return std::nullopt;
  }
  // The groups come in path order, node first and then name. Swapping them would still compile, as
  // both are plain text.
  const std::string_view pathNode = g.group[0];
  const std::string_view pathName = g.group[1];
  if (!nodename.empty() && nodename != pathNode) {
    log::Debugf("Didn't match nodename %s != %s", ExcerptOf{nodename}, ExcerptOf{pathNode});
    return std::nullopt;
  }
  if (!name.empty() && name != pathName) {
    log::Debugf("Didn't match name %s != %s", ExcerptOf{name}, ExcerptOf{pathName});
    return std::nullopt;
  }
  return Key(NodeBGPConfigKey{.nodename = std::string(pathNode), .name = std::string(pathName)});
}

std::optional<Key> BlockListOptions::KeyFromDefaultPath(std::string_view path) const {
  log::Debugf("Get Block key from %s", ExcerptOf{path});
  internal::PathGroups g;
  if (!internal::MatchPathRow(internal::PathRow::kBlock, path, g)) {
    log::Debugf("%s didn't match regex", ExcerptOf{path});
    return std::nullopt;
  }
  // A path of the right form can still hold a bad CIDR, so the group is parsed before a key is
  // made of it.
  Result<net::Prefix> cidr = ParsePathCIDR(g.group[0]);
  if (!cidr) {
    log::Debugf("find an invalid cidr %s for path=%v , info=%v ", ExcerptOf{g.group[0]}, ExcerptOf{path},
                cidr.error().Message());
    return std::nullopt;
  }
  return Key(BlockKey{.cidr = *cidr});
}

std::optional<Key> BlockAffinityListOptions::KeyFromDefaultPath(std::string_view path) const {
  log::Debugf("Get Block affinity key from %s", ExcerptOf{path});
  internal::PathGroups g;
  if (!internal::MatchPathRow(internal::PathRow::kBlockAffinity, path, g)) {
    log::Debugf("%s didn't match regex", ExcerptOf{path});
    return std::nullopt;
  }
  // Parsed ahead of the filters because the version test below needs the address. The groups are
  // affinity type, host and CIDR.
  Result<net::Prefix> cidr = ParsePathCIDR(g.group[2]);
  if (!cidr) {
    log::Debugf("Failed to parse CIDR in block affinity path: %q", ExcerptOf{path});
    return std::nullopt;
  }
  const std::string_view pathHost = g.group[1];
  if (!host.empty() && host != pathHost) {
    log::Debugf("Didn't match hostname: %s != %s", ExcerptOf{host}, ExcerptOf{pathHost});
    return std::nullopt;
  }
  // Version 0 stands for either family. Otherwise the family of the parsed address decides:
  // options with version 4 turn down "fd00::-122", whose digit is 6.
  if (ipVersion != 0) {
    const int pathVersion = FamilyDigit(cidr->GetAddr());
    if (ipVersion != pathVersion) {
      log::Debugf("Didn't match IP version. %d != %d", ipVersion, pathVersion);
      return std::nullopt;
    }
  }
  // The type is the directory found in the path. A key with an empty type is stored under "host",
  // so it reads back with "host" and does not compare equal to the one that was written.
  return Key(BlockAffinityKey{.cidr = *cidr, .host = std::string(pathHost), .affinityType = std::string(g.group[0])});
}

std::optional<Key> HostEndpointStatusListOptions::KeyFromDefaultPath(std::string_view path) const {
  log::Debugf("Get HostEndpointStatus key from %s", ExcerptOf{path});
  internal::PathGroups g;
  if (!internal::MatchPathRow(internal::PathRow::kHostEndpointStatus, path, g)) {
    log::Debug("Didn't match regex");
    return std::nullopt;
  }
  const std::string_view pathHost = g.group[0];
  // Unescaped before the comparison, since the options hold the plain endpoint name. The host is
  // compared as it stands in the path.
  std::string pathEndpoint = Unescape(g.group[1]);
  if (!hostname.empty() && hostname != pathHost) {
    log::Debugf("Didn't match hostname %s != %s", ExcerptOf{hostname}, ExcerptOf{pathHost});
    return std::nullopt;
  }
  if (!endpointID.empty() && endpointID != pathEndpoint) {
    log::Debugf("Didn't match endpointID %s != %s", ExcerptOf{endpointID}, ExcerptOf{pathEndpoint});
    return std::nullopt;
  }
  return Key(HostEndpointStatusKey{.hostname = std::string(pathHost), .endpointID = std::move(pathEndpoint)});
}

std::optional<Key> IPAMHandleListOptions::KeyFromDefaultPath(std::string_view path) const {
  log::Debugf("Get IPAM handle key from %s", ExcerptOf{path});
  internal::PathGroups g;
  if (!internal::MatchPathRow(internal::PathRow::kIPAMHandle, path, g)) {
    log::Debugf("%s didn't match regex", ExcerptOf{path});
    return std::nullopt;
  }
  return Key(IPAMHandleKey{.handleID = std::string(g.group[0])});
}

std::optional<Key> IPPoolListOptions::KeyFromDefaultPath(std::string_view path) const {
  log::Debugf("Get Pool key from %s", ExcerptOf{path});
  internal::PathGroups g;
  if (!internal::MatchPathRow(internal::PathRow::kIPPool, path, g)) {
    log::Debugf("%s didn't match regex", ExcerptOf{path});
    return std::nullopt;
  }
  Result<net::Prefix> pathCIDR = ParsePathCIDR(g.group[0]);
  if (!pathCIDR) {
    // A bad pool CIDR is logged as a warning, while the block matchers report theirs at debug
    // level.
    log::WithError(pathCIDR.error()).Warnf("Failed to parse CIDR %s", stdx::gofmt::Excerpt(WithSlash(g.group[0])));
    return std::nullopt;
  }
  if (cidr.IsValid() && cidr.Masked() != *pathCIDR) {
    log::Debugf("Didn't match cidr %s != %s", cidr.String(), pathCIDR->String());
    return std::nullopt;
  }
  return Key(IPPoolKey{.cidr = *pathCIDR});
}

namespace {

// The status report matchers differ only in their expression and key.
template <class K>
std::optional<Key> StatusReportKeyFromPath(internal::PathRow row, std::string_view path, const std::string& hostname,
                                           const std::string& regionString) {
  // K has to be a key with hostname and regionString fields, and row the expression that belongs
  // to it. Both rows must yield the region as group 0 and the host as group 1.
  log::Debugf("Get StatusReport key from %s", ExcerptOf{path});
  internal::PathGroups g;
  if (!internal::MatchPathRow(row, path, g)) {
    log::Debug("Didn't match regex");
    return std::nullopt;
  }
  const std::string_view pathRegion = g.group[0];
  const std::string_view pathHost = g.group[1];
  if (!regionString.empty() && regionString != pathRegion) {
    log::Debugf("Didn't match region %s != %s", ExcerptOf{regionString}, ExcerptOf{pathRegion});
    return std::nullopt;
  }
  if (!hostname.empty() && hostname != pathHost) {
    log::Debugf("Didn't match name %s != %s", ExcerptOf{hostname}, ExcerptOf{pathHost});
    return std::nullopt;
  }
  return Key(K{.hostname = std::string(pathHost), .regionString = std::string(pathRegion)});
}

}  // namespace

std::optional<Key> ActiveStatusReportListOptions::KeyFromDefaultPath(std::string_view path) const {
  return StatusReportKeyFromPath<ActiveStatusReportKey>(internal::PathRow::kActiveStatusReport, path, hostname,
                                                        regionString);
}

std::optional<Key> LastStatusReportListOptions::KeyFromDefaultPath(std::string_view path) const {
  return StatusReportKeyFromPath<LastStatusReportKey>(internal::PathRow::kLastStatusReport, path, hostname,
                                                      regionString);
}

std::optional<Key> WorkloadEndpointStatusListOptions::KeyFromDefaultPath(std::string_view path) const {
  log::Debugf("Get WorkloadEndpoint key from %s", ExcerptOf{path});
  internal::PathGroups g;
  if (!internal::MatchPathRow(internal::PathRow::kWorkloadEndpointStatus, path, g)) {
    log::Debug("Didn't match regex");
    return std::nullopt;
  }
  const std::string_view pathRegion = g.group[0];
  const std::string_view pathHost = g.group[1];
  // These three may hold escapes, so they are turned into owned plain strings before being
  // compared. Region and host stay views and are matched as written.
  std::string pathOrchestrator = Unescape(g.group[2]);
  std::string pathWorkload = Unescape(g.group[3]);
  std::string pathEndpoint = Unescape(g.group[4]);
  if (!regionString.empty() && regionString != pathRegion) {
    log::Debugf("Didn't match region %s != %s", ExcerptOf{regionString}, ExcerptOf{pathRegion});
    return std::nullopt;
  }
  if (!hostname.empty() && hostname != pathHost) {
    log::Debugf("Didn't match hostname %s != %s", ExcerptOf{hostname}, ExcerptOf{pathHost});
    return std::nullopt;
  }
  if (!orchestratorID.empty() && orchestratorID != pathOrchestrator) {
    log::Debugf("Didn't match orchestrator %s != %s", ExcerptOf{orchestratorID}, ExcerptOf{pathOrchestrator});
    return std::nullopt;
  }
  if (!workloadID.empty() && workloadID != pathWorkload) {
    log::Debugf("Didn't match workload %s != %s", ExcerptOf{workloadID}, ExcerptOf{pathWorkload});
    return std::nullopt;
  }
  if (!endpointID.empty() && endpointID != pathEndpoint) {
    log::Debugf("Didn't match endpoint ID %s != %s", ExcerptOf{endpointID}, ExcerptOf{pathEndpoint});
    return std::nullopt;
  }
  // The strings are moved only here, after the last comparison and log line that read them.
  return Key(WorkloadEndpointStatusKey{.hostname = std::string(pathHost),
                                       .orchestratorID = std::move(pathOrchestrator),
                                       .workloadID = std::move(pathWorkload),
                                       .endpointID = std::move(pathEndpoint),
                                       .regionString = std::string(pathRegion)});
}

}  // namespace nerova::backend::model

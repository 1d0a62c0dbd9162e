/*
 * Finds the address, with its prefix length, that a node should use for one IP version.
 * AutoDetectCIDR picks a strategy from the method text; most strategies go through
 * FilteredEnumeration, which takes the first suitable address from GetInterfaces. GetInterfaces in
 * turn filters and parses what an Enumeration reports, and HostEnumeration is the one that asks
 * the system. Because the enumeration is passed in as a function, the selection logic runs equally
 * on a made-up list of interfaces. Results carry the host's own address together with the mask,
 * not the network address.
 */
#include "node/pkg/autodetect/autodetect.h"

#include "lib/std/regexp/regexp.h"
#include "node/pkg/state/state.h"
#include "platform/k8s/core/node.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

namespace nerova::node::autodetect {
namespace {

namespace log = platform::log;

// Compares the characters directly, so the answer does not depend on the locale and a negative
// char is simply not a space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// The prefix length of a netmask of len bytes.
int PrefixOf(const uint8_t* mask, size_t len) {
  int ones = 0;
  for (size_t i = 0; i < len; ++i) {
    ones += std::popcount(mask[i]);
  }
  return ones;
}

// One "address/prefix" text of a getifaddrs entry, or "" for another family.
std::string AddressText(const ifaddrs& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  // getifaddrs may report an interface without any address, and the family must not be read
  // through a null pointer.
  if (entry.ifa_addr == nullptr) {
    return "";
  }
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask);
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
    const int prefix = mask ? PrefixOf(reinterpret_cast<const uint8_t*>(&mask->sin_addr), 4) : 32;
    return std::string(text) + "/" + std::to_string(prefix);
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask);
    inet_ntop(AF_INET6, &addr->sin6_addr, text, sizeof(text));
    const int prefix = mask ? PrefixOf(reinterpret_cast<const uint8_t*>(&mask->sin6_addr), 16) : 128;
    return std::string(text) + "/" + std::to_string(prefix);
  }
  return "";
}

// One expression of the list's elements, "(a)|(b)"; nothing for an empty list.
Result<std::optional<stdx::regexp::Regexp>> JoinedExpression(const std::vector<std::string>& list) {
  // The empty optional means "no filter" and is not the same as an expression that matches
  // nothing: GetInterfaces reads it as "include all" for one list and "exclude none" for the
  // other.
  if (list.empty()) {
    return std::optional<stdx::regexp::Regexp>();
  }
  std::string joined = "(";
  for (size_t i = 0; i < list.size(); ++i) {
    // Closes the previous group and opens the next, so {"eth.*", "ens.*"} becomes
    // "(eth.*)|(ens.*)". One compiled expression then tests a name against the whole list, and a
    // single invalid element makes the whole list fail.
    joined += (i == 0 ? "" : ")|(") + list[i];
  }
  joined += ")";
  auto compiled = stdx::regexp::Compile(joined);
  if (!compiled) {
    log::WithError(compiled.error()).Warning("Invalid interface regex");
    return compiled.error();
  }
  return std::optional<stdx::regexp::Regexp>(std::move(compiled).value());
}

// The address of a parsed CIDR with the CIDR's prefix.
net::IPNet HostCIDR(const net::ParsedCIDR& parsed) { return net::IPNet(parsed.ip, parsed.net.mask); }

bool InAny(const net::IP& ip, const std::vector<net::IPNet>& cidrs) {
  return std::any_of(cidrs.begin(), cidrs.end(), [&](const net::IPNet& cidr) { return cidr.Contains(ip); });
}

bool IsVersion(const net::IP& ip, int version) { return ip.Version() == version; }

}  // namespace

// The returned function queries the system anew on each call, so later calls see interfaces and
// addresses that have changed. Interfaces keep the order in which getifaddrs first names them.
Enumeration HostEnumeration() {
  return []() -> Result<std::vector<EnumeratedInterface>> {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
      return Error::New(std::string("route ip+net: ") + std::strerror(errno));
    }
    // Frees the list on every way out of the function. The names and addresses are copied into out
    // before that happens.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);
    std::vector<EnumeratedInterface> out;
    std::map<std::string, size_t> byName;
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) {
        continue;
      }
      // getifaddrs gives one entry per address, so the same name comes up repeatedly. The map
      // holds the interface's index in out rather than a pointer, since push_back may move the
      // elements. out.size() is the index the new element is about to get.
      auto [it, added] = byName.try_emplace(entry->ifa_name, out.size());
      if (added) {
        out.push_back({.name = entry->ifa_name, .addresses = {}, .addressError = std::nullopt});
      }
      // Entries of other families add no address, but their interface has been listed by now and
      // stays in the result, possibly with an empty address list.
      if (std::string text = AddressText(*entry); !text.empty()) {
        out[it->second].addresses.push_back(std::move(text));
      }
    }
    return out;
  };
}

// Keeps its own copy of the enumeration, so the lister stays usable after the caller's argument is
// gone.
InterfaceLister ListerOver(Enumeration enumeration) {
  return [enumeration = std::move(enumeration)](const std::vector<std::string>& include,
                                                const std::vector<std::string>& exclude,
                                                const std::vector<int>& versions) {
    return GetInterfaces(enumeration, include, exclude, versions);
  };
}

const std::vector<std::string>& DefaultInterfaceExclusions() {
  // The list is built once, on first use, and shared. Callers that want to extend it must work on
  // a copy, as the skip-interface method does. The doubled backslashes make the parentheses around
  // "nat" literal.
  static const std::vector<std::string> kExclusions = {".*cbr.*", ".*[Dd]ocker.*", ".*\\(nat\\).*", ".*Nerova.*_ep",
                                                       "Loopback.*"};
  return kExclusions;
}

// Trims whitespace around the commas but not at the two ends of the whole text: " a , b " gives "
// a" and "b ". An empty text gives one empty element, not an empty list, and neighbouring commas
// likewise give empty elements.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    std::string_view part = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // start is 0 for the first part only, since after a comma it is at least 1.
    const bool first = start == 0;
    const bool last = comma == std::string_view::npos;
    if (!first) {
      while (!part.empty() && IsSpace(part.front())) {
        part.remove_prefix(1);
      }
    }
    if (!last) {
      while (!part.empty() && IsSpace(part.back())) {
        part.remove_suffix(1);
      }
    }
    parts.emplace_back(part);
    if (last) {
      return parts;
    }
    start = comma + 1;
  }
}

// Fails as a whole when the enumeration fails or a regex is invalid, while trouble with one
// interface or one address only drops that item with a warning. An interface without an address of
// the wanted versions is still returned, with empty cidrs.
Result<std::vector<Interface>> GetInterfaces(const Enumeration& enumeration, const std::vector<std::string>& include,
                                             const std::vector<std::string>& exclude, const std::vector<int>& versions) {
  auto listed = enumeration();
  if (!listed) {
    log::WithError(listed.error()).Warning("Failed to enumerate interfaces");
    return listed.error();
  }
  NEROVA_TRY(auto includeRe, JoinedExpression(include));
  NEROVA_TRY(auto excludeRe, JoinedExpression(exclude));

  std::vector<Interface> out;
  // Walks the enumeration backwards, so the interface listed last comes first in the result.
  // FilteredEnumeration takes the first match, which makes this order decide which interface wins.
  // The addresses within one interface keep their order.
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    // Exclusion wins over inclusion when a name matches both.
    const bool included = !includeRe || stdx::regexp::Matches(*includeRe, it->name);
    const bool excluded = excludeRe && stdx::regexp::Matches(*excludeRe, it->name);
    if (!included || excluded) {
      continue;
    }
    log::WithField("Interface", it->name).Debug("Querying interface addresses");
    if (it->addressError) {
      log::Warningf("Cannot get interface address(es): %v", *it->addressError);
      continue;
    }
    Interface iface{.name = it->name, .cidrs = {}};
    for (const std::string& text : it->addresses) {
      auto parsed = net::ParseCIDR(text);
      if (!parsed) {
        log::WithField("Address", text).WithError(parsed.error()).Warning("Failed to parse CIDR");
        continue;
      }
      // An empty versions list leaves every interface without CIDRs, and a version listed twice
      // would add the address twice.
      for (int version : versions) {
        if (IsVersion(parsed->ip, version)) {
          log::Debug("Found valid IP address and network");
          iface.cidrs.push_back(HostCIDR(*parsed));
        }
      }
    }
    out.push_back(std::move(iface));
  }
  return out;
}

// Returns the first address that qualifies, in the order GetInterfaces gives. The two errors tell
// apart the case where no interface got through the name filters from the one where interfaces
// remained but none had a fitting address.
Result<Chosen> FilteredEnumeration(const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                                   const std::vector<net::IPNet>& cidrs, int version, const Enumeration& enumeration) {
  NEROVA_TRY(auto interfaces, GetInterfaces(enumeration, include, exclude, {version}));
  if (interfaces.empty()) {
    return Error::New("no valid host interfaces found");
  }
  for (const Interface& iface : interfaces) {
    log::WithField("Name", iface.name).Debug("Check interface");
    for (const net::IPNet& cidr : iface.cidrs) {
      log::WithField("CIDR", cidr.String()).Debug("Check address");
      if (cidr.ip.IsGlobalUnicast() && (cidrs.empty() || InAny(cidr.ip, cidrs))) {
        return Chosen{.iface = iface, .cidr = cidr};
      }
    }
  }
  return Error::New(fmt::format("no valid IPv{} addresses found on the host interfaces", version));
}

// Completes a bare address with the prefix found on the host's interface. The returned text is
// filled in even when error is set, and it holds the given text whenever no completion took place.
LocalCIDR GetLocalCIDR(std::string_view text, int version, const InterfaceLister& lister) {
  const std::string given(text);
  // A text that already has a prefix is returned as it stands, without being parsed, so checking
  // it is left to the caller.
  if (given.find('/') != std::string::npos) {
    return {.text = given, .error = std::nullopt};
  }
  const std::optional<net::IP> ip = net::ParseIP(given);
  if (!ip || (version == 4 && ip->Version() != 4)) {
    return {.text = given, .error = Error::New(given + " is invalid")};
  }
  // Both name filters are empty, so interfaces on the default exclusion list are searched as well.
  auto interfaces = lister({}, {}, {version});
  if (!interfaces) {
    return {.text = given, .error = interfaces.error()};
  }
  log::Debugf("Auto-detecting IPv%d CIDR of %s", version, given);
  for (const Interface& iface : *interfaces) {
    log::WithField("Name", iface.name).Debug("Checking interface");
    for (const net::IPNet& cidr : iface.cidrs) {
      log::WithField("CIDR", cidr.String()).Debug("Found");
      if (cidr.ip.Equal(*ip)) {
        log::WithField("CIDR", cidr.String()).Info("Including CIDR information from host interface.");
        return {.text = cidr.String(), .error = std::nullopt};
      }
    }
  }
  log::Warningf("Unable to find matching host interface for IP %s", given);
  // Finding no match is not an error: the caller gets the bare address back and must be ready for
  // a text without a prefix.
  return {.text = given, .error = std::nullopt};
}

// Lets the kernel's routing choose the address: it connects a UDP socket to the destination, reads
// which local address the socket was given, then looks that address up on the interfaces to learn
// its prefix. Connecting a UDP socket sends no packet to the destination, so nothing needs to
// listen there; a name may still cause a DNS lookup.
Result<net::IPNet> ReachDestination(std::string_view destination, int version, const Enumeration& enumeration) {
  log::Debugf("Auto-detecting IPv%d CIDR by reaching destination %s", version, destination);
  const std::string dest(destination);
  // Used in error texts only, as the resolver takes host and port separately. The brackets keep
  // the colons of an IPv6 address apart from the port.
  const std::string address = dest.find(':') != std::string::npos ? "[" + dest + "]:80" : dest + ":80";
  const std::string network = version == 4 ? "udp4" : "udp6";

  addrinfo hints{};
  // Restricts the lookup to the wanted version, so a name with addresses of both kinds resolves to
  // the right one. Only the first result is tried.
  hints.ai_family = version == 4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(dest.c_str(), "80", &hints, &found); rc != 0) {
    return Error::New(fmt::format("dial {} {}: {}", network, address, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, freeaddrinfo);
  const int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Error::New(fmt::format("dial {} {}: socket: {}", network, address, std::strerror(errno)));
  }
  // Closes the socket on each return below, including the failing ones.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    return Error::New(fmt::format("dial {} {}: connect: {}", network, address, std::strerror(errno)));
  }
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  std::optional<net::IP> localIp;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    if (local.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
      localIp = net::IP::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    } else if (local.ss_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&local);
      localIp = net::IP::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&in->sin6_addr), 16));
    }
  }
  // Covers a failed getsockname, an unexpected family and a socket still bound to the wildcard
  // address; none of them names an address to look for.
  if (!localIp || localIp->IsUnspecified()) {
    return Error::New(fmt::format("no address detected by connecting to {}", dest));
  }
  log::WithFields({{"IP", localIp->String()}, {"Destination", dest}}).Info("Auto-detected address by connecting to remote");

  // The socket knows its address but not the prefix, hence the search. No exclusions apply,
  // because the routing has already made the choice.
  NEROVA_TRY(auto interfaces, GetInterfaces(enumeration, {}, {}, {version}));
  for (const Interface& iface : interfaces) {
    log::WithField("Name", iface.name).Debug("Checking interface CIDRs");
    for (const net::IPNet& cidr : iface.cidrs) {
      log::WithField("CIDR", cidr.String()).Debug("Checking CIDR");
      if (cidr.ip.Equal(*localIp)) {
        log::WithField("CIDR", cidr.String()).Debug("Found matching interface CIDR");
        return cidr;
      }
    }
  }
  return Error::New(fmt::format("autodetected IPv{} address does not match any addresses found on local interfaces: {}",
                                version, localIp->String()));
}

// Each failed detection is logged here and comes back as nullopt, so the caller learns that there
// is no address but not why. No method prefix is the beginning of another, so the order of the
// branches does not matter.
std::optional<net::IPNet> AutoDetectCIDR(std::string_view method, int version, const platform::k8s::core::Node* k8sNode,
                                         const InterfaceLister& lister, const Enumeration& enumeration) {
  constexpr std::string_view kInterface = "interface=";
  constexpr std::string_view kCidr = "cidr=";
  constexpr std::string_view kCanReach = "can-reach=";
  constexpr std::string_view kSkipInterface = "skip-interface=";
  constexpr std::string_view kKubernetesInternalIp = "kubernetes-internal-ip";

  if (method.empty() || method == "first-found") {
    auto chosen = FilteredEnumeration({}, DefaultInterfaceExclusions(), {}, version, enumeration);
    if (!chosen) {
      log::Warningf("Unable to auto-detect an IPv%d address: %s", version, chosen.error());
      return std::nullopt;
    }
    log::Infof("Using autodetected IPv%d address on interface %s: %s", version, chosen->iface.name, chosen->cidr.String());
    return chosen->cidr;
  }
  if (method.starts_with(kInterface)) {
    // The default exclusions are not applied here, so an expression that names a Docker bridge,
    // for instance, can select it.
    const std::vector<std::string> include = SplitList(method.substr(kInterface.size()));
    auto chosen = FilteredEnumeration(include, {}, {}, version, enumeration);
    if (!chosen) {
      log::Warningf("Unable to auto-detect an IPv%d address using interface regexes %v: %s", version, include,
                    chosen.error());
      return std::nullopt;
    }
    log::Infof("Using autodetected IPv%d address %s on matching interface %s", version, chosen->cidr.String(),
               chosen->iface.name);
    return chosen->cidr;
  }
  if (method.starts_with(kCidr)) {
    const std::string list(method.substr(kCidr.size()));
    std::vector<net::IPNet> cidrs;
    // One invalid element abandons the method before any interface is looked at, rather than going
    // on with a shorter list.
    for (const std::string& element : SplitList(list)) {
      auto parsed = net::ParseCIDR(element);
      if (!parsed) {
        log::Errorf("Invalid CIDR %q for IP autodetection method: %s", element, method);
        return std::nullopt;
      }
      cidrs.push_back(parsed->net);
    }
    auto chosen = FilteredEnumeration({}, {}, cidrs, version, enumeration);
    if (!chosen) {
      log::Warningf("Unable to auto-detect an IPv%d address using interface cidr %s: %s", version, list, chosen.error());
      return std::nullopt;
    }
    log::Infof("Using autodetected IPv%d address %s on interface %s matching cidrs %+v", version, chosen->cidr.String(),
               chosen->iface.name, cidrs);
    return chosen->cidr;
  }
  if (method.starts_with(kCanReach)) {
    const std::string destination(method.substr(kCanReach.size()));
    auto reached = ReachDestination(destination, version, enumeration);
    if (!reached) {
      log::Warningf("Unable to auto-detect IPv%d address by connecting to %s: %s", version, destination, reached.error());
      return std::nullopt;
    }
    log::Infof("Using autodetected IPv%d address %s, detected by connecting to %s", version, reached->String(),
               destination);
    return *reached;
  }
  if (method.starts_with(kSkipInterface)) {
    const std::vector<std::string> skipped = SplitList(method.substr(kSkipInterface.size()));
    // Copies the defaults and adds to them, so the given expressions never bring back an interface
    // that is excluded by default.
    std::vector<std::string> exclude = DefaultInterfaceExclusions();
    exclude.insert(exclude.end(), skipped.begin(), skipped.end());
    auto chosen = FilteredEnumeration({}, exclude, {}, version, enumeration);
    if (!chosen) {
      log::Warningf("Unable to auto-detect an IPv%d address while excluding %v: %s", version, skipped, chosen.error());
      return std::nullopt;
    }
    log::Infof("Using autodetected IPv%d address on interface %s: %s while skipping matching interfaces", version,
               chosen->iface.name, chosen->cidr.String());
    return chosen->cidr;
  }
  if (method.starts_with(kKubernetesInternalIp)) {
    if (k8sNode == nullptr) {
      log::Error("Cannot use method 'kubernetes-internal-ip' when not running on a Kubernetes cluster");
      return std::nullopt;
    }
    std::string text;
    for (const auto& address : k8sNode->status.addresses) {
      // A node may list internal addresses of both IP versions, so the type alone does not decide.
      // The first entry that fits on both counts ends the search, even if its lookup then fails.
      const bool wanted = version == 4 ? state::IsIPv4String(address.address) : state::IsIPv6String(address.address);
      if (address.type == "InternalIP" && wanted) {
        LocalCIDR local = GetLocalCIDR(address.address, version, lister);
        if (local.error) {
          return std::nullopt;
        }
        text = std::move(local.text);
        break;
      }
    }
    // Also handles the cases in which the loop found no address or GetLocalCIDR could not add a
    // prefix: the text has to parse as a CIDR to become a result.
    auto parsed = net::ParseCIDR(text);
    if (!parsed) {
      log::Errorf("Unable to parse CIDR %v : %v", text, parsed.error());
      return std::nullopt;
    }
    return HostCIDR(*parsed);
  }
  log::Errorf("Invalid IP autodetection method: %s", method);
  // An unknown method is a mistake in the configuration and not a failed search, so this branch
  // alone calls Terminate.
  state::Terminate();
  return std::nullopt;
}

}  // namespace nerova::node::autodetect

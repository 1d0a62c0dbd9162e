/*
 * Decodes, converts and prints CNI results. A version text is first mapped to one of three forms,
 * and the form picks the struct to decode into. Decoding then checks the version named in the
 * bytes and rewrites each address in canonical text. Conversion between different forms goes
 * through ResultCurrent, so an older form needs only one function to it and one from it. Printing
 * chains conversion, encoding and indentation.
 */
#include "platform/cni/result.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "platform/cni/indent_internal.h"
#include "platform/cni/ip.h"

#include <algorithm>
#include <type_traits>

namespace nerova::platform::cni {

namespace json = stdx::json;

namespace {

// The order must match the alternatives of AnyResult, because ConvertResult compares the
// enumerator's number with the variant's index: 0 is ResultCurrent, 1 Result040, 2 Result020.
enum class Form { kCurrent, k040, k020 };

// The order of these lists is visible to users: DecodeForm prints the list in its error, here as
// [1.0.0 1.1.0].
const std::vector<std::string>& CurrentVersions() {
  static const std::vector<std::string> versions = {"1.0.0", "1.1.0"};
  return versions;
}
const std::vector<std::string>& Versions040() {
  static const std::vector<std::string> versions = {"0.3.0", "0.3.1", "0.4.0"};
  return versions;
}
// The empty text belongs here so that a result without a cniVersion is taken as the oldest form.
const std::vector<std::string>& Versions020() {
  static const std::vector<std::string> versions = {"", "0.1.0", "0.2.0"};
  return versions;
}

bool Contains(const std::vector<std::string>& list, std::string_view version) {
  return std::find(list.begin(), list.end(), version) != list.end();
}

// Matching is by exact text, so "1.0" has no form even though "1.0.0" does.
std::optional<Form> FormOf(std::string_view version) {
  if (Contains(CurrentVersions(), version)) {
    return Form::kCurrent;
  }
  if (Contains(Versions040(), version)) {
    return Form::k040;
  }
  if (Contains(Versions020(), version)) {
    return Form::k020;
  }
  return std::nullopt;
}

const std::vector<std::string>& VersionsOf(Form form) {
  switch (form) {
    case Form::kCurrent:
      return CurrentVersions();
    case Form::k040:
      return Versions040();
    case Form::k020:
      return Versions020();
  }
  // Reached only by a value outside the enumerators.
  return CurrentVersions();
}

Error UnsupportedVersion(std::string_view version) {
  return Error::New(stdx::gofmt::Sprintf("unsupported CNI result version %q", stdx::gofmt::ExcerptOf{version}));
}

// Checks and canonicalises the address texts of a decoded result; where names the member.
class AddressCheck {
 public:
  // An address is required, so empty text is an error here, while Ip accepts it as absent. The
  // text is overwritten only after it has parsed, which lets the error quote the input as given.
  Result<void> Cidr(std::string& text, const std::string& where) {
    if (text.empty()) {
      return Error::New(where + ": missing address");
    }
    auto parsed = ParseCidr(text);
    if (!parsed) {
      return Error::New(where + ": invalid CIDR address: " + text);
    }
    text = parsed->String();
    return Ok();
  }
  Result<void> Ip(std::string& text, const std::string& where) {
    if (text.empty()) {
      return Ok();
    }
    auto parsed = ParseAddress(text);
    if (!parsed) {
      return Error::New(where + ": invalid IP address: " + text);
    }
    text = parsed->String();
    return Ok();
  }
};

// Indexed("ip4.routes", 1, "dst") gives "ip4.routes[1].dst".
std::string Indexed(std::string_view list, size_t index, std::string_view member) {
  return std::string(list) + "[" + std::to_string(index) + "]." + std::string(member);
}

// A template because Route and Route040 are unrelated types that both have dst and gw. It stops at
// the first fault, with earlier entries already rewritten; DecodeForm then drops the whole result.
template <class RouteT>
Result<void> CheckRoutes(std::vector<RouteT>& routes, std::string_view list) {
  AddressCheck check;
  for (size_t i = 0; i < routes.size(); ++i) {
    NEROVA_CHECK(check.Cidr(routes[i].dst, Indexed(list, i, "dst")));
    NEROVA_CHECK(check.Ip(routes[i].gw, Indexed(list, i, "gw")));
  }
  return Ok();
}

template <class IPConfigT>
Result<void> CheckIps(std::vector<IPConfigT>& ips) {
  AddressCheck check;
  for (size_t i = 0; i < ips.size(); ++i) {
    NEROVA_CHECK(check.Cidr(ips[i].address, Indexed("ips", i, "address")));
    NEROVA_CHECK(check.Ip(ips[i].gateway, Indexed("ips", i, "gateway")));
  }
  return Ok();
}

// A missing section is fine, but a present one must have an address: an empty ip4 object fails
// with "ip4.ip: missing address".
Result<void> CheckSection(std::optional<IPConfig020>& section, std::string_view name) {
  if (!section) {
    return Ok();
  }
  AddressCheck check;
  NEROVA_CHECK(check.Cidr(section->ip, std::string(name) + ".ip"));
  NEROVA_CHECK(check.Ip(section->gateway, std::string(name) + ".gateway"));
  return CheckRoutes(section->routes, std::string(name) + ".routes");
}

Result<void> CheckAddresses(ResultCurrent& result) {
  NEROVA_CHECK(CheckIps(result.ips));
  return CheckRoutes(result.routes, "routes");
}
Result<void> CheckAddresses(Result040& result) {
  NEROVA_CHECK(CheckIps(result.ips));
  return CheckRoutes(result.routes, "routes");
}
Result<void> CheckAddresses(Result020& result) {
  NEROVA_CHECK(CheckSection(result.ip4, "ip4"));
  return CheckSection(result.ip6, "ip6");
}

template <class T>
Result<AnyResult> DecodeForm(Form form, std::string_view bytes) {
  auto decoded = json::Decode<T>(bytes);
  if (!decoded) {
    return Error::Wrap(std::move(decoded).error(), "decoding CNI result");
  }
  // Any version of the form will do, not just the one asked for: a request for "1.0.0" accepts
  // bytes that say "1.1.0", and the result keeps "1.1.0".
  if (!Contains(VersionsOf(form), decoded->cniVersion)) {
    return Error::New(stdx::gofmt::Sprintf("result type supports %v but unmarshalled CNIVersion is %q",
                                           VersionsOf(form), stdx::gofmt::ExcerptOf{decoded->cniVersion}));
  }
  NEROVA_CHECK(CheckAddresses(*decoded));
  return AnyResult(std::move(*decoded));
}

// The family of a checked address text: IPv4 when it parses to an IPv4 address.
bool IsV4Text(std::string_view cidrOrIp) {
  const size_t slash = cidrOrIp.find('/');
  auto address = ParseAddress(cidrOrIp.substr(0, slash));
  return address && address->IsV4();
}

// Leaves cniVersion empty for ConvertResult to fill in. The "4" or "6" of each address is not
// carried over, since To040 works it out again. Interfaces keep their order, so each
// interfaceIndex still points at the same one.
ResultCurrent FromForm(const Result040& old) {
  ResultCurrent out;
  for (const Interface040& in : old.interfaces) {
    out.interfaces.push_back(Interface{.name = in.name, .mac = in.mac, .sandbox = in.sandbox});
  }
  for (const IPConfig040& ip : old.ips) {
    out.ips.push_back(IPConfig{.interfaceIndex = ip.interfaceIndex, .address = ip.address, .gateway = ip.gateway});
  }
  for (const Route040& route : old.routes) {
    out.routes.push_back(Route{.dst = route.dst, .gw = route.gw});
  }
  out.dns = old.dns;
  return out;
}

// The IPv4 section goes first, for addresses and routes alike, which fixes the output order. This
// form has no interfaces, so interfaceIndex stays absent.
ResultCurrent FromForm(const Result020& old) {
  ResultCurrent out;
  for (const auto* section : {&old.ip4, &old.ip6}) {
    if (*section) {
      out.ips.push_back(IPConfig{.address = (*section)->ip, .gateway = (*section)->gateway});
    }
  }
  for (const auto* section : {&old.ip4, &old.ip6}) {
    if (*section) {
      for (const Route040& route : (*section)->routes) {
        out.routes.push_back(Route{.dst = route.dst, .gw = route.gw});
      }
    }
  }
  out.dns = old.dns;
  return out;
}

Result040 To040(const ResultCurrent& current, std::string_view version) {
  Result040 out;
  out.cniVersion = std::string(version);
  for (const Interface& in : current.interfaces) {
    out.interfaces.push_back(Interface040{in.name, in.mac, in.sandbox});
  }
  for (const IPConfig& ip : current.ips) {
    // The initialiser is positional and must follow the member order of IPConfig040: version,
    // interfaceIndex, address, gateway.
    out.ips.push_back(IPConfig040{IsV4Text(ip.address) ? "4" : "6", ip.interfaceIndex, ip.address, ip.gateway});
  }
  for (const Route& route : current.routes) {
    out.routes.push_back(Route040{route.dst, route.gw});
  }
  out.dns = current.dns;
  return out;
}

Result<Result020> To020(const ResultCurrent& current, std::string_view version) {
  Result020 out;
  out.cniVersion = std::string(version);
  for (const IPConfig& ip : current.ips) {
    auto& section = IsV4Text(ip.address) ? out.ip4 : out.ip6;
    if (!section) {
      section = IPConfig020{.ip = ip.address, .gateway = ip.gateway};
    }
  }
  if (!out.ip4 && !out.ip6) {
    return Error::New("cannot convert: no valid IP addresses");
  }
  // A route goes with the section of its destination's family; without that section it is lost.
  for (const Route& route : current.routes) {
    auto& section = IsV4Text(route.dst) ? out.ip4 : out.ip6;
    if (section) {
      section->routes.push_back(Route040{route.dst, route.gw});
    }
  }
  out.dns = current.dns;
  return out;
}

}  // namespace

// Leaves out the empty text that Versions020 accepts, as that stands for a missing version rather
// than naming one.
const std::vector<std::string>& ResultVersions() {
  static const std::vector<std::string> versions = {"0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0", "1.1.0"};
  return versions;
}

// The view points into result, so it must not outlive it.
std::string_view ResultVersion(const AnyResult& result) {
  return std::visit([](const auto& r) -> std::string_view { return r.cniVersion; }, result);
}

Result<AnyResult> DecodeResult(std::string_view version, std::string_view bytes) {
  const auto form = FormOf(version);
  if (!form) {
    return UnsupportedVersion(version);
  }
  switch (*form) {
    case Form::kCurrent:
      return DecodeForm<ResultCurrent>(*form, bytes);
    case Form::k040:
      return DecodeForm<Result040>(*form, bytes);
    case Form::k020:
      return DecodeForm<Result020>(*form, bytes);
  }
  return UnsupportedVersion(version);
}

// Reads the bytes twice: once for the version alone, then in full through DecodeResult, since the
// struct to decode into is not known before.
Result<AnyResult> DecodeResultFromBytes(std::string_view bytes) {
  struct VersionOnly {
    std::string cniVersion;
    static constexpr auto JsonFields() {
      return json::Fields("versionOnly", json::Field("cniVersion", &VersionOnly::cniVersion));
    }
  };
  auto version = json::Decode<VersionOnly>(bytes);
  if (!version) {
    return Error::Wrap(std::move(version).error(), "decoding version of CNI result");
  }
  return DecodeResult(version->cniVersion, bytes);
}

Result<AnyResult> ConvertResult(const AnyResult& result, std::string_view version) {
  // Replaced before the lookup so that the converted result names "0.1.0" instead of carrying an
  // empty version.
  if (version.empty()) {
    version = "0.1.0";
  }
  const auto target = FormOf(version);
  if (!target) {
    return UnsupportedVersion(version);
  }
  // Within one form only the version changes, as it does for a Go plugin.
  AnyResult same = result;
  // This shortcut is needed for more than speed. Going from "1.1.0" to "1.0.0" keeps members such
  // as mtu, and a "0.2.0" result without addresses can become "0.1.0", which To020 would refuse.
  if (static_cast<size_t>(*target) == result.index()) {
    std::visit([&](auto& r) { r.cniVersion = std::string(version); }, same);
    return same;
  }
  const ResultCurrent current = std::visit(
      [](const auto& r) -> ResultCurrent {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, ResultCurrent>) {
          return r;
        } else {
          return FromForm(r);
        }
      },
      result);
  switch (*target) {
    // Only older forms get here, as a current result bound for a current version has already
    // returned above.
    case Form::kCurrent: {
      ResultCurrent out = current;
      out.cniVersion = std::string(version);
      return AnyResult(std::move(out));
    }
    case Form::k040:
      return AnyResult(To040(current, version));
    case Form::k020: {
      // To020 is the one conversion step that can fail, hence the check that To040 does not need.
      NEROVA_TRY(Result020 out, To020(current, version));
      return AnyResult(std::move(out));
    }
  }
  return UnsupportedVersion(version);
}

Result<ResultCurrent> ToCurrentResult(const AnyResult& result) {
  NEROVA_TRY(AnyResult converted, ConvertResult(result, kCurrentVersion));
  // The get cannot throw: kCurrentVersion is in CurrentVersions, so a successful conversion holds
  // a ResultCurrent.
  return std::get<ResultCurrent>(std::move(converted));
}

Result<std::string> EncodeResult(const AnyResult& result) {
  return std::visit([](const auto& r) { return json::Encode(r); }, result);
}

// Conversion and encoding finish before the first byte is written, so a failure in either leaves
// out untouched.
Result<void> PrintResult(const AnyResult& result, std::string_view version, std::ostream& out) {
  NEROVA_TRY(AnyResult converted, ConvertResult(result, version));
  NEROVA_TRY(std::string compact, EncodeResult(converted));
  return internal::WriteAll(out, internal::IndentJson(compact, "    "), "result to stdout");
}

}  // namespace nerova::platform::cni

#pragma once
// platform/cni/result.h: CNI results, in the current form and the older ones, and their
// conversion between versions.
//
//   ResultCurrent  the "1.1.0" form (also "1.0.0"): interfaces, ips, routes, dns
//   Result040      the "0.3.0", "0.3.1" and "0.4.0" form: ips carry a "version"
//   Result020      the "0.1.0" and "0.2.0" form: one ip4 and one ip6 section
//   AnyResult      any of the three
//   DecodeResult   a result of a given version from its JSON bytes
//   DecodeResultFromBytes  a result at the version its bytes name
//   ConvertResult  a result as another supported version
//   PrintResult    converted to a version and written as a plugin prints it
//
//   ResultCurrent result;
//   result.cniVersion = std::string(kCurrentVersion);
//   result.ips.push_back({.interfaceIndex = 0, .address = "10.0.0.5/24", .gateway = "10.0.0.1"});
//   NEROVA_CHECK(PrintResult(result, conf.cniVersion, out));
//
// Addresses are held as text: an "address" or "dst" is a CIDR ("10.0.0.5/24", the host bits
// kept), a gateway an IP address, the empty text meaning absent. Decoding checks them and
// stores the canonical text, so what is printed is what a Go plugin prints for the same input.

#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nerova::platform::cni {

/// The result version this library builds and the newest it understands.
inline constexpr std::string_view kCurrentVersion = "1.1.0";

/// Every result version this library can decode and convert to, oldest first.
const std::vector<std::string>& ResultVersions();

/// The DNS settings of a result or configuration; each member left out when empty.
struct DNS {
  std::vector<std::string> nameservers{};
  std::string domain{};
  std::vector<std::string> search{};
  std::vector<std::string> options{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("DNS", json::Field("nameservers", &DNS::nameservers, json::kOmitEmpty),
                        json::Field("domain", &DNS::domain, json::kOmitEmpty),
                        json::Field("search", &DNS::search, json::kOmitEmpty),
                        json::Field("options", &DNS::options, json::kOmitEmpty));
  }
  bool operator==(const DNS&) const = default;
};

/// A network interface created by the plugin ("1.1.0" adds mtu, socketPath and pciID).
struct Interface {
  std::string name{};
  std::string mac{};
  int64_t mtu = 0;
  std::string sandbox{};
  std::string socketPath{};
  std::string pciID{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Interface", json::Field("name", &Interface::name),
                        json::Field("mac", &Interface::mac, json::kOmitEmpty),
                        json::Field("mtu", &Interface::mtu, json::kOmitEmpty),
                        json::Field("sandbox", &Interface::sandbox, json::kOmitEmpty),
                        json::Field("socketPath", &Interface::socketPath, json::kOmitEmpty),
                        json::Field("pciID", &Interface::pciID, json::kOmitEmpty));
  }
  bool operator==(const Interface&) const = default;
};

/// One address: the index of its interface in `interfaces` (absent when none), the address
/// with its prefix length, and the gateway ("" when none).
struct IPConfig {
  std::optional<int64_t> interfaceIndex{};
  std::string address{};
  std::string gateway{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPConfig", json::Field("interface", &IPConfig::interfaceIndex, json::kOmitEmpty),
                        json::Field("address", &IPConfig::address),
                        json::Field("gateway", &IPConfig::gateway, json::kOmitEmpty));
  }
  bool operator==(const IPConfig&) const = default;
};

/// A route ("1.1.0" adds mtu, advmss, priority, table and scope).
struct Route {
  std::string dst{};
  std::string gw{};
  int64_t mtu = 0;
  int64_t advmss = 0;
  int64_t priority = 0;
  std::optional<int64_t> table{};
  std::optional<int64_t> scope{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Route", json::Field("dst", &Route::dst), json::Field("gw", &Route::gw, json::kOmitEmpty),
                        json::Field("mtu", &Route::mtu, json::kOmitEmpty),
                        json::Field("advmss", &Route::advmss, json::kOmitEmpty),
                        json::Field("priority", &Route::priority, json::kOmitEmpty),
                        json::Field("table", &Route::table, json::kOmitEmpty),
                        json::Field("scope", &Route::scope, json::kOmitEmpty));
  }
  bool operator==(const Route&) const = default;
};

/// The current result form, for "1.1.0" and "1.0.0" (a "1.0.0" result simply leaves the
/// "1.1.0" members empty). `dns` is always written, as "{}" when empty.
struct ResultCurrent {
  std::string cniVersion{};
  std::vector<Interface> interfaces{};
  std::vector<IPConfig> ips{};
  std::vector<Route> routes{};
  DNS dns{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Result", json::Field("cniVersion", &ResultCurrent::cniVersion, json::kOmitEmpty),
                        json::Field("interfaces", &ResultCurrent::interfaces, json::kOmitEmpty),
                        json::Field("ips", &ResultCurrent::ips, json::kOmitEmpty),
                        json::Field("routes", &ResultCurrent::routes, json::kOmitEmpty),
                        json::Field("dns", &ResultCurrent::dns, json::kOmitEmpty));
  }
  bool operator==(const ResultCurrent&) const = default;
};

/// An interface of the "0.3.0" to "0.4.0" forms.
struct Interface040 {
  std::string name{};
  std::string mac{};
  std::string sandbox{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Interface", json::Field("name", &Interface040::name),
                        json::Field("mac", &Interface040::mac, json::kOmitEmpty),
                        json::Field("sandbox", &Interface040::sandbox, json::kOmitEmpty));
  }
  bool operator==(const Interface040&) const = default;
};

/// An address of the "0.3.0" to "0.4.0" forms; version is "4" or "6", taken from the address.
struct IPConfig040 {
  std::string version{};
  std::optional<int64_t> interfaceIndex{};
  std::string address{};
  std::string gateway{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPConfig", json::Field("version", &IPConfig040::version),
                        json::Field("interface", &IPConfig040::interfaceIndex, json::kOmitEmpty),
                        json::Field("address", &IPConfig040::address),
                        json::Field("gateway", &IPConfig040::gateway, json::kOmitEmpty));
  }
  bool operator==(const IPConfig040&) const = default;
};

/// A route of the forms before "1.1.0".
struct Route040 {
  std::string dst{};
  std::string gw{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Route", json::Field("dst", &Route040::dst), json::Field("gw", &Route040::gw, json::kOmitEmpty));
  }
  bool operator==(const Route040&) const = default;
};

/// The "0.3.0", "0.3.1" and "0.4.0" result form.
struct Result040 {
  std::string cniVersion{};
  std::vector<Interface040> interfaces{};
  std::vector<IPConfig040> ips{};
  std::vector<Route040> routes{};
  DNS dns{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Result", json::Field("cniVersion", &Result040::cniVersion, json::kOmitEmpty),
                        json::Field("interfaces", &Result040::interfaces, json::kOmitEmpty),
                        json::Field("ips", &Result040::ips, json::kOmitEmpty),
                        json::Field("routes", &Result040::routes, json::kOmitEmpty),
                        json::Field("dns", &Result040::dns, json::kOmitEmpty));
  }
  bool operator==(const Result040&) const = default;
};

/// One address section of the "0.1.0" and "0.2.0" forms.
struct IPConfig020 {
  std::string ip{};
  std::string gateway{};
  std::vector<Route040> routes{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPConfig", json::Field("ip", &IPConfig020::ip),
                        json::Field("gateway", &IPConfig020::gateway, json::kOmitEmpty),
                        json::Field("routes", &IPConfig020::routes, json::kOmitEmpty));
  }
  bool operator==(const IPConfig020&) const = default;
};

/// The "0.1.0" and "0.2.0" result form.
struct Result020 {
  std::string cniVersion{};
  std::optional<IPConfig020> ip4{};
  std::optional<IPConfig020> ip6{};
  DNS dns{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Result", json::Field("cniVersion", &Result020::cniVersion, json::kOmitEmpty),
                        json::Field("ip4", &Result020::ip4, json::kOmitEmpty),
                        json::Field("ip6", &Result020::ip6, json::kOmitEmpty),
                        json::Field("dns", &Result020::dns, json::kOmitEmpty));
  }
  bool operator==(const Result020&) const = default;
};

/// A result of any version; its cniVersion member says which.
using AnyResult = std::variant<ResultCurrent, Result040, Result020>;

/// The cniVersion the result carries.
std::string_view ResultVersion(const AnyResult& result);

/// A result in the form of version (one of ResultVersions(), or "" for the "0.1.0" form)
/// decoded from bytes. The bytes' own cniVersion must be a version of that form (for the
/// "0.1.0"/"0.2.0" form it may be absent); it is kept. Addresses are checked and made
/// canonical. Errors: `unsupported CNI result version "x"`, `result type supports [..] but
/// unmarshalled CNIVersion is "y"`, the JSON fault, or the member holding a bad address
/// ("ips[0].address: invalid CIDR address: 10.0.0.1").
Result<AnyResult> DecodeResult(std::string_view version, std::string_view bytes);

/// A result decoded at the version its own cniVersion member names ("" or absent: "0.1.0"),
/// as a result read from a delegated plugin's output.
Result<AnyResult> DecodeResultFromBytes(std::string_view bytes);

/// result as version (one of ResultVersions(); "" means "0.1.0"). Within one form only the
/// version changes, so "1.0.0" keeps the "1.1.0" members. Going to an older form drops what it
/// cannot hold; "0.1.0" and "0.2.0" keep the first IPv4 and the first IPv6 address only, each
/// route going with the section of its destination's family (and lost when there is none),
/// and fail with "cannot convert: no valid IP addresses" when there is no address.
Result<AnyResult> ConvertResult(const AnyResult& result, std::string_view version);

/// result in the current form (ConvertResult to kCurrentVersion).
Result<ResultCurrent> ToCurrentResult(const AnyResult& result);

/// The compact JSON of the result, as it stands.
Result<std::string> EncodeResult(const AnyResult& result);

/// Converts result to version and writes it indented by four spaces, without a final line
/// feed, as a plugin prints it on standard output.
Result<void> PrintResult(const AnyResult& result, std::string_view version, std::ostream& out);

}  // namespace nerova::platform::cni

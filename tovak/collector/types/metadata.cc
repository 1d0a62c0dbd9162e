/*
 * Turns the endpoint record behind one end of a flow, or its bare address when there is no record,
 * into the four texts of Metadata, and supplies label and protocol helpers. GetMetadata tries the
 * key kinds one after another and relies on ExtractNamespaceFromNetworkSet for network sets.
 * Nothing is kept between calls apart from one constant prefix.
 */
#include "tovak/collector/types/metadata.h"

#include "api/constants/constants.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/std/gofmt/split.h"

namespace nerova::tovak::collector::types {

namespace {

// An address without the IPv4-mapped prefix returns false at once, so a native IPv6 address such
// as fd00::1 counts as public.
bool IsPrivateIPv4(const Address16& addr) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), addr.begin())) {
    return false;
  }
  const uint8_t a = addr[12];
  const uint8_t b = addr[13];
  // The mask keeps the high four bits of the second byte, so 16 to 31 pass: 31 & 0xf0 is 16, while
  // 32 & 0xf0 is 32.
  return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
}

}  // namespace

Result<Metadata> GetMetadata(const calc::EndpointData* ep, const Address16& addr) {
  if (ep == nullptr) {
    return Metadata{std::string(kEndpointTypeNet), "-", "-", IsPrivateIPv4(addr) ? "pvt" : "pub"};
  }
  const auto& key = ep->Key();
  if (const auto* hep = key.Get<backend::model::HostEndpointKey>()) {
    return Metadata{std::string(kEndpointTypeHep), "-", hep->endpointID, hep->hostname};
  }
  if (const auto* wep = key.Get<backend::model::WorkloadEndpointKey>()) {
    std::vector<std::string_view> parts = stdx::gofmt::Split(wep->workloadID, "/");
    // Exactly one "/" is required: "ns1/pod/1" splits into three parts and is an error, unlike a
    // network set's name.
    if (parts.size() != 2) {
      return Error::New("could not parse name " + wep->workloadID);
    }
    std::string name(parts[1]);
    // Built before name is moved into the result below. A generate-name "web-" gives "web-*";
    // without one the plain name is repeated.
    std::string aggregated = ep->GenerateName().empty() ? name : ep->GenerateName() + "*";
    return Metadata{std::string(kEndpointTypeWep), std::string(parts[0]), std::move(name), std::move(aggregated)};
  }
  if (const auto* ns = key.Get<backend::model::NetworkSetKey>()) {
    auto [namespaceName, name] = ExtractNamespaceFromNetworkSet(ns->name);
    return Metadata{std::string(kEndpointTypeNs), namespaceName, name, name};
  }
  // A record with no key is reported here, before the last line asks the key for its type.
  if (!key.HasKey()) {
    return Error::New("unknown key <nil> of type <nil>");
  }
  return Error::New("unknown key " + key.String() + " of type " + key.Type().name());
}

stdx::uniquelabels::Map GetLabels(const calc::EndpointData* ep) {
  if (ep == nullptr || ep->Labels().IsNil()) {
    // Both cases yield a real empty map, so callers never receive a nil one.
    return stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{});
  }
  return ep->Labels();
}

std::vector<std::string> FlattenLabels(const stdx::uniquelabels::StringMap& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& [k, v] : labels) {
    out.push_back(k + "=" + v);
  }
  return out;
}

std::pair<std::string, std::string> ExtractNamespaceFromNetworkSet(std::string_view name) {
  std::vector<std::string_view> parts = stdx::gofmt::Split(name, "/");
  // Parts after the second are dropped: "a/b/c" gives {"a", "b"}.
  if (parts.size() >= 2) {
    return {std::string(parts[0]), std::string(parts[1])};
  }
  return {"-", std::string(name)};
}

std::string ProtoToString(int proto) {
  switch (proto) {
    case 1:
      return "icmp";
    case 4:
      return "ipip";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 50:
      return "esp";
    case 58:
      return "icmp6";
    case 132:
      return "sctp";
    default:
      return std::to_string(proto);
  }
}

stdx::uniquelabels::Map IntersectAndFilterLabels(const stdx::uniquelabels::Map& a, const stdx::uniquelabels::Map& b) {
  // The closing "/" limits the match to the domain itself, so "nerova.devx" is kept.
  static const std::string kPrefix = std::string(api::constants::kAnnotationDomain) + "/";
  return stdx::uniquelabels::IntersectAndFilter(
      a, b, [](stdx::uniquestr::Handle name, stdx::uniquestr::Handle) { return !name.Value().starts_with(kPrefix); });
}

}  // namespace nerova::tovak::collector::types

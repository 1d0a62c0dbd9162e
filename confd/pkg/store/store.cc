/*
 * Presents the BGP records to the template engine as objects whose fields are looked up by name.
 * Each record type has a static table pairing field names with getters; RecordObject answers
 * lookups and listings from that table and shares ownership of the record. Values are computed
 * when a field is read, not when the object is made, so reading a config's peers or communities
 * calls TemplateValue again for each element.
 */
#include "confd/pkg/store/store.h"

#include <span>
#include <utility>

namespace nerova::confd::store {
namespace {

namespace gt = platform::gotemplate;

// One table row. The getter is a plain function pointer, so it can hold no state and works from
// the record it is handed.
template <class T>
struct TemplateField {
  std::string_view name;
  gt::Value (*get)(const T&);
};

gt::Value Texts(const std::vector<std::string>& items) { return gt::Value::StringList(items); }

// expr sees the record as r. The lambda captures nothing, which is what lets it convert to the
// function pointer in TemplateField. A comma in expr outside parentheses would split the macro
// argument.
#define NEROVA_FIELD(Type, Name, expr) \
  TemplateField<Type> { Name, [](const Type& r) -> gt::Value { return expr; } }

// Row order is the order in which Fields lists them, and a struct member without a row cannot be
// read through RecordObject.
const TemplateField<BirdBGPPeer> kPeerFields[] = {
    NEROVA_FIELD(BirdBGPPeer, "Name", r.name),
    NEROVA_FIELD(BirdBGPPeer, "IP", r.ip),
    NEROVA_FIELD(BirdBGPPeer, "Port", r.port),
    NEROVA_FIELD(BirdBGPPeer, "ASNumber", r.asNumber),
    NEROVA_FIELD(BirdBGPPeer, "LocalASNumber", r.localASNumber),
    NEROVA_FIELD(BirdBGPPeer, "Type", r.type),
    NEROVA_FIELD(BirdBGPPeer, "ImportFilter", r.importFilter),
    NEROVA_FIELD(BirdBGPPeer, "ExportFilter", r.exportFilter),
    NEROVA_FIELD(BirdBGPPeer, "Password", r.password),
    NEROVA_FIELD(BirdBGPPeer, "TTLSecurity", r.ttlSecurity),
    NEROVA_FIELD(BirdBGPPeer, "RouteReflector", r.routeReflector),
    NEROVA_FIELD(BirdBGPPeer, "RRClusterID", r.rrClusterID),
    NEROVA_FIELD(BirdBGPPeer, "SourceAddr", r.sourceAddr),
    NEROVA_FIELD(BirdBGPPeer, "NextHopSelf", r.nextHopSelf),
    NEROVA_FIELD(BirdBGPPeer, "NextHopKeep", r.nextHopKeep),
    NEROVA_FIELD(BirdBGPPeer, "AddPaths", r.addPaths),
    NEROVA_FIELD(BirdBGPPeer, "Passive", r.passive),
    NEROVA_FIELD(BirdBGPPeer, "GracefulRestart", r.gracefulRestart),
    NEROVA_FIELD(BirdBGPPeer, "KeepaliveTime", r.keepaliveTime),
    NEROVA_FIELD(BirdBGPPeer, "NumAllowLocalAs", r.numAllowLocalAs),
};

const TemplateField<CommunityRule> kCommunityFields[] = {
    NEROVA_FIELD(CommunityRule, "CIDR", r.cidr),
    NEROVA_FIELD(CommunityRule, "AddStatements", Texts(r.addStatements)),
};

// Each record of a list as an object of its own.
template <class T>
gt::Value Objects(const std::vector<T>& records) {
  gt::List items;
  items.reserve(records.size());
  for (const T& r : records) {
    // Each element is copied into its own shared_ptr, so the objects do not depend on the vector
    // staying alive; three peers mean three copies on every read of Peers. An empty vector gives
    // an empty list.
    items.push_back(TemplateValue(std::make_shared<const T>(r)));
  }
  return items;
}

gt::Value Filters(const std::map<std::string, std::string>& filters) {
  gt::Map m;
  for (const auto& entry : filters) {
    m.emplace(entry.first, entry.second);
  }
  return m;
}

// NormalRoutePriority is handed over as a number, 1024 by default, whereas ASNumber and ListenPort
// are text.
const TemplateField<BirdBGPConfig> kConfigFields[] = {
    NEROVA_FIELD(BirdBGPConfig, "NodeName", r.nodeName),
    NEROVA_FIELD(BirdBGPConfig, "NodeIP", r.nodeIP),
    NEROVA_FIELD(BirdBGPConfig, "NodeIPv6", r.nodeIPv6),
    NEROVA_FIELD(BirdBGPConfig, "ASNumber", r.asNumber),
    NEROVA_FIELD(BirdBGPConfig, "RouterID", r.routerID),
    NEROVA_FIELD(BirdBGPConfig, "Peers", Objects(r.peers)),
    NEROVA_FIELD(BirdBGPConfig, "Filters", Filters(r.filters)),
    NEROVA_FIELD(BirdBGPConfig, "Communities", Objects(r.communities)),
    NEROVA_FIELD(BirdBGPConfig, "LogLevel", r.logLevel),
    NEROVA_FIELD(BirdBGPConfig, "DebugMode", r.debugMode),
    NEROVA_FIELD(BirdBGPConfig, "PeerDebugMode", r.peerDebugMode),
    NEROVA_FIELD(BirdBGPConfig, "ListenAddress", r.listenAddress),
    NEROVA_FIELD(BirdBGPConfig, "ListenPort", r.listenPort),
    NEROVA_FIELD(BirdBGPConfig, "DirectInterfaces", r.directInterfaces),
    NEROVA_FIELD(BirdBGPConfig, "ExternalIPs", Texts(r.externalIPs)),
    NEROVA_FIELD(BirdBGPConfig, "LoadBalancerIPs", Texts(r.loadBalancerIPs)),
    NEROVA_FIELD(BirdBGPConfig, "BGPExportFilterForDisabledIPPools", Texts(r.bgpExportFilterForDisabledIPPools)),
    NEROVA_FIELD(BirdBGPConfig, "IBGPExportFilterForTunnelRoutes", Texts(r.ibgpExportFilterForTunnelRoutes)),
    NEROVA_FIELD(BirdBGPConfig, "BGPExportFilterForEnabledIPPools", Texts(r.bgpExportFilterForEnabledIPPools)),
    NEROVA_FIELD(BirdBGPConfig, "KernelFilterForIPPools", Texts(r.kernelFilterForIPPools)),
    NEROVA_FIELD(BirdBGPConfig, "SetMetricForBGPRoutes", Texts(r.setMetricForBGPRoutes)),
    NEROVA_FIELD(BirdBGPConfig, "WireguardPeerKernelFilter", Texts(r.wireguardPeerKernelFilter)),
    NEROVA_FIELD(BirdBGPConfig, "NormalRoutePriority", r.normalRoutePriority),
};

#undef NEROVA_FIELD

// A record shared with its owner, read through its field table.
template <class T>
class RecordObject final : public gt::Object {
 public:
  // fields is a view, not a copy: the table must outlive the object, which the namespace-scope
  // arrays do.
  RecordObject(std::string typeName, std::shared_ptr<const T> record, std::span<const TemplateField<T>> fields)
      : typeName_(std::move(typeName)), record_(std::move(record)), fields_(fields) {}

  // gt::Object
  std::string TypeName() const override { return typeName_; }
  // Exact, case-sensitive match by linear scan: "RRClusterID" hits the twelfth peer row,
  // "rrClusterID" hits none.
  std::optional<gt::Value> Field(std::string_view name) const override {
    for (const TemplateField<T>& f : fields_) {
      if (f.name == name) {
        return f.get(*record_);
      }
    }
    // No value means no such field; an unset text such as Port still returns a value, holding an
    // empty string.
    return std::nullopt;
  }
  // Runs every getter, so listing a config also builds all its peer and community objects.
  std::vector<std::pair<std::string, gt::Value>> Fields() const override {
    std::vector<std::pair<std::string, gt::Value>> out;
    out.reserve(fields_.size());
    for (const TemplateField<T>& f : fields_) {
      out.emplace_back(std::string(f.name), f.get(*record_));
    }
    return out;
  }

 private:
  std::string typeName_;
  std::shared_ptr<const T> record_;
  std::span<const TemplateField<T>> fields_;
};

template <class T>
gt::Value Wrap(std::string typeName, std::shared_ptr<const T> record, std::span<const TemplateField<T>> fields) {
  // A null record becomes a default Value; wrapped in a RecordObject, it would be dereferenced at
  // the first field read.
  if (record == nullptr) {
    return gt::Value();
  }
  return gt::Value(std::make_shared<const RecordObject<T>>(std::move(typeName), std::move(record), fields));
}

}  // namespace

// The span type is spelled out in these calls because Wrap cannot deduce T through an
// array-to-span conversion.
gt::Value TemplateValue(std::shared_ptr<const BirdBGPConfig> config) {
  return Wrap("store.BirdBGPConfig", std::move(config), std::span<const TemplateField<BirdBGPConfig>>(kConfigFields));
}

gt::Value TemplateValue(std::shared_ptr<const BirdBGPPeer> peer) {
  return Wrap("store.BirdBGPPeer", std::move(peer), std::span<const TemplateField<BirdBGPPeer>>(kPeerFields));
}

gt::Value TemplateValue(std::shared_ptr<const CommunityRule> rule) {
  return Wrap("store.CommunityRule", std::move(rule), std::span<const TemplateField<CommunityRule>>(kCommunityFields));
}

}  // namespace nerova::confd::store

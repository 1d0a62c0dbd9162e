#pragma once
// cni-plugin/pkg/types/types.h: the network configuration both plugins decode from standard
// input, and the records CNI_ARGS is read into.
//
//   NetConf       every key of the network configuration, with its sub-records
//   K8sArgs       the pod's keys of CNI_ARGS; CNITestArgs the test namespace key
//   ParseNetConf  NetConf from the standard-input bytes, with the decoder texts a Go plugin gives
//
//   NEROVA_TRY(types::NetConf conf, types::ParseNetConf(args.stdinData));
//   types::K8sArgs k8s;
//   NEROVA_CHECK(platform::cni::args::LoadArgs(args.args, k8s));
//
// Keys match without regard to letter case ("MTU" fills mtu, "runtimeConfig" fills
// RuntimeConfig), unknown keys are ignored, a value of the wrong JSON type fails naming its
// field. Absent keys leave zero values: the defaults belong to the code that reads each key.

#include "lib/std/fields/descriptor.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"
#include "platform/cni/args/args.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cni_plugin::types {

/// The "ipam" object as the plugins read it; its other members (host-local ranges, routes)
/// are read from the raw document by whoever needs them.
struct IPAM {
  std::string name{};
  std::string type{};
  std::string subnet{};
  std::optional<std::string> assignIPv4{};
  std::optional<std::string> assignIPv6{};
  std::optional<std::vector<std::string>> ipv4Pools{};
  std::optional<std::vector<std::string>> ipv6Pools{};

  bool operator==(const IPAM&) const = default;
  NEROVA_JSON_CODEC(IPAM);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPAM", json::Field("Name", &IPAM::name), json::Field("type", &IPAM::type),
                        json::Field("subnet", &IPAM::subnet), json::Field("assign_ipv4", &IPAM::assignIPv4),
                        json::Field("assign_ipv6", &IPAM::assignIPv6),
                        json::Field("ipv4_pools", &IPAM::ipv4Pools, json::kOmitEmpty),
                        json::Field("ipv6_pools", &IPAM::ipv6Pools, json::kOmitEmpty));
  }
};

/// One label of a Mesos task.
struct Label {
  std::string key{};
  std::string value{};

  bool operator==(const Label&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Label", json::Field("key", &Label::key), json::Field("value", &Label::value));
  }
};

struct Labels {
  std::optional<std::vector<Label>> labels{};

  bool operator==(const Labels&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Labels", json::Field("labels", &Labels::labels, json::kOmitEmpty));
  }
};

struct NetworkInfo {
  std::string name{};
  Labels labels{};

  bool operator==(const NetworkInfo&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetworkInfo", json::Field("name", &NetworkInfo::name),
                        json::Field("labels", &NetworkInfo::labels));
  }
};

struct Mesos {
  NetworkInfo networkInfo{};

  bool operator==(const Mesos&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Mesos", json::Field("network_info", &Mesos::networkInfo));
  }
};

/// The "args" object: the orchestrator's arguments (Mesos under its own key).
struct Args {
  Mesos mesos{};

  bool operator==(const Args&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Args", json::Field("org.apache.mesos", &Args::mesos));
  }
};

/// The "policy" object: the policy mode and the credentials of the pod handling's client.
struct Policy {
  std::string policyType{};
  std::string k8sAPIRoot{};
  std::string k8sAuthToken{};
  std::string k8sClientCertificate{};
  std::string k8sClientKey{};
  std::string k8sCertificateAuthority{};

  bool operator==(const Policy&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Policy", json::Field("type", &Policy::policyType),
                        json::Field("k8s_api_root", &Policy::k8sAPIRoot),
                        json::Field("k8s_auth_token", &Policy::k8sAuthToken),
                        json::Field("k8s_client_certificate", &Policy::k8sClientCertificate),
                        json::Field("k8s_client_key", &Policy::k8sClientKey),
                        json::Field("k8s_certificate_authority", &Policy::k8sCertificateAuthority));
  }
};

/// The "kubernetes" object: Kubernetes access.
struct Kubernetes {
  std::string k8sAPIRoot{};
  std::string kubeconfig{};
  std::string nodeName{};

  bool operator==(const Kubernetes&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Kubernetes", json::Field("k8s_api_root", &Kubernetes::k8sAPIRoot),
                        json::Field("kubeconfig", &Kubernetes::kubeconfig),
                        json::Field("node_name", &Kubernetes::nodeName));
  }
};

/// The "feature_control" object: optional pod features.
struct FeatureControl {
  bool ipAddrsNoIpam = false;
  bool floatingIPs = false;

  bool operator==(const FeatureControl&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("FeatureControl", json::Field("ip_addrs_no_ipam", &FeatureControl::ipAddrsNoIpam),
                        json::Field("floating_ips", &FeatureControl::floatingIPs));
  }
};

/// The "container_settings" object.
struct ContainerSettings {
  bool allowIPForwarding = false;

  bool operator==(const ContainerSettings&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ContainerSettings",
                        json::Field("allow_ip_forwarding", &ContainerSettings::allowIPForwarding));
  }
};

/// The runtime's DNS settings; when servers is not empty they replace the configuration's own.
struct RuntimeConfigDNS {
  std::optional<std::vector<std::string>> nameservers{};
  std::string domain{};
  std::optional<std::vector<std::string>> search{};
  std::optional<std::vector<std::string>> options{};

  bool operator==(const RuntimeConfigDNS&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("RuntimeConfigDNS",
                        json::Field("servers", &RuntimeConfigDNS::nameservers, json::kOmitEmpty),
                        json::Field("domain", &RuntimeConfigDNS::domain, json::kOmitEmpty),
                        json::Field("searches", &RuntimeConfigDNS::search, json::kOmitEmpty),
                        json::Field("options", &RuntimeConfigDNS::options, json::kOmitEmpty));
  }
};

/// What the runtime adds under "runtimeConfig".
struct RuntimeConfig {
  RuntimeConfigDNS dns{};

  bool operator==(const RuntimeConfig&) const = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("RuntimeConfig", json::Field("DNS", &RuntimeConfig::dns));
  }
};

/// The network configuration, one field per key in the configuration's order.
struct NetConf {
  std::string cniVersion{};
  std::string name{};
  std::string type{};
  std::string mode{};
  std::string vxlanMacPrefix{};
  uint64_t vxlanVNI = 0;
  IPAM ipam{};
  int64_t qps = 0;
  int64_t burst = 0;
  Args args{};
  int64_t mtu = 0;
  int64_t numQueues = 0;
  std::string nodename{};
  std::string nodenameFile{};
  std::string ipamLockFile{};
  bool nodenameFileOptional = false;
  std::string datastoreType{};
  std::string etcdEndpoints{};
  std::string etcdDiscoverySrv{};
  std::string logLevel{};
  std::string logFilePath{};
  int64_t logFileMaxSize = 0;
  int64_t logFileMaxAge = 0;
  int64_t logFileMaxCount = 0;
  Policy policy{};
  Kubernetes kubernetes{};
  FeatureControl featureControl{};
  std::string etcdScheme{};
  std::string etcdKeyFile{};
  std::string etcdCertFile{};
  std::string etcdCaCertFile{};
  ContainerSettings containerSettings{};
  bool includeDefaultRoutes = false;
  /// Values kept as given: the dataplane choice reads "type" and "socket", and forwards the
  /// other text values.
  std::optional<std::map<std::string, stdx::json::RawJson, std::less<>>> dataplaneOptions{};
  std::string deviceType{};
  int64_t windowsPodDeletionTimestampTimeout = 0;
  bool windowsUseSingleNetwork = false;
  bool windowsDisableDefaultDenyAllPolicy = false;
  bool windowsLoopbackDSR = false;
  RuntimeConfig runtimeConfig{};
  std::optional<std::vector<std::string>> readinessGates{};
  int64_t policySetupTimeoutSeconds = 0;
  std::string endpointStatusDir{};
  std::string etcdAuthority{};
  std::string hostname{};
  bool requireMTUFile = false;
  std::string nerovaAPIGroup{};

  bool operator==(const NetConf&) const = default;
  NEROVA_JSON_CODEC(NetConf);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using N = NetConf;
    return json::Fields(
        "NetConf", json::Field("cniVersion", &N::cniVersion, json::kOmitEmpty), json::Field("name", &N::name),
        json::Field("type", &N::type), json::Field("mode", &N::mode),
        json::Field("vxlan_mac_prefix", &N::vxlanMacPrefix), json::Field("vxlan_vni", &N::vxlanVNI),
        json::Field("ipam", &N::ipam), json::Field("qps", &N::qps, json::kOmitEmpty),
        json::Field("burst", &N::burst, json::kOmitEmpty), json::Field("args", &N::args),
        json::Field("mtu", &N::mtu), json::Field("num_queues", &N::numQueues), json::Field("nodename", &N::nodename),
        json::Field("nodename_file", &N::nodenameFile), json::Field("ipam_lock_file", &N::ipamLockFile),
        json::Field("nodename_file_optional", &N::nodenameFileOptional),
        json::Field("datastore_type", &N::datastoreType), json::Field("etcd_endpoints", &N::etcdEndpoints),
        json::Field("etcd_discovery_srv", &N::etcdDiscoverySrv), json::Field("log_level", &N::logLevel),
        json::Field("log_file_path", &N::logFilePath), json::Field("log_file_max_size", &N::logFileMaxSize),
        json::Field("log_file_max_age", &N::logFileMaxAge), json::Field("log_file_max_count", &N::logFileMaxCount),
        json::Field("policy", &N::policy), json::Field("kubernetes", &N::kubernetes),
        json::Field("feature_control", &N::featureControl), json::Field("etcd_scheme", &N::etcdScheme),
        json::Field("etcd_key_file", &N::etcdKeyFile), json::Field("etcd_cert_file", &N::etcdCertFile),
        json::Field("etcd_ca_cert_file", &N::etcdCaCertFile),
        json::Field("container_settings", &N::containerSettings),
        json::Field("include_default_routes", &N::includeDefaultRoutes, json::kOmitEmpty),
        json::Field("dataplane_options", &N::dataplaneOptions, json::kOmitEmpty),
        json::Field("device_type", &N::deviceType, json::kOmitEmpty),
        json::Field("windows_pod_deletion_timestamp_timeout", &N::windowsPodDeletionTimestampTimeout,
                    json::kOmitEmpty),
        json::Field("windows_use_single_network", &N::windowsUseSingleNetwork, json::kOmitEmpty),
        json::Field("windows_disable_default_deny_all_policy", &N::windowsDisableDefaultDenyAllPolicy),
        json::Field("windows_loopback_DSR", &N::windowsLoopbackDSR, json::kOmitEmpty),
        json::Field("RuntimeConfig", &N::runtimeConfig), json::Field("readiness_gates", &N::readinessGates),
        json::Field("policy_setup_timeout_seconds", &N::policySetupTimeoutSeconds, json::kOmitEmpty),
        json::Field("endpoint_status_dir", &N::endpointStatusDir, json::kOmitEmpty),
        json::Field("etcd_authority", &N::etcdAuthority), json::Field("hostname", &N::hostname),
        json::Field("require_mtu_file", &N::requireMTUFile, json::kOmitEmpty),
        json::Field("nerova_api_group", &N::nerovaAPIGroup, json::kOmitEmpty));
  }
};

/// NetConf from the standard-input bytes; the errors are those a Go plugin's decoder gives.
Result<NetConf> ParseNetConf(std::string_view bytes);

/// The pod's keys of CNI_ARGS.
struct K8sArgs {
  bool ignoreUnknown = false;
  std::optional<platform::cni::args::IP> ip{};
  std::string k8sPodName{};
  std::string k8sPodNamespace{};
  std::string k8sPodInfraContainerID{};

  bool operator==(const K8sArgs&) const = default;
  static constexpr auto CniArgsFields() {
    namespace args = platform::cni::args;
    return stdx::fields::Fields("K8sArgs", args::Field("IgnoreUnknown", &K8sArgs::ignoreUnknown),
                                args::Field("IP", &K8sArgs::ip), args::Field("K8S_POD_NAME", &K8sArgs::k8sPodName),
                                args::Field("K8S_POD_NAMESPACE", &K8sArgs::k8sPodNamespace),
                                args::Field("K8S_POD_INFRA_CONTAINER_ID", &K8sArgs::k8sPodInfraContainerID));
  }
};

/// The test namespace key of CNI_ARGS, read when the pod keys are missing.
struct CNITestArgs {
  bool ignoreUnknown = false;
  std::string cniTestNamespace{};

  bool operator==(const CNITestArgs&) const = default;
  static constexpr auto CniArgsFields() {
    namespace args = platform::cni::args;
    return stdx::fields::Fields("CNITestArgs", args::Field("IgnoreUnknown", &CNITestArgs::ignoreUnknown),
                                args::Field("CNI_TEST_NAMESPACE", &CNITestArgs::cniTestNamespace));
  }
};

}  // namespace nerova::cni_plugin::types

#pragma once
// lib/apiconfig/config.h: the datastore client configuration, NerovaAPIConfig.
//
//   NerovaAPIConfig      a resource-shaped record: type metadata, "metadata", "spec"
//   NerovaAPIConfigSpec  the datastore type, the etcd settings, the Kubernetes settings and
//                        the backing API group; in files every setting stands directly
//                        under "spec" (EtcdConfig and KubeConfig are inlined)
//
//   apiVersion: nerova.dev/v3
//   kind: NerovaAPIConfig
//   spec:
//     datastoreType: etcdv3
//     etcdEndpoints: https://10.0.0.1:2379
//
// The loaders are in load.h. The secrets (etcdPassword, etcdKey, k8sAPIToken,
// kubeconfigInline) are SecretStrings: every printed form of the records, Go-style, JSON or in
// a log line, shows them as "<redacted>".

#include "lib/std/gofmt/format.h"
#include "lib/std/json/fields.h"
#include "lib/std/secret/secret_string.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "platform/k8s/runtime/schema.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::apiconfig {

/// Which datastore the backend factory builds: "etcdv3" or "kubernetes", compared exactly.
using DatastoreType = std::string;
inline constexpr std::string_view kEtcdV3 = "etcdv3";
inline constexpr std::string_view kKubernetes = "kubernetes";

/// The kind every configuration names.
inline constexpr std::string_view kNerovaAPIConfigKind = "NerovaAPIConfig";

/// Settings of the etcd v3 datastore.
struct EtcdConfig {
  /// The endpoint list, as the etcd backend reads it.
  std::string etcdEndpoints{};
  /// A DNS domain whose SRV records name the endpoints.
  std::string etcdDiscoverySrv{};
  std::string etcdUsername{};
  SecretString etcdPassword{};
  std::string etcdKeyFile{};
  std::string etcdCertFile{};
  std::string etcdCACertFile{};
  /// Inline PEM texts, from files only.
  SecretString etcdKey{};
  std::string etcdCert{};
  std::string etcdCACert{};

  friend bool operator==(const EtcdConfig&, const EtcdConfig&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("EtcdConfig", json::Field("etcdEndpoints", &EtcdConfig::etcdEndpoints, json::kOmitEmpty),
                        json::Field("etcdDiscoverySrv", &EtcdConfig::etcdDiscoverySrv, json::kOmitEmpty),
                        json::Field("etcdUsername", &EtcdConfig::etcdUsername, json::kOmitEmpty),
                        json::Field("etcdPassword", &EtcdConfig::etcdPassword, json::kOmitEmpty),
                        json::Field("etcdKeyFile", &EtcdConfig::etcdKeyFile, json::kOmitEmpty),
                        json::Field("etcdCertFile", &EtcdConfig::etcdCertFile, json::kOmitEmpty),
                        json::Field("etcdCACertFile", &EtcdConfig::etcdCACertFile, json::kOmitEmpty),
                        json::Field("etcdKey", &EtcdConfig::etcdKey, json::kOmitEmpty),
                        json::Field("etcdCert", &EtcdConfig::etcdCert, json::kOmitEmpty),
                        json::Field("etcdCACert", &EtcdConfig::etcdCACert, json::kOmitEmpty));
  }
};

/// Settings of the Kubernetes datastore.
struct KubeConfig {
  /// A kubeconfig path, or a list of paths.
  std::string kubeconfig{};
  /// These four override what the kubeconfig says.
  std::string k8sAPIEndpoint{};
  std::string k8sKeyFile{};
  std::string k8sCertFile{};
  std::string k8sCAFile{};
  /// A bearer token overriding the kubeconfig's, from files only.
  SecretString k8sAPIToken{};
  /// Skips verification of the API server's certificate; off unless set explicitly.
  bool k8sInsecureSkipTLSVerify = false;
  bool k8sDisableNodePoll = false;
  /// The nodes' pod CIDRs serve instead of the system's own IPAM (key "usePodCIDR").
  bool k8sUsePodCIDR = false;
  /// A whole kubeconfig document, from files only; a secret, since it may hold credentials.
  SecretString kubeconfigInline{};
  /// Request rate and burst towards the API server; 0 means the default.
  float k8sClientQPS = 0;
  int64_t k8sClientBurst = 0;
  std::string k8sCurrentContext{};

  friend bool operator==(const KubeConfig&, const KubeConfig&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "KubeConfig", json::Field("kubeconfig", &KubeConfig::kubeconfig, json::kOmitEmpty),
        json::Field("k8sAPIEndpoint", &KubeConfig::k8sAPIEndpoint, json::kOmitEmpty),
        json::Field("k8sKeyFile", &KubeConfig::k8sKeyFile, json::kOmitEmpty),
        json::Field("k8sCertFile", &KubeConfig::k8sCertFile, json::kOmitEmpty),
        json::Field("k8sCAFile", &KubeConfig::k8sCAFile, json::kOmitEmpty),
        json::Field("k8sAPIToken", &KubeConfig::k8sAPIToken, json::kOmitEmpty),
        json::Field("k8sInsecureSkipTLSVerify", &KubeConfig::k8sInsecureSkipTLSVerify, json::kOmitEmpty),
        json::Field("k8sDisableNodePoll", &KubeConfig::k8sDisableNodePoll, json::kOmitEmpty),
        json::Field("usePodCIDR", &KubeConfig::k8sUsePodCIDR, json::kOmitEmpty),
        json::Field("kubeconfigInline", &KubeConfig::kubeconfigInline, json::kOmitEmpty),
        json::Field("k8sClientQPS", &KubeConfig::k8sClientQPS, json::kOmitEmpty),
        json::Field("k8sClientBurst", &KubeConfig::k8sClientBurst, json::kOmitEmpty),
        json::Field("k8sCurrentContext", &KubeConfig::k8sCurrentContext, json::kOmitEmpty));
  }
};

/// Everything a datastore client is configured with.
struct NerovaAPIConfigSpec {
  DatastoreType datastoreType{};
  EtcdConfig etcdConfig{};
  KubeConfig kubeConfig{};
  /// An explicit choice of the backing API group.
  std::string nerovaAPIGroup{};

  friend bool operator==(const NerovaAPIConfigSpec&, const NerovaAPIConfigSpec&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NerovaAPIConfigSpec",
                        json::Field("datastoreType", &NerovaAPIConfigSpec::datastoreType, json::kOmitEmpty),
                        json::Inline(&NerovaAPIConfigSpec::etcdConfig), json::Inline(&NerovaAPIConfigSpec::kubeConfig),
                        json::Field("nerovaAPIGroup", &NerovaAPIConfigSpec::nerovaAPIGroup, json::kOmitEmpty));
  }
};

/// The configuration record. typeMeta and metadata carry the object's identity accessors
/// (metadata.GetName() and the rest); nothing reads the metadata.
struct NerovaAPIConfig {
  platform::k8s::meta::TypeMeta typeMeta{};
  platform::k8s::meta::ObjectMeta metadata{};
  NerovaAPIConfigSpec spec{};

  /// The kind named by apiVersion and kind.
  platform::k8s::runtime::GroupVersionKind GetGroupVersionKind() const {
    return platform::k8s::runtime::FromAPIVersionAndKind(typeMeta.apiVersion, typeMeta.kind);
  }
  void SetGroupVersionKind(const platform::k8s::runtime::GroupVersionKind& gvk) {
    typeMeta.apiVersion = gvk.ToGroupVersion().String();
    typeMeta.kind = gvk.kind;
  }

  friend bool operator==(const NerovaAPIConfig&, const NerovaAPIConfig&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NerovaAPIConfig", json::Inline(&NerovaAPIConfig::typeMeta),
                        json::Field("metadata", &NerovaAPIConfig::metadata),
                        json::Field("spec", &NerovaAPIConfig::spec));
  }
};

/// Each record as Go prints a struct ("{EtcdEndpoints:... EtcdPassword:<redacted> ...}" for
/// %+v); a NerovaAPIConfig prints its kind, its version and its spec.
void FormatGo(stdx::gofmt::Printer& p, const EtcdConfig& config);
void FormatGo(stdx::gofmt::Printer& p, const KubeConfig& config);
void FormatGo(stdx::gofmt::Printer& p, const NerovaAPIConfigSpec& spec);
void FormatGo(stdx::gofmt::Printer& p, const NerovaAPIConfig& config);

/// A record with only the kind "NerovaAPIConfig" and the primary group's "/v3" version set.
NerovaAPIConfig NewNerovaAPIConfig();

}  // namespace nerova::apiconfig

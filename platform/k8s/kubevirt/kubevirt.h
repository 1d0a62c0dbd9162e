#pragma once
// platform/k8s/kubevirt/kubevirt.h: the virtual-machine records of the KubeVirt API (group
// "kubevirt.io", version v1) that the system reads, in the API server's JSON form.
//
//   VirtualMachineInstance, ...List            a running virtual machine
//   VirtualMachine, ...List                    its declared form, with an instance template
//   VirtualMachineInstanceMigration, ...List   a move of an instance from one pod to another
//   VirtualMachineInstanceMigrationState       source and target of a move (in the status of a
//                                              migration and of the instance)
//
// The records model the members the system reads; others are not kept (these kinds are never
// written back). The specs of instances and migrations are always written ("{}" when empty),
// as is a virtual machine's template (null when absent); everything else is left out when
// empty.

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/time.h"
#include "platform/k8s/meta/type_meta.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::kubevirt {

inline constexpr std::string_view kGroupName = "kubevirt.io";
inline constexpr std::string_view kGroupVersion = "kubevirt.io/v1";
inline constexpr std::string_view kVirtualMachineInstanceKind = "VirtualMachineInstance";
inline constexpr std::string_view kVirtualMachineKind = "VirtualMachine";
inline constexpr std::string_view kVirtualMachineInstanceMigrationKind = "VirtualMachineInstanceMigration";
/// The resource name of migrations in request paths.
inline constexpr std::string_view kMigrationResource = "virtualmachineinstancemigrations";

/// Labels KubeVirt sets on the pods of a virtual machine: the instance it runs, the virtual
/// machine's name, and the migration the pod was made for (on a migration's target pod).
inline constexpr std::string_view kLabelVMIID = "kubevirt.io/vmi-name";
inline constexpr std::string_view kLabelVMName = "vm.kubevirt.io/name";
inline constexpr std::string_view kLabelMigrationJobUID = "kubevirt.io/migrationJobUID";
/// The label KubeVirt sets on every pod it makes, naming the component; its value on the pod
/// that runs a virtual machine.
inline constexpr std::string_view kLabelComponent = "kubevirt.io";
inline constexpr std::string_view kComponentVirtLauncher = "virt-launcher";

/// Migration phases.
inline constexpr std::string_view kMigrationPhaseUnset = "";
inline constexpr std::string_view kMigrationPending = "Pending";
inline constexpr std::string_view kMigrationScheduling = "Scheduling";
inline constexpr std::string_view kMigrationScheduled = "Scheduled";
inline constexpr std::string_view kMigrationPreparingTarget = "PreparingTarget";
inline constexpr std::string_view kMigrationTargetReady = "TargetReady";
inline constexpr std::string_view kMigrationRunning = "Running";
inline constexpr std::string_view kMigrationSucceeded = "Succeeded";
inline constexpr std::string_view kMigrationFailed = "Failed";

/// Where a migration goes from and to, and how far it got.
struct VirtualMachineInstanceMigrationState {
  std::optional<meta::Time> startTimestamp{};
  std::optional<meta::Time> endTimestamp{};
  std::string sourceNode{};
  std::string targetNode{};
  std::string targetNodeAddress{};
  std::string targetPod{};
  /// The pod the instance runs in before the move.
  std::string sourcePod{};
  bool completed = false;
  bool failed = false;
  bool abortRequested = false;
  std::string migrationUid{};

  friend bool operator==(const VirtualMachineInstanceMigrationState&,
                         const VirtualMachineInstanceMigrationState&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = VirtualMachineInstanceMigrationState;
    return json::Fields(
        "VirtualMachineInstanceMigrationState", json::Field("startTimestamp", &S::startTimestamp, json::kOmitEmpty),
        json::Field("endTimestamp", &S::endTimestamp, json::kOmitEmpty),
        json::Field("sourceNode", &S::sourceNode, json::kOmitEmpty),
        json::Field("targetNode", &S::targetNode, json::kOmitEmpty),
        json::Field("targetNodeAddress", &S::targetNodeAddress, json::kOmitEmpty),
        json::Field("targetPod", &S::targetPod, json::kOmitEmpty),
        json::Field("sourcePod", &S::sourcePod, json::kOmitEmpty),
        json::Field("completed", &S::completed, json::kOmitEmpty), json::Field("failed", &S::failed, json::kOmitEmpty),
        json::Field("abortRequested", &S::abortRequested, json::kOmitEmpty),
        json::Field("migrationUid", &S::migrationUid, json::kOmitEmpty));
  }
};

struct VirtualMachineInstanceMigrationSpec {
  /// The instance being moved, in the migration's namespace.
  std::string vmiName{};

  friend bool operator==(const VirtualMachineInstanceMigrationSpec&,
                         const VirtualMachineInstanceMigrationSpec&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("VirtualMachineInstanceMigrationSpec",
                        json::Field("vmiName", &VirtualMachineInstanceMigrationSpec::vmiName, json::kOmitEmpty));
  }
};

struct VirtualMachineInstanceMigrationStatus {
  /// One of the kMigration... phases.
  std::string phase{};
  std::optional<VirtualMachineInstanceMigrationState> migrationState{};

  friend bool operator==(const VirtualMachineInstanceMigrationStatus&,
                         const VirtualMachineInstanceMigrationStatus&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = VirtualMachineInstanceMigrationStatus;
    return json::Fields("VirtualMachineInstanceMigrationStatus", json::Field("phase", &S::phase, json::kOmitEmpty),
                        json::Field("migrationState", &S::migrationState, json::kOmitEmpty));
  }
};

struct VirtualMachineInstanceMigration {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  VirtualMachineInstanceMigrationSpec spec{};
  VirtualMachineInstanceMigrationStatus status{};

  friend bool operator==(const VirtualMachineInstanceMigration&, const VirtualMachineInstanceMigration&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using M = VirtualMachineInstanceMigration;
    return json::Fields("VirtualMachineInstanceMigration", json::Inline(&M::typeMeta),
                        json::Field("metadata", &M::metadata, json::kOmitEmpty), json::Field("spec", &M::spec),
                        json::Field("status", &M::status, json::kOmitEmpty));
  }
};

/// A list of migrations; items is always written (null when absent).
struct VirtualMachineInstanceMigrationList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<VirtualMachineInstanceMigration>> items{};

  friend bool operator==(const VirtualMachineInstanceMigrationList&,
                         const VirtualMachineInstanceMigrationList&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using L = VirtualMachineInstanceMigrationList;
    return json::Fields("VirtualMachineInstanceMigrationList", json::Inline(&L::typeMeta),
                        json::Field("metadata", &L::metadata, json::kOmitEmpty), json::Field("items", &L::items));
  }
};

/// The pod network of an instance: the addresses the guest sees.
struct PodNetwork {
  std::string vmNetworkCIDR{};
  std::string vmIPv6NetworkCIDR{};

  friend bool operator==(const PodNetwork&, const PodNetwork&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PodNetwork", json::Field("vmNetworkCIDR", &PodNetwork::vmNetworkCIDR, json::kOmitEmpty),
                        json::Field("vmIPv6NetworkCIDR", &PodNetwork::vmIPv6NetworkCIDR, json::kOmitEmpty));
  }
};

/// A network of an instance; name is always written.
struct Network {
  std::string name{};
  std::optional<PodNetwork> pod{};

  friend bool operator==(const Network&, const Network&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Network", json::Field("name", &Network::name),
                        json::Field("pod", &Network::pod, json::kOmitEmpty));
  }
};

struct VirtualMachineInstanceSpec {
  std::map<std::string, std::string> nodeSelector{};
  std::string hostname{};
  std::string subdomain{};
  std::vector<Network> networks{};

  friend bool operator==(const VirtualMachineInstanceSpec&, const VirtualMachineInstanceSpec&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = VirtualMachineInstanceSpec;
    return json::Fields("VirtualMachineInstanceSpec", json::Field("nodeSelector", &S::nodeSelector, json::kOmitEmpty),
                        json::Field("hostname", &S::hostname, json::kOmitEmpty),
                        json::Field("subdomain", &S::subdomain, json::kOmitEmpty),
                        json::Field("networks", &S::networks, json::kOmitEmpty));
  }
};

/// One network interface of an instance as the guest reports it.
struct VirtualMachineInstanceNetworkInterface {
  std::string ipAddress{};
  std::string mac{};
  std::string name{};
  std::vector<std::string> ipAddresses{};
  std::string interfaceName{};

  friend bool operator==(const VirtualMachineInstanceNetworkInterface&,
                         const VirtualMachineInstanceNetworkInterface&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using I = VirtualMachineInstanceNetworkInterface;
    return json::Fields("VirtualMachineInstanceNetworkInterface",
                        json::Field("ipAddress", &I::ipAddress, json::kOmitEmpty),
                        json::Field("mac", &I::mac, json::kOmitEmpty), json::Field("name", &I::name, json::kOmitEmpty),
                        json::Field("ipAddresses", &I::ipAddresses, json::kOmitEmpty),
                        json::Field("interfaceName", &I::interfaceName, json::kOmitEmpty));
  }
};

struct VirtualMachineInstanceStatus {
  std::string nodeName{};
  std::string reason{};
  std::string phase{};
  std::vector<VirtualMachineInstanceNetworkInterface> interfaces{};
  std::optional<VirtualMachineInstanceMigrationState> migrationState{};

  friend bool operator==(const VirtualMachineInstanceStatus&, const VirtualMachineInstanceStatus&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = VirtualMachineInstanceStatus;
    return json::Fields("VirtualMachineInstanceStatus", json::Field("nodeName", &S::nodeName, json::kOmitEmpty),
                        json::Field("reason", &S::reason, json::kOmitEmpty),
                        json::Field("phase", &S::phase, json::kOmitEmpty),
                        json::Field("interfaces", &S::interfaces, json::kOmitEmpty),
                        json::Field("migrationState", &S::migrationState, json::kOmitEmpty));
  }
};

struct VirtualMachineInstance {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  VirtualMachineInstanceSpec spec{};
  VirtualMachineInstanceStatus status{};

  friend bool operator==(const VirtualMachineInstance&, const VirtualMachineInstance&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using V = VirtualMachineInstance;
    return json::Fields("VirtualMachineInstance", json::Inline(&V::typeMeta),
                        json::Field("metadata", &V::metadata, json::kOmitEmpty), json::Field("spec", &V::spec),
                        json::Field("status", &V::status, json::kOmitEmpty));
  }
};

/// A list of instances; items is always written (null when absent).
struct VirtualMachineInstanceList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<VirtualMachineInstance>> items{};

  friend bool operator==(const VirtualMachineInstanceList&, const VirtualMachineInstanceList&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using L = VirtualMachineInstanceList;
    return json::Fields("VirtualMachineInstanceList", json::Inline(&L::typeMeta),
                        json::Field("metadata", &L::metadata, json::kOmitEmpty), json::Field("items", &L::items));
  }
};

/// The instance a virtual machine starts: its metadata and spec.
struct VirtualMachineInstanceTemplateSpec {
  meta::ObjectMeta metadata{};
  VirtualMachineInstanceSpec spec{};

  friend bool operator==(const VirtualMachineInstanceTemplateSpec&,
                         const VirtualMachineInstanceTemplateSpec&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using T = VirtualMachineInstanceTemplateSpec;
    return json::Fields("VirtualMachineInstanceTemplateSpec", json::Field("metadata", &T::metadata, json::kOmitEmpty),
                        json::Field("spec", &T::spec, json::kOmitEmpty));
  }
};

struct VirtualMachineSpec {
  std::optional<bool> running{};
  std::optional<std::string> runStrategy{};
  /// Always written; null when absent.
  std::optional<VirtualMachineInstanceTemplateSpec> template_{};  // "template"

  friend bool operator==(const VirtualMachineSpec&, const VirtualMachineSpec&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = VirtualMachineSpec;
    return json::Fields("VirtualMachineSpec", json::Field("running", &S::running, json::kOmitEmpty),
                        json::Field("runStrategy", &S::runStrategy, json::kOmitEmpty),
                        json::Field("template", &S::template_));
  }
};

struct VirtualMachineStatus {
  bool created = false;
  bool ready = false;
  std::string printableStatus{};

  friend bool operator==(const VirtualMachineStatus&, const VirtualMachineStatus&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = VirtualMachineStatus;
    return json::Fields("VirtualMachineStatus", json::Field("created", &S::created, json::kOmitEmpty),
                        json::Field("ready", &S::ready, json::kOmitEmpty),
                        json::Field("printableStatus", &S::printableStatus, json::kOmitEmpty));
  }
};

struct VirtualMachine {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  VirtualMachineSpec spec{};
  VirtualMachineStatus status{};

  friend bool operator==(const VirtualMachine&, const VirtualMachine&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using V = VirtualMachine;
    return json::Fields("VirtualMachine", json::Inline(&V::typeMeta),
                        json::Field("metadata", &V::metadata, json::kOmitEmpty), json::Field("spec", &V::spec),
                        json::Field("status", &V::status, json::kOmitEmpty));
  }
};

/// A list of virtual machines; items is always written (null when absent).
struct VirtualMachineList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<VirtualMachine>> items{};

  friend bool operator==(const VirtualMachineList&, const VirtualMachineList&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using L = VirtualMachineList;
    return json::Fields("VirtualMachineList", json::Inline(&L::typeMeta),
                        json::Field("metadata", &L::metadata, json::kOmitEmpty), json::Field("items", &L::items));
  }
};

}  // namespace nerova::platform::k8s::kubevirt

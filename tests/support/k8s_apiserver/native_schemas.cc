// tests/support/k8s_apiserver/native_schemas.cc: the schemas of the built-in kinds' fields, as
// the OpenAPI documents give them, so that kubectl computes a strategic merge patch (each list's
// merge key and strategy) and explains the fields. They cover what the system reads and the
// fields a person commonly writes; a nested part nobody here reads is an open object.

#include "tests/support/k8s_apiserver/server_internal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace nerova::tests::k8s_apiserver::internal {
namespace {

// One field. type is "string", "integer", "boolean", "time", "int-or-string", "quantity",
// "object" (any content), "map" (of strings), "map:quantity", "[]<type>", or the name of a
// definition below ("core.v1.Container", "meta.v1.LabelSelector").
struct Field {
  // The property's key in the generated schema, spelt exactly as in the object's JSON. If a
  // definition listed a name twice, Properties would keep the later entry. The members are all
  // views, so a row has to be built from text that lasts as long as the table, as string literals
  // do.
  std::string_view name;
  // Builder::Type reads this word: it strips "[]" first, then compares with the fixed words, and
  // takes what is left as a definition's name. So "[]core.v1.Container" becomes an array of
  // references, and "map:quantity" an object whose values may be numbers or strings.
  std::string_view type;
  // Lists merged item by item on this key in a strategic merge patch.
  std::string_view mergeKey = {};
  // The patch strategy when it is not plain "merge" on mergeKey ("merge" for a set of strings,
  // "merge,retainKeys").
  std::string_view strategy = {};
  // Optional. Rows are filled by position, so a row with a description but no patch rules writes
  // {} for the two members before it. Under OpenAPI 3 a description also changes the shape of a
  // reference, which Properties then wraps in allOf.
  std::string_view description = {};
};

// One object schema, either for a whole kind such as core.v1.Pod or for a part such as
// core.v1.Container; the struct does not tell the two apart. The rows for whole kinds leave out
// apiVersion, kind and metadata, and the metadata schema comes from NativeObjectMeta instead.
struct Definition {
  // The short form: group, version, then kind or part, joined by dots. Field::type and
  // DefinitionName use the same form, and NativeSchemaName turns it into the full name that goes
  // into the document.
  std::string_view name;
  // Used in two ways: Type copies it into the shared schema of a definition that some field refers
  // to, and NativeKindDescription hands it out for a whole kind.
  std::string_view description;
  std::vector<Field> fields;
};

// The table that Find searches. It is built on the first call, and the language makes threads that
// arrive together wait for that one construction. It is const and stays in place afterwards, which
// lets Find return pointers into it without copying.
const std::vector<Definition>& Definitions() {
  // The patch rules in the rows shape what "kubectl apply" sends. Containers merge on name, so a
  // patch that names one container leaves the others alone. Volumes also retain keys, so moving a
  // volume from emptyDir to configMap clears the old source instead of leaving both set. Changing
  // a merge key here changes which list items kubectl takes for the same one.
  static const std::vector<Definition> kDefinitions = {
      // core/v1 kinds
      {"core.v1.Pod",
       "Pod is a collection of containers that can run on a host.",
       {{"spec", "core.v1.PodSpec", {}, {}, "Specification of the desired behavior of the pod."},
        {"status", "core.v1.PodStatus", {}, {}, "Most recently observed status of the pod."}}},
      {"core.v1.Node",
       "Node is a worker node in Kubernetes.",
       {{"spec", "core.v1.NodeSpec", {}, {}, "Spec defines the behavior of a node."},
        {"status", "core.v1.NodeStatus", {}, {}, "Most recently observed status of the node."}}},
      {"core.v1.Namespace",
       "Namespace provides a scope for Names.",
       {{"spec", "core.v1.NamespaceSpec", {}, {}, "Spec defines the behavior of the Namespace."},
        {"status", "core.v1.NamespaceStatus", {}, {}, "Status describes the current status of a Namespace."}}},
      {"core.v1.Service",
       "Service is a named abstraction of software service consisting of local port that the proxy listens on, and "
       "the selector that determines which pods will answer requests sent through the proxy.",
       {{"spec", "core.v1.ServiceSpec", {}, {}, "Spec defines the behavior of a service."},
        {"status", "core.v1.ServiceStatus", {}, {}, "Most recently observed status of the service."}}},
      {"core.v1.ConfigMap",
       "ConfigMap holds configuration data for pods to consume.",
       {{"data", "map", {}, {}, "Data contains the configuration data."},
        {"binaryData", "map", {}, {}, "BinaryData contains the binary data."},
        {"immutable", "boolean"}}},
      {"core.v1.Secret",
       "Secret holds secret data of a certain type.",
       {{"data", "map", {}, {}, "Data contains the secret data, base64 encoded."},
        {"stringData", "map", {}, {}, "stringData allows specifying non-binary secret data in string form."},
        {"type", "string", {}, {}, "Used to facilitate programmatic handling of secret data."},
        {"immutable", "boolean"}}},
      {"core.v1.ServiceAccount",
       "ServiceAccount binds together a name, a principal that can be authenticated, and a set of secrets.",
       {{"secrets", "[]core.v1.ObjectReference", "name"},
        {"imagePullSecrets", "[]core.v1.LocalObjectReference"},
        {"automountServiceAccountToken", "boolean"}}},
      // core/v1 parts
      {"core.v1.PodSpec",
       "PodSpec is a description of a pod.",
       {{"containers", "[]core.v1.Container", "name", {},
         "List of containers belonging to the pod. There must be at least one container in a Pod."},
        {"initContainers", "[]core.v1.Container", "name", {},
         "List of initialization containers belonging to the pod."},
        {"ephemeralContainers", "[]object", "name"},
        {"volumes", "[]core.v1.Volume", "name", "merge,retainKeys",
         "List of volumes that can be mounted by containers belonging to the pod."},
        {"nodeName", "string", {}, {}, "The node the pod is scheduled on."},
        {"nodeSelector", "map"},
        {"serviceAccountName", "string", {}, {}, "The name of the ServiceAccount to use to run this pod."},
        {"serviceAccount", "string"},
        {"automountServiceAccountToken", "boolean"},
        {"hostNetwork", "boolean", {}, {}, "Host networking requested for this pod."},
        {"hostPID", "boolean"},
        {"hostIPC", "boolean"},
        {"shareProcessNamespace", "boolean"},
        {"hostname", "string"},
        {"subdomain", "string"},
        {"hostAliases", "[]object", "ip"},
        {"dnsPolicy", "string"},
        {"dnsConfig", "object"},
        {"restartPolicy", "string"},
        {"terminationGracePeriodSeconds", "integer"},
        {"activeDeadlineSeconds", "integer"},
        {"schedulerName", "string"},
        {"priorityClassName", "string"},
        {"priority", "integer"},
        {"preemptionPolicy", "string"},
        {"tolerations", "[]core.v1.Toleration"},
        {"affinity", "core.v1.Affinity"},
        {"topologySpreadConstraints", "[]object", "topologyKey"},
        {"securityContext", "core.v1.PodSecurityContext"},
        {"imagePullSecrets", "[]core.v1.LocalObjectReference", "name"},
        {"readinessGates", "[]object"},
        {"runtimeClassName", "string"},
        {"enableServiceLinks", "boolean"},
        {"overhead", "map:quantity"},
        {"setHostnameAsFQDN", "boolean"},
        {"os", "object"}}},
      {"core.v1.Container",
       "A single application container that you want to run within a pod.",
       {{"name", "string", {}, {}, "Name of the container specified as a DNS_LABEL."},
        {"image", "string", {}, {}, "Container image name."},
        {"command", "[]string"},
        {"args", "[]string"},
        {"workingDir", "string"},
        {"ports", "[]core.v1.ContainerPort", "containerPort", {}, "List of ports to expose from the container."},
        {"env", "[]core.v1.EnvVar", "name", {}, "List of environment variables to set in the container."},
        {"envFrom", "[]object"},
        {"resources", "core.v1.ResourceRequirements", {}, {}, "Compute Resources required by this container."},
        {"resizePolicy", "[]object"},
        {"restartPolicy", "string"},
        {"volumeMounts", "[]core.v1.VolumeMount", "mountPath", {}, "Pod volumes to mount into the container."},
        {"volumeDevices", "[]object", "devicePath"},
        {"livenessProbe", "core.v1.Probe"},
        {"readinessProbe", "core.v1.Probe"},
        {"startupProbe", "core.v1.Probe"},
        {"lifecycle", "core.v1.Lifecycle"},
        {"terminationMessagePath", "string"},
        {"terminationMessagePolicy", "string"},
        {"imagePullPolicy", "string"},
        {"securityContext", "core.v1.SecurityContext"},
        {"stdin", "boolean"},
        {"stdinOnce", "boolean"},
        {"tty", "boolean"}}},
      {"core.v1.ContainerPort",
       "ContainerPort represents a network port in a single container.",
       {{"name", "string"}, {"hostPort", "integer"}, {"containerPort", "integer"}, {"protocol", "string"},
        {"hostIP", "string"}}},
      {"core.v1.EnvVar",
       "EnvVar represents an environment variable present in a Container.",
       {{"name", "string"}, {"value", "string"}, {"valueFrom", "object"}}},
      {"core.v1.ResourceRequirements",
       "ResourceRequirements describes the compute resource requirements.",
       {{"limits", "map:quantity"}, {"requests", "map:quantity"}, {"claims", "[]object"}}},
      {"core.v1.VolumeMount",
       "VolumeMount describes a mounting of a Volume within a container.",
       {{"name", "string"}, {"readOnly", "boolean"}, {"recursiveReadOnly", "string"}, {"mountPath", "string"},
        {"subPath", "string"}, {"mountPropagation", "string"}, {"subPathExpr", "string"}}},
      {"core.v1.Volume",
       "Volume represents a named volume in a pod that may be accessed by any container in the pod.",
       {{"name", "string"}, {"hostPath", "core.v1.HostPathVolumeSource"}, {"emptyDir", "core.v1.EmptyDirVolumeSource"},
        {"secret", "core.v1.SecretVolumeSource"}, {"configMap", "core.v1.ConfigMapVolumeSource"},
        {"persistentVolumeClaim", "core.v1.PersistentVolumeClaimVolumeSource"}, {"projected", "object"},
        {"downwardAPI", "object"}, {"nfs", "object"}, {"csi", "object"}, {"ephemeral", "object"},
        {"image", "object"}}},
      {"core.v1.Probe",
       "Probe describes a health check to be performed against a container.",
       {{"exec", "core.v1.ExecAction"}, {"httpGet", "core.v1.HTTPGetAction"}, {"tcpSocket", "core.v1.TCPSocketAction"},
        {"grpc", "core.v1.GRPCAction"}, {"initialDelaySeconds", "integer"}, {"timeoutSeconds", "integer"},
        {"periodSeconds", "integer"}, {"successThreshold", "integer"}, {"failureThreshold", "integer"},
        {"terminationGracePeriodSeconds", "integer"}}},
      {"core.v1.Lifecycle",
       "Lifecycle describes actions that the management system should take in response to container lifecycle events.",
       {{"postStart", "core.v1.LifecycleHandler"}, {"preStop", "core.v1.LifecycleHandler"}, {"stopSignal", "string"}}},
      {"core.v1.LifecycleHandler",
       "LifecycleHandler defines a specific action that should be taken in a lifecycle hook.",
       {{"exec", "core.v1.ExecAction"}, {"httpGet", "core.v1.HTTPGetAction"}, {"tcpSocket", "core.v1.TCPSocketAction"},
        {"sleep", "core.v1.SleepAction"}}},
      {"core.v1.ExecAction", "ExecAction describes a \"run in container\" action.", {{"command", "[]string"}}},
      {"core.v1.HTTPGetAction",
       "HTTPGetAction describes an action based on HTTP Get requests.",
       {{"path", "string"}, {"port", "int-or-string"}, {"host", "string"}, {"scheme", "string"},
        {"httpHeaders", "[]core.v1.HTTPHeader"}}},
      {"core.v1.HTTPHeader", "HTTPHeader describes a custom header to be used in HTTP probes.",
       {{"name", "string"}, {"value", "string"}}},
      {"core.v1.TCPSocketAction", "TCPSocketAction describes an action based on opening a socket.",
       {{"port", "int-or-string"}, {"host", "string"}}},
      {"core.v1.GRPCAction", "GRPCAction specifies an action involving a GRPC service.",
       {{"port", "integer"}, {"service", "string"}}},
      {"core.v1.SleepAction", "SleepAction describes a \"sleep\" action.", {{"seconds", "integer"}}},
      {"core.v1.SecurityContext",
       "SecurityContext holds security configuration that will be applied to a container.",
       {{"capabilities", "core.v1.Capabilities"}, {"privileged", "boolean"}, {"seLinuxOptions", "object"},
        {"windowsOptions", "core.v1.WindowsSecurityContextOptions"}, {"runAsUser", "integer"},
        {"runAsGroup", "integer"}, {"runAsNonRoot", "boolean"}, {"readOnlyRootFilesystem", "boolean"},
        {"allowPrivilegeEscalation", "boolean"}, {"procMount", "string"}, {"seccompProfile", "core.v1.SeccompProfile"},
        {"appArmorProfile", "object"}}},
      {"core.v1.PodSecurityContext",
       "PodSecurityContext holds pod-level security attributes and common container settings.",
       {{"seLinuxOptions", "object"}, {"windowsOptions", "core.v1.WindowsSecurityContextOptions"},
        {"runAsUser", "integer"}, {"runAsGroup", "integer"}, {"runAsNonRoot", "boolean"},
        {"supplementalGroups", "[]integer"}, {"supplementalGroupsPolicy", "string"}, {"fsGroup", "integer"},
        {"sysctls", "[]core.v1.Sysctl"}, {"fsGroupChangePolicy", "string"}, {"seccompProfile", "core.v1.SeccompProfile"},
        {"appArmorProfile", "object"}, {"seLinuxChangePolicy", "string"}}},
      {"core.v1.Capabilities", "Adds and removes POSIX capabilities from running containers.",
       {{"add", "[]string"}, {"drop", "[]string"}}},
      {"core.v1.WindowsSecurityContextOptions",
       "WindowsSecurityContextOptions contain Windows-specific options and credentials.",
       {{"gmsaCredentialSpecName", "string"}, {"gmsaCredentialSpec", "string"}, {"runAsUserName", "string"},
        {"hostProcess", "boolean"}}},
      {"core.v1.SeccompProfile", "SeccompProfile defines a pod/container's seccomp profile settings.",
       {{"type", "string"}, {"localhostProfile", "string"}}},
      {"core.v1.Sysctl", "Sysctl defines a kernel parameter to be set.", {{"name", "string"}, {"value", "string"}}},
      {"core.v1.Affinity",
       "Affinity is a group of affinity scheduling rules.",
       {{"nodeAffinity", "core.v1.NodeAffinity"}, {"podAffinity", "core.v1.PodAffinity"},
        {"podAntiAffinity", "core.v1.PodAffinity"}}},
      {"core.v1.NodeAffinity",
       "Node affinity is a group of node affinity scheduling rules.",
       {{"requiredDuringSchedulingIgnoredDuringExecution", "core.v1.NodeSelector"},
        {"preferredDuringSchedulingIgnoredDuringExecution", "[]core.v1.PreferredSchedulingTerm"}}},
      {"core.v1.NodeSelector",
       "A node selector represents the union of the results of one or more label queries over a set of nodes.",
       {{"nodeSelectorTerms", "[]core.v1.NodeSelectorTerm"}}},
      {"core.v1.NodeSelectorTerm",
       "A null or empty node selector term matches no objects.",
       {{"matchExpressions", "[]core.v1.NodeSelectorRequirement"}, {"matchFields", "[]core.v1.NodeSelectorRequirement"}}},
      {"core.v1.NodeSelectorRequirement",
       "A node selector requirement is a selector that contains values, a key, and an operator that relates the key "
       "and values.",
       {{"key", "string"}, {"operator", "string"}, {"values", "[]string"}}},
      {"core.v1.PreferredSchedulingTerm",
       "An empty preferred scheduling term matches all objects with implicit weight 0.",
       {{"weight", "integer"}, {"preference", "core.v1.NodeSelectorTerm"}}},
      {"core.v1.PodAffinity",
       "Pod affinity (or anti-affinity) is a group of inter pod affinity scheduling rules.",
       {{"requiredDuringSchedulingIgnoredDuringExecution", "[]core.v1.PodAffinityTerm"},
        {"preferredDuringSchedulingIgnoredDuringExecution", "[]core.v1.WeightedPodAffinityTerm"}}},
      {"core.v1.PodAffinityTerm",
       "Defines a set of pods that this pod should be co-located (affinity) or not co-located (anti-affinity) with.",
       {{"labelSelector", "meta.v1.LabelSelector"}, {"namespaceSelector", "meta.v1.LabelSelector"},
        {"namespaces", "[]string"}, {"topologyKey", "string"}, {"matchLabelKeys", "[]string"},
        {"mismatchLabelKeys", "[]string"}}},
      {"core.v1.WeightedPodAffinityTerm",
       "The weights of all of the matched WeightedPodAffinityTerm fields are added per-node to find the most "
       "preferred node(s).",
       {{"weight", "integer"}, {"podAffinityTerm", "core.v1.PodAffinityTerm"}}},
      {"core.v1.HostPathVolumeSource", "Represents a host path mapped into a pod.",
       {{"path", "string"}, {"type", "string"}}},
      {"core.v1.EmptyDirVolumeSource", "Represents an empty directory for a pod.",
       {{"medium", "string"}, {"sizeLimit", "quantity"}}},
      {"core.v1.SecretVolumeSource", "Adapts a Secret into a volume.",
       {{"secretName", "string"}, {"items", "[]core.v1.KeyToPath"}, {"defaultMode", "integer"},
        {"optional", "boolean"}}},
      {"core.v1.ConfigMapVolumeSource", "Adapts a ConfigMap into a volume.",
       {{"name", "string"}, {"items", "[]core.v1.KeyToPath"}, {"defaultMode", "integer"}, {"optional", "boolean"}}},
      {"core.v1.KeyToPath", "Maps a string key to a path within a volume.",
       {{"key", "string"}, {"path", "string"}, {"mode", "integer"}}},
      {"core.v1.PersistentVolumeClaimVolumeSource",
       "References the user's PVC in the same namespace.",
       {{"claimName", "string"}, {"readOnly", "boolean"}}},
      {"core.v1.Toleration",
       "The pod this Toleration is attached to tolerates any taint that matches the triple <key,value,effect>.",
       {{"key", "string"}, {"operator", "string"}, {"value", "string"}, {"effect", "string"},
        {"tolerationSeconds", "integer"}}},
      {"core.v1.LocalObjectReference",
       "LocalObjectReference contains enough information to locate the referenced object inside the same namespace.",
       {{"name", "string"}}},
      {"core.v1.ObjectReference",
       "ObjectReference contains enough information to let you inspect or modify the referred object.",
       {{"kind", "string"}, {"namespace", "string"}, {"name", "string"}, {"uid", "string"}, {"apiVersion", "string"},
        {"resourceVersion", "string"}, {"fieldPath", "string"}}},
      {"core.v1.PodStatus",
       "PodStatus represents information about the status of a pod.",
       {{"phase", "string", {}, {}, "The phase of a Pod is a simple, high-level summary of where the Pod is in its lifecycle."},
        {"conditions", "[]core.v1.PodCondition", "type"},
        {"message", "string"},
        {"reason", "string"},
        {"nominatedNodeName", "string"},
        {"hostIP", "string"},
        {"hostIPs", "[]core.v1.HostIP", "ip"},
        {"podIP", "string", {}, {}, "IP address allocated to the pod."},
        {"podIPs", "[]core.v1.PodIP", "ip", {}, "The IP addresses allocated to the pod."},
        {"startTime", "time"},
        {"initContainerStatuses", "[]object"},
        {"containerStatuses", "[]object"},
        {"ephemeralContainerStatuses", "[]object"},
        {"qosClass", "string"},
        {"resize", "string"}}},
      {"core.v1.PodCondition",
       "PodCondition contains details for the current condition of this pod.",
       {{"type", "string"}, {"status", "string"}, {"lastProbeTime", "time"}, {"lastTransitionTime", "time"},
        {"reason", "string"}, {"message", "string"}}},
      {"core.v1.PodIP", "PodIP represents a single IP address allocated to the pod.", {{"ip", "string"}}},
      {"core.v1.HostIP", "HostIP represents a single IP address allocated to the host.", {{"ip", "string"}}},
      {"core.v1.NodeSpec",
       "NodeSpec describes the attributes that a node is created with.",
       {{"podCIDR", "string", {}, {}, "PodCIDR represents the pod IP range assigned to the node."},
        {"podCIDRs", "[]string", {}, "merge", "podCIDRs represents the IP ranges assigned to the node."},
        {"providerID", "string"},
        {"unschedulable", "boolean"},
        {"taints", "[]core.v1.Taint"},
        {"configSource", "object"},
        {"externalID", "string"}}},
      {"core.v1.Taint",
       "The node this Taint is attached to has the \"effect\" on any pod that does not tolerate the Taint.",
       {{"key", "string"}, {"value", "string"}, {"effect", "string"}, {"timeAdded", "time"}}},
      {"core.v1.NodeStatus",
       "NodeStatus is information about the current status of a node.",
       {{"capacity", "map:quantity"},
        {"allocatable", "map:quantity"},
        {"phase", "string"},
        {"conditions", "[]core.v1.NodeCondition", "type"},
        {"addresses", "[]core.v1.NodeAddress", "type", {}, "List of addresses reachable to the node."},
        {"daemonEndpoints", "object"},
        {"nodeInfo", "core.v1.NodeSystemInfo"},
        {"images", "[]object"},
        {"volumesInUse", "[]string"},
        {"volumesAttached", "[]object"},
        {"config", "object"},
        {"runtimeHandlers", "[]object"},
        {"features", "object"}}},
      {"core.v1.NodeCondition",
       "NodeCondition contains condition information for a node.",
       {{"type", "string"}, {"status", "string"}, {"lastHeartbeatTime", "time"}, {"lastTransitionTime", "time"},
        {"reason", "string"}, {"message", "string"}}},
      {"core.v1.NodeAddress",
       "NodeAddress contains information for the node's address.",
       {{"type", "string"}, {"address", "string"}}},
      {"core.v1.NodeSystemInfo",
       "NodeSystemInfo is a set of ids/uuids to uniquely identify the node.",
       {{"machineID", "string"}, {"systemUUID", "string"}, {"bootID", "string"}, {"kernelVersion", "string"},
        {"osImage", "string"}, {"containerRuntimeVersion", "string"}, {"kubeletVersion", "string"},
        {"kubeProxyVersion", "string"}, {"operatingSystem", "string"}, {"architecture", "string"}}},
      {"core.v1.NamespaceSpec",
       "NamespaceSpec describes the attributes on a Namespace.",
       {{"finalizers", "[]string", {}, {}, "Finalizers is an opaque list of values that must be empty to permanently "
                                           "remove object from storage."}}},
      {"core.v1.NamespaceStatus",
       "NamespaceStatus is information about the current status of a Namespace.",
       {{"phase", "string", {}, {}, "Phase is the current lifecycle phase of the namespace."},
        {"conditions", "[]object", "type"}}},
      {"core.v1.ServiceSpec",
       "ServiceSpec describes the attributes that a user creates on a service.",
       {{"ports", "[]core.v1.ServicePort", "port", {}, "The list of ports that are exposed by this service."},
        {"selector", "map"},
        {"clusterIP", "string"},
        {"clusterIPs", "[]string"},
        {"type", "string"},
        {"externalIPs", "[]string"},
        {"sessionAffinity", "string"},
        {"loadBalancerIP", "string"},
        {"loadBalancerSourceRanges", "[]string"},
        {"externalName", "string"},
        {"externalTrafficPolicy", "string"},
        {"healthCheckNodePort", "integer"},
        {"publishNotReadyAddresses", "boolean"},
        {"sessionAffinityConfig", "object"},
        {"ipFamilies", "[]string"},
        {"ipFamilyPolicy", "string"},
        {"allocateLoadBalancerNodePorts", "boolean"},
        {"loadBalancerClass", "string"},
        {"internalTrafficPolicy", "string"},
        {"trafficDistribution", "string"}}},
      {"core.v1.ServicePort",
       "ServicePort contains information on service's port.",
       {{"name", "string"}, {"protocol", "string"}, {"appProtocol", "string"}, {"port", "integer"},
        {"targetPort", "int-or-string"}, {"nodePort", "integer"}}},
      {"core.v1.ServiceStatus",
       "ServiceStatus represents the current status of a service.",
       {{"loadBalancer", "core.v1.LoadBalancerStatus"}, {"conditions", "[]object", "type"}}},
      {"core.v1.LoadBalancerStatus",
       "LoadBalancerStatus represents the status of a load-balancer.",
       {{"ingress", "[]core.v1.LoadBalancerIngress"}}},
      {"core.v1.LoadBalancerIngress",
       "LoadBalancerIngress represents the status of a load-balancer ingress point.",
       {{"ip", "string"}, {"hostname", "string"}, {"ipMode", "string"}, {"ports", "[]object"}}},
      // networking.k8s.io/v1
      {"networking.v1.NetworkPolicy",
       "NetworkPolicy describes what network traffic is allowed for a set of Pods.",
       {{"spec", "networking.v1.NetworkPolicySpec", {}, {}, "spec is the desired behavior of this NetworkPolicy."}}},
      {"networking.v1.NetworkPolicySpec",
       "NetworkPolicySpec is the desired behavior of a NetworkPolicy.",
       {{"podSelector", "meta.v1.LabelSelector", {}, {}, "podSelector selects the pods to which this NetworkPolicy "
                                                         "object applies."},
        {"ingress", "[]networking.v1.NetworkPolicyIngressRule", {}, {}, "ingress is a list of ingress rules to be "
                                                                        "applied to the selected pods."},
        {"egress", "[]networking.v1.NetworkPolicyEgressRule", {}, {}, "egress is a list of egress rules to be "
                                                                      "applied to the selected pods."},
        {"policyTypes", "[]string", {}, {}, "policyTypes is a list of rule types that the NetworkPolicy relates "
                                            "to: \"Ingress\", \"Egress\", or both."}}},
      {"networking.v1.NetworkPolicyIngressRule",
       "NetworkPolicyIngressRule describes a particular set of traffic that is allowed to the pods matched by a "
       "NetworkPolicySpec's podSelector.",
       {{"ports", "[]networking.v1.NetworkPolicyPort"}, {"from", "[]networking.v1.NetworkPolicyPeer"}}},
      {"networking.v1.NetworkPolicyEgressRule",
       "NetworkPolicyEgressRule describes a particular set of traffic that is allowed out of pods matched by a "
       "NetworkPolicySpec's podSelector.",
       {{"ports", "[]networking.v1.NetworkPolicyPort"}, {"to", "[]networking.v1.NetworkPolicyPeer"}}},
      {"networking.v1.NetworkPolicyPeer",
       "NetworkPolicyPeer describes a peer to allow traffic to/from.",
       {{"podSelector", "meta.v1.LabelSelector"}, {"namespaceSelector", "meta.v1.LabelSelector"},
        {"ipBlock", "networking.v1.IPBlock"}}},
      {"networking.v1.IPBlock",
       "IPBlock describes a particular CIDR that is allowed to the pods matched by a NetworkPolicySpec's podSelector.",
       {{"cidr", "string"}, {"except", "[]string"}}},
      {"networking.v1.NetworkPolicyPort",
       "NetworkPolicyPort describes a port to allow traffic on.",
       {{"protocol", "string"}, {"port", "int-or-string"}, {"endPort", "integer"}}},
      // discovery.k8s.io/v1
      {"discovery.v1.EndpointSlice",
       "EndpointSlice represents a subset of the endpoints that implement a service.",
       {{"addressType", "string"}, {"endpoints", "[]discovery.v1.Endpoint"}, {"ports", "[]discovery.v1.EndpointPort"}}},
      {"discovery.v1.Endpoint",
       "Endpoint represents a single logical \"backend\" implementing a service.",
       {{"addresses", "[]string"}, {"conditions", "discovery.v1.EndpointConditions"}, {"hostname", "string"},
        {"targetRef", "core.v1.ObjectReference"}, {"nodeName", "string"}, {"zone", "string"}, {"hints", "object"},
        {"deprecatedTopology", "map"}}},
      {"discovery.v1.EndpointConditions",
       "EndpointConditions represents the current condition of an endpoint.",
       {{"ready", "boolean"}, {"serving", "boolean"}, {"terminating", "boolean"}}},
      {"discovery.v1.EndpointPort",
       "EndpointPort represents a Port used by an EndpointSlice.",
       {{"name", "string"}, {"protocol", "string"}, {"port", "integer"}, {"appProtocol", "string"}}},
      // meta/v1
      {"meta.v1.ObjectMeta",
       "ObjectMeta is metadata that all persisted resources must have, which includes all objects users must create.",
       {{"name", "string"},
        {"generateName", "string"},
        {"namespace", "string"},
        {"uid", "string"},
        {"resourceVersion", "string"},
        {"generation", "integer"},
        {"creationTimestamp", "time"},
        {"deletionTimestamp", "time"},
        {"deletionGracePeriodSeconds", "integer"},
        {"labels", "map"},
        {"annotations", "map"},
        {"finalizers", "[]string", {}, "merge"},
        {"ownerReferences", "[]meta.v1.OwnerReference", "uid"},
        {"managedFields", "[]object"}}},
      {"meta.v1.OwnerReference",
       "OwnerReference contains enough information to let you identify an owning object.",
       {{"apiVersion", "string"}, {"kind", "string"}, {"name", "string"}, {"uid", "string"},
        {"controller", "boolean"}, {"blockOwnerDeletion", "boolean"}}},
      {"meta.v1.LabelSelector",
       "A label selector is a label query over a set of resources.",
       {{"matchLabels", "map"}, {"matchExpressions", "[]meta.v1.LabelSelectorRequirement"}}},
      {"meta.v1.LabelSelectorRequirement",
       "A label selector requirement is a selector that contains values, a key, and an operator that relates the "
       "key and values.",
       {{"key", "string"}, {"operator", "string"}, {"values", "[]string"}}},
  };
  return kDefinitions;
}

// Looks a definition up by its exact short name, case included. Null is an ordinary answer: Type
// then falls back to an open object, and NativeKindProperties and NativeKindDescription return
// nullopt, which is how a kind outside the table is told apart.
const Definition* Find(std::string_view name) {
  // The first match wins, so rows can stand in any order, but a second row under a name already
  // used would not be reached.
  for (const Definition& definition : Definitions()) {
    if (definition.name == name) {
      // Points into the static table, so it stays valid after the call and the caller does not own
      // it.
      return &definition;
    }
  }
  return nullptr;
}

// Turns table rows into JSON schemas for one OpenAPI version. Properties and Type call each other:
// Properties asks Type for each field's schema, and Type, on first meeting a definition's name,
// calls Properties for that definition and stores the result in definitions_. Starting from
// core.v1.Pod this reaches PodSpec, from there Container, and from there Probe, and leaves each of
// them once in definitions_ however many fields refer to it.
class Builder {
 public:
  // Holds definitions by reference, so it must outlive the Builder, and adds to what is already
  // there. Several kinds can share one such object as long as they share v3 too: the references
  // inside a stored entry carry the prefix of the version that wrote it, and a later Builder
  // reuses the entry unchanged.
  Builder(bool v3, Json& definitions) : v3_(v3), definitions_(definitions) {}

  // Builds the "properties" object of one definition, with a key for each field. It returns that
  // object and does not store it: Type files it under a part's name, while NativeKindProperties
  // passes a whole kind's properties to its caller. As a side effect definitions_ gains the
  // definitions reached through the fields.
  Json Properties(const Definition& definition) {
    // Made an object at the start, as a default Json is null and a definition without fields would
    // otherwise give null instead of {}.
    Json properties = Json::object();
    for (const Field& field : definition.fields) {
      // The result belongs to this field alone, so what is added below touches neither the shared
      // definition nor other fields of the same type. That is how imagePullSecrets can have a
      // merge key in PodSpec and none in ServiceAccount, though both are lists of
      // LocalObjectReference.
      Json schema = Type(field.type);
      // The key has to be a field of the list's items, because kubectl pairs items by its value:
      // containerPort for a container's ports, type for conditions. In this table merge keys stand
      // only on "[]" types, whose schema is an inline array, so the extension lands beside "type"
      // and "items" and stays out of the allOf wrapper made below.
      if (!field.mergeKey.empty()) {
        schema["x-kubernetes-patch-merge-key"] = field.mergeKey;
      }
      // Four cases meet here. A key alone writes "merge" (env). A key with a strategy writes that
      // strategy (volumes, "merge,retainKeys"). A strategy alone is written without a key, for
      // lists of plain strings whose items have no field to match on (finalizers, podCIDRs). With
      // neither, nothing is written, and a strategic merge patch replaces the list as a whole
      // (tolerations).
      if (!field.mergeKey.empty() || !field.strategy.empty()) {
        schema["x-kubernetes-patch-strategy"] = field.strategy.empty() ? "merge" : field.strategy;
      }
      if (!field.description.empty()) {
        // True only for a field whose type is itself a definition. For a list such as containers
        // the reference sits under "items", so the description goes straight onto the array. A
        // Pod's spec in version 3 comes out as an object with "allOf", holding the one reference,
        // and "description" next to it. A reference without a description, such as livenessProbe,
        // stays a bare $ref in both versions.
        if (schema.contains("$ref")) {
          // A $ref takes no siblings in OpenAPI 3.0; one in version 2 has them ignored.
          schema = v3_ ? Json{{"allOf", Json::array({schema})}} : schema;
        }
        // Has to follow the wrapping: set any earlier, the description would end up inside allOf,
        // right beside the $ref it must be kept apart from.
        schema["description"] = field.description;
      }
      properties[std::string(field.name)] = std::move(schema);
    }
    return properties;
  }

 private:
  // Turns one type word into a schema, calling itself for list items and for the values of a
  // quantity map. The fixed words are tested before the table, so a definition named "object" or
  // "map" could not be reached. Only the case for definitions, at the end, depends on the version
  // or writes to definitions_; a list gets there through its item type.
  Json Type(std::string_view type) {
    if (type.starts_with("[]")) {
      // For "[]core.v1.EnvVar" the first two characters go, and "core.v1.EnvVar" gives the items:
      // an array whose "items" is a $ref to EnvVar. "[]string" gives items of type string in the
      // same way, so no other case has to know about lists.
      return {{"type", "array"}, {"items", Type(type.substr(2))}};
    }
    if (type == "string" || type == "integer" || type == "boolean") {
      // These three words are also JSON Schema's own type names, so the word can serve as the
      // value. No format is added, so "integer" says nothing about width.
      return {{"type", type}};
    }
    if (type == "time") {
      // JSON has no type for times, so they travel as strings, and "date-time" is the format name
      // for RFC 3339 text. State::Now writes creationTimestamp and deletionTimestamp in that form.
      return {{"type", "string"}, {"format", "date-time"}};
    }
    if (type == "int-or-string" || type == "quantity") {
      // No "type" is given because both forms are valid: a probe's port may be 8080 or "http", and
      // a quantity may be 2 or "500m". Naming a single type would rule out one of them.
      return {{"x-kubernetes-int-or-string", true}};
    }
    if (type == "object") {
      // Promises an object and nothing about its content. The extension marks fields without a
      // schema as ones to keep, which suits parts the table does not spell out, such as an
      // environment variable's valueFrom.
      return {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    }
    if (type == "map") {
      // The keys are the user's own, as in labels or a ConfigMap's data, so they cannot be listed
      // under "properties"; additionalProperties describes the value found under whatever key is
      // used.
      return {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
    }
    if (type == "map:quantity") {
      // Goes back through Type so that quantities in a map and a quantity on its own, such as
      // sizeLimit, share one schema. In a container's limits both "cpu": 2 and "memory": "512Mi"
      // then fit.
      return {{"type", "object"}, {"additionalProperties", Type("quantity")}};
    }
    const Definition* definition = Find(type);
    // A name without a row becomes an open object, the same schema as for "object", and raises no
    // error. A slip in a row's type therefore shows only as a field with no details, so check the
    // spelling against the definition's name when adding rows.
    if (definition == nullptr) {
      return {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    }
    // One string serves as the key in definitions_ and as the end of the $ref, so the two cannot
    // drift apart.
    const std::string name = NativeSchemaName(type);
    // The first reference writes the entry and later ones only point to it. Within PodSpec,
    // containers brings in Container, and initContainers then finds it present. An entry that the
    // caller had already put under this name is kept as well.
    if (!definitions_.contains(name)) {
      definitions_[name] = Json::object();  // claimed first, so a definition that refers to itself ends
      // Replaces the empty claim once Properties has returned, by which time the definitions below
      // this one have been handled too. Until then the entry is still {}, so code reached from
      // here may test that an entry exists but must not rely on its content. The description
      // stored here is the definition's own; a field's description stays with the field.
      definitions_[name] = {{"description", definition->description},
                            {"type", "object"},
                            {"properties", Properties(*definition)}};
    }
    // The two OpenAPI versions keep shared schemas in different places, hence the two prefixes.
    // For core.v1.Probe, version 3 gives "#/components/schemas/io.k8s.api.core.v1.Probe" and
    // version 2 gives "#/definitions/io.k8s.api.core.v1.Probe". The caller has to put definitions_
    // at that place in the document, or the references lead nowhere.
    return {{"$ref", (v3_ ? "#/components/schemas/" : "#/definitions/") + name}};
  }

  // True for OpenAPI 3, false for version 2. It decides the prefix of each $ref and whether a
  // reference with a description is wrapped in allOf; the rest of the output is the same for both.
  bool v3_;
  // The caller's collection of shared schemas, keyed by full name. It grows while Type runs, so it
  // can hold new entries after each field.
  Json& definitions_;
};

// "core.v1.Pod" for the kind's group, version and kind, or "" for a kind without one here.
std::string DefinitionName(const ResourceInfo& info) {
  std::string group;
  // The core group has an empty name in the API but is called "core" in schema names, so the word
  // has to be supplied here.
  if (info.group.empty()) {
    group = "core";
  } else if (info.group == "networking.k8s.io" || info.group == "discovery.k8s.io") {
    // Schema names keep only the part of the group before its first dot. In "networking.k8s.io"
    // that dot is at index 10, so substr(0, 10) gives "networking", and a v1 NetworkPolicy becomes
    // "networking.v1.NetworkPolicy".
    group = info.group.substr(0, info.group.find('.'));
  } else {
    // A kind of any other group ends here, whatever the table holds. Rows for a further group,
    // such as apps, need the group added to the test above as well.
    return "";
  }
  // The version is part of the name and has to match too: an EndpointSlice served at v1beta1 gives
  // "discovery.v1beta1.EndpointSlice", for which the table has no row, so it gets no native
  // schema.
  return fmt::format("{}.{}.{}", group, info.version, info.kind);
}

}  // namespace

// Gives the full name of a definition in the OpenAPI document. "core.v1.Pod" becomes
// "io.k8s.api.core.v1.Pod", while "meta.v1.LabelSelector" becomes
// "io.k8s.apimachinery.pkg.apis.meta.v1.LabelSelector", because Kubernetes keeps the meta types in
// a package of their own. The name is not looked up in the table, so one without a row is expanded
// just the same.
std::string NativeSchemaName(std::string_view definition) {
  if (definition.starts_with("meta.")) {
    return fmt::format("io.k8s.apimachinery.pkg.apis.{}", definition);
  }
  return fmt::format("io.k8s.api.{}", definition);
}

// Gives the schemas of a built-in kind's own fields, or nullopt when the table has no row for it.
// The kind itself gets no entry in definitions from this call: the caller receives its properties
// and has to build the surrounding schema, adding apiVersion, kind and metadata. On nullopt
// definitions is left untouched.
std::optional<Json> NativeKindProperties(const ResourceInfo& info, bool v3, Json& definitions) {
  const Definition* definition = Find(DefinitionName(info));
  // A custom resource is turned down even when its group, version and kind match a row, so the
  // table does not stand in for a schema of its own.
  if (definition == nullptr || info.customResource) {
    return std::nullopt;
  }
  // The Builder lasts for this one expression; what remains is the returned object and the entries
  // added to definitions. A Pod adds PodSpec, PodStatus and what they refer to, whereas a
  // ConfigMap, with only maps and a boolean, adds none.
  return Builder(v3, definitions).Properties(*definition);
}

// Gives the schema for an object's "metadata" field and makes sure that ObjectMeta and the
// OwnerReference it refers to are in definitions. Calling it again for another kind with the same
// definitions adds nothing new. Use the same v3 as for NativeKindProperties, so that the
// references in one document agree.
Json NativeObjectMeta(bool v3, Json& definitions) {
  // Wraps the field in a throwaway definition so that it takes the same path as the table's
  // fields, including the allOf wrapping that its description calls for in version 3. The
  // definition's name and description are not read by Properties, so they can stay blank.
  Json properties = Builder(v3, definitions)
                        .Properties({"", "", {{"metadata", "meta.v1.ObjectMeta", {}, {}, "Standard object's metadata."}}});
  // Takes the one field's schema back out of the temporary "properties" object. In version 3 that
  // is an allOf with the reference and the description beside it; in version 2 the two stand in
  // one object.
  return properties["metadata"];
}

// Gives the text that describes a built-in kind as a whole, which NativeKindProperties leaves out
// of its result. The two are separate calls, so a caller that wants a complete schema needs both.
std::optional<std::string_view> NativeKindDescription(const ResourceInfo& info) {
  const Definition* definition = Find(DefinitionName(info));
  // The same test as in NativeKindProperties. Keep the two alike, or a kind could get a
  // description without fields, or fields without a description.
  if (definition == nullptr || info.customResource) {
    return std::nullopt;
  }
  // A view of a string literal in the static table, so it stays valid after the call without a
  // copy.
  return definition->description;
}

}  // namespace nerova::tests::k8s_apiserver::internal

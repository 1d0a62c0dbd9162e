// Mirrors of the KubeVirt records with the JSON tags of the API's types. Reads lines
// "<type>\t<json>", decodes each into that type and prints it encoded again, one per line.
// Compiled together with platform/k8s/meta/testdata/meta_types.go.
package main

import ()

type VirtualMachineInstanceMigrationState struct {
	StartTimestamp    *Time  `json:"startTimestamp,omitempty"`
	EndTimestamp      *Time  `json:"endTimestamp,omitempty"`
	SourceNode        string `json:"sourceNode,omitempty"`
	TargetNode        string `json:"targetNode,omitempty"`
	TargetNodeAddress string `json:"targetNodeAddress,omitempty"`
	TargetPod         string `json:"targetPod,omitempty"`
	SourcePod         string `json:"sourcePod,omitempty"`
	Completed         bool   `json:"completed,omitempty"`
	Failed            bool   `json:"failed,omitempty"`
	AbortRequested    bool   `json:"abortRequested,omitempty"`
	MigrationUID      string `json:"migrationUid,omitempty"`
}

type VirtualMachineInstanceMigrationSpec struct {
	VMIName string `json:"vmiName,omitempty"`
}

type VirtualMachineInstanceMigrationStatus struct {
	Phase          string                                `json:"phase,omitempty"`
	MigrationState *VirtualMachineInstanceMigrationState `json:"migrationState,omitempty"`
}

type VirtualMachineInstanceMigration struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       VirtualMachineInstanceMigrationSpec   `json:"spec"`
	Status     VirtualMachineInstanceMigrationStatus `json:"status,omitempty"`
}

type VirtualMachineInstanceMigrationList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata,omitempty"`
	Items    []VirtualMachineInstanceMigration `json:"items"`
}

type PodNetwork struct {
	VMNetworkCIDR     string `json:"vmNetworkCIDR,omitempty"`
	VMIPv6NetworkCIDR string `json:"vmIPv6NetworkCIDR,omitempty"`
}

type Network struct {
	Name string      `json:"name"`
	Pod  *PodNetwork `json:"pod,omitempty"`
}

type VirtualMachineInstanceSpec struct {
	NodeSelector map[string]string `json:"nodeSelector,omitempty"`
	Hostname     string            `json:"hostname,omitempty"`
	Subdomain    string            `json:"subdomain,omitempty"`
	Networks     []Network         `json:"networks,omitempty"`
}

type VirtualMachineInstanceNetworkInterface struct {
	IP            string   `json:"ipAddress,omitempty"`
	MAC           string   `json:"mac,omitempty"`
	Name          string   `json:"name,omitempty"`
	IPs           []string `json:"ipAddresses,omitempty"`
	InterfaceName string   `json:"interfaceName,omitempty"`
}

type VirtualMachineInstanceStatus struct {
	NodeName       string                                   `json:"nodeName,omitempty"`
	Reason         string                                   `json:"reason,omitempty"`
	Phase          string                                   `json:"phase,omitempty"`
	Interfaces     []VirtualMachineInstanceNetworkInterface `json:"interfaces,omitempty"`
	MigrationState *VirtualMachineInstanceMigrationState    `json:"migrationState,omitempty"`
}

type VirtualMachineInstance struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       VirtualMachineInstanceSpec   `json:"spec"`
	Status     VirtualMachineInstanceStatus `json:"status,omitempty"`
}

type VirtualMachineInstanceList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata,omitempty"`
	Items    []VirtualMachineInstance `json:"items"`
}

type VirtualMachineInstanceTemplateSpec struct {
	ObjectMeta `json:"metadata,omitempty"`
	Spec       VirtualMachineInstanceSpec `json:"spec,omitempty"`
}

type VirtualMachineSpec struct {
	Running     *bool                               `json:"running,omitempty"`
	RunStrategy *string                             `json:"runStrategy,omitempty"`
	Template    *VirtualMachineInstanceTemplateSpec `json:"template"`
}

type VirtualMachineStatus struct {
	Created         bool   `json:"created,omitempty"`
	Ready           bool   `json:"ready,omitempty"`
	PrintableStatus string `json:"printableStatus,omitempty"`
}

type VirtualMachine struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       VirtualMachineSpec   `json:"spec"`
	Status     VirtualMachineStatus `json:"status,omitempty"`
}

type VirtualMachineList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata,omitempty"`
	Items    []VirtualMachine `json:"items"`
}

func main() {
	reencodeLines(func(typ string) interface{} {
		switch typ {
		case "VirtualMachineInstanceMigration":
			return &VirtualMachineInstanceMigration{}
		case "VirtualMachineInstanceMigrationList":
			return &VirtualMachineInstanceMigrationList{}
		case "VirtualMachineInstance":
			return &VirtualMachineInstance{}
		case "VirtualMachineInstanceList":
			return &VirtualMachineInstanceList{}
		case "VirtualMachine":
			return &VirtualMachine{}
		case "VirtualMachineList":
			return &VirtualMachineList{}
		}
		return nil
	})
}

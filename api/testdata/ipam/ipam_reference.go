// Reads lines "<type>\t<json>", decodes each JSON text into a record of that type and writes
// it back with encoding/json, one line per input line. The records mirror the IPAM records in
// their three forms: the served kinds, the custom-resource kinds of the internal API and the
// stored datastore values.
// Compiled together with platform/k8s/meta/testdata/meta_types.go (the object frame).
package main

import ()

// Served kinds.

type IPPoolSpec struct {
	CIDR              string   `json:"cidr"`
	VXLANMode         string   `json:"vxlanMode,omitempty"`
	IPIPMode          string   `json:"ipipMode,omitempty"`
	NATOutgoing       bool     `json:"natOutgoing,omitempty"`
	Disabled          bool     `json:"disabled,omitempty"`
	DisableBGPExport  bool     `json:"disableBGPExport,omitempty"`
	BlockSize         int      `json:"blockSize,omitempty"`
	NodeSelector      string   `json:"nodeSelector,omitempty"`
	NamespaceSelector string   `json:"namespaceSelector,omitempty"`
	AllowedUses       []string `json:"allowedUses,omitempty"`
	AssignmentMode    *string  `json:"assignmentMode,omitempty"`
}

type IPPoolStatus struct {
	Conditions []Condition `json:"conditions,omitempty"`
}

type IPPool struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       IPPoolSpec    `json:"spec,omitempty"`
	Status     *IPPoolStatus `json:"status,omitempty"`
}

type IPPoolList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata"`
	Items    []IPPool `json:"items"`
}

type IPReservationSpec struct {
	ReservedCIDRs []string `json:"reservedCIDRs,omitempty"`
}

type IPReservation struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       IPReservationSpec `json:"spec,omitempty"`
}

type AllocationAttribute struct {
	HandleID            *string           `json:"handle_id,omitempty"`
	ActiveOwnerAttrs    map[string]string `json:"secondary,omitempty"`
	AlternateOwnerAttrs map[string]string `json:"alternateOwnerAttrs,omitempty"`
	ReleasedAt          *Time             `json:"releasedAt,omitempty"`
}

type IPAMBlockSpec struct {
	CIDR                        string                `json:"cidr"`
	Affinity                    *string               `json:"affinity,omitempty"`
	AffinityClaimTime           *Time                 `json:"affinityClaimTime,omitempty"`
	Allocations                 []*int                `json:"allocations"`
	Unallocated                 []int                 `json:"unallocated"`
	Attributes                  []AllocationAttribute `json:"attributes"`
	SequenceNumber              uint64                `json:"sequenceNumber"`
	SequenceNumberForAllocation map[string]uint64     `json:"sequenceNumberForAllocation"`
	Deleted                     bool                  `json:"deleted"`
	DeprecatedStrictAffinity    bool                  `json:"strictAffinity"`
}

type IPAMBlock struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       IPAMBlockSpec `json:"spec,omitempty"`
}

type IPAMHandleSpec struct {
	HandleID string         `json:"handleID"`
	Block    map[string]int `json:"block"`
	Deleted  bool           `json:"deleted"`
}

type IPAMHandle struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       IPAMHandleSpec `json:"spec,omitempty"`
}

type IPAMConfigurationSpec struct {
	StrictAffinity               bool    `json:"strictAffinity"`
	MaxBlocksPerHost             int32   `json:"maxBlocksPerHost,omitempty"`
	AutoAllocateBlocks           bool    `json:"autoAllocateBlocks"`
	KubeVirtVMAddressPersistence *string `json:"kubeVirtVMAddressPersistence,omitempty"`
	IPCooldownSeconds            int32   `json:"ipCooldownSeconds,omitempty"`
}

type IPAMConfiguration struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       IPAMConfigurationSpec `json:"spec,omitempty"`
}

type BlockAffinitySpec struct {
	State   string `json:"state"`
	Node    string `json:"node"`
	Type    string `json:"type,omitempty"`
	CIDR    string `json:"cidr"`
	Deleted bool   `json:"deleted"`
}

type BlockAffinity struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       BlockAffinitySpec `json:"spec,omitempty"`
}

// Internal custom-resource kinds (the block and handle use the served specs).

type IPAMConfigSpec struct {
	StrictAffinity               bool    `json:"strictAffinity"`
	AutoAllocateBlocks           bool    `json:"autoAllocateBlocks"`
	MaxBlocksPerHost             int     `json:"maxBlocksPerHost,omitempty"`
	KubeVirtVMAddressPersistence *string `json:"kubeVirtVMAddressPersistence,omitempty"`
	IPCooldownSeconds            int     `json:"ipCooldownSeconds,omitempty"`
}

type IPAMConfig struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       IPAMConfigSpec `json:"spec,omitempty"`
}

type CRDBlockAffinitySpec struct {
	State   string `json:"state"`
	Node    string `json:"node"`
	Type    string `json:"type,omitempty"`
	CIDR    string `json:"cidr"`
	Deleted string `json:"deleted"`
}

type CRDBlockAffinity struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       CRDBlockAffinitySpec `json:"spec,omitempty"`
}

type WorkloadIdentifier struct {
	Hostname       string `json:"hostname,omitempty"`
	OrchestratorID string `json:"orchestratorID,omitempty"`
	WorkloadID     string `json:"workloadID,omitempty"`
}

type WorkloadEndpointIdentifier struct {
	Hostname       string `json:"hostname,omitempty"`
	OrchestratorID string `json:"orchestratorID,omitempty"`
	WorkloadID     string `json:"workloadID,omitempty"`
	EndpointID     string `json:"endpointID,omitempty"`
}

type LiveMigrationSource struct {
	Workload         *WorkloadIdentifier         `json:"workload,omitempty"`
	WorkloadEndpoint *WorkloadEndpointIdentifier `json:"workloadEndpoint,omitempty"`
}

type LiveMigrationTarget struct {
	Selector         *string                     `json:"selector,omitempty"`
	WorkloadEndpoint *WorkloadEndpointIdentifier `json:"workloadEndpoint,omitempty"`
}

type LiveMigrationSpec struct {
	Source *LiveMigrationSource `json:"source,omitempty"`
	Target *LiveMigrationTarget `json:"target,omitempty"`
}

type LiveMigration struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata"`
	Spec       LiveMigrationSpec `json:"spec"`
}

// Stored datastore values.

type AllocationBlock struct {
	CIDR                        string                `json:"cidr"`
	Affinity                    *string               `json:"affinity"`
	AffinityClaimTime           *Time                 `json:"affinity_claim_time,omitempty"`
	Allocations                 []*int                `json:"allocations"`
	Unallocated                 []int                 `json:"unallocated"`
	Attributes                  []AllocationAttribute `json:"attributes"`
	SequenceNumber              uint64                `json:"sequenceNumber"`
	SequenceNumberForAllocation map[string]uint64     `json:"sequenceNumberForAllocation"`
	Deleted                     bool                  `json:"deleted"`
	HostAffinity                *string               `json:"hostAffinity,omitempty"`
}

type StoredBlockAffinity struct {
	State   string `json:"state"`
	Deleted bool   `json:"deleted"`
}

type StoredIPAMHandle struct {
	HandleID string         `json:"-"`
	Block    map[string]int `json:"block"`
	Deleted  bool           `json:"deleted"`
}

type StoredIPAMConfig struct {
	StrictAffinity               bool    `json:"strict_affinity,omitempty"`
	AutoAllocateBlocks           bool    `json:"auto_allocate_blocks,omitempty"`
	MaxBlocksPerHost             int     `json:"maxBlocksPerHost,omitempty"`
	KubeVirtVMAddressPersistence *string `json:"kubeVirtVMAddressPersistence,omitempty"`
	IPCooldownSeconds            int     `json:"ipCooldownSeconds,omitempty"`
}

type IPAMHost struct{}

func main() {
	reencodeLines(func(typ string) interface{} {
		switch typ {
		case "IPPool":
			return &IPPool{}
		case "IPPoolList":
			return &IPPoolList{}
		case "IPReservation":
			return &IPReservation{}
		case "IPAMBlock", "CRDIPAMBlock":
			return &IPAMBlock{}
		case "IPAMHandle", "CRDIPAMHandle":
			return &IPAMHandle{}
		case "IPAMConfiguration":
			return &IPAMConfiguration{}
		case "BlockAffinity":
			return &BlockAffinity{}
		case "IPAMConfig":
			return &IPAMConfig{}
		case "CRDBlockAffinity":
			return &CRDBlockAffinity{}
		case "LiveMigration":
			return &LiveMigration{}
		case "AllocationBlock":
			return &AllocationBlock{}
		case "StoredBlockAffinity":
			return &StoredBlockAffinity{}
		case "StoredIPAMHandle":
			return &StoredIPAMHandle{}
		case "StoredIPAMConfig":
			return &StoredIPAMConfig{}
		case "IPAMHost":
			return &IPAMHost{}
		}
		return nil
	})
}

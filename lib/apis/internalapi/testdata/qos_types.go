// Mirror of the endpoint QoS controls with their JSON form, held by the internal workload
// endpoint and by the v1 endpoint values alike. Reference programs that mirror records holding
// them are compiled together with this file and api/numorstring/testdata/numorstring_types.go
// (the DSCP value) (package main).
package main

type QoSControls struct {
	IngressBandwidth      int64        `json:"ingressBandwidth,omitempty"`
	IngressBurst          int64        `json:"ingressBurst,omitempty"`
	IngressPeakrate       int64        `json:"ingressPeakrate,omitempty"`
	IngressMinburst       int64        `json:"ingressMinburst,omitempty"`
	EgressBandwidth       int64        `json:"egressBandwidth,omitempty"`
	EgressBurst           int64        `json:"egressBurst,omitempty"`
	EgressPeakrate        int64        `json:"egressPeakrate,omitempty"`
	EgressMinburst        int64        `json:"egressMinburst,omitempty"`
	IngressPacketRate     int64        `json:"ingressPacketRate,omitempty"`
	IngressPacketBurst    int64        `json:"ingressPacketBurst,omitempty"`
	EgressPacketRate      int64        `json:"egressPacketRate,omitempty"`
	EgressPacketBurst     int64        `json:"egressPacketBurst,omitempty"`
	IngressMaxConnections int64        `json:"ingressMaxConnections,omitempty"`
	EgressMaxConnections  int64        `json:"egressMaxConnections,omitempty"`
	DSCP                  *NumOrString `json:"dscp,omitempty"`
}

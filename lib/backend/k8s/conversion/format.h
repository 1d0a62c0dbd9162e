#pragma once
// lib/backend/k8s/conversion/format.h: the "%+v" texts of the Kubernetes policy rules that a
// policy conversion records as left out (lib/errors/conversion.h holds them as AnyValue).
//
//   errors::ErrorPolicyConversion dropped(name);
//   dropped.BadIngressRule(rule, why);   // rule prints as {Ports:[{Protocol:TCP Port:web EndPort:90}] From:[]}
//
// Records print field by field with Go's field names; an absent optional field prints
// "<nil>", a label selector's labels as a Go map does (map[app:web tier:db]).

#include "lib/std/gofmt/format.h"
#include "platform/k8s/clusternetworkpolicy/cluster_network_policy.h"
#include "platform/k8s/networking/network_policy.h"

namespace nerova::platform::k8s::meta {
void FormatGo(stdx::gofmt::Printer& p, const LabelSelectorRequirement& requirement);
void FormatGo(stdx::gofmt::Printer& p, const LabelSelector& selector);
void FormatGo(stdx::gofmt::Printer& p, const IntOrString& value);
}  // namespace nerova::platform::k8s::meta

namespace nerova::platform::k8s::networking {
void FormatGo(stdx::gofmt::Printer& p, const IPBlock& block);
void FormatGo(stdx::gofmt::Printer& p, const NetworkPolicyPeer& peer);
void FormatGo(stdx::gofmt::Printer& p, const NetworkPolicyPort& port);
void FormatGo(stdx::gofmt::Printer& p, const NetworkPolicyIngressRule& rule);
void FormatGo(stdx::gofmt::Printer& p, const NetworkPolicyEgressRule& rule);
}  // namespace nerova::platform::k8s::networking

namespace nerova::platform::k8s::clusternetworkpolicy {
void FormatGo(stdx::gofmt::Printer& p, const NamespacedPod& pod);
void FormatGo(stdx::gofmt::Printer& p, const PortRange& range);
void FormatGo(stdx::gofmt::Printer& p, const Port& port);
void FormatGo(stdx::gofmt::Printer& p, const ProtocolPort& port);
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyProtocol& protocol);
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyIngressPeer& peer);
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyEgressPeer& peer);
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyIngressRule& rule);
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyEgressRule& rule);
}  // namespace nerova::platform::k8s::clusternetworkpolicy

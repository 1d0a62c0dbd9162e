#pragma once
// lib/backend/k8s/resources/ipam_clients.h: the clients of the IPAM engine's key space on the
// Kubernetes datastore (block affinities, allocation blocks, handles and the IPAM
// configuration), and the conversions between their stored objects and the model's values.
//
//   NewBlockAffinityClientV1       BlockAffinityKey / model::BlockAffinity, listed by
//                                  BlockAffinityListOptions
//   NewBlockAffinityClientV3       the served BlockAffinity kind under ResourceKeys
//   NewIPAMBlockClient             BlockKey / model::AllocationBlock, listed by BlockListOptions
//   NewIPAMHandleClient            IPAMHandleKey / model::IPAMHandle, listed by
//                                  IPAMHandleListOptions
//   NewIPAMConfigClientV1          IPAMConfigKey / model::IPAMConfig: the one object "default"
//   NewIPAMConfigClientV3          the served IPAMConfiguration kind under ResourceKeys
//   IPAMAffinityVersionConverter, IPAMConfigurationVersionConverter
//                                  stored objects of the CRD group read as the served kinds
//   IPAMBlockV1toV3, IPAMBlockV3toV1   a block pair to its stored object pair and back
//
//   K8sResourceClientPtr blocks = NewIPAMBlockClient(clientset->RestFor("crd.nerova.dev", "v1"),
//                                                    BackingAPIGroup::V1());
//   model::KVPair kv{.key = model::BlockKey{.cidr = prefix}, .value = model::Value::Make(block)};
//   NEROVA_TRY(model::KVPair stored, blocks->Create(ctx, kv));   // object "10-0-5-0-26"
//
// Each client works over a CustomResourceClient of its own (resource "BlockAffinities",
// "IPAMBlocks", "IPAMHandles", and "IPAMConfigs" or, with the primary group, "IPAMConfigurations";
// all cluster-wide) and stores the internal records of lib/apis/internalapi with the CRD group,
// the served records of api/ipam.h with the primary group. Writes are compare-and-swap on the
// pair's revision, checked by the API server; pairs read carry the object's resource version as
// revision and its UID.
//
// Object names. An affinity is "<host>-<block name>", the block name being the network's text
// with ".", ":" and "/" written as "-" (node-1 and 10.0.5.0/26: "node-1-10-0-5-0-26"); when that
// reaches 253 characters, the host is cut to 239 less the block name's length and the name ends
// in "-" and the first 11 hexadecimal digits of the SHA-256 of "<host>+<block name>", 252
// characters in all. A block is its block name; a handle its ID in lower case, so that two IDs
// differing only in case are one object. Names are never read back: keys are rebuilt from the
// specs (a handle's ID keeps its case there).
//
// Deleting an affinity, a block or a handle takes two writes: DeleteKVP first stores the value
// with its deleted mark (an update at the pair's revision; the caller's pair then holds that
// changed copy), then deletes the object with the caller's UID as precondition (none when the
// pair has none: the delete is then unconditional). When the second write fails the marked
// object stays: Get of the v1 key space finishes the deletion and reports
// ErrorResourceDoesNotExist ("Resource was deleted", for handles "resource was deleted"); the v1
// affinity List leaves marked objects out; block and handle lists, the v3 affinity client and
// every watch deliver them as they are. Delete by key is refused with ErrorOperationNotSupported
// on these three (DeleteKVP is the way), as is Watch of handles and List and Watch of the v1
// configuration; nothing is sent.
//
// A key, value or list options of a type a client does not serve gives a plain error naming the
// expected type, with nothing sent. The clients hold no state that changes between calls and
// serve every task at once; each must outlive its watches.

#include "lib/backend/k8s/resources/custom_resource_client.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/resource.h"
#include "lib/backend/k8s/resources/resource_client.h"
#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"

namespace nerova::backend::k8s::resources {

/// The v1 affinity client. Keys whose affinity type is empty are written with an empty type and
/// read back as "host"; List narrows by the given host, type and IP version (0: any) with a label
/// selector, then by the keys, and leaves marked affinities out.
K8sResourceClientPtr NewBlockAffinityClientV1(RestClientPtr restClient, BackingAPIGroup group);
/// The v3 affinity client: only the object body's state, node, type, cidr and deleted mark of a value
/// are written, under the key's name, with the three affinity labels; Get, List and Watch give
/// marked affinities like any other. DeleteKVP of a pair without value reads it first; without a
/// revision it fails with "Unable to delete block affinity without a resource version".
K8sResourceClientPtr NewBlockAffinityClientV3(RestClientPtr restClient, BackingAPIGroup group);
/// The block client. List gives every block, whatever IP version the options name.
K8sResourceClientPtr NewIPAMBlockClient(RestClientPtr restClient, BackingAPIGroup group);
/// The handle client. An update also sends the pair's UID, so that a handle deleted and created
/// again since it was read is not overwritten (ErrorResourceDoesNotExist).
K8sResourceClientPtr NewIPAMHandleClient(RestClientPtr restClient, BackingAPIGroup group);
/// The v1 configuration client: every IPAMConfigKey names the object "default". The two numbers
/// keep their low 32 bits in the primary group's form and read back sign-extended.
K8sResourceClientPtr NewIPAMConfigClientV1(RestClientPtr restClient, BackingAPIGroup group);
/// The v3 configuration client. Create and Update give the caller's pair a copy of its value
/// with the type metadata of the stored record: IPAMConfiguration of the primary group, or
/// IPAMConfig of the CRD group, as which the object is sent (the two share their JSON keys).
K8sResourceClientPtr NewIPAMConfigClientV3(RestClientPtr restClient, BackingAPIGroup group);

/// Reads a stored affinity of the CRD group as a new served BlockAffinity (its whole metadata,
/// deleted only when the stored text is exactly "true"); a served one passes unchanged; any
/// other object fails with an error naming its kind.
class IPAMAffinityVersionConverter final : public VersionConverter {
 public:
  Result<ResourcePtr> ConvertFromK8s(ResourcePtr resource) const override;
};

/// Reads a stored configuration of the CRD group as a new served IPAMConfiguration (its whole
/// metadata; the numbers keep their low 32 bits); a served one passes unchanged; any other
/// object fails with "invalid type for IPAM configuration KVPair: <kind>".
class IPAMConfigurationVersionConverter final : public VersionConverter {
 public:
  Result<ResourcePtr> ConvertFromK8s(ResourcePtr resource) const override;
};

/// The stored object pair of a block pair (a BlockKey and an AllocationBlock), in the form of
/// group: named after the block, spec cidr the key's masked network, the value's members
/// otherwise (a missing attribute list as an empty one; strictAffinity false; hostAffinity
/// not stored), the pair's revision as resource version; no UID.
Result<model::KVPair> IPAMBlockV1toV3(const model::KVPair& kv, const BackingAPIGroup& group);
/// The block pair of a stored object pair (an IPAMBlock of either form): key and cidr from the
/// spec's cidr, whose parse error is returned as it is; no hostAffinity; the pair's revision
/// and the object's UID. Any other value fails with "unexpected type <type> for IPAMBlock".
Result<model::KVPair> IPAMBlockV3toV1(const model::KVPair& kv);

}  // namespace nerova::backend::k8s::resources

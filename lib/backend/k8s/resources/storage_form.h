#pragma once
// lib/backend/k8s/resources/storage_form.h: the form in which the system's resources are stored
// as custom resources of the CRD API group, and the annotations that carry a node resource's
// labels and annotations on a Kubernetes node.
//
//   ConvertNerovaResourceToK8sResource   a resource -> a new object in the stored form
//   ConvertK8sResourceToNerovaResource   a stored object -> the resource again, in place
//   IsOurs                               whether a label or annotation key is the system's own
//   SetK8sAnnotationsFromNerovaMetadata  a node resource's labels and annotations -> carrier
//                                        annotations of a Kubernetes node
//   SetNerovaMetadataFromK8sAnnotations  carrier annotations -> the node resource's metadata
//
//   NEROVA_TRY(ResourcePtr stored, ConvertNerovaResourceToK8sResource(pool));
//   // stored's metadata: name, namespace, resourceVersion, the converted UID, own labels only,
//   // and "nerova.dev/metadata": {"creationTimestamp":null,"labels":{...},...}
//   NEROVA_CHECK(ConvertK8sResourceToNerovaResource(*stored));   // pool's metadata again
//
// The stored object keeps in its own metadata only its name, namespace, revision, its UID
// converted by ConvertUID, the system's own labels (no label map when none is own), and as
// annotations the metadata annotation followed by the system's own annotations. The metadata
// annotation ("<annotation domain>/metadata") holds the JSON of the resource's whole metadata
// without namespace, UID and revision, in this key order: "name" (only for the four v3 policy
// kinds, as the object's type metadata names its kind), "generateName", "selfLink",
// "generation", "creationTimestamp" (always, null when zero), "deletionTimestamp",
// "deletionGracePeriodSeconds", "labels", "annotations", "ownerReferences", "finalizers",
// "managedFields", each but the creation time left out when empty; times in UTC to the second,
// maps in ascending byte order. Owner references into the system's kinds ("nerova.dev/v3") are
// stored as "crd.nerova.dev/v1" with converted UIDs, and read back either way.
//
// Pure functions over objects the caller owns; safe from any thread.

#include "lib/backend/k8s/resources/resource.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/meta/object_meta.h"

#include <string>
#include <string_view>

namespace nerova::backend::k8s::resources {

/// Whether key holds, anywhere in it, the annotation domain followed by "/" or the installer
/// annotation domain followed by "/". A substring test: keys under the CNI annotation prefix,
/// under the CRD group or under any longer domain ending in the annotation domain count too.
bool IsOurs(std::string_view key);

/// The carrier annotation keys of a node resource's labels and annotations on a Kubernetes node:
/// "<annotation domain>/labels" and "<annotation domain>/annotations".
const std::string& NodeLabelsAnnotation();
const std::string& NodeAnnotationsAnnotation();

/// A new object of resource's kind in the stored form (see the file comment); resource is not
/// changed. Fails, producing nothing, when the resource's UID or the UID of an owner reference
/// into the system's kinds is not a UUID ("failed to parse UID for resource: ..."), or when
/// the metadata does not encode. A resource's own annotation under the metadata annotation's
/// key travels inside the metadata JSON and never replaces it.
Result<ResourcePtr> ConvertNerovaResourceToK8sResource(const Resource& resource);

/// Turns a stored object back into the resource, in place: its UID converted back; then, when
/// it carries the metadata annotation, the metadata decoded from it, owner references into the
/// system's kinds re-pointed to "nerova.dev/v3" with converted UIDs, labels and annotations
/// merged (the JSON's win over the object's), the metadata annotation removed, the name taken
/// from the JSON when it has one (else the stored name, without a leading "default." for a
/// policy of the tier "default" or of no tier), and namespace, revision and UID taken from the
/// stored object, its creation time too when the JSON has none. A UID that is not a UUID fails
/// and changes nothing; a later failure (metadata that does not decode, an owner UID) leaves
/// the object with its UID converted and otherwise as it was.
Result<void> ConvertK8sResourceToNerovaResource(Resource& resource);

/// Stores the labels of resource (a node resource) as a JSON object under NodeLabelsAnnotation
/// in k8sObject's annotations, or removes that key when resource has no labels; the same for
/// its annotations under NodeAnnotationsAnnotation. Never fails: an encoding failure is logged
/// at warning level ("unable to store labels as an annotation", "unable to store annotations as
/// an annotation") and leaves that key as it was.
void SetK8sAnnotationsFromNerovaMetadata(platform::k8s::meta::ObjectMeta& k8sObject,
                                         const platform::k8s::meta::ObjectMeta& resource);

/// Copies the revision, creation time and UID (unconverted) of k8sObject to resource, and sets
/// resource's labels and annotations from the carrier annotations that k8sObject has. Never
/// fails: a carrier that does not decode is logged at warning level ("unable to parse labels
/// annotation", "unable to parse annotations annotation") and leaves that part of resource as it
/// was.
void SetNerovaMetadataFromK8sAnnotations(platform::k8s::meta::ObjectMeta& resource,
                                         const platform::k8s::meta::ObjectMeta& k8sObject);

}  // namespace nerova::backend::k8s::resources

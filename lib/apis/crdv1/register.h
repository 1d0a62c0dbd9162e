#pragma once
// lib/apis/crdv1/register.h: the system's kinds as custom resources of the CRD API group,
// version v1, in a type scheme, so that a REST client of that group can decode and encode them.
//
//   SchemeGroupVersion()                 "crd.nerova.dev/v1"
//   KnownTypeList()                      the 44 known types: 22 kinds, each followed by its list
//                                        kind, with their JSON codecs, in registration order
//   BuilderCRDv1()                       the registration steps of the group version
//   AddNerovaResourcesToScheme           runs the steps on a scheme, then adds the API
//                                        machinery's common kinds
//   AddNerovaResourcesToGlobalScheme     the same once per process on the process-wide scheme
//
//   AddNerovaResourcesToGlobalScheme();   // before making the custom-resource REST client
//   NEROVA_TRY(runtime::ObjectPtr obj, runtime::GlobalScheme().Decode(json));
//   const api::IPPool* pool = runtime::RecordOf<api::IPPool>(*obj);
//
// The kinds are the v3 resource records of api/ and, for the four IPAM kinds, the internal
// records of lib/apis/internalapi (BlockAffinity, IPAMBlock, IPAMHandle, IPAMConfig), each
// registered under its type name. Profile is not among them: profiles come from namespaces and
// service accounts.

#include "lib/std/errors/errors.h"
#include "platform/k8s/runtime/scheme.h"
#include "platform/k8s/runtime/schema.h"

#include <span>

namespace nerova::apis::crdv1 {

/// The CRD API group at version v1.
platform::k8s::runtime::GroupVersion SchemeGroupVersion();

/// The 44 known types in registration order (TovakConfiguration, TovakConfigurationList,
/// IPPool, IPPoolList, ... BGPFilter, BGPFilterList), each with its codec.
std::span<const platform::k8s::runtime::KnownType> KnownTypeList();

/// One registration step of a scheme builder.
using RegistrationStep = Result<void> (*)(platform::k8s::runtime::Scheme& scheme);

/// The scheme builder of the group version: its steps, run in order. It holds one step, which
/// registers KnownTypeList() under SchemeGroupVersion().
std::span<const RegistrationStep> BuilderCRDv1();

/// Runs the builder's steps on scheme in order and returns the first step's error without
/// running the rest (a scheme holding another type under one of the kinds gives
/// runtime::DuplicateRegistrationError); when all succeed, also registers the API machinery's
/// common kinds (WatchEvent, ListOptions, GetOptions, DeleteOptions, Status) under the group
/// version.
Result<void> AddNerovaResourcesToScheme(platform::k8s::runtime::Scheme& scheme);

/// Registers the kinds in runtime::GlobalScheme() once per process: the first call runs
/// AddNerovaResourcesToScheme, concurrent first calls wait for it, and every later call returns
/// at once, whether or not the first succeeded. A failure is logged at panic level, "failed to
/// add nerova resources to scheme" with the field "error", which throws Panic from the first
/// call.
void AddNerovaResourcesToGlobalScheme();

}  // namespace nerova::apis::crdv1

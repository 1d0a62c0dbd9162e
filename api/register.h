#pragma once
// api/register.h: registration of the served kinds with a type scheme.
//
//   SchemeGroupVersion()   the primary API group at v3, where every kind is registered
//   KnownTypeList()        the 48 known-type entries (kind and list kind of each of the 23 kinds)
//   FieldLabelRules()      the 16 kinds with a field-label rule and the labels each accepts
//   AddToScheme            registers the known types and the field-label rules in a scheme
//   AddToGlobalScheme      does so once per process for the process-wide scheme
//
//   NEROVA_CHECK(api::AddToGlobalScheme());   // before making a client that decodes by kind
//   NEROVA_TRY(auto obj, runtime::GlobalScheme().New(api::SchemeGroupVersion().WithKind("Tier")));
//
// A field-label rule accepts exactly its kind's labels (case-sensitive, whole text) and refuses
// any other with "field label not supported: <label>". Kinds without a rule (IPReservation,
// BGPFilter, NerovaNodeStatus and the four IPAM kinds) get the scheme's default.

#include "lib/std/errors/errors.h"
#include "platform/k8s/runtime/scheme.h"
#include "platform/k8s/runtime/schema.h"

#include <span>
#include <string_view>

namespace nerova::api {

/// The primary API group at version v3 ("nerova.dev/v3").
platform::k8s::runtime::GroupVersion SchemeGroupVersion();

/// The known-types list in registration order: 48 entries, each registered under its record
/// type's name. The BGPFilter pair appears twice (entries 15-16 and 39-40), which registers
/// nothing new the second time.
std::span<const platform::k8s::runtime::KnownType> KnownTypeList();

/// The field labels a kind's field selectors may use.
struct FieldLabelRule {
  std::string_view kind;
  std::span<const std::string_view> labels;
};

/// The 16 field-label rules, in registration order.
std::span<const FieldLabelRule> FieldLabelRules();

/// Registers every served kind in scheme: the known-types list and the machinery's own kinds
/// under SchemeGroupVersion(), then the field-label rules (replacing rules already held for the
/// same kinds). The first step that fails ends the run with its error (a scheme holding another
/// type under one of the kinds gives runtime::DuplicateRegistrationError).
Result<void> AddToScheme(platform::k8s::runtime::Scheme& scheme);

/// Runs AddToScheme once per process on runtime::GlobalScheme(). Every call, concurrent ones
/// included (they wait for the first to finish), returns the first call's result, so a failed
/// registration is reported to every caller, never as success.
Result<void> AddToGlobalScheme();

}  // namespace nerova::api

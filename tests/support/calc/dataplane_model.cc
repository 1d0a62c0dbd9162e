/*
 * Replays the graph's messages into plain maps and records a fault text wherever a message
 * contradicts what the earlier ones built. Apply logs each message, then files it as an IP set, an
 * item keyed by kind and identity, or a singular message. Identity must give an update and its
 * removal the same key, as that is how a removal finds its item. Use and Unuse keep the references
 * between items. A fault never stops the replay, so one wrong message can lead to several faults.
 */
#include "tests/support/calc/dataplane_model.h"

#include "tovak/calc/pipeline/event.h"
#include "tovak/calc/pipeline/event_testing.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <initializer_list>

namespace nerova::tests::calc {

namespace calc = tovak::calc;
namespace pb = tovak::pb;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The identity of an update or removal of kind: the values of the fields the kind's removal
// message carries, in its order (for host metadata, the first).
std::string Identity(const Message& message, const std::string& kind) {
  // The removal type is looked up by name, so kind "Route" needs "tovak.RouteRemove". A kind
  // without one gets an empty identity, which makes Apply file its update as a singular message.
  const Descriptor* removal =
      message.GetDescriptor()->file()->pool()->FindMessageTypeByName("tovak." + kind + "Remove");
  if (removal == nullptr) {
    return "";
  }
  std::string id;
  const Descriptor* own = message.GetDescriptor();
  // A host's metadata is known by its name alone; its removal also carries the address.
  const int fields = kind == "HostMetadata" ? 1 : removal->field_count();
  // Walking the removal's fields, rather than the message's own, gives both messages the same
  // parts in the same order.
  for (int i = 0; i < fields; ++i) {
    const FieldDescriptor* field = own->FindFieldByName(removal->field(i)->name());
    if (field == nullptr || field->is_repeated()) {
      continue;
    }
    std::string part;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      part = message.GetReflection()->GetMessage(message, field).ShortDebugString();
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      part = message.GetReflection()->GetString(message, field);
    } else {
      // Numbers, enums and bools add nothing to the identity.
      continue;
    }
    // The bar is left out while id is still empty: the parts "a" and "b" give "a|b", "" and "b"
    // give "b", and "a" and "" give "a|".
    if (!id.empty()) {
      id += "|";
    }
    id += part;
  }
  return id;
}

// The IP sets the rules use, added to uses.
void AddRuleSets(const google::protobuf::RepeatedPtrField<pb::Rule>& rules, std::set<std::pair<std::string, std::string>>& uses) {
  for (const pb::Rule& r : rules) {
    // A rule field left out of this list goes unchecked: a set used only through it could be
    // missing or removed early without a fault.
    for (const auto* ids : {&r.src_ip_set_ids(), &r.dst_ip_set_ids(), &r.not_src_ip_set_ids(), &r.not_dst_ip_set_ids(),
                            &r.dst_ip_port_set_ids(), &r.src_named_port_ip_set_ids(), &r.dst_named_port_ip_set_ids(),
                            &r.not_src_named_port_ip_set_ids(), &r.not_dst_named_port_ip_set_ids()}) {
      for (const std::string& id : *ids) {
        uses.emplace("IPSet", id);
      }
    }
  }
}

// The policies of the tiers and the profiles, added to uses by their identities.
void AddEndpointRefs(std::initializer_list<const google::protobuf::RepeatedPtrField<pb::TierInfo>*> tierLists,
                     const google::protobuf::RepeatedPtrField<std::string>& profiles,
                     std::set<std::pair<std::string, std::string>>& uses) {
  for (const auto* tiers : tierLists) {
    for (const pb::TierInfo& tier : *tiers) {
      for (const auto* list : {&tier.ingress_policies(), &tier.egress_policies()}) {
        for (const pb::PolicyID& p : *list) {
          // This text has to equal what Identity makes of a message field, which is also
          // ShortDebugString; otherwise the policy would look missing.
          uses.emplace("ActivePolicy", p.ShortDebugString());
        }
      }
    }
  }
  for (const std::string& name : profiles) {
    // The bare name is wrapped in a ProfileID so that its text takes the same form as the
    // profile's identity.
    pb::ProfileID id;
    id.set_name(name);
    uses.emplace("ActiveProfile", id.ShortDebugString());
  }
}

// What an update uses (nothing for the kinds that use nothing).
std::set<std::pair<std::string, std::string>> UsesOf(const Message& message) {
  std::set<std::pair<std::string, std::string>> uses;
  if (const auto* policy = dynamic_cast<const pb::ActivePolicyUpdate*>(&message)) {
    AddRuleSets(policy->policy().inbound_rules(), uses);
    AddRuleSets(policy->policy().outbound_rules(), uses);
  } else if (const auto* profile = dynamic_cast<const pb::ActiveProfileUpdate*>(&message)) {
    AddRuleSets(profile->profile().inbound_rules(), uses);
    AddRuleSets(profile->profile().outbound_rules(), uses);
  } else if (const auto* wep = dynamic_cast<const pb::WorkloadEndpointUpdate*>(&message)) {
    AddEndpointRefs({&wep->endpoint().tiers()}, wep->endpoint().profile_ids(), uses);
  } else if (const auto* hep = dynamic_cast<const pb::HostEndpointUpdate*>(&message)) {
    const pb::HostEndpoint& e = hep->endpoint();
    AddEndpointRefs({&e.tiers(), &e.untracked_tiers(), &e.pre_dnat_tiers(), &e.forward_tiers()}, e.profile_ids(), uses);
  }
  return uses;
}

}  // namespace

void DataplaneModel::Use(const std::string& kind, const std::string& id, std::set<Ref> uses) {
  // Checks presence at this moment only. A missing target is still recorded as used below, so its
  // later arrival does not take the fault back.
  for (const auto& [usedKind, usedID] : uses) {
    const bool present = usedKind == "IPSet" ? ipSets_.contains(usedID) : Items(usedKind).contains(usedID);
    if (!present) {
      faults_.push_back(kind + " " + id + " uses missing " + usedKind + " " + usedID);
    }
  }
  // An update that no longer uses anything must drop the item's earlier entry, or removing its old
  // sets or policies would be reported as a fault.
  if (uses.empty()) {
    auto it = uses_.find(kind);
    if (it != uses_.end()) {
      it->second.erase(id);
    }
    return;
  }
  uses_[kind][id] = std::move(uses);
}

void DataplaneModel::Unuse(const std::string& kind, const std::string& id) {
  // The item's own uses go first, so that what it used can be removed afterwards without a fault.
  if (auto it = uses_.find(kind); it != uses_.end()) {
    it->second.erase(id);
  }
  const Ref removed{kind, id};
  // Searches the uses of every remaining item and adds one fault per user: a set still used by two
  // policies gives two.
  for (const auto& [userKind, users] : uses_) {
    for (const auto& [userID, uses] : users) {
      if (uses.contains(removed)) {
        faults_.push_back(kind + " " + id + " removed while " + userKind + " " + userID + " uses it");
      }
    }
  }
}

template <class E>
void DataplaneModel::Apply(const E& event) {
  const std::string type(calc::EventTypeName(event));
  types_.push_back(type);
  texts_.push_back(calc::eventtesting::Describe(event));
  // The first InSync passes because the count is raised only further down; each later one adds a
  // fault and is still counted.
  if (inSyncs_ > 0 && type == "InSync") {
    faults_.push_back("InSync sent twice");
  }
  if (type == "InSync") {
    encoded_.emplace_back(type, "");
    ++inSyncs_;
    return;
  }
  // Like InSync, this returns before the payload is handled, so neither affects SameState.
  if (type == "DatastoreNotReady") {
    ++notReadys_;
    return;
  }
  const Message* message = calc::EventMessage(event);
  encoded_.emplace_back(type, message->SerializeAsString());
  if (auto* set = dynamic_cast<const pb::IPSetUpdate*>(message)) {
    // A whole update replaces the members, so those it does not list are gone without a fault.
    ipSets_[set->id()] = std::set<std::string>(set->members().begin(), set->members().end());
    return;
  }
  if (auto* delta = dynamic_cast<const pb::IPSetDeltaUpdate*>(message)) {
    auto it = ipSets_.find(delta->id());
    if (it == ipSets_.end()) {
      faults_.push_back("delta of unknown set " + delta->id());
      return;
    }
    // Removals go before additions: with {a} held, a delta that both removes and adds a leaves {a}
    // and no fault.
    for (const std::string& m : delta->removed_members()) {
      if (it->second.erase(m) == 0) {
        faults_.push_back("absent member " + m + " removed from " + delta->id());
      }
    }
    for (const std::string& m : delta->added_members()) {
      if (!it->second.insert(m).second) {
        faults_.push_back("present member " + m + " added to " + delta->id());
      }
    }
    return;
  }
  if (auto* remove = dynamic_cast<const pb::IPSetRemove*>(message)) {
    if (ipSets_.erase(remove->id()) == 0) {
      faults_.push_back("unknown set " + remove->id() + " removed");
    }
    // Runs even for an unknown set, so a policy still naming it is reported too.
    Unuse("IPSet", remove->id());
    return;
  }
  // The two excluded types end in "Update" but are kept as singular messages.
  if (EndsWith(type, "Update") && type != "ConfigUpdate" && type != "GlobalBGPConfigUpdate") {
    // Both suffixes are 6 characters long: "RouteUpdate" has 11, which leaves the 5 of "Route".
    const std::string kind = type.substr(0, type.size() - 6);
    const std::string id = Identity(*message, kind);
    if (!id.empty()) {
      // Stored before Use runs, and kept even when Use finds something missing.
      items_[kind][id] = message->ShortDebugString();
      Use(kind, id, UsesOf(*message));
      return;
    }
  }
  if (EndsWith(type, "Remove")) {
    const std::string kind = type.substr(0, type.size() - 6);
    const std::string id = Identity(*message, kind);
    auto it = items_.find(kind);
    // The erase in this condition is what deletes the item.
    if (it == items_.end() || it->second.erase(id) == 0) {
      faults_.push_back("removal of never-sent " + kind + " " + id);
    } else if (it->second.empty()) {
      // An emptied kind is dropped, so the model equals one that never had an item of that kind.
      items_.erase(it);
    }
    Unuse(kind, id);
    return;
  }
  singular_[type] = message->ShortDebugString();
}

// The template's body is in this source file, so Apply links only for the type instantiated here.
template void DataplaneModel::Apply<calc::Event>(const calc::Event& event);

std::map<std::string, std::string> DataplaneModel::Items(const std::string& kind) const {
  auto it = items_.find(kind);
  return it == items_.end() ? std::map<std::string, std::string>{} : it->second;
}

std::string DataplaneModel::Last(const std::string& type) const {
  auto it = singular_.find(type);
  return it == singular_.end() ? "" : it->second;
}

bool DataplaneModel::SameState(const DataplaneModel& other) const {
  // Logs, counters, faults and uses are left out, so models that reached the same state through
  // different messages compare equal.
  return items_ == other.items_ && ipSets_ == other.ipSets_ && singular_ == other.singular_;
}

std::string DataplaneModel::Dump() const {
  std::string out;
  // The maps are sorted, so models with the same state give the same text.
  for (const auto& [kind, items] : items_) {
    for (const auto& [id, text] : items) {
      out += kind + " " + id + ": " + text + "\n";
    }
  }
  for (const auto& [id, members] : ipSets_) {
    out += "IPSet " + id + ":";
    for (const std::string& m : members) {
      out += " " + m;
    }
    out += "\n";
  }
  for (const auto& [type, text] : singular_) {
    out += type + ": " + text + "\n";
  }
  return out;
}

}  // namespace nerova::tests::calc

/*
 * Turns parsed policy rules into the protobuf rules sent onwards and gives each an ID.
 * ParsedRuleToProtoRule copies one rule field by field, using small helpers that leave optional
 * parts unset when there is nothing to put in them. FillInRuleIDs then runs over the finished
 * list, since an ID is a hash of the rule's encoding chained to the rules before it. Changing what
 * is set on a rule, even an empty submessage, can therefore change its ID and those after it.
 */
#include "tovak/calc/rule_convert.h"

#include "lib/std/hash/digest.h"
#include "lib/std/hash/encoding.h"
#include "platform/log/log.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <span>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

namespace {

using log::DebugOn;

// The number of digest bytes whose base64 text is the 16-character rule ID.
constexpr size_t kRuleIDBytes = 12;

// Sets one of the two forms; a protocol that is not numeric is passed on by name.
void ToProtoProtocol(const api::numorstring::Protocol& from, pb::Protocol* to) {
  if (from.type == api::numorstring::NumOrStringType::kNum) {
    to->set_number(from.numVal);
  } else {
    to->set_name(from.strVal);
  }
}

template <class RepeatedPorts>
void ToProtoPorts(const std::vector<api::numorstring::Port>& from, RepeatedPorts* to) {
  for (const api::numorstring::Port& p : from) {
    pb::PortRange* range = to->Add();
    range->set_first(p.minPort);
    range->set_last(p.maxPort);
  }
}

template <class RepeatedStrings>
void CopyStrings(const std::vector<std::string>& from, RepeatedStrings* to) {
  to->Reserve(static_cast<int>(from.size()));
  for (const std::string& s : from) {
    to->Add(std::string(s));
  }
}

// Moving is fine here because the strings belong to a temporary list made for this call; absent
// nets have already been dropped from it.
void ToProtoNets(const model::NetList& from, google::protobuf::RepeatedPtrField<std::string>* to) {
  for (std::string& s : IPNetsToProtoStrings(from)) {
    to->Add(std::move(s));
  }
}

// The member pointer picks the source or destination field, so one body serves both. Calling it
// creates the submessage, which is why the empty case returns first and leaves the field unset.
void ToProtoServiceAccountMatch(const std::vector<std::string>& names, const std::string& sel,
                                pb::ServiceAccountMatch* (pb::Rule::*mutableMatch)(), pb::Rule& out) {
  if (names.empty() && sel.empty()) {
    return;
  }
  pb::ServiceAccountMatch* match = (out.*mutableMatch)();
  match->set_selector(sel);
  CopyStrings(names, match->mutable_names());
}

void ToProtoHTTPMatch(const model::HTTPMatch& from, pb::HTTPMatch* to) {
  if (from.methods && !from.methods->empty()) {
    CopyStrings(*from.methods, to->mutable_methods());
  }
  if (!from.paths) {
    return;
  }
  // Gathered locally so that entries of neither type can be dropped before the output is touched.
  google::protobuf::RepeatedPtrField<pb::HTTPMatch::PathMatch> paths;
  for (const api::HTTPPath& path : *from.paths) {
    // An exact path wins if both texts are filled in. With neither, the entry is logged and
    // skipped while the rest are still converted.
    if (!path.exact.empty()) {
      paths.Add()->set_exact(path.exact);
    } else if (!path.prefix.empty()) {
      paths.Add()->set_prefix(path.prefix);
    } else {
      // Go's Sprint of the text and the path record, which joins them without a space.
      log::Error(fmt::format("Ignoring unknown path match type{{{} {}}}", path.exact, path.prefix));
    }
  }
  if (paths.empty()) {
    return;
  }
  // Checked first so that the text is not built when debug logging is off.
  if (DebugOn()) {
    std::string text;
    for (const auto& p : paths) {
      text += (text.empty() ? "" : " ") + p.ShortDebugString();
    }
    log::WithField("paths", "[" + text + "]").Debug("protoPaths");
  }
  *to->mutable_paths() = std::move(paths);
}

}  // namespace

// An explicit version decides alone: version 6 with protocol "icmp" gives IPV6, and a version such
// as 5 gives ANY without looking at the protocol. Only when no version is set does an ICMP
// protocol imply its family.
pb::IPVersion IPVersionToProtoIPVersion(const std::optional<int>& version,
                                        const std::optional<api::numorstring::Protocol>& protocol) {
  if (version) {
    switch (*version) {
      case 4:
        return pb::IPV4;
      case 6:
        return pb::IPV6;
      default:
        return pb::ANY;
    }
  }
  if (protocol) {
    const std::string text = protocol->String();
    if (text == "icmp") {
      return pb::IPV4;
    }
    if (text == "icmpv6") {
      return pb::IPV6;
    }
  }
  return pb::ANY;
}

// Absent entries are skipped, so the result can be shorter than the input and positions need not
// line up.
std::vector<std::string> IPNetsToProtoStrings(const model::NetList& nets) {
  std::vector<std::string> out;
  out.reserve(nets.size());
  for (const std::optional<net::IPNet>& n : nets) {
    if (n) {
      out.push_back(n->String());
    }
  }
  return out;
}

// Leaves rule_id unset; it depends on the rule's place in the list, which is unknown here.
pb::Rule ParsedRuleToProtoRule(const ParsedRule& rule) {
  pb::Rule out;
  out.set_action(rule.action);
  out.set_ip_version(IPVersionToProtoIPVersion(rule.ipVersion, rule.protocol));
  if (rule.protocol) {
    ToProtoProtocol(*rule.protocol, out.mutable_protocol());
  }
  ToProtoNets(rule.srcNets, out.mutable_src_net());
  ToProtoPorts(rule.srcPorts, out.mutable_src_ports());
  CopyStrings(rule.srcNamedPortIPSetIDs, out.mutable_src_named_port_ip_set_ids());
  ToProtoNets(rule.dstNets, out.mutable_dst_net());
  ToProtoPorts(rule.dstPorts, out.mutable_dst_ports());
  CopyStrings(rule.dstNamedPortIPSetIDs, out.mutable_dst_named_port_ip_set_ids());
  // A type with a code goes into the combined message and a type alone into its own field. A code
  // without a type is not carried over. The negated pair below follows the same pattern.
  if (rule.icmpType) {
    if (rule.icmpCode) {
      out.mutable_icmp_type_code()->set_type(*rule.icmpType);
      out.mutable_icmp_type_code()->set_code(*rule.icmpCode);
    } else {
      out.set_icmp_type(*rule.icmpType);
    }
  }
  CopyStrings(rule.srcIPSetIDs, out.mutable_src_ip_set_ids());
  CopyStrings(rule.dstIPSetIDs, out.mutable_dst_ip_set_ids());
  CopyStrings(rule.dstIPPortSetIDs, out.mutable_dst_ip_port_set_ids());

  if (rule.notProtocol) {
    ToProtoProtocol(*rule.notProtocol, out.mutable_not_protocol());
  }
  ToProtoNets(rule.notSrcNets, out.mutable_not_src_net());
  ToProtoPorts(rule.notSrcPorts, out.mutable_not_src_ports());
  ToProtoNets(rule.notDstNets, out.mutable_not_dst_net());
  ToProtoPorts(rule.notDstPorts, out.mutable_not_dst_ports());
  if (rule.notICMPType) {
    if (rule.notICMPCode) {
      out.mutable_not_icmp_type_code()->set_type(*rule.notICMPType);
      out.mutable_not_icmp_type_code()->set_code(*rule.notICMPCode);
    } else {
      out.set_not_icmp_type(*rule.notICMPType);
    }
  }
  CopyStrings(rule.notSrcIPSetIDs, out.mutable_not_src_ip_set_ids());
  CopyStrings(rule.notDstIPSetIDs, out.mutable_not_dst_ip_set_ids());
  CopyStrings(rule.notSrcNamedPortIPSetIDs, out.mutable_not_src_named_port_ip_set_ids());
  CopyStrings(rule.notDstNamedPortIPSetIDs, out.mutable_not_dst_named_port_ip_set_ids());

  out.set_original_src_selector(rule.originalSrcSelector);
  out.set_original_dst_selector(rule.originalDstSelector);
  out.set_original_src_namespace_selector(rule.originalSrcNamespaceSelector);
  out.set_original_dst_namespace_selector(rule.originalDstNamespaceSelector);
  out.set_original_not_src_selector(rule.originalNotSrcSelector);
  out.set_original_not_dst_selector(rule.originalNotDstSelector);
  out.set_original_src_service(rule.originalSrcService);
  out.set_original_src_service_namespace(rule.originalSrcServiceNamespace);
  out.set_original_dst_service(rule.originalDstService);
  out.set_original_dst_service_namespace(rule.originalDstServiceNamespace);
  ToProtoServiceAccountMatch(rule.originalSrcServiceAccountNames, rule.originalSrcServiceAccountSelector,
                             &pb::Rule::mutable_src_service_account_match, out);
  ToProtoServiceAccountMatch(rule.originalDstServiceAccountNames, rule.originalDstServiceAccountSelector,
                             &pb::Rule::mutable_dst_service_account_match, out);
  // Unlike the service account matches, this submessage is created whenever the rule has an HTTP
  // match, even if no method or path ends up in it.
  if (rule.httpMatch) {
    ToProtoHTTPMatch(*rule.httpMatch, out.mutable_http_match());
  }
  // Metadata is created only if the rule has an annotations map; metadata without one leaves the
  // field unset.
  if (rule.metadata && rule.metadata->annotations) {
    auto* annotations = out.mutable_metadata()->mutable_annotations();
    for (const auto& [k, v] : *rule.metadata->annotations) {
      (*annotations)[std::string(k)] = std::string(v);
    }
  }
  if (DebugOn()) {
    log::WithFields({{"in", log::Stringer{rule.action}}, {"out", log::Stringer{out.ShortDebugString()}}})
        .Debug("Converted rule to protobuf format.");
  }
  return out;
}

// Starts from the digest of the seed and hashes each rule together with the digest before it. For
// rules A and B, A's digest is H(H(seed) + A) and B's is H(digest of A + B). Equal rules at
// different positions thus hash different input, and a change to A also affects B's ID but not
// those of rules before A.
void FillInRuleIDs(std::vector<pb::Rule>& rules, std::string_view seed) {
  stdx::hash::Sha224Digest h = stdx::hash::Sha224(seed);
  // The previous digest followed by the rule's encoding; one buffer serves every rule.
  std::string buf;
  for (size_t i = 0; i < rules.size(); ++i) {
    pb::Rule& rule = rules[i];
    // An ID from an earlier run would otherwise enter the hash, and running twice over the same
    // rules would give different results.
    rule.clear_rule_id();
    // Resets the buffer to the 28 bytes of the previous digest; the stream below appends to them.
    buf.assign(reinterpret_cast<const char*>(h.data()), h.size());
    bool encoded;
    {
      // The inner scope matters: the coded stream trims and flushes into the buffer when
      // destroyed, so hashing before that could read unfinished content.
      google::protobuf::io::StringOutputStream stream(&buf);
      google::protobuf::io::CodedOutputStream coded(&stream);
      // Annotations are a map, whose encoding order may otherwise vary, and the ID would vary with
      // it.
      coded.SetSerializationDeterministic(true);
      encoded = rule.SerializePartialToCodedStream(&coded) && !coded.HadError();
    }
    if (!encoded) {
      log::WithField("rule", log::Stringer{rule.ShortDebugString()}).Panic("Failed to marshal rule");
    }
    // The full digest is carried to the next rule, while the ID shows just its start.
    h = stdx::hash::Sha224(std::string_view(buf));
    // 12 bytes are 96 bits, and at 6 bits per character that makes exactly 16 characters with no
    // padding.
    std::string id = stdx::hash::Base64RawUrlEncode(std::span<const uint8_t>(h.data(), kRuleIDBytes));
    if (DebugOn()) {
      log::WithFields({{"rule", log::Stringer{rule.ShortDebugString()}},
                       {"action", rule.action()},
                       {"position", i},
                       {"seed", seed},
                       {"ruleID", id}})
          .Debug("Calculated rule ID");
    }
    // Set after hashing, so the ID is not part of its own input.
    rule.set_rule_id(std::move(id));
  }
}

// The order of the rules must be kept, as the IDs depend on it. Same rules and same seed give the
// same IDs; a different seed starts a different chain.
std::vector<pb::Rule> ParsedRulesToProtoRules(const std::vector<ParsedRule>& rules, std::string_view seed) {
  std::vector<pb::Rule> out;
  out.reserve(rules.size());
  for (const ParsedRule& rule : rules) {
    out.push_back(ParsedRuleToProtoRule(rule));
  }
  FillInRuleIDs(out, seed);
  return out;
}

}  // namespace nerova::tovak::calc

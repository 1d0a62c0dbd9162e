/*
 * Renders policy rules and whole policies as single lines of text, and defines the JSON codecs of
 * the records. For a rule, words are gathered in a vector and joined with spaces; each direction's
 * nets are merged, bundled with its ports, tag and selector, and appended as keyword and value
 * pairs. A policy is built the same way from "key:value" items joined with commas, with its rules
 * rendered through the rule's own text. The printer overloads emit exactly that text.
 */
#include "lib/backend/model/policy.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/json.h"

#include <absl/strings/str_join.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::model {
namespace {

using api::numorstring::Port;

// Starts from a copy of the plural list and puts the single net last, so plural {a, b} with single
// c gives a, b, c. Duplicates stay, and the result is empty when both fields are unset.
NetList AllNets(const stdx::boxed::Optional<net::IPNet>& single, const stdx::boxed::Optional<NetList>& plural) {
  NetList all = plural.value_or(NetList{});
  if (single) {
    all.push_back(*single);
  }
  return all;
}

std::string JoinPorts(const std::vector<Port>& ports) {
  std::string out;
  for (const Port& port : ports) {
    if (!out.empty()) {
      out += ',';
    }
    out += port.String();
  }
  return out;
}

// Appends the words of one side's criteria (ports, tag, selector, cidr and their negations);
// false when that side has none.
struct Side {
  // The ports are references and the tags and selectors are views into the rule, so a Side must
  // not outlive it. The nets are held by value because they are merged into a fresh list for each
  // call.
  const stdx::boxed::Optional<std::vector<Port>>& ports;
  std::string_view tag;
  std::string_view selector;
  NetList nets;
  const stdx::boxed::Optional<std::vector<Port>>& notPorts;
  std::string_view notTag;
  std::string_view notSelector;
  NetList notNets;

  // A list that is set but empty counts as no criteria. The fields tested here must match those
  // AppendTo writes, or a direction's criteria could be dropped or its "from" left with nothing
  // after it.
  bool Empty() const {
    return (!ports || ports->empty()) && tag.empty() && selector.empty() && nets.empty() &&
           (!notPorts || notPorts->empty()) && notTag.empty() && notSelector.empty() && notNets.empty();
  }

  void AppendTo(std::vector<std::string>& words) const {
    if (ports && !ports->empty()) {
      words.insert(words.end(), {"ports", JoinPorts(*ports)});
    }
    if (!tag.empty()) {
      words.insert(words.end(), {"tag", std::string(tag)});
    }
    if (!selector.empty()) {
      // Quoted, unlike the tag, so that spaces inside the expression stay distinct from the spaces
      // between words.
      words.insert(words.end(), {"selector", stdx::gofmt::Quote(selector)});
    }
    if (!nets.empty()) {
      words.insert(words.end(), {"cidr", JoinNets(nets)});
    }
    if (notPorts && !notPorts->empty()) {
      words.insert(words.end(), {"!ports", JoinPorts(*notPorts)});
    }
    if (!notTag.empty()) {
      words.insert(words.end(), {"!tag", std::string(notTag)});
    }
    if (!notSelector.empty()) {
      words.insert(words.end(), {"!selector", stdx::gofmt::Quote(notSelector)});
    }
    if (!notNets.empty()) {
      words.insert(words.end(), {"!cidr", JoinNets(notNets)});
    }
  }
};

// "[a b c]".
std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += items[i];
  }
  out += ']';
  return out;
}

// An unset list and an empty one both give empty text.
std::string RulesText(const std::optional<std::vector<Rule>>& rules) {
  std::vector<std::string> texts;
  if (rules) {
    for (const Rule& rule : *rules) {
      texts.push_back(rule.String());
    }
  }
  return absl::StrJoin(texts, ";");
}

}  // namespace

NetList Rule::AllSrcNets() const { return AllNets(srcNet, srcNets); }
NetList Rule::AllDstNets() const { return AllNets(dstNet, dstNets); }
NetList Rule::AllNotSrcNets() const { return AllNets(notSrcNet, notSrcNets); }
NetList Rule::AllNotDstNets() const { return AllNets(notDstNet, notDstNets); }

std::string JoinNets(std::span<const std::optional<net::IPNet>> nets) {
  std::string out;
  for (size_t i = 0; i < nets.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    // An entry without a net still takes its place in the list, as "<nil>".
    out += nets[i] ? nets[i]->String() : "<nil>";
  }
  return out;
}

// An empty action reads as "Allow", so a rule with only srcTag "a" set gives "Allow from tag a".
std::string Rule::String() const {
  std::vector<std::string> words;
  words.push_back(action.empty() ? "Allow" : action);
  if (protocol) {
    words.push_back(protocol->String());
  }
  if (notProtocol) {
    words.push_back("!" + notProtocol->String());
  }
  // The table's order is the output order. Presence is tested, not the number, so a code of 0 is
  // still written: type 8 with code 0 gives "type 8 code 0".
  const std::pair<const char*, const std::optional<int>*> icmp[] = {
      {"type", &icmpType}, {"code", &icmpCode}, {"!type", &notICMPType}, {"!code", &notICMPCode}};
  for (const auto& [word, value] : icmp) {
    if (*value) {
      words.insert(words.end(), {word, std::to_string(**value)});
    }
  }

  // Initialised by position, so the order must follow Side's declaration; swapping a tag with a
  // selector would still compile.
  const Side source{srcPorts,    srcTag,    srcSelector,    AllSrcNets(),
                    notSrcPorts, notSrcTag, notSrcSelector, AllNotSrcNets()};
  if (!source.Empty()) {
    words.push_back("from");
    source.AppendTo(words);
  }
  const Side destination{dstPorts,    dstTag,    dstSelector,    AllDstNets(),
                         notDstPorts, notDstTag, notDstSelector, AllNotDstNets()};
  // An HTTP match forces the "to" even without destination criteria, because its words are written
  // after it as part of the destination.
  if (!destination.Empty() || httpMatch) {
    words.push_back("to");
    destination.AppendTo(words);
  }
  if (httpMatch) {
    if (httpMatch->methods && !httpMatch->methods->empty()) {
      words.insert(words.end(), {"httpMethods", Bracketed(*httpMatch->methods)});
    }
    if (httpMatch->paths && !httpMatch->paths->empty()) {
      std::vector<std::string> paths;
      for (const api::HTTPPath& path : *httpMatch->paths) {
        // Both halves are written even when one is empty: exact "/a" alone gives "{Exact:/a
        // Prefix:}".
        paths.push_back("{Exact:" + path.exact + " Prefix:" + path.prefix + "}");
      }
      words.insert(words.end(), {"httpPaths", Bracketed(paths)});
    }
  }
  return absl::StrJoin(words, " ");
}

// Tier, order, hints and staged action appear only when set; the other items are written every
// time, even with an empty value.
std::string Policy::String() const {
  std::vector<std::string> items;
  if (!tier.empty()) {
    items.push_back("tier:" + tier);
  }
  if (order) {
    items.push_back("order:" + stdx::gofmt::FormatG(*order));
  }
  items.push_back("selector:" + stdx::gofmt::Quote(selector));
  items.push_back("inbound:" + RulesText(inboundRules));
  items.push_back("outbound:" + RulesText(outboundRules));
  items.push_back(std::string("untracked:") + (doNotTrack ? "true" : "false"));
  items.push_back(std::string("pre_dnat:") + (preDNAT ? "true" : "false"));
  items.push_back(std::string("apply_on_forward:") + (applyOnForward ? "true" : "false"));
  items.push_back("types:" + absl::StrJoin(types.value_or(std::vector<std::string>{}), ";"));
  if (performanceHints && !performanceHints->empty()) {
    items.push_back("performance_hints:" + Bracketed(*performanceHints));
  }
  if (stagedAction) {
    items.push_back("staged_action:" + *stagedAction);
  }
  return absl::StrJoin(items, ",");
}

void FormatGo(stdx::gofmt::Printer& p, const Rule& rule) { p.String(rule.String()); }
void FormatGo(stdx::gofmt::Printer& p, const Policy& policy) { p.String(policy.String()); }

}  // namespace nerova::backend::model

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::HTTPMatch);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::RuleMetadata);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::Rule);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::Policy);
